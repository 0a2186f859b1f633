// Files the tests read: whole files as bytes, and Linux paths as the process can open them.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::testing {

// The whole file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A Linux path as this process can open it (Wine maps the Unix root to Z:).
inline std::string local_path(const std::string& unix_path) {
#ifdef _WIN32
  return "Z:" + unix_path;
#else
  return unix_path;
#endif
}

}  // namespace quorvel::testing

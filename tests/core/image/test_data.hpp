// Reads the committed fixtures in tests/core/image/data.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace quorvel::image::testing {

// Builds the path under QUORVEL_SOURCE_DIR, or under the working directory when that is unset.
inline std::string data_path(const std::string& name) {
  const char* root = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/core/image/data/" + name;
}

inline std::string read_data(const std::string& name) {
  // Binary mode keeps the bytes as committed; text mode on Windows would turn CRLF into LF.
  std::ifstream in(data_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + data_path(name));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quorvel::image::testing

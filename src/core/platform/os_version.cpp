/*
 * Turns a version triple into text by comparison and formatting alone, with no system call.
 */
#include "core/platform/os_version.hpp"

namespace quorvel::platform {

std::string windows_release_name(const WindowsVersion& v) {
  // 10.0 covers two releases, so the build decides: 10.0.19045 gives "10", 10.0.22000 gives "11".
  if (v.major == 10 && v.minor == 0) return v.build >= 22000 ? "11" : "10";
  if (v.major == 6) {
    switch (v.minor) {
      case 0:
        return "Vista";
      case 1:
        return "7";
      case 2:
        return "8";
      case 3:
        return "8.1";
      default:
        break;
    }
  }
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

std::string windows_version_text(const WindowsVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

}  // namespace quorvel::platform

// Host name and operating system for the PIN check, from uname(2).
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "adhoc/portal_api.hpp"

namespace quorvel::adhoc {

std::string get_hostname() {
  // Zero-filled and one byte larger than the size passed on, so even a truncated name ends in a
  // null.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

OsInfo get_os_info() {
  utsname u{};
  if (uname(&u) != 0) return {"linux", "", ""};
  std::string type = u.sysname;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {type, u.release, u.version};
}

}  // namespace quorvel::adhoc

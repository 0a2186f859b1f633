// Host name and operating system for the PIN check, from uname(2).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "adhoc/portal/portal_api.hpp"
#include "core/platform/os_version.hpp"

namespace quorvel::adhoc {

std::string get_hostname() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

OsInfo get_os_info() {
  platform::UnameInfo u;
  try {
    u = platform::read_uname();
  } catch (const std::system_error&) {
    return {"linux", "", ""};
  }
  std::string type = u.sysname;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {type, u.release, u.version};
}

}  // namespace quorvel::adhoc

/*
 * Copies the character arrays one uname call fills into owned strings, or throws when the call
 * fails.
 */
#include <sys/utsname.h>

#include <cerrno>
#include <system_error>

#include "core/platform/os_version.hpp"

namespace quorvel::platform {

UnameInfo read_uname() {
  utsname u{};
  if (uname(&u) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return {u.sysname, u.nodename, u.release, u.version, u.machine};
}

}  // namespace quorvel::platform

// Host name and Windows version for the PIN check, named as the health snapshot names them.
#include <windows.h>

#include <string_view>

#include "adhoc/portal/portal_api.hpp"
#include "core/platform/os_version.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::adhoc {

std::string get_hostname() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
    size = 256;
    if (!GetComputerNameW(name, &size)) return {};
  }
  return utf16::narrow(std::wstring_view(name, size));
}

OsInfo get_os_info() {
  const auto v = platform::windows_version();
  if (!v) return {"windows", "", ""};
  return {"windows", platform::windows_release_name(*v), platform::windows_version_text(*v)};
}

}  // namespace quorvel::adhoc

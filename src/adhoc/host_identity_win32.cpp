// Host name and Windows version for the PIN check. RtlGetVersion reports the real version;
// GetVersionEx is capped by the manifest's compatibility section.
#include <windows.h>

#include <string_view>

#include "adhoc/portal_api.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::adhoc {

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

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
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (!rtl_get_version || rtl_get_version(&v) != 0) return {"windows", "", ""};

  std::string release;
  if (v.dwMajorVersion == 10) {
    release = v.dwBuildNumber >= 22000 ? "11" : "10";
  } else if (v.dwMajorVersion == 6) {
    static const char* const names[] = {"Vista", "7", "8", "8.1"};
    release = v.dwMinorVersion < 4 ? names[v.dwMinorVersion] : std::to_string(v.dwMajorVersion);
  } else {
    release = std::to_string(v.dwMajorVersion);
  }
  const std::string version =
      std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." + std::to_string(v.dwBuildNumber);
  return {"windows", release, version};
}

}  // namespace quorvel::adhoc

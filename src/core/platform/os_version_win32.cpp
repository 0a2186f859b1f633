#include <windows.h>

#include "core/platform/os_version.hpp"

namespace quorvel::platform {

std::optional<WindowsVersion> windows_version() {
  // ntdll exports RtlGetVersion on every supported release; the SDK declares it only for
  // drivers, hence the lookup.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!fn || fn(&v) != 0) return std::nullopt;  // 0 is STATUS_SUCCESS
  return WindowsVersion{v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber};
}

}  // namespace quorvel::platform

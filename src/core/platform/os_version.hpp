// The operating system's version as the kernel reports it, and the release names derived
// from it. Both the PIN check and the health snapshot read these.
#pragma once

#include <optional>
#include <string>

namespace quorvel::platform {

struct WindowsVersion {
  unsigned long major = 0, minor = 0, build = 0;
};

// The release as people name it: "11" for 10.0 from build 22000 on (Windows 11 kept the
// 10.0 version number), "10", "8.1", "8", "7", "Vista"; any other version as "major.minor".
std::string windows_release_name(const WindowsVersion& v);

// "major.minor.build", e.g. "10.0.19045".
std::string windows_version_text(const WindowsVersion& v);

#ifdef _WIN32
// RtlGetVersion: the real version. GetVersionEx reports at most the version the manifest
// declares compatibility with. Empty when ntdll does not offer it.
std::optional<WindowsVersion> windows_version();
#else
struct UnameInfo {
  std::string sysname, nodename, release, version, machine;
};

// uname(2); throws std::system_error with the call's errno.
UnameInfo read_uname();
#endif

}  // namespace quorvel::platform

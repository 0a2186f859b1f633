#include <windows.h>
#include <wtsapi32.h>

#include <cwchar>

#include "adhoc_session/desktop/desktop_source.hpp"
#include "adhoc_session/desktop/win/win_text.hpp"

namespace quorvel::session {
namespace {

// MinGW-w64's wtsapi32.h lacks the extended session information (Windows 7 and later);
// these follow the documented WTSINFOEXW layout.
constexpr WTS_INFO_CLASS kSessionInfoEx = static_cast<WTS_INFO_CLASS>(25);  // WTSSessionInfoEx
struct SessionInfoExLevel1 {
  ULONG SessionId;
  WTS_CONNECTSTATE_CLASS SessionState;
  LONG SessionFlags;
  WCHAR WinStationName[WINSTATIONNAME_LENGTH + 1];
  WCHAR UserName[USERNAME_LENGTH + 1];
  WCHAR DomainName[DOMAIN_LENGTH + 1];
  LARGE_INTEGER LogonTime, ConnectTime, DisconnectTime, LastInputTime, CurrentTime;
  DWORD IncomingBytes, OutgoingBytes, IncomingFrames, OutgoingFrames;
  DWORD IncomingCompressedBytes, OutgoingCompressedBytes;
};
struct SessionInfoEx {
  DWORD Level;
  union {
    SessionInfoExLevel1 WTSInfoExLevel1;
  } Data;
};

bool is_windows7_or_older() {
  // RtlGetVersion is not subject to the manifest's version lie.
  using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!fn || fn(&v) != 0) return false;
  return v.dwMajorVersion < 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion <= 1);
}

// The session's lock state from WTSSessionInfoEx; false when it cannot be told.
bool session_locked(bool reversed_flags) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, kSessionInfoEx,
                                   &buffer, &bytes) ||
      !buffer)
    return false;
  bool locked = false;
  if (bytes >= sizeof(SessionInfoEx)) {
    const auto* info = reinterpret_cast<const SessionInfoEx*>(buffer);
    if (info->Level == 1) {
      locked = desktop_rules::session_flags_locked(info->Data.WTSInfoExLevel1.SessionFlags,
                                                   reversed_flags);
    }
  }
  WTSFreeMemory(buffer);
  return locked;
}

class Win32DesktopSource final : public DesktopSource {
 public:
  DesktopState input_desktop() override {
    // Only read access is asked for: the grab itself switches desktops when it can.
    HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!desk) {
      // The secure desktop (UAC, Ctrl+Alt+Del, lock screen) refuses everyone but SYSTEM.
      if (GetLastError() == ERROR_ACCESS_DENIED) return {true, "input desktop not accessible"};
      return {};
    }
    wchar_t name[64] = {0};
    DWORD needed = 0;
    const BOOL named =
        GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name - sizeof(wchar_t), &needed);
    CloseDesktop(desk);
    if (named) {
      const std::string text = win::narrow(name, wcslen(name));
      if (desktop_rules::is_secure_desktop_name(text)) return {true, "input desktop " + text};
    }
    if (session_locked(reversed_)) return {true, "session locked"};
    return {};
  }

 private:
  const bool reversed_ = is_windows7_or_older();
};

}  // namespace

std::unique_ptr<DesktopSource> DesktopSource::Create() {
  return std::make_unique<Win32DesktopSource>();
}

}  // namespace quorvel::session

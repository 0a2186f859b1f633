#include <windows.h>

#include <mutex>

#include "adhoc_session/desktop/integrity_source.hpp"

namespace quorvel::session {
namespace {

// The mandatory label's RID (SECURITY_MANDATORY_MEDIUM_RID, _HIGH_RID, ...) of a token;
// nullopt when it cannot be read.
std::optional<DWORD> token_integrity(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size < sizeof(TOKEN_MANDATORY_LABEL) || size > 4096) return std::nullopt;
  alignas(TOKEN_MANDATORY_LABEL) unsigned char buffer[4096];
  if (!GetTokenInformation(token, TokenIntegrityLevel, buffer, size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
  if (!sid || !IsValidSid(sid)) return std::nullopt;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  if (count == 0) return std::nullopt;
  return *GetSidSubAuthority(sid, count - 1);
}

enum class Level { unknown, same_or_lower, higher };

// Where OpenProcess or OpenProcessToken is refused to us, the process runs above us (or
// as another, protected account): either way our input cannot reach its windows.
Level process_level(DWORD pid, DWORD own) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED ? Level::higher : Level::unknown;
  HANDLE token = nullptr;
  Level result = Level::unknown;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    if (auto level = token_integrity(token))
      result = *level > own ? Level::higher : Level::same_or_lower;
    CloseHandle(token);
  } else if (GetLastError() == ERROR_ACCESS_DENIED) {
    result = Level::higher;
  }
  CloseHandle(process);
  return result;
}

class Win32IntegritySource final : public IntegritySource {
 public:
  Win32IntegritySource() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      own_ = token_integrity(token);
      CloseHandle(token);
    }
  }

  std::optional<ElevatedWindow> elevated_foreground() override {
    if (!own_) return std::nullopt;  // without our own level nothing can be compared
    HWND window = GetForegroundWindow();
    if (!window) return std::nullopt;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (!pid || pid == GetCurrentProcessId()) return std::nullopt;
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window));
    std::lock_guard lock(mutex_);
    // One look per window and process: the answer does not change while it stays in front.
    if (id != last_window_ || pid != last_pid_) {
      last_window_ = id;
      last_pid_ = pid;
      last_higher_ = process_level(pid, *own_) == Level::higher;
    }
    if (!last_higher_) return std::nullopt;
    return ElevatedWindow{id, pid};
  }

 private:
  std::optional<DWORD> own_;
  std::mutex mutex_;
  std::uint64_t last_window_ = 0;
  DWORD last_pid_ = 0;
  bool last_higher_ = false;
};

}  // namespace

std::unique_ptr<IntegritySource> IntegritySource::Create() {
  return std::make_unique<Win32IntegritySource>();
}

}  // namespace quorvel::session

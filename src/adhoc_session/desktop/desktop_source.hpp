// Whether the customer's screen can be shown at all: during a UAC prompt, Ctrl+Alt+Del or a
// locked session another desktop has the input and this process can neither read nor drive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::session {

struct DesktopState {
  bool hidden = false;  // the input desktop is one we cannot show
  std::string reason;   // for the log: "input desktop Winlogon", "session locked", ...
};

// Thread-safe; called once per frame from the worker pool.
class DesktopSource {
 public:
  virtual ~DesktopSource() = default;
  virtual DesktopState input_desktop() = 0;

  // The platform's source (X11: always shown; a failed grab stands for a hidden screen).
  // Does not throw.
  static std::unique_ptr<DesktopSource> Create();
};

// The Windows source's decisions, portable so both builds test them.
namespace desktop_rules {
// The secure desktops: "Winlogon" (UAC, Ctrl+Alt+Del, lock screen) and "Screen-saver",
// in any case. Other desktops (virtual-desktop tools) are followed by the grab instead.
bool is_secure_desktop_name(std::string_view name);
// WTSINFOEX_LEVEL1.SessionFlags: WTS_SESSIONSTATE_LOCK (0) means locked, except on
// Windows 7 and Server 2008 R2, which report the two flags the other way round.
// WTS_SESSIONSTATE_UNKNOWN (-1) and anything else: not known to be locked.
bool session_flags_locked(long flags, bool windows7_or_older);
}  // namespace desktop_rules

}  // namespace quorvel::session

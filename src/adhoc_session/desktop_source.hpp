// Whether the customer's screen can be shown at all: during a UAC prompt, Ctrl+Alt+Del or a
// locked session another desktop has the input and this process can neither read nor drive it.
#pragma once

#include <memory>
#include <string>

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

}  // namespace quorvel::session

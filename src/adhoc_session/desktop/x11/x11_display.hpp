// Shared bits of the X11 adapters: each adapter opens its own Display connection, and X
// protocol errors are caught per call instead of killing the process.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace quorvel::session::x11 {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// XInitThreads first (once per process), then XOpenDisplay(nullptr); null when unreachable.
DisplayPtr open_display();

// While alive, X errors on `display` are recorded instead of reaching the default handler
// (which exits). Errors of other connections go to the handler that was installed before.
// Traps may nest on one thread.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Syncs, then tells whether an error arrived since the trap was set.
  bool failed();
  // The error's text ("BadMatch (invalid parameter attributes)"), after failed().
  std::string message() const;

 private:
  Display* display_;
  Display* outer_display_ = nullptr;
  int outer_code_ = 0;
  int code_ = 0;
};

}  // namespace quorvel::session::x11

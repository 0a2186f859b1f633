// Plain-text clipboard port. Adapters: Win32 clipboard, X11 CLIPBOARD selection.
#pragma once

#include <memory>
#include <string>

namespace quorvel::session {

// Called on the session thread. Text is UTF-8. Failures throw std::runtime_error. An owner
// that stays silent or hangs holds the caller for about a second, then the call fails (or,
// on X11, gives no text).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // "" when the clipboard holds no text (empty, or an image only). Always well-formed
  // UTF-8: what an owner sends malformed arrives with U+FFFD in its place.
  virtual std::string get_text() = 0;
  virtual void set_text(const std::string& text) = 0;

  // The platform's adapter; throws PortUnavailable when there is no clipboard to reach.
  static std::unique_ptr<Clipboard> Create();
};

}  // namespace quorvel::session

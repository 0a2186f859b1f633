// Plain-text clipboard port. Adapters: Win32 clipboard, X11 CLIPBOARD selection.
#pragma once

#include <memory>
#include <string>

namespace quorvel::session {

// Called on the session thread. Text is UTF-8. Failures throw std::runtime_error; no call
// holds the caller for much more than a second, whatever the clipboard's owner does.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // "" when the clipboard holds no text (empty, or an image only). Always well-formed
  // UTF-8: what an owner sends malformed arrives with U+FFFD in its place.
  virtual std::string get_text() = 0;
  virtual void set_text(const std::string& text) = 0;

  // The platform's adapter, or nullptr when clipboard access is unavailable.
  static std::unique_ptr<Clipboard> Create();
};

}  // namespace quorvel::session

// Whether the window in front belongs to a process of a higher integrity level than ours
// (an administrator's window): Windows then drops our injected input without a word, so
// the technician must be told the customer has to operate that window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvel::session {

struct ElevatedWindow {
  std::uint64_t window = 0;  // the platform's window id
  std::uint32_t process = 0;
  bool operator==(const ElevatedWindow&) const = default;
};

// Thread-safe; called once per frame from the worker pool.
class IntegritySource {
 public:
  virtual ~IntegritySource() = default;
  // The foreground window when it runs above us; nullopt otherwise or when unknown.
  virtual std::optional<ElevatedWindow> elevated_foreground() = 0;

  // The platform's source (X11: never elevated). Does not throw.
  static std::unique_ptr<IntegritySource> Create();
};

}  // namespace quorvel::session

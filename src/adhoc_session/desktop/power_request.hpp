// Keeps the machine and its display awake while a technician watches: the system's idle
// timers do not count network or CPU activity, so a laptop would dim, lock or sleep during
// a long install. Adapters: SetThreadExecutionState, the X screen saver extension.
#pragma once

#include <memory>

namespace quorvel::session {

// Held while it exists; its destructor lets the machine idle again. Made and destroyed on
// one thread that lives as long as it does (on Windows the request belongs to the thread).
class PowerRequest {
 public:
  virtual ~PowerRequest() = default;

  // The platform's adapter, holding the request; throws PortUnavailable when the machine
  // has no way to take it (no display, no screen saver extension, the call refused).
  static std::unique_ptr<PowerRequest> Create();
};

}  // namespace quorvel::session

// The one error a platform port's Create() throws when this machine cannot provide the port
// (no display to capture or drive, no clipboard, no input synthesis). main decides what a
// missing port means: the session without input, the session failing, the window's error.
#pragma once

#include <stdexcept>

namespace quorvel {

class PortUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel

// The text of the exception being handled, for a log line.
#pragma once

#include <exception>
#include <string>

namespace quorvel::platform {

// Its what() for a std::exception, "unknown failure" for anything else. Only inside a catch
// block: it rethrows the exception being handled to look at it.
inline std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace quorvel::platform

#include <windows.h>

#include <memory>

#include "adhoc_session/desktop/power_request.hpp"
#include "core/platform/port_unavailable.hpp"

namespace quorvel::session {
namespace {

// The execution state is the calling thread's: made and cleared on the window thread,
// which lives through the whole session.
class ExecutionStateRequest final : public PowerRequest {
 public:
  ExecutionStateRequest() {
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED) == 0)
      throw PortUnavailable("SetThreadExecutionState refused the request");
  }
  ~ExecutionStateRequest() override { SetThreadExecutionState(ES_CONTINUOUS); }
};

}  // namespace

std::unique_ptr<PowerRequest> PowerRequest::Create() {
  return std::make_unique<ExecutionStateRequest>();
}

}  // namespace quorvel::session

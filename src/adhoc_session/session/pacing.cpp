#include "adhoc_session/session/pacing.hpp"

#include <algorithm>

namespace quorvel::session {

Pacer::Pacer(Clock::duration interval, std::size_t max_burst, Clock::time_point start)
    : interval_(std::max(interval, Clock::duration::zero())),
      max_burst_(std::max<std::size_t>(max_burst, 1)),
      due_(start) {}

std::size_t Pacer::take(Clock::time_point now) {
  if (now < due_) return 0;
  std::size_t n = max_burst_;
  if (interval_ > Clock::duration::zero())
    n = std::min<std::size_t>(max_burst_, static_cast<std::size_t>((now - due_) / interval_) + 1);
  due_ += interval_ * static_cast<Clock::rep>(n);
  // Still behind after a full burst: that was a stall, not a late tick.
  if (due_ < now) due_ = now;
  return n;
}

}  // namespace quorvel::session

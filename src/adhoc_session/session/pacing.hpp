// A steady rate of events over a timer that wakes late: Windows' waitable timers round a
// wait up to the next 15.6 ms tick, so "wait 20 ms after each character" types about 32
// characters a second instead of 50. Each event's time is the previous event's time plus
// the interval, not the wake-up's, and a late wake-up lets the events that fell due
// meanwhile go together.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvel::session {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // At most max_burst events go at one wake-up; a stall longer than that is forgiven
  // rather than made up for with a rush.
  Pacer(Clock::duration interval, std::size_t max_burst, Clock::time_point start);

  // At a wake-up (or before an event): how many events may go now, from 0 to max_burst.
  // The schedule moves on by that many.
  std::size_t take(Clock::time_point now);
  // When the next event falls due.
  Clock::time_point next() const { return due_; }

 private:
  Clock::duration interval_;
  std::size_t max_burst_;
  Clock::time_point due_;
};

}  // namespace quorvel::session

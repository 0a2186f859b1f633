// The pacing rule over a coarse fake clock: every wait ends at the next tick of a timer
// like Windows' 15.6 ms one, or later, and the rate must hold anyway.
#include "adhoc_session/session/pacing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

namespace quorvel::session {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

// Waits until `until` on a timer that wakes only at multiples of `tick` (never early).
Clock::time_point wake_at(Clock::time_point origin, Clock::time_point until, Clock::duration tick) {
  if (tick <= Clock::duration::zero() || until <= origin) return std::max(until, origin);
  const auto ticks = (until - origin + tick - Clock::duration(1)) / tick;
  return origin + ticks * tick;
}

struct Paced {
  Clock::duration took;  // from the first event to the last
  std::size_t max_per_wake;
};

// `events` events the way the session sends them: take what is due, else wait for the next.
Paced drive(Clock::duration interval, std::size_t burst, Clock::duration tick, std::size_t events) {
  const Clock::time_point origin{};
  Clock::time_point now = origin;
  Pacer pace(interval, burst, now);
  std::size_t sent = 0, most = 0;
  Clock::time_point first{}, last{};
  while (sent < events) {
    std::size_t n = std::min(pace.take(now), events - sent);
    if (n > 0) {
      if (sent == 0) first = now;
      sent += n;
      last = now;
      most = std::max(most, n);
      continue;
    }
    now = wake_at(origin, pace.next(), tick);
  }
  return {last - first, most};
}

TEST(Pacing, RatesHoldWhateverTheTimersTick) {
  const auto tick_win = std::chrono::duration_cast<Clock::duration>(15625us);
  struct Case {
    const char* name;
    Clock::duration interval;
    std::size_t burst;
    Clock::duration tick;
    std::size_t events;
  } cases[] = {
      {"typing, precise timer", 20ms, 4, 0ms, 501},
      {"typing, Windows' tick", 20ms, 4, tick_win, 501},
      {"typing, a tick longer than the interval", 20ms, 4, 31250us, 501},
      {"frames, precise timer", 100ms, 1, 0ms, 101},
      {"frames, Windows' tick", 100ms, 1, tick_win, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paced r = drive(c.interval, c.burst, c.tick, c.events);
    // events - 1 intervals from the first to the last, give or take one tick.
    const auto want = c.interval * static_cast<Clock::rep>(c.events - 1);
    EXPECT_GE(r.took, want - c.tick);
    EXPECT_LE(r.took, want + c.tick);
    EXPECT_LE(r.max_per_wake, c.burst);
  }
}

// A loop held up for a second is not made up for with a second's worth of keys at once.
TEST(Pacing, AStallLetsOneBurstGoThenTheRateResumes) {
  Clock::time_point t{};
  Pacer pace(20ms, 4, t);
  EXPECT_EQ(pace.take(t), 1u);
  EXPECT_EQ(pace.take(t), 0u);
  EXPECT_EQ(pace.next(), t + 20ms);
  t += 1s;
  EXPECT_EQ(pace.take(t), 4u);
  EXPECT_EQ(pace.take(t), 1u);  // the schedule restarts from the stall's end
  EXPECT_EQ(pace.take(t), 0u);
  EXPECT_EQ(pace.next(), t + 20ms);
}

}  // namespace
}  // namespace quorvel::session

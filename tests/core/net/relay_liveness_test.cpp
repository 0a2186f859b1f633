// The watchdog that reads the relay's own pings (WinHTTP adapter), on a made-up clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/net/relay_liveness.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::net::RelayLiveness;
using clock_t_ = RelayLiveness::clock;

// The clock's epoch. Every event and check is an offset from it, so the hour-long cases need no
// sleeping and give the same result on each run.
const clock_t_::time_point t0{};

struct Event {
  std::chrono::milliseconds at;
  bool ping;  // false: a message
};

struct Case {
  const char* name;
  std::vector<Event> events;
  std::chrono::milliseconds check_at;
  bool lost;
};

// The relay pings every 20 s; the grace is the 30 s pong deadline.
TEST(RelayLiveness, DropsOnlyARelayWhosePingsStoppedAfterItWasSeenPinging) {
  const Case cases[] = {
      {"never pinged, quiet for an hour", {}, 3600s, false},
      {"messages only, then an hour of quiet",
       {{1s, false}, {5s, false}, {9s, false}},
       3600s,
       false},
      {"two pings are no cadence yet", {{20s, true}, {40s, true}}, 3600s, false},
      {"pinging and on time", {{20s, true}, {40s, true}, {60s, true}, {80s, true}}, 129s, false},
      {"last ping 50 s ago (20 + 30): lost", {{20s, true}, {40s, true}, {60s, true}}, 110s, true},
      {"one moment before the deadline", {{20s, true}, {40s, true}, {60s, true}}, 109999ms, false},
      {"a message after the last ping moves the deadline",
       {{20s, true}, {40s, true}, {60s, true}, {100s, false}},
       149s,
       false},
      {"... and it still falls, from the message",
       {{20s, true}, {40s, true}, {60s, true}, {100s, false}},
       150s,
       true},
      {"slower relay (60 s): its own cadence counts",
       {{60s, true}, {120s, true}, {180s, true}},
       269s,
       false},
      {"slower relay (60 s): lost after 60 + 30",
       {{60s, true}, {120s, true}, {180s, true}},
       270s,
       true},
      {"one late ping widens the cadence",
       {{20s, true}, {40s, true}, {75s, true}, {95s, true}},
       159s,
       false},
      {"an early message teaches no cadence",
       {{1s, false}, {100s, true}, {120s, true}, {140s, true}},
       190s,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayLiveness w(30s);
    for (const Event& e : c.events) {
      if (e.ping)
        w.ping_seen(t0 + e.at);
      else
        w.message_seen(t0 + e.at);
    }
    EXPECT_EQ(w.lost(t0 + c.check_at), c.lost);
    if (!w.armed()) {
      EXPECT_FALSE(w.deadline().has_value());
    }
  }
}

// Ten evenly spaced pings would arm a watch that has a grace, since three do in the table above.
// With a zero grace the same pings must leave it unarmed, even ten hours on.
TEST(RelayLiveness, NoGraceMeansNeverArmed) {
  RelayLiveness w(0ms);
  for (int i = 1; i <= 10; ++i) w.ping_seen(t0 + i * 20s);
  EXPECT_FALSE(w.armed());
  EXPECT_FALSE(w.lost(t0 + 10h));
}

}  // namespace

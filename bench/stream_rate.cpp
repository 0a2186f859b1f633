// What the stream loop achieves with a capture that costs nothing: the session against the
// in-memory relay and the recording desktop fakes of the tests, paced (100 ms budget, 20
// frames) and unpaced (2000 frames). Prints frames per second; nothing is compared against a
// limit (the waits only bound a stuck loop).
// Usage: stream_rate [--gtest_filter=...]   (no display needed)
#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "adhoc_session/session/session_harness.hpp"

namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

TEST(StreamRate, ZeroCostCapture) {
  const struct {
    const char* what;
    std::chrono::milliseconds budget;
    std::size_t frames;
  } cases[] = {{"paced (100 ms budget)", 100ms, 20}, {"unpaced", 0ms, 2000}};
  for (const auto& c : cases) {
    SessionHarness h;
    h.deps.min_frame = c.budget;
    h.start_and_join();
    ASSERT_TRUE(h.relay->wait_frames(1));
    const auto first = h.relay->frames().front().at;
    ASSERT_TRUE(h.relay->wait_frames(1 + c.frames, 120s));
    const auto last = h.relay->frames()[c.frames].at;
    const double fps =
        static_cast<double>(c.frames) / std::chrono::duration<double>(last - first).count();
    std::cout << "frames per second, " << c.what << ": " << fps << "\n";
  }
}

}  // namespace

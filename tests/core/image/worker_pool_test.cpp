#include "core/image/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quorvel::image {
namespace {

using namespace std::chrono_literals;

// Every index of a run is handed out exactly once, whether the threads were still
// looking for work (runs back to back), had gone to sleep (a pause between runs), or the
// caller had to sleep while a slow slice finished.
TEST(WorkerPool, EveryIndexOnceWhetherThreadsSpinOrSleep) {
  struct Case {
    unsigned threads;
    std::chrono::microseconds pause_between, slow_slice;
  };
  const Case cases[] = {{1, 0us, 0us},    {2, 0us, 0us},       {3, 0us, 0us},    {4, 2000us, 0us},
                        {2, 0us, 3000us}, {8, 1000us, 1000us}, {2, 5000us, 0us}, {4, 0us, 2000us}};
  for (const Case& c : cases) {
    WorkerPool pool(c.threads);
    ASSERT_EQ(pool.size(), c.threads);
    for (int round = 0; round < 20; ++round) {
      // Half the rounds in a burst (threads spin between runs), half not (they sleep).
      std::optional<WorkerPool::Burst> burst;
      if (round % 2) burst.emplace(pool);
      for (const std::size_t count :
           {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
        std::vector<std::atomic<int>> seen(count);
        pool.run(count, [&](std::size_t b, std::size_t e) {
          if (c.slow_slice.count() && b == 0 && count > 1)
            std::this_thread::sleep_for(c.slow_slice);
          for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < count; ++i)
          ASSERT_EQ(seen[i].load(), 1)
              << c.threads << " threads, index " << i << " of " << count << ", round " << round;
      }
      if (c.pause_between.count()) std::this_thread::sleep_for(c.pause_between);
    }
  }
}

// Slices are really spread: the pool's threads and the caller's run them at once (the
// frame's bands rely on it for two cores' worth of work).
TEST(WorkerPool, SlicesRunOnThePoolsThreadsAtOnce) {
  WorkerPool pool(3);
  std::vector<std::thread::id> ids(3);
  std::atomic<int> started{0};
  pool.run(3, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      ids[i] = std::this_thread::get_id();
      // Each slice holds its thread until all three have started (bounded, so a pool
      // that runs them one after another fails below instead of hanging).
      started.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (started.load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_TRUE(std::count(ids.begin(), ids.end(), std::this_thread::get_id()) == 1)
      << "the caller takes a slice too";
}

// A run does not wait for a thread that has not woken yet: the caller does its share.
TEST(WorkerPool, ARunEndsWithoutThreadsThatWakeLate) {
  WorkerPool pool(2);
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(2ms);  // the pool's thread is asleep again
    std::vector<std::atomic<int>> seen(2);
    pool.run(2, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
    });
    ASSERT_EQ(seen[0].load(), 1);
    ASSERT_EQ(seen[1].load(), 1);
  }
}

// Destroying the pool neither hangs nor loses a thread, whether its threads are still
// looking for work or asleep.
TEST(WorkerPool, DestroyedWhileThreadsSpinOrSleep) {
  for (const auto pause : {0ms, 1ms, 10ms}) {
    auto pool = std::make_unique<WorkerPool>(4);
    std::atomic<int> ran{0};
    {
      const WorkerPool::Burst burst(*pool);
      pool->run(4, [&](std::size_t b, std::size_t e) { ran += static_cast<int>(e - b); });
    }
    EXPECT_EQ(ran.load(), 4);
    std::this_thread::sleep_for(pause);
    pool.reset();
  }
  WorkerPool never_used(4);
}

}  // namespace
}  // namespace quorvel::image

#include "core/image/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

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

// Holds the test to the first n CPUs it may use (the calling thread on Linux, which the
// pool's threads inherit; the process on Windows) and gives the old set back when done.
class Pinned {
 public:
  explicit Pinned(unsigned n) {
#ifdef _WIN32
    DWORD_PTR system = 0;
    ok_ = GetProcessAffinityMask(GetCurrentProcess(), &old_, &system) != 0;
    DWORD_PTR mask = 0;
    for (unsigned bit = 0, taken = 0; ok_ && bit < 64 && taken < n; ++bit)
      if (old_ & (DWORD_PTR{1} << bit)) {
        mask |= DWORD_PTR{1} << bit;
        ++taken;
      }
    ok_ = ok_ && std::popcount(static_cast<unsigned long long>(mask)) == static_cast<int>(n) &&
          SetProcessAffinityMask(GetCurrentProcess(), mask);
#else
    ok_ = sched_getaffinity(0, sizeof old_, &old_) == 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; ok_ && cpu < CPU_SETSIZE && taken < static_cast<int>(n); ++cpu)
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    ok_ = ok_ && CPU_COUNT(&set) == static_cast<int>(n) &&
          sched_setaffinity(0, sizeof set, &set) == 0;
#endif
  }
  ~Pinned() {
#ifdef _WIN32
    if (ok_) SetProcessAffinityMask(GetCurrentProcess(), old_);
#else
    if (ok_) sched_setaffinity(0, sizeof old_, &old_);
#endif
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
#ifdef _WIN32
  DWORD_PTR old_ = 0;
#else
  cpu_set_t old_;
#endif
};

// The default pool has one thread per CPU the process may run on, not per CPU of the
// machine: held to 1 or 2 of them it gets 1 or 2 threads (measured before: 8 threads on
// 2 CPUs made a whole frame 2.7x slower than one thread). More threads than that never
// spin for work.
TEST(WorkerPool, SizedByTheCpusTheProcessMayRunOn) {
  const unsigned all = WorkerPool::usable_cpus();
  ASSERT_GE(all, 1u);
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(WorkerPool::default_size(), std::min(all, 8u));
  for (const unsigned n : {1u, 2u}) {
    if (n > all) continue;
    const Pinned pinned(n);
    ASSERT_TRUE(pinned.ok()) << "cannot pin to " << n << " CPUs";
    EXPECT_EQ(WorkerPool::usable_cpus(), n);
    EXPECT_EQ(WorkerPool::default_size(), n);
    WorkerPool fitting(WorkerPool::default_size());
    EXPECT_TRUE(fitting.spins());
    WorkerPool crowded(n + 2);
    EXPECT_FALSE(crowded.spins()) << n + 2 << " threads on " << n << " CPUs";
    // Still every index once, in and out of a burst.
    for (int round = 0; round < 10; ++round) {
      std::optional<WorkerPool::Burst> burst;
      if (round % 2) burst.emplace(crowded);
      std::vector<std::atomic<int>> seen(100);
      crowded.run(seen.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
      });
      for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
    }
  }
}

}  // namespace
}  // namespace quorvel::image

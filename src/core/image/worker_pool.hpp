// A few threads kept alive to split one job's rows between them. The caller works too.
// One pool serves a frame's resize, transform, compare and coding in turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::image {

class WorkerPool {
 public:
  // threads counts the caller: 1 starts no thread at all.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // The size the image code picks when asked for none: one thread per core, at most 8 (a
  // frame's work is a few milliseconds every 100 ms; spreading it cuts its latency without
  // taking more processor time overall).
  static unsigned default_size();

  // Calls fn(begin, end) on contiguous, disjoint slices covering [0, count) and returns
  // when all are done. One run at a time; fn must not throw.
  void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn);

 private:
  void work(unsigned slot);
  void start(const std::function<void(unsigned)>* job);
  void wait();

  std::vector<std::thread> workers_;
  // A run's threads are told and waited for through atomics first, with a short spin, and
  // only then through the condition variables: waking a sleeping thread costs 50-250 us
  // on a virtual machine (and a core's wake-up from a deep idle state on a laptop), and a
  // frame makes three or four runs in a row.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<const std::function<void(unsigned)>*> job_{nullptr};
  std::atomic<unsigned> generation_{0};
  std::atomic<unsigned> pending_{0};
  std::atomic<unsigned> sleepers_{0};   // workers blocked (or about to block) on wake_
  std::atomic<bool> caller_sleeps_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::image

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

  // The size the image code picks when asked for none: one thread per CPU this process
  // may run on, at most 8 (a frame's work is a few milliseconds every 100 ms; spreading it
  // cuts its latency without taking more processor time overall). A process held to a
  // few CPUs (a CPU set, a container's or VM's limit, taskset) gets that few.
  static unsigned default_size();
  // The CPUs the calling thread's process may run on (its affinity), 0 when unknown.
  static unsigned usable_cpus();

  // Whether idle threads spin for the next run in a burst: only while the pool has no more
  // threads than the CPUs it may use; else a spinner takes the CPU a thread with work needs.
  bool spins() const { return spin_; }

  // Calls fn(begin, end) on contiguous, disjoint slices covering [0, count), one slice a
  // thread per size(), and returns when all are done. Slices are taken by whichever thread
  // is free, the caller's too: a thread that is slow to wake finds its share done by the
  // others and the run does not wait for it. Slices must not wait for each other (one
  // thread may run them all in turn). One run at a time; fn must not throw.
  void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn);

  // While one is alive, the pool's threads keep looking for the next run for a short while
  // after each (instead of going to sleep at once), so runs in quick succession do not
  // each pay for waking them; when the last ends they go to sleep. A frame holds one.
  class Burst {
   public:
    explicit Burst(WorkerPool& pool) : pool_(pool) { pool_.bursts_.fetch_add(1); }
    ~Burst() { pool_.bursts_.fetch_sub(1); }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    WorkerPool& pool_;
  };

 private:
  void work();
  // Takes and runs the run's slices until none is left.
  void take_slices();

  std::vector<std::thread> workers_;
  // A run's threads are told and waited for through atomics first, with a short spin (in
  // a burst), and only then through the condition variables: waking a sleeping thread
  // costs 50-250 us on a virtual machine (and a core's wake-up from a deep idle state on a
  // laptop), and a frame makes three or four runs in a row.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t, std::size_t)>* fn_ = nullptr;
  std::size_t count_ = 0;
  unsigned slices_ = 0;
  std::atomic<unsigned> next_slice_{0};
  // The run's number times two, plus one while it is open to threads joining. A thread
  // joins by counting itself in active_ and then finding its run still open; the caller
  // closes the run once every slice is taken and waits only for the threads counted in.
  std::atomic<unsigned> state_{0};
  std::atomic<unsigned> active_{0};
  std::atomic<unsigned> sleepers_{0};  // threads blocked (or about to block) on wake_
  std::atomic<bool> caller_sleeps_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> bursts_{0};
  bool spin_ = true;
};

}  // namespace quorvel::image

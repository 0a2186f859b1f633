#include "core/image/worker_pool.hpp"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvel::image {

namespace {

// How long a thread keeps looking for the next run before it blocks: longer than the
// gaps between a frame's runs (a few hundred microseconds of the caller's own work), far
// shorter than the gap between frames; outside a burst threads block at once.
constexpr auto kSpin = std::chrono::microseconds(300);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins until done(), the spin time is up or go_on() turns false; true when done() held.
// Without spin, done() is asked once.
template <class Done, class GoOn>
bool spin_until(bool spin, Done done, GoOn go_on) {
  if (!spin) return done();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    if (!go_on()) return false;
    relax();
    if (i % 64 == 0) {
      if (std::chrono::steady_clock::now() >= until) return done();
      // Lets a thread of this process that has work run where there are fewer cores
      // than threads.
      std::this_thread::yield();
    }
  }
}

}  // namespace

unsigned WorkerPool::default_size() {
  unsigned cpus = usable_cpus();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return std::clamp(cpus, 1u, 8u);
}

WorkerPool::WorkerPool(unsigned threads) {
  const unsigned cpus = usable_cpus();
  spin_ = threads <= (cpus ? cpus : std::thread::hardware_concurrency());
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::take_slices() {
  for (unsigned i; (i = next_slice_.fetch_add(1, std::memory_order_relaxed)) < slices_;) {
    const std::size_t begin = count_ * i / slices_, end = count_ * (i + 1) / slices_;
    if (begin < end) (*fn_)(begin, end);
  }
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn) {
  const unsigned parts = size();
  if (parts == 1 || count < 2) {
    if (count) fn(0, count);
    return;
  }
  // Open the run. Every thread of the last run has left (active_ was 0), so these plain
  // fields are the caller's; the store below publishes them to the threads that join.
  fn_ = &fn;
  count_ = count;
  slices_ = parts;
  next_slice_.store(0, std::memory_order_relaxed);
  const unsigned open = state_.load(std::memory_order_relaxed) + 1;  // the next even number, + 1
  state_.store(open);
  if (sleepers_.load() > 0) {
    // Taking the mutex orders this with a thread between its check and its wait.
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }
  take_slices();
  // Every slice is taken: close the run, then wait for the threads that joined it. seq_cst
  // store and load here, and the joiner's increment and load in work(): either this load
  // sees the joiner counted, or the joiner sees the run closed and leaves it alone.
  state_.store(open + 1);
  const auto left = [this] { return active_.load() == 0; };
  if (!spin_until(spin_, left, [] { return true; })) {
    std::unique_lock lock(mutex_);
    caller_sleeps_.store(true);
    done_.wait(lock, left);
    caller_sleeps_.store(false, std::memory_order_relaxed);
  }
  fn_ = nullptr;
}

void WorkerPool::work() {
  unsigned seen = 0;  // the last run this thread looked at
  const auto told = [&] { return stopping_.load() || state_.load() != seen; };
  for (;;) {
    if (!spin_until(spin_, told, [this] { return bursts_.load(std::memory_order_relaxed) > 0; })) {
      std::unique_lock lock(mutex_);
      sleepers_.fetch_add(1);  // seq_cst against run()'s store of the open state
      wake_.wait(lock, told);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (stopping_.load()) return;
    active_.fetch_add(1);
    seen = state_.load();
    if (seen % 2 == 1) {  // still open: the run's fields are published
      take_slices();
      ++seen;  // its closing is no news: wait for the next run, not for that
    }
    if (active_.fetch_sub(1) == 1 && caller_sleeps_.load()) {
      { std::lock_guard lock(mutex_); }
      done_.notify_one();
    }
  }
}

}  // namespace quorvel::image

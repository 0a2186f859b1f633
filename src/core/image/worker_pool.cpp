#include "core/image/worker_pool.hpp"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvel::image {

namespace {

// How long a thread keeps looking for the next step before it blocks: longer than the
// gaps between a frame's runs (a few hundred microseconds of the caller's own work),
// far shorter than the gap between frames, so an idle session's threads sleep.
constexpr auto kSpin = std::chrono::microseconds(300);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins until done() or the spin time is up; true when done() held.
template <class Done>
bool spin_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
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
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::start(const std::function<void(unsigned)>* job) {
  job_.store(job, std::memory_order_relaxed);
  pending_.store(static_cast<unsigned>(workers_.size()), std::memory_order_relaxed);
  generation_.fetch_add(1);  // publishes the job; seq_cst against a worker's sleepers_ below
  if (sleepers_.load() > 0) {
    // Taking the mutex orders this with a worker between its check and its wait.
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }
}

void WorkerPool::wait() {
  // seq_cst loads: each side's store and the other's load are ordered (the flag and the
  // count below, the sleepers and the generation in work()).
  const auto done = [this] { return pending_.load() == 0; };
  if (!spin_until(done)) {
    std::unique_lock lock(mutex_);
    caller_sleeps_.store(true);
    done_.wait(lock, done);
    caller_sleeps_.store(false, std::memory_order_relaxed);
  }
  job_.store(nullptr, std::memory_order_relaxed);
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn) {
  const unsigned parts = size();
  if (parts == 1 || count < 2) {
    if (count) fn(0, count);
    return;
  }
  const std::function<void(unsigned)> job = [&](unsigned slot) {
    const std::size_t begin = count * slot / parts, end = count * (slot + 1) / parts;
    if (begin < end) fn(begin, end);
  };
  start(&job);
  job(0);
  wait();
}

void WorkerPool::work(unsigned slot) {
  unsigned seen = 0;
  const auto told = [&] {
    return stopping_.load() || generation_.load() != seen;
  };
  for (;;) {
    if (!spin_until(told)) {
      std::unique_lock lock(mutex_);
      sleepers_.fetch_add(1);  // seq_cst against start()'s generation_ increment
      wake_.wait(lock, told);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    seen = generation_.load(std::memory_order_acquire);
    (*job_.load(std::memory_order_relaxed))(slot);
    if (pending_.fetch_sub(1) == 1 && caller_sleeps_.load()) {
      { std::lock_guard lock(mutex_); }
      done_.notify_one();
    }
  }
}

}  // namespace quorvel::image

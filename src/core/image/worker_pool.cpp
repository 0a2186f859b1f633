#include "core/image/worker_pool.hpp"

#include <algorithm>

namespace quorvel::image {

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
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::start(const std::function<void(unsigned)>* job) {
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    pending_ = static_cast<unsigned>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
}

void WorkerPool::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
  job_ = nullptr;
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
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const auto* job = job_;
    lock.unlock();
    (*job)(slot);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace quorvel::image

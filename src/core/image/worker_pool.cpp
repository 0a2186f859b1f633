#include "core/image/worker_pool.hpp"

namespace quorvel::image {

namespace {
void slice(std::size_t count, unsigned parts, unsigned index, std::size_t& begin, std::size_t& end) {
  begin = count * index / parts;
  end = count * (index + 1) / parts;
}
}  // namespace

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

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn) {
  const unsigned parts = size();
  if (parts == 1 || count < 2) {
    if (count) fn(0, count);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = &fn;
    count_ = count;
    pending_ = parts - 1;
    ++generation_;
  }
  wake_.notify_all();
  std::size_t begin, end;
  slice(count, parts, 0, begin, end);
  if (begin < end) fn(begin, end);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
  job_ = nullptr;
}

void WorkerPool::work(unsigned slot) {
  unsigned seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const auto* job = job_;
    std::size_t begin, end;
    slice(count_, size(), slot, begin, end);
    lock.unlock();
    if (begin < end) (*job)(begin, end);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace quorvel::image

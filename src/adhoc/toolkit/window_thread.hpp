// Debug-build check of the promise that a call runs on the window thread only. The
// thread that constructs the owner is its window thread; release builds pay nothing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef QUORVEL_WINDOW_THREAD_CHECKS
#ifdef NDEBUG
#define QUORVEL_WINDOW_THREAD_CHECKS 0
#else
#define QUORVEL_WINDOW_THREAD_CHECKS 1
#endif
#endif

namespace quorvel::adhoc {

class WindowThread {
 public:
#if QUORVEL_WINDOW_THREAD_CHECKS
  // Aborts with the caller's name when called from any other thread.
  void check(const char* what) const {
    if (std::this_thread::get_id() == owner_) return;
    std::fprintf(stderr, "%s called off the window thread\n", what);
    std::abort();
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
#else
  void check(const char*) const {}
#endif
};

}  // namespace quorvel::adhoc

// Crashes on purpose, with the crash handler installed the way main installs it; the lines
// marked "fault:" are where crash_test.sh expects addr2line to point.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/platform/crash_handler.hpp"

namespace {

__attribute__((noinline)) void null_write() {
  volatile int* volatile p = nullptr;
  *p = 42;  // fault: null-write
}

// Not instrumented by UBSan (the sanitizer tree's -fsanitize=undefined would report and stop
// at the division instead of letting the CPU raise SIGFPE, which is what is tested).
#if defined(__clang__)
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) int divide(int a) {
#else
__attribute__((noinline, no_sanitize_undefined)) int divide(int a) {
#endif
  volatile int zero = 0;
  return a / zero;  // fault: divide
}

volatile bool g_deeper = true;  // never false; keeps the compiler from seeing no way out

__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[1024];  // under a page: no stack probe call
  frame[0] = static_cast<char>(depth);
  const int below = g_deeper ? recurse(depth + 1) : 0;  // fault: stack-overflow
  return below + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: crash_probe LOG_FILE null-write|thread-null-write|divide|stack-overflow|abort\n");
    return 2;
  }
  quorvel::crash::install(argv[1], "probe");
  const std::string how = argv[2];
  if (how == "null-write") null_write();
  if (how == "thread-null-write") std::thread(null_write).join();
  if (how == "divide") return divide(argc);
  if (how == "stack-overflow") return recurse(0);
  if (how == "abort") std::abort();
  return 3;
}

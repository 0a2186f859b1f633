// Linux: a handler for the fatal signals writes the line with write(2) alone (the only
// async-signal-safe output), formatting by hand into a fixed buffer, then lets the signal's
// default action end the process (a core where the system keeps one). No dump of our own.
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "core/platform/crash_handler.hpp"

namespace quorvel::crash {

namespace {

struct State {
  char log_file[4096] = {};
  char logger_name[64] = {};
  char exe_name[256] = {};
  std::uintptr_t exe_bias = 0;  // what addr2line's addresses are offset by (PIE load bias)
  std::uintptr_t exe_low = 0, exe_high = 0;
  long utc_offset = 0;  // seconds; taken at install (localtime_r is not signal-safe)
};

State g_state;
volatile sig_atomic_t g_claimed = 0;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct Buf {
  char data[8192];
  size_t n = 0;
  void put(const char* s) {
    while (*s && n < sizeof data) data[n++] = *s++;
  }
  void put_dec(unsigned long v, int width) {
    char tmp[24];
    int i = 0;
    do {
      tmp[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && i < 24);
    while (i < width && i < 24) tmp[i++] = '0';
    while (i && n < sizeof data) data[n++] = tmp[--i];
  }
  void put_hex(std::uintptr_t v) {
    put("0x");
    char tmp[20];
    int i = 0;
    do {
      tmp[i++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v && i < 20);
    while (i && n < sizeof data) data[n++] = tmp[--i];
  }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil(long days, long& y, unsigned& m, unsigned& d) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long>(yoe) + era * 400 + (m <= 2);
}

const char* signal_name(int sig, int code) {
  switch (sig) {
    case SIGSEGV:
      return "segmentation fault (SIGSEGV)";
    case SIGBUS:
      return "bus error (SIGBUS)";
    case SIGILL:
      return "illegal instruction (SIGILL)";
    case SIGFPE:
      return code == FPE_INTDIV ? "integer division by zero (SIGFPE)" : "arithmetic fault (SIGFPE)";
    case SIGABRT:
      return "abort (SIGABRT)";
    default:
      return "fatal signal";
  }
}

std::uintptr_t fault_pc(const siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc) return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uc) return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
#endif
  return reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void on_fatal(int sig, siginfo_t* info, void* context) {
  if (!g_claimed) {
    g_claimed = 1;
    const int saved_errno = errno;
    const std::uintptr_t pc = fault_pc(info, context);
    Buf b;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long local = static_cast<long>(now.tv_sec) + g_state.utc_offset;
    long days = local / 86400, secs = local % 86400;
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    long y;
    unsigned m, d;
    civil(days, y, m, d);
    b.put_dec(static_cast<unsigned long>(y), 4);
    b.put("-");
    b.put_dec(m, 2);
    b.put("-");
    b.put_dec(d, 2);
    b.put(" ");
    b.put_dec(static_cast<unsigned long>(secs / 3600), 2);
    b.put(":");
    b.put_dec(static_cast<unsigned long>(secs / 60 % 60), 2);
    b.put(":");
    b.put_dec(static_cast<unsigned long>(secs % 60), 2);
    b.put(" [CRITICAL] ");
    b.put(g_state.logger_name);
    b.put(": Crash: ");
    b.put(signal_name(sig, info ? info->si_code : 0));
    b.put(" at ");
    if (pc >= g_state.exe_low && pc < g_state.exe_high) {
      b.put(g_state.exe_name);
      b.put("+");
      b.put_hex(pc - g_state.exe_bias);
    } else {
      b.put_hex(pc);
    }
    b.put("\n");
    const int fd = open(g_state.log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, b.data, b.n);
      close(fd);
    }
    write_all(STDOUT_FILENO, b.data, b.n);
    errno = saved_errno;
  }
  // SA_RESETHAND restored the default action: re-raised, it ends the process once the
  // handler returns (a fault re-executes its instruction and ends it the same way).
  raise(sig);
}

int find_exe(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<State*>(data);
  // The first object is the program itself.
  s->exe_bias = info->dlpi_addr;
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (start < low) low = start;
    if (start + ph.p_memsz > high) high = start + ph.p_memsz;
  }
  if (high > low) {
    s->exe_low = low;
    s->exe_high = high;
  }
  return 1;
}

void copy(char* out, size_t size, const std::string& from) {
  const size_t n = from.size() < size - 1 ? from.size() : size - 1;
  std::memcpy(out, from.data(), n);
  out[n] = '\0';
}

}  // namespace

void install(const std::string& log_file, const std::string& logger_name) {
  copy(g_state.log_file, sizeof g_state.log_file, log_file);
  copy(g_state.logger_name, sizeof g_state.logger_name, logger_name);
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string name = "?";
  if (n > 0) {
    exe[n] = '\0';
    const char* slash = std::strrchr(exe, '/');
    name = slash ? slash + 1 : exe;
  }
  copy(g_state.exe_name, sizeof g_state.exe_name, name);
  dl_iterate_phdr(find_exe, &g_state);
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&t, &tm)) g_state.utc_offset = tm.tm_gmtoff;

  // A stack of its own, so a stack overflow on the main thread still reports.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace quorvel::crash

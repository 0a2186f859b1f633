#include "core/health_collector/platform_posix.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/health_collector/health_collector.hpp"
#include "core/platform/os_version.hpp"

// POSIX has the program declare it.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quorvel::health {

namespace {

platform::UnameInfo uts() {
  try {
    return platform::read_uname();
  } catch (const std::system_error& e) {
    throw SourceError(e.what());  // "uname: <reason>"
  }
}

// nlohmann's dump() throws on invalid UTF-8 by default, so stray bytes in a host name must be
// replaced before they reach the JSON.
std::string sys_name(const std::string& field) { return to_valid_utf8(field); }

}  // namespace

std::string PosixPlatform::system() { return sys_name(uts().sysname); }
std::string PosixPlatform::release() { return sys_name(uts().release); }
std::string PosixPlatform::version() { return sys_name(uts().version); }
std::string PosixPlatform::machine() { return sys_name(uts().machine); }
std::string PosixPlatform::node() { return sys_name(uts().nodename); }
std::string PosixPlatform::processor() { return sys_name(uts().machine); }

std::string PosixPlatform::fqdn() {
  std::string host = node();
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string out = host;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    // A canonical name counts only if it contains a dot; otherwise, or when the lookup fails, the
    // plain node name stays. The text is copied before freeaddrinfo releases it.
    if (res && res->ai_canonname && std::strchr(res->ai_canonname, '.')) out = res->ai_canonname;
    freeaddrinfo(res);
  }
  return to_valid_utf8(out);
}

std::string PosixPlatform::timezone() {
  static std::mutex mu;  // tzset writes process-wide state
  std::lock_guard lock(mu);
  tzset();
  // Index 0 is the standard-time name, so the result does not change while daylight saving is in
  // force.
  return to_valid_utf8(tzname[0] ? tzname[0] : "");
}

double PosixPlatform::now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string PosixPlatform::read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw SourceError("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

CommandResult PosixCommandRunner::run(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit, unsigned) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw SourceError(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw SourceError(program + ": " + std::strerror(rc));
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    char buf[4096];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (timed_out) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    throw SourceError(program + ": timed out");
  }
  // Output closed: the child is ending; wait for it within what is left of the limit.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      throw SourceError(program + ": timed out");
    }
    struct timespec ts {
      0, 10 * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
  }
  CommandResult r;
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.output = to_valid_utf8(out);
  return r;
}

}  // namespace quorvel::health

/*
 * Builds the shared sinks when a logger is first requested or a level first set, then hands out
 * one cached spdlog logger per name, all writing to those sinks. The public functions take the
 * mutex in the single State object and pass it to the `_locked` helpers, which expect it to be
 * held already. A record passes its logger's level first and each sink's own level after that. If
 * the file sink can't be built, logging carries on with the console alone.
 */
#include "core/logger/logger.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/logger/log_sinks.hpp"
#include "core/logger/logger_testing.hpp"

namespace quorvel::logger {

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
constexpr const char* kDefaultProgramData = "C:\\ProgramData";

// Read wide so non-ASCII folders survive; handed on as UTF-8.
std::string program_data() {
  const wchar_t* v = _wgetenv(L"PROGRAMDATA");
  // A variable that is set but empty counts as unset; otherwise the log path would start at the
  // root of the current drive.
  if (!v || !*v) return kDefaultProgramData;
  const std::u8string u8 = std::filesystem::path(v).u8string();
  return std::string(u8.begin(), u8.end());
}
#else
constexpr char kSep = '/';
// Linux has no machine-wide program-data folder; /var/tmp exists everywhere, ordinary
// users may write to it, and it survives a reboot, which a support log needs.
constexpr const char* kDefaultProgramData = "/var/tmp";

std::string program_data() {
  const char* v = std::getenv("PROGRAMDATA");
  return (v && *v) ? v : kDefaultProgramData;
}
#endif

std::string log_dir_now() { return program_data() + kSep + "QUORVEL" + kSep + "logs"; }

std::string log_file_now() { return log_dir_now() + kSep + "quorvel.log"; }

// All process-wide state of the log, guarded by one mutex.
struct State {
  std::mutex mutex;
  bool configured = false;
  std::string log_file;
  spdlog::level::level_enum root_level = spdlog::level::debug;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  testing::Options options;
};

State& state() {
  // Built on the first call, with thread-safe initialisation, so code running during static
  // initialisation can already log.
  static State s;
  return s;
}

// Doesn't lock: configure_locked calls it with the mutex held, and std::mutex can't be locked
// twice by one thread.
std::shared_ptr<spdlog::logger> logger_locked(State& s, const std::string& name) {
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
  log->set_level(s.root_level);
  s.loggers.emplace(name, log);
  return log;
}

void configure_locked(State& s) {
  if (s.configured) return;
  // Fixed here, so later changes to PROGRAMDATA don't alter the path reported while configured.
  s.log_file = log_file_now();
  const std::filesystem::path folder = detail::utf8_path(log_dir_now());
  detail::create_log_folders(folder);  // a failure shows when the file cannot be opened
  s.root_level = spdlog::level::debug;

  auto console = std::make_shared<detail::ConsoleSink>(s.options.console);
  console->set_level(spdlog::level::info);
  // Set before the file is tried, so a throwing constructor still leaves the console in place.
  s.sinks = {console};
  std::string file_error;
  try {
    // The file's own troubles go to the console only, straight to its sink: through a
    // logger they would come back into the file sink, whose lock is held.
    std::weak_ptr<detail::ConsoleSink> weak_console = console;
    auto warn = [weak_console](const std::string& message) {
      auto c = weak_console.lock();
      if (!c) return;
      const spdlog::details::log_msg msg(spdlog::source_loc{}, "root", spdlog::level::warn,
                                         message);
      // Calling the sink directly bypasses the level check a logger would make, so it is made
      // here.
      if (c->should_log(msg.level)) c->log(msg);
    };
    auto file = std::make_shared<detail::RotatingFileSink>(
        detail::utf8_path(s.log_file), s.options.max_bytes,
        s.options.file_ops ? *s.options.file_ops
                           : detail::FileOps::system({folder, folder.parent_path()}),
        std::move(warn));
    file->set_level(spdlog::level::debug);
    s.sinks.push_back(file);
  } catch (const std::exception& e) {
    file_error = e.what();
  }
  // Loggers handed out before a reset are still held by callers, so their sinks are swapped in
  // place.
  for (auto& [name, log] : s.loggers) {
    log->sinks() = s.sinks;
    log->set_level(s.root_level);
  }
  s.configured = true;
  if (!file_error.empty()) {
    logger_locked(s, "root")->warn("Could not create log file at {}: {}", s.log_file, file_error);
  }
}

spdlog::level::level_enum parse_level(std::string_view level) {
  std::string upper(level);
  // toupper is undefined for negative values, hence the unsigned char. "warn" becomes "WARN",
  // matches no name and gives info.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "INFO") return spdlog::level::info;
  if (upper == "WARNING") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL") return spdlog::level::critical;
  return spdlog::level::info;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  configure_locked(s);
  return logger_locked(s, name);
}

void set_level(std::string_view level) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  configure_locked(s);
  // Must follow configure_locked, which puts the level back to debug. The sinks keep their own
  // levels, so "DEBUG" still shows no debug lines on the console.
  s.root_level = parse_level(level);
  for (auto& [name, log] : s.loggers) log->set_level(s.root_level);
}

std::string get_log_path() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.configured ? s.log_file : log_file_now();
}

namespace testing {

void reset(Options options) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The loggers share ownership of the sinks, so both they and the state must let go before the
  // old file is closed.
  for (auto& [name, log] : s.loggers) log->sinks().clear();
  s.sinks.clear();
  s.configured = false;
  const bool now = options.configure_now;
  s.options = std::move(options);
  if (now) configure_locked(s);
}

}  // namespace testing

}  // namespace quorvel::logger

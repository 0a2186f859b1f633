#include "core/logger/log_sinks.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quorvel::logger::detail {

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

}  // namespace

std::string format_line(const spdlog::details::log_msg& msg) {
  const std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line;
  line.reserve(40 + msg.logger_name.size() + msg.payload.size());
  line += stamp;
  line += " [";
  line += level_name(msg.level);
  line += "] ";
  line.append(msg.logger_name.data(), msg.logger_name.size());
  line += ": ";
  line.append(msg.payload.data(), msg.payload.size());
  line += '\n';
  return line;
}

std::filesystem::path utf8_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

ConsoleSink::ConsoleSink(std::function<void(std::string_view)> callback)
    : callback_(std::move(callback)) {}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string line = format_line(msg);
  if (callback_) {
    callback_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void ConsoleSink::flush_() {
  if (!callback_) std::fflush(stdout);
}

FileOps FileOps::system() {
  FileOps ops;
  ops.open = [](const std::filesystem::path& file, const char* mode) -> std::FILE* {
#ifdef _WIN32
    const std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(file.c_str(), wmode.c_str());
#else
    return std::fopen(file.c_str(), mode);
#endif
  };
  ops.replace = [](const std::filesystem::path& from,
                   const std::filesystem::path& to) -> std::error_code {
#ifdef _WIN32
    // One call that replaces the old backup: deleting it first would lose it whenever the
    // move then fails (the log held open by another program).
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};  // replaces `to` atomically
    return std::error_code(errno, std::generic_category());
#endif
  };
  return ops;
}

RotatingFileSink::RotatingFileSink(std::filesystem::path file, std::uint64_t max_bytes, FileOps ops,
                                   Warn warn)
    : file_(std::move(file)), max_bytes_(max_bytes), ops_(std::move(ops)), warn_(std::move(warn)) {
  backup_ = file_;
  backup_ += ".1";
  errno = 0;
  fp_ = ops_.open(file_, "ab");
  if (!fp_) throw std::system_error(errno ? errno : EIO, std::generic_category());
  std::error_code ec;
  const auto existing = std::filesystem::file_size(file_, ec);
  size_ = ec ? 0 : existing;
}

RotatingFileSink::~RotatingFileSink() {
  if (fp_) std::fclose(fp_);
}

void RotatingFileSink::warn(const std::string& message) {
  if (warn_) warn_(message);
}

void RotatingFileSink::stopped(const std::string& why) { warn("File logging stopped: " + why); }

bool RotatingFileSink::reopen() {
  errno = 0;
  fp_ = ops_.open(file_, "ab");
  if (!fp_) return false;
  std::error_code ec;
  const auto existing = std::filesystem::file_size(file_, ec);
  size_ = ec ? 0 : existing;
  warn("File logging resumed at " +
       std::string(reinterpret_cast<const char*>(file_.u8string().c_str())));
  return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string line = format_line(msg);
  if (!fp_ && !reopen()) return;  // paused: the console still has the record
  // An empty file is never rotated: that would only replace a good backup with nothing.
  if (size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
  if (!fp_) return;
  if (std::fwrite(line.data(), 1, line.size(), fp_) == line.size()) size_ += line.size();
  std::fflush(fp_);
}

void RotatingFileSink::flush_() {
  if (fp_) std::fflush(fp_);
}

void RotatingFileSink::rotate() {
  // Closed first: Windows cannot move a file that is open without FILE_SHARE_DELETE.
  std::fclose(fp_);
  fp_ = nullptr;
  const std::error_code moved = ops_.replace(file_, backup_);
  if (moved) {
    // Held open elsewhere, say: keep appending to it rather than losing records, and try
    // again with the next record. The backup is untouched.
    if (!rotate_failing_) warn("Log rotation failed: " + moved.message());
    rotate_failing_ = true;
    errno = 0;
    fp_ = ops_.open(file_, "ab");
    if (!fp_) stopped(std::error_code(errno ? errno : EIO, std::generic_category()).message());
    return;
  }
  rotate_failing_ = false;
  size_ = 0;
  // Appending: should anything have created the file since the move, it is not truncated.
  errno = 0;
  fp_ = ops_.open(file_, "ab");
  if (!fp_) stopped(std::error_code(errno ? errno : EIO, std::generic_category()).message());
}

}  // namespace quorvel::logger::detail

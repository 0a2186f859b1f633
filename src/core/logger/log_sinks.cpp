#include "core/logger/log_sinks.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace quorvel::logger::detail {

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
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

ConsoleSink::ConsoleSink(std::function<void(std::string_view)> callback) : callback_(std::move(callback)) {}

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

RotatingFileSink::RotatingFileSink(std::filesystem::path file, std::uint64_t max_bytes)
    : file_(std::move(file)), max_bytes_(max_bytes) {
  backup_ = file_;
  backup_ += ".1";
  fp_ = open("ab");
  if (!fp_) throw std::system_error(errno, std::generic_category());
  std::error_code ec;
  const auto existing = std::filesystem::file_size(file_, ec);
  size_ = ec ? 0 : existing;
}

RotatingFileSink::~RotatingFileSink() {
  if (fp_) std::fclose(fp_);
}

std::FILE* RotatingFileSink::open(const char* mode) const {
#ifdef _WIN32
  const std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(file_.c_str(), wmode.c_str());
#else
  return std::fopen(file_.c_str(), mode);
#endif
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string line = format_line(msg);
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
  std::fclose(fp_);
  fp_ = nullptr;
  std::error_code ec;
  std::filesystem::remove(backup_, ec);
  std::filesystem::rename(file_, backup_, ec);
  if (ec) {
    // The file could not be moved aside (held open elsewhere on Windows): keep appending
    // to it rather than losing records.
    fp_ = open("ab");
    return;
  }
  fp_ = open("wb");
  size_ = 0;
}

}  // namespace quorvel::logger::detail

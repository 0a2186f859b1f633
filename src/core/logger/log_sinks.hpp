// The two outputs of the process-wide log. Each writes one whole formatted line per record
// under its own mutex (base_sink), so lines from different threads never interleave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

namespace quorvel::logger::detail {

// "2024-01-31 12:00:00 [WARNING] adhoc: message\n" in local time.
std::string format_line(const spdlog::details::log_msg& msg);

// UTF-8 text to a file system path (wide on Windows, so non-ASCII folders work).
std::filesystem::path utf8_path(const std::string& utf8);

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Without a callback the lines go to stdout.
  explicit ConsoleSink(std::function<void(std::string_view)> callback = {});

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::function<void(std::string_view)> callback_;
};

// Appends to one file; when a record would make the file reach max_bytes, the file is
// renamed to "<file>.1" (replacing an earlier one) and a new empty file is started.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Throws std::system_error when the file cannot be opened for appending.
  RotatingFileSink(std::filesystem::path file, std::uint64_t max_bytes);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();
  std::FILE* open(const char* mode) const;

  std::filesystem::path file_;
  std::filesystem::path backup_;
  std::uint64_t max_bytes_;
  std::uint64_t size_ = 0;
  std::FILE* fp_ = nullptr;
};

}  // namespace quorvel::logger::detail

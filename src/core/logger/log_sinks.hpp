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
#include <system_error>
#include <vector>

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

// The file operations the rotating sink needs, replaceable so tests can make them fail.
// A log folder that others may write to must never be written or renamed through a link:
// the system's operations refuse a file that is a reparse point or a symbolic link (ELOOP)
// or has another hard link (EMLINK), and anything at all while one of `guarded` (the log's
// folders) is a reparse point or a symbolic link (ELOOP). The sink then stops for good.
struct FileOps {
  // Opens `file` for appending ("ab"); nullptr and errno set on failure.
  std::function<std::FILE*(const std::filesystem::path& file, const char* mode)> open;
  // Moves `from` to `to` in one step, replacing `to`; on failure `to` is left as it was.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      replace;

  static FileOps system(std::vector<std::filesystem::path> guarded = {});
};

// Whether an error from FileOps is a refusal to go through a link (ELOOP, EMLINK).
bool is_link_refusal(int error);

// Creates `folder` and its parent where missing. On Windows each gets an explicit DACL, not
// the inherited one: SYSTEM and Administrators full control; users may list and traverse
// both, create files in `folder` and have full control of the files they created.
std::error_code create_log_folders(const std::filesystem::path& folder);

// Appends to one file; when a record would make the file reach max_bytes, the file is
// renamed to "<file>.1" (replacing an earlier one) and a new empty file is started.
// When the file cannot be moved aside it keeps growing; when it cannot be opened again,
// file logging pauses and is tried again with each record. `warn` hears of both once per
// change (stopped, resumed, rotation failing); it runs under the sink's lock, so it must
// not log through this sink. A link where the log belongs (is_link_refusal) stops file
// logging for good, with one warning.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Warn = std::function<void(const std::string& message)>;
  // Throws std::system_error when the file cannot be opened for appending.
  RotatingFileSink(std::filesystem::path file, std::uint64_t max_bytes,
                   FileOps ops = FileOps::system(), Warn warn = {});
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();
  bool reopen();  // after a pause: appends to whatever file is there now
  void stopped(const std::string& why);
  void warn(const std::string& message);

  std::filesystem::path file_;
  std::filesystem::path backup_;
  std::uint64_t max_bytes_;
  FileOps ops_;
  Warn warn_;
  std::uint64_t size_ = 0;
  std::FILE* fp_ = nullptr;
  bool rotate_failing_ = false;
  bool refused_ = false;  // a link where the log belongs: console only from then on
  void refuse(int error);
};

}  // namespace quorvel::logger::detail

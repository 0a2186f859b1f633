#include "core/logger/log_sinks.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

bool is_link_refusal(int error) { return error == ELOOP || error == EMLINK; }

namespace {

#ifdef _WIN32

bool is_reparse_point(const std::filesystem::path& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool guarded_folder_is_link(const std::vector<std::filesystem::path>& guarded) {
  for (const auto& folder : guarded)
    if (is_reparse_point(folder)) return true;
  return false;
}

// The file itself as opened (never followed): a reparse point or one of several names.
int link_error(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return EIO;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  if (info.nNumberOfLinks > 1) return EMLINK;
  return 0;
}

int errno_of(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

std::FILE* open_appending(const std::filesystem::path& file,
                          const std::vector<std::filesystem::path>& guarded) {
  if (guarded_folder_is_link(guarded)) {
    errno = ELOOP;
    return nullptr;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, never followed, and refused
  // below before a byte is written. Shared as _wfopen shares it.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return nullptr;
  }
  if (const int e = link_error(h)) {
    CloseHandle(h);
    errno = e;
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EIO;
    return nullptr;
  }
  std::FILE* fp = _fdopen(fd, "ab");
  if (!fp) _close(fd);
  return fp;
}

std::error_code move_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::vector<std::filesystem::path>& guarded) {
  if (guarded_folder_is_link(guarded)) return std::error_code(ELOOP, std::generic_category());
  // Renamed through a handle on the file itself, checked first: what moves is what was
  // checked. One call that replaces the old backup: deleting it first would lose it
  // whenever the move then fails (the log held open by another program).
  HANDLE h = CreateFileW(from.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  if (const int e = link_error(h)) {
    CloseHandle(h);
    return std::error_code(e, std::generic_category());
  }
  const std::wstring target = to.wstring();
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  const BOOL ok =
      SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size()));
  const DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (ok) return {};
  return std::error_code(static_cast<int>(e), std::system_category());
}

#else

bool guarded_folder_is_link(const std::vector<std::filesystem::path>& guarded) {
  for (const auto& folder : guarded) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

std::FILE* open_appending(const std::filesystem::path& file,
                          const std::vector<std::filesystem::path>& guarded) {
  if (guarded_folder_is_link(guarded)) {
    errno = ELOOP;
    return nullptr;
  }
  // O_NOFOLLOW: a symbolic link fails with ELOOP instead of being followed.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  int refused = 0;
  if (fstat(fd, &st) != 0)
    refused = errno;
  else if (st.st_nlink > 1)
    refused = EMLINK;
  else if (!S_ISREG(st.st_mode))
    refused = EISDIR;
  if (refused) {
    ::close(fd);
    errno = refused;
    return nullptr;
  }
  std::FILE* fp = fdopen(fd, "ab");
  if (!fp) ::close(fd);
  return fp;
}

std::error_code move_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::vector<std::filesystem::path>& guarded) {
  if (guarded_folder_is_link(guarded)) return std::error_code(ELOOP, std::generic_category());
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  if (S_ISLNK(st.st_mode)) return std::error_code(ELOOP, std::generic_category());
  if (st.st_nlink > 1) return std::error_code(EMLINK, std::generic_category());
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};  // replaces `to` atomically
  return std::error_code(errno, std::generic_category());
}

#endif

}  // namespace

FileOps FileOps::system(std::vector<std::filesystem::path> guarded) {
  FileOps ops;
  ops.open = [guarded](const std::filesystem::path& file, const char*) -> std::FILE* {
    return open_appending(file, guarded);
  };
  ops.replace = [guarded](const std::filesystem::path& from,
                          const std::filesystem::path& to) -> std::error_code {
    return move_replacing(from, to, guarded);
  };
  return ops;
}

std::error_code create_log_folders(const std::filesystem::path& folder) {
#ifdef _WIN32
  // Protected (P): nothing inherited from ProgramData, whose users may create folders.
  // Users: list, traverse and read attributes of both; in the log folder also create files
  // (FILE_ADD_FILE), of which the creator owner gets full control (OI, inherit only).
  const wchar_t* const parent_sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)";
  const wchar_t* const logs_sddl =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;BU)(A;OIIO;FA;;;CO)";
  // ProgramData itself (or the folder named instead) as it comes.
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path().parent_path(), ec);
  for (const auto& [dir, sddl] :
       {std::pair{folder.parent_path(), parent_sddl}, std::pair{folder, logs_sddl}}) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
      return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const BOOL made = CreateDirectoryW(dir.c_str(), &sa);
    const DWORD e = made ? 0 : GetLastError();
    LocalFree(sd);

    // One that is there already is left as it is; the file operations refuse it if it is
    // a link.
    if (!made && e != ERROR_ALREADY_EXISTS)
      return std::error_code(static_cast<int>(e), std::system_category());
  }
  return {};
#else
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return ec;
#endif
}

RotatingFileSink::RotatingFileSink(std::filesystem::path file, std::uint64_t max_bytes, FileOps ops,
                                   Warn warn)
    : file_(std::move(file)), max_bytes_(max_bytes), ops_(std::move(ops)), warn_(std::move(warn)) {
  backup_ = file_;
  backup_ += ".1";
  errno = 0;
  fp_ = ops_.open(file_, "ab");
  if (!fp_ && is_link_refusal(errno))
    throw std::runtime_error(
        "a link (reparse point, symbolic or hard link) is where the log belongs: not written "
        "through it");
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

void RotatingFileSink::refuse(int error) {
  refused_ = true;
  if (fp_) std::fclose(fp_);
  fp_ = nullptr;
  warn("File logging stopped for good: " +
       std::string(reinterpret_cast<const char*>(file_.u8string().c_str())) +
       (error == EMLINK ? " has another hard link" : " or its folder is a link") +
       "; the log goes to the console only");
}

bool RotatingFileSink::reopen() {
  errno = 0;
  fp_ = ops_.open(file_, "ab");
  if (!fp_ && is_link_refusal(errno)) refuse(errno);
  if (!fp_) return false;
  std::error_code ec;
  const auto existing = std::filesystem::file_size(file_, ec);
  size_ = ec ? 0 : existing;
  warn("File logging resumed at " +
       std::string(reinterpret_cast<const char*>(file_.u8string().c_str())));
  return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (refused_) return;  // the console has the record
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
  if (moved && moved.category() == std::generic_category() && is_link_refusal(moved.value())) {
    refuse(moved.value());
    return;
  }
  if (moved) {
    // Held open elsewhere, say: keep appending to it rather than losing records, and try
    // again with the next record. The backup is untouched.
    if (!rotate_failing_) warn("Log rotation failed: " + moved.message());
    rotate_failing_ = true;
    errno = 0;
    fp_ = ops_.open(file_, "ab");
    if (!fp_ && is_link_refusal(errno))
      refuse(errno);
    else if (!fp_)
      stopped(std::error_code(errno ? errno : EIO, std::generic_category()).message());
    return;
  }
  rotate_failing_ = false;
  size_ = 0;
  // Appending: should anything have created the file since the move, it is not truncated.
  errno = 0;
  fp_ = ops_.open(file_, "ab");
  if (!fp_ && is_link_refusal(errno))
    refuse(errno);
  else if (!fp_)
    stopped(std::error_code(errno ? errno : EIO, std::generic_category()).message());
}

}  // namespace quorvel::logger::detail

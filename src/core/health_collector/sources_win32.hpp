// Windows adapters of the sources port: WMI over COM, the registry API, CreateProcess,
// and Win32 system metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/health_collector/sources.hpp"
#include "core/text/utf16_win32.hpp"

namespace quorvel::health {

using utf16::narrow;
using utf16::widen;

// One connection per query, on the calling thread's COM apartment.
class ComWmi : public Wmi {
 public:
  std::vector<WmiObject> query(const std::string& ns, const std::string& cls,
                               const std::vector<std::string>& properties) override;
};

// Reads the 64-bit view, as a 64-bit process does.
class Win32Registry : public Registry {
 public:
  std::unique_ptr<RegistryKey> open(Hive hive, const std::string& path) override;
};

// CreateProcessW with standard output on a pipe, the child in a job so a time-out ends
// its whole tree; output decoded from the OEM code page. A program named without a folder
// is taken from the system folder only; the child inherits its three standard handles and
// nothing else.
class Win32CommandRunner : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit, unsigned creation_flags) override;
  // Windows' own quoting rules (CommandLineToArgvW reads it back as given).
  static std::wstring command_line(const std::string& program,
                                   const std::vector<std::string>& args);
  // The file that runs for `program`: "powershell" is Windows PowerShell in the system
  // folder, another bare name <system folder>\name.exe, an absolute path itself.
  static std::wstring program_path(const std::string& program);
};

// A run's output pipe: the read end is overlapped so a read can end at a deadline (the
// ends of CreatePipe cannot), the write end is inheritable for the child. Closed by the caller.
struct OutputPipe {
  HANDLE read = nullptr, write = nullptr;
};
OutputPipe create_output_pipe();

enum class OutputEnd { complete, timed_out };

// Reads `pipe` (an OutputPipe's read end) into `out` until every write end is closed or
// `deadline` passes, whatever still holds a write end. When `exited` is signalled (the
// child ended), calls `on_exit` once and gives the writers left at most `grace` more.
OutputEnd read_output(HANDLE pipe, HANDLE exited, std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds grace, const std::function<void()>& on_exit,
                      std::string& out);

class Win32Platform : public Platform {
 public:
  std::string system() override;
  std::string release() override;
  std::string version() override;
  std::string machine() override;
  std::string node() override;
  std::string processor() override;
  std::string fqdn() override;
  std::string timezone() override;
  double now() override;
  std::string read_file(const std::string& path) override;
};

// One page file as the system reports it, in pages.
struct PageFileUsage {
  std::uint64_t total_pages = 0, in_use_pages = 0;
};

// The page files (SystemPageFileInformation); nullopt when the system will not say.
std::optional<std::vector<PageFileUsage>> page_files();

// Memory from GlobalMemoryStatusEx's figures, swap from the page files' own usage.
MemoryInfo memory_info(const MEMORYSTATUSEX& m,
                       const std::optional<std::vector<PageFileUsage>>& files,
                       std::uint64_t page_size);

class Win32SystemMetrics : public SystemMetrics {
 public:
  double cpu_percent_interval() override;
  std::vector<double> cpu_percent_per_cpu() override;
  std::optional<int> cpu_count_physical() override;
  int cpu_count_logical() override;
  std::optional<CpuFreq> cpu_freq() override;
  MemoryInfo memory() override;
  std::vector<Partition> partitions() override;
  DiskUsage disk_usage(const std::string& mountpoint) override;
  NetInterfaces net_interfaces() override;
  double boot_time() override;
  std::vector<UserSession> users() override;
  std::vector<ProcessInfo> processes() override;
  std::optional<BatteryInfo> battery() override;
  SensorGroups temperatures() override;

 private:
  struct CpuTimes {
    double idle = 0, total = 0;
  };
  static std::vector<CpuTimes> per_cpu_times();

  std::mutex mu_;
  std::vector<CpuTimes> last_per_cpu_;
};

}  // namespace quorvel::health

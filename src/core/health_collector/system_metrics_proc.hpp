// Linux system metrics: /proc, /sys, statvfs, getifaddrs, utmp.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/health_collector/sources.hpp"

namespace quorvel::health {

class ProcSystemMetrics : public SystemMetrics {
 public:
  // root: prefix for /proc and /sys ("" for this machine; a fixture tree in tests).
  explicit ProcSystemMetrics(std::string root = "") : root_(std::move(root)) {}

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
  std::vector<CpuTimes> read_cpu_times() const;  // [0] all CPUs, then one per CPU
  static double busy_percent(const CpuTimes& a, const CpuTimes& b);

  std::string root_;
  std::mutex mu_;
  std::vector<CpuTimes> last_per_cpu_;
};

}  // namespace quorvel::health

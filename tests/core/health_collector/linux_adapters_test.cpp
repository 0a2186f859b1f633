// The Linux adapters against this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/health_collector/health_collector.hpp"
#include "core/health_collector/platform_posix.hpp"
#include "core/health_collector/system_metrics_proc.hpp"

namespace quorvel::health {
namespace {

double meminfo_kb(const std::string& key) {
  std::ifstream f("/proc/meminfo");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stod(line.substr(key.size() + 1));
  return -1;
}

TEST(LinuxAdapters, SnapshotOfThisMachineIsPlausible) {
  Sources s = platform_sources();
  s.http = nullptr;  // tests stay on this machine
  json snap = collect_all(s, true, true, true);
  EXPECT_EQ(snap["os_type"], "linux");
  EXPECT_EQ(snap["cpu_threads"], static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(snap["cpu_percent_per_core"].size(), std::thread::hardware_concurrency());
  double pct = snap["cpu_percent"];
  EXPECT_GE(pct, 0.0);
  EXPECT_LE(pct, 100.0);
  if (!snap["cpu_cores"].is_null()) {
    EXPECT_GE(snap["cpu_cores"].get<int>(), 1);
    EXPECT_LE(snap["cpu_cores"].get<int>(), snap["cpu_threads"].get<int>());
  }
  EXPECT_DOUBLE_EQ(snap["ram_total_gb"].get<double>(), round_places(meminfo_kb("MemTotal") * 1024 / 1073741824.0, 2));
  EXPECT_LE(snap["ram_used_gb"].get<double>(), snap["ram_total_gb"].get<double>());
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(snap["hostname"], host);
  EXPECT_GE(snap["uptime_seconds"].get<long long>(), 0);
  EXPECT_EQ(snap["logged_users"], json::array());
  EXPECT_EQ(snap["installed_software"], json::array());
  EXPECT_EQ(snap["services"], json::array());
  EXPECT_EQ(snap["security"]["firewall"], nullptr);
  EXPECT_TRUE(snap["network"]["external_ip"].is_null());
  for (const auto& d : snap["disks"]) {
    EXPECT_FALSE(d["fstype"].get<std::string>().empty());
    EXPECT_LE(d["used_gb"].get<double>(), d["total_gb"].get<double>() + 0.1);
  }
  for (const auto& i : snap["network"]["interfaces"]) EXPECT_NE(i["mac"], "00:00:00:00:00:00");
  // This process is listed with its own pid somewhere among all processes.
  ProcSystemMetrics m;
  auto procs = m.processes();
  bool self = false;
  for (const auto& p : procs)
    if (p.pid == getpid() && !p.gone) self = true;
  EXPECT_TRUE(self);
  EXPECT_LE(snap["processes"]["top_cpu"].size(), 10u);
  EXPECT_NO_THROW(snap.dump());
  std::cout << snap.dump(2).substr(0, 3000) << "\n";
}

TEST(LinuxAdapters, PerCpuReadingIsMeasuredOverTheSampledSecond) {
  ProcSystemMetrics m;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile unsigned long x = 0;
    while (!stop) ++x;
  });
  double all = m.cpu_percent_interval();
  auto per = m.cpu_percent_per_cpu();
  stop = true;
  busy.join();
  ASSERT_EQ(per.size(), std::thread::hardware_concurrency());
  double sum = 0;
  for (double p : per) {
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 100.0);
    sum += p;
  }
  // A thread spinning through the sampled second shows up in the per-CPU reading taken
  // right after it (even on a loaded machine it gets a fair share of one CPU).
  EXPECT_GT(sum, 20.0) << all;
  EXPECT_GT(all, 0.0);
}

TEST(LinuxAdapters, CommandRunnerOutputExitStatusAndLimit) {
  PosixCommandRunner r;
  auto out = r.run("sh", {"-c", "printf 'h\\303\\251llo\\377'; exit 3"}, std::chrono::seconds(30), _NO_WINDOW);
  EXPECT_EQ(out.exit_status, 3);
  EXPECT_EQ(out.output, "h\xC3\xA9llo\xEF\xBF\xBD");
  // A chatty child fills more than one pipe buffer without blocking.
  auto big = r.run("sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x"}, std::chrono::seconds(60), 0);
  EXPECT_EQ(big.output.size(), 1000000u);
  EXPECT_THROW(r.run("sleep", {"30"}, std::chrono::milliseconds(300), 0), SourceError);
  EXPECT_THROW(r.run("/nonexistent/program", {}, std::chrono::seconds(5), 0), SourceError);
}

TEST(LinuxAdapters, PlatformFacts) {
  PosixPlatform p;
  EXPECT_EQ(p.system(), "Linux");
  EXPECT_FALSE(p.release().empty());
  EXPECT_FALSE(p.machine().empty());
  EXPECT_FALSE(p.fqdn().empty());
  EXPECT_NE(p.read_file("/proc/cpuinfo").find("processor"), std::string::npos);
  EXPECT_THROW(p.read_file("/nonexistent"), SourceError);
}

}  // namespace
}  // namespace quorvel::health

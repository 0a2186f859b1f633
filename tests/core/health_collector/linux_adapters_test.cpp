// The Linux adapters against this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/health_collector/health_collector.hpp"
#include "core/health_collector/platform_posix.hpp"
#include "core/health_collector/system_metrics_proc.hpp"
#include "fake_sources.hpp"

namespace quorvel::health {
namespace {

// The colon is part of the comparison, so "MemTotal" cannot match a longer key that merely starts
// the same way. stod() skips the padding blanks and stops at " kB", leaving the bare number. A
// missing key or an unreadable file gives -1, which shows up as a failed comparison in the caller.
double meminfo_kb(const std::string& key) {
  std::ifstream f("/proc/meminfo");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::stod(line.substr(key.size() + 1));
  return -1;
}

TEST(LinuxAdapters, SnapshotOfThisMachineIsPlausible) {
  Sources s = platform_sources();
  s.http = nullptr;  // tests stay on this machine
  auto t0 = std::chrono::steady_clock::now();
  json snap = collect_all(s, true, true, true);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(snap["os_type"], "linux");
  EXPECT_EQ(snap["cpu_threads"], static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(snap["cpu_percent_per_core"].size(), std::thread::hardware_concurrency());
  double pct = snap["cpu_percent"];
  EXPECT_GE(pct, 0.0);
  EXPECT_LE(pct, 100.0);
  // The physical core count may be unknown and is then null, so its bounds are checked only when
  // there is a number.
  if (!snap["cpu_cores"].is_null()) {
    EXPECT_GE(snap["cpu_cores"].get<int>(), 1);
    EXPECT_LE(snap["cpu_cores"].get<int>(), snap["cpu_threads"].get<int>());
  }
  // The expected value goes through the same rounding as the snapshot. For example, 16384000 kB is
  // exactly 15.625 GB, a tie that goes to the even digit and becomes 15.62.
  EXPECT_DOUBLE_EQ(snap["ram_total_gb"].get<double>(),
                   round_places(meminfo_kb("MemTotal") * 1024 / 1073741824.0, 2));
  EXPECT_LE(snap["ram_used_gb"].get<double>(), snap["ram_total_gb"].get<double>());
  // The zeroed array and the length of one byte less keep the name terminated even if
  // gethostname() has to cut it off.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(snap["hostname"], host);
  EXPECT_GE(snap["uptime_seconds"].get<long long>(), 0);
  // These lists stay empty on Linux even though the call above asked for software, processes and
  // services.
  EXPECT_EQ(snap["logged_users"], json::array());
  EXPECT_EQ(snap["installed_software"], json::array());
  EXPECT_EQ(snap["services"], json::array());
  EXPECT_EQ(snap["security"]["firewall"], nullptr);
  EXPECT_TRUE(snap["network"]["external_ip"].is_null());
  for (const auto& d : snap["disks"]) {
    EXPECT_FALSE(d["fstype"].get<std::string>().empty());
    EXPECT_LE(d["used_gb"].get<double>(), d["total_gb"].get<double>() + 0.1);
  }
  // Loopback has an all-zero hardware address on Linux, and such interfaces must not reach the
  // snapshot.
  for (const auto& i : snap["network"]["interfaces"]) EXPECT_NE(i["mac"], "00:00:00:00:00:00");
  // This process is listed with its own pid somewhere among all processes.
  ProcSystemMetrics m;
  auto procs = m.processes();
  bool self = false;
  // A process that ends while it is being read stays in the result with gone set, so matching the
  // pid alone would not prove that it was read.
  for (const auto& p : procs)
    if (p.pid == getpid() && !p.gone) self = true;
  EXPECT_TRUE(self);
  EXPECT_LE(snap["processes"]["top_cpu"].size(), 10u);
  // dump() throws on strings that are not valid UTF-8, so this covers every name and label taken
  // from the real machine.
  EXPECT_NO_THROW(snap.dump());
  std::cout << "collect_all took " << secs << " s\n" << snap.dump(2).substr(0, 3000) << "\n";
}

TEST(LinuxAdapters, PerCpuReadingIsMeasuredOverTheSampledSecond) {
  ProcSystemMetrics m;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile unsigned long x = 0;
    while (!stop) x = x + 1;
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
  // The doubled backslashes leave the octal escapes to the shell's printf. Bytes 303 251 are a
  // valid two-byte character and come back unchanged, while 377 can never occur in UTF-8 and comes
  // back as the replacement character EF BF BD. The exit status 3 is returned as data, not thrown.
  auto out = r.run("sh", {"-c", "printf 'h\\303\\251llo\\377'; exit 3"}, std::chrono::seconds(30),
                   _NO_WINDOW);
  EXPECT_EQ(out.exit_status, 3);
  EXPECT_EQ(out.output, "h\xC3\xA9llo\xEF\xBF\xBD");
  // A chatty child fills more than one pipe buffer without blocking.
  auto big =
      r.run("sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x"}, std::chrono::seconds(60), 0);
  EXPECT_EQ(big.output.size(), 1000000u);
  // A child that outlives its limit and a program that cannot be started both raise SourceError,
  // so a caller never sees a made-up exit status for them.
  EXPECT_THROW(r.run("sleep", {"30"}, std::chrono::milliseconds(300), 0), SourceError);
  EXPECT_THROW(r.run("/nonexistent/program", {}, std::chrono::seconds(5), 0), SourceError);
}

TEST(LinuxAdapters, PlatformFacts) {
  PosixPlatform p;
  EXPECT_EQ(p.system(), "Linux");
  EXPECT_FALSE(p.release().empty());
  EXPECT_FALSE(p.machine().empty());
  EXPECT_FALSE(p.fqdn().empty());
  // Files under /proc report a size of 0, so the text is found only if read_file() reads to the
  // end instead of relying on the size.
  EXPECT_NE(p.read_file("/proc/cpuinfo").find("processor"), std::string::npos);
  EXPECT_THROW(p.read_file("/nonexistent"), SourceError);
}

// A /proc and /sys tree of a made-up machine, so the parsing is checked against known input.
class FixtureTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X characters in place, which is why the template is a modifiable
    // string and is copied to root_ only after the call succeeded.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-health-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Writing to a path a second time replaces its content, which the battery test uses to change
  // state. The temporary stream is closed at the end of its statement, so the text is in the file
  // before an adapter reads it.
  void put(const std::string& rel, const std::string& text) {
    auto path = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string root_;
};

TEST_F(FixtureTree, SensorGroupsNamedAfterHwmonWithLabelsAndLimits) {
  put("sys/class/hwmon/hwmon0/name", "acpitz\n");
  put("sys/class/hwmon/hwmon0/temp1_input", "40000\n");
  put("sys/class/hwmon/hwmon10/name", "k10temp\n");
  put("sys/class/hwmon/hwmon10/temp1_input", "45625\n");
  put("sys/class/hwmon/hwmon10/temp1_label", "Tctl\n");
  put("sys/class/hwmon/hwmon10/temp1_max", "70000\n");
  put("sys/class/hwmon/hwmon10/temp1_crit", "95000\n");
  put("sys/class/hwmon/hwmon10/temp10_input", "52000\n");
  put("sys/class/hwmon/hwmon10/temp3_input", "50500\n");
  put("sys/class/hwmon/hwmon10/temp3_label", "Tccd1\n");
  put("sys/class/hwmon/hwmon2/name", "nvme\n");
  // This group keeps its reading under device/ instead of beside the name file, and it must still
  // be found.
  put("sys/class/hwmon/hwmon2/device/temp1_input", "38850\n");
  put("sys/class/hwmon/hwmon3/name", "fan_only\n");
  put("sys/class/hwmon/hwmon3/fan1_input", "1200\n");
  ProcSystemMetrics m(root_);
  auto groups = m.temperatures();
  // Four directories give three groups, because hwmon3 has a fan but no temperature.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].first, "acpitz");
  EXPECT_EQ(groups[1].first, "nvme");  // hwmon2 before hwmon10
  EXPECT_EQ(groups[2].first, "k10temp");
  const auto& k = groups[2].second;
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].label, "Tctl");
  EXPECT_DOUBLE_EQ(*k[0].current, 45.625);
  EXPECT_DOUBLE_EQ(*k[0].high, 70.0);
  EXPECT_DOUBLE_EQ(*k[0].critical, 95.0);
  EXPECT_EQ(k[1].label, "Tccd1");
  EXPECT_FALSE(k[1].high.has_value());
  // temp10 has no label file, so its label is empty. It comes after temp3 because the indexes are
  // compared as numbers; as text, temp10 would come first.
  EXPECT_EQ(k[2].label, "");
  EXPECT_DOUBLE_EQ(*k[2].current, 52.0);

  // The probe on a machine whose only CPU group is k10temp: sensors from the tree, the rest
  // scripted.
  struct TreeSensors : testing::FakeMetrics {
    std::string root;
    SensorGroups temperatures() override { return ProcSystemMetrics(root).temperatures(); }
  };
  auto metrics = std::make_shared<TreeSensors>();
  metrics->root = root_;
  testing::Fakes f;
  f.platform->sys = "Linux";
  auto s = f.sources();
  s.metrics = metrics;
  // The CPU probe passes over acpitz and rounds 45.625 to 45.6, while the full listing keeps the
  // value unrounded.
  EXPECT_EQ(get_cpu(s)["temp_c"].dump(), "45.6");
  EXPECT_EQ(get_all_temps(s)["k10temp"][0].dump(),
            R"({"label":"Tctl","current":45.625,"high":70.0,"critical":95.0})");
}

TEST_F(FixtureTree, BatteryOnMainsAndDischarging) {
  ProcSystemMetrics m(root_);
  EXPECT_FALSE(m.battery().has_value());  // no power supplies at all
  put("sys/class/power_supply/AC/type", "Mains\n");
  put("sys/class/power_supply/AC/online", "1\n");
  put("sys/class/power_supply/BAT0/type", "Battery\n");
  put("sys/class/power_supply/BAT0/present", "1\n");
  put("sys/class/power_supply/BAT0/capacity", "100\n");
  put("sys/class/power_supply/BAT0/status", "Full\n");
  auto full = m.battery();
  ASSERT_TRUE(full.has_value());
  EXPECT_DOUBLE_EQ(full->percent, 100.0);
  EXPECT_EQ(full->plugged, true);
  // A negative number of seconds means that the remaining time is not known.
  EXPECT_LT(full->secs_left, 0);

  put("sys/class/power_supply/AC/online", "0\n");
  put("sys/class/power_supply/BAT0/status", "Discharging\n");
  // The capacity file still says 100, so the expected 50 percent can come only from energy_now /
  // energy_full (30 / 60). The time is energy_now / power_now: 30 / 10 is 3 hours, or 180 minutes.
  put("sys/class/power_supply/BAT0/energy_now", "30000000\n");
  put("sys/class/power_supply/BAT0/energy_full", "60000000\n");
  put("sys/class/power_supply/BAT0/power_now", "10000000\n");
  testing::Fakes f;
  f.platform->sys = "Linux";
  auto s = f.sources();
  s.metrics = std::make_shared<ProcSystemMetrics>(root_);
  EXPECT_EQ(get_battery(s).dump(),
            R"({"percent":50,"plugged":false,"charging":false,"time_left_mins":180})");
}

TEST_F(FixtureTree, MemoryMountsCountersAndProcesses) {
  put("proc/meminfo",
      "MemTotal:       16384000 kB\nMemFree:         2048000 kB\nMemAvailable:    8192000 kB\n"
      "Buffers:          512000 kB\nCached:          4096000 kB\nSReclaimable:     256000 kB\n"
      "SwapTotal:       2048000 kB\nSwapFree:        1536000 kB\n");
  put("proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\tsquashfs\n\tvfat\n");
  put("proc/self/mounts",
      "/dev/sda2 / ext4 rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw,nosuid 0 0\n"
      "/dev/sda1 /boot/efi\\040system vfat rw 0 0\n"
      "/dev/loop3 /snap/core/123 squashfs ro 0 0\n");
  put("proc/net/dev",
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "  eth0: 1000 10 1 0 0 0 0 0 2000 20 2 0 0 0 0 0\n");
  put("proc/uptime", "1000.00 3000.00\n");
  // The process name itself contains blanks and brackets, so the fields after it can be found only
  // from the last closing bracket.
  put("proc/42/stat",
      "42 (my (odd) proc) S 1 42 42 0 -1 4194304 0 0 0 0 5000 5000 0 0 20 0 1 0 50000 100 25 0\n");
  put("proc/42/statm", "100 2048 10 1 0 50 0\n");
  put("proc/7/stat", "7 (short");  // cut off as it vanished
  put("proc/7/statm", "1 1 1 1 0 1 0\n");
  ProcSystemMetrics m(root_);

  MemoryInfo mem = m.memory();
  EXPECT_EQ(mem.total, 16384000ULL * 1024);
  EXPECT_EQ(mem.free, 2048000ULL * 1024);
  EXPECT_EQ(mem.used, (16384000ULL - 2048000 - 512000 - 4096000 - 256000) * 1024);
  // The percentage is based on MemAvailable: (16384000 - 8192000) / 16384000 is 50. Dividing the
  // used figure above by the total would give about 57.8 instead.
  EXPECT_DOUBLE_EQ(mem.percent, 50.0);
  EXPECT_EQ(mem.swap_used, 512000ULL * 1024);
  EXPECT_DOUBLE_EQ(mem.swap_percent, 25.0);

  auto parts = m.partitions();
  ASSERT_EQ(parts.size(), 3u);  // tmpfs is not a disk
  EXPECT_EQ(parts[0].device, "/dev/sda2");
  // The mount table writes a blank as the octal escape \040, which has to be decoded.
  EXPECT_EQ(parts[1].mountpoint, "/boot/efi system");
  EXPECT_EQ(parts[2].fstype, "squashfs");

  auto nets = m.net_interfaces();
  auto c = nets.counters.at("eth0");
  EXPECT_EQ(c.bytes_recv, 1000u);
  EXPECT_EQ(c.packets_recv, 10u);
  EXPECT_EQ(c.errors_in, 1u);
  EXPECT_EQ(c.bytes_sent, 2000u);
  EXPECT_EQ(c.packets_sent, 20u);
  EXPECT_EQ(c.errors_out, 2u);

  auto procs = m.processes();
  ASSERT_EQ(procs.size(), 2u);
  // Process 7 comes before 42 because pids are ordered as numbers. Its truncated stat line marks
  // it as gone but does not drop it.
  EXPECT_EQ(procs[0].pid, 7);
  EXPECT_TRUE(procs[0].gone);
  EXPECT_EQ(procs[1].name, "my (odd) proc");
  EXPECT_EQ(procs[1].status, "sleeping");
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // With 100 ticks per second, 10000 ticks are 100 s of CPU time. The process started at 500 s of
  // a 1000 s uptime, so the result is 100 / 500, or 20.0 percent.
  double expected = round_places(10000 / ticks / (1000 - 50000 / ticks) * 100, 1);
  EXPECT_DOUBLE_EQ(*procs[1].cpu_percent, expected);
  EXPECT_DOUBLE_EQ(*procs[1].memory_percent,
                   2048.0 * sysconf(_SC_PAGESIZE) / (16384000.0 * 1024) * 100);
}

// An empty tree must raise an error instead of yielding zeros, which would look like real
// readings. A missing battery, by contrast, is a normal answer.
TEST_F(FixtureTree, MissingProcFilesFailTheMetrics) {
  ProcSystemMetrics m(root_);
  EXPECT_THROW(m.memory(), SourceError);
  EXPECT_THROW(m.boot_time(), SourceError);
  EXPECT_THROW(m.cpu_percent_per_cpu(), SourceError);
}

}  // namespace
}  // namespace quorvel::health

// What the health probes ask of the machine. The probes are portable; each platform
// implements these interfaces next to this header (system_metrics_proc.cpp,
// system_metrics_win32.cpp, wmi_com.cpp, registry_win32.cpp, command_runner_*.cpp, ...).
// Tests give fakes. Every call may throw SourceError (or PermissionDenied where stated).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/net/http_client.hpp"

namespace quorvel::health {

class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Disk usage of a mount point refused by the system.
class PermissionDenied : public SourceError {
 public:
  using SourceError::SourceError;
};

// ---- system metrics -------------------------------------------------------------

struct CpuFreq {
  double current = 0;         // MHz
  std::optional<double> max;  // MHz; unset when the system does not say
};

struct MemoryInfo {
  std::uint64_t total = 0, used = 0, free = 0;
  double percent = 0;
  std::uint64_t swap_total = 0, swap_used = 0;
  double swap_percent = 0;
};

struct Partition {
  std::string device, mountpoint, fstype, opts;  // opts: comma-separated, e.g. "rw,fixed"
};

struct DiskUsage {
  std::uint64_t total = 0, used = 0, free = 0;
  double percent = 0;
};

enum class AddressFamily { IPv4, IPv6, Link };

struct NetAddress {
  AddressFamily family = AddressFamily::IPv4;
  std::string address;
  std::optional<std::string> netmask;
};

struct NetStatus {
  bool is_up = false;
  int speed_mbps = 0;
};

struct NetCounters {
  std::uint64_t bytes_sent = 0, bytes_recv = 0, packets_sent = 0, packets_recv = 0;
  std::uint64_t errors_in = 0, errors_out = 0;
};

struct NetInterfaces {
  // In the order the system lists them; only interfaces that have addresses.
  std::vector<std::pair<std::string, std::vector<NetAddress>>> addresses;
  std::map<std::string, NetStatus> status;
  std::map<std::string, NetCounters> counters;
};

struct UserSession {
  std::string name, terminal;
  double started = 0;  // seconds since the epoch
};

struct ProcessInfo {
  bool gone = false;  // vanished or denied access while being read
  std::int64_t pid = 0;
  std::string name;
  std::optional<double> cpu_percent, memory_percent;
  std::string status;
};

struct BatteryInfo {
  double percent = 0;
  std::optional<bool> plugged;  // on mains power; unset when unknown
  double secs_left = -1;        // negative: unknown or unlimited
};

struct SensorReading {
  std::string label;
  std::optional<double> current, high, critical;  // degrees Celsius
};

// Group name ("coretemp", "k10temp", ...) -> readings, in the system's order.
using SensorGroups = std::vector<std::pair<std::string, std::vector<SensorReading>>>;

class SystemMetrics {
 public:
  virtual ~SystemMetrics() = default;
  virtual double cpu_percent_interval() = 0;              // blocks for 1 s
  virtual std::vector<double> cpu_percent_per_cpu() = 0;  // against the previous reading
  virtual std::optional<int> cpu_count_physical() = 0;
  virtual int cpu_count_logical() = 0;
  virtual std::optional<CpuFreq> cpu_freq() = 0;
  virtual MemoryInfo memory() = 0;
  virtual std::vector<Partition> partitions() = 0;
  virtual DiskUsage disk_usage(const std::string& mountpoint) = 0;  // may throw PermissionDenied
  virtual NetInterfaces net_interfaces() = 0;
  virtual double boot_time() = 0;
  virtual std::vector<UserSession> users() = 0;
  virtual std::vector<ProcessInfo> processes() = 0;
  virtual std::optional<BatteryInfo> battery() = 0;
  virtual SensorGroups temperatures() = 0;  // empty where the system has none
};

// ---- WMI ------------------------------------------------------------------------

using WmiValue = std::variant<std::monostate, std::string, std::int64_t, double, bool>;

struct WmiObject {
  std::map<std::string, WmiValue> props;
  // A property the instance lacks reads as null.
  const WmiValue& get(const std::string& name) const;
};

class Wmi {
 public:
  virtual ~Wmi() = default;
  // ns: "" for the default namespace (root\cimv2), else e.g. "root\\wmi". Reads the named
  // properties of every instance of cls, in query order. Throws when the query cannot run.
  virtual std::vector<WmiObject> query(const std::string& ns, const std::string& cls,
                                       const std::vector<std::string>& properties) = 0;
};

// ---- registry -------------------------------------------------------------------

enum class Hive { LocalMachine, CurrentUser };

struct RegValue {
  enum class Type { String, ExpandString, Dword, Qword, Other };
  Type type = Type::Other;
  std::string text;          // String, ExpandString
  std::uint64_t number = 0;  // Dword, Qword
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual RegValue value(const std::string& name) = 0;  // missing: throws
  virtual int subkey_count() = 0;
  virtual std::string subkey_name(int index) = 0;
  virtual std::unique_ptr<RegistryKey> open_subkey(const std::string& name) = 0;  // missing: throws
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::unique_ptr<RegistryKey> open(Hive hive,
                                            const std::string& path) = 0;  // missing: throws
};

// ---- command runs ---------------------------------------------------------------

// Reserved spelling, kept as the collector and its tests name it; no system header (glibc,
// MinGW-w64) defines it.
inline constexpr unsigned _NO_WINDOW = 134217728;  // NOLINT(bugprone-reserved-identifier)

struct CommandResult {
  int exit_status = 0;
  std::string output;  // standard output, UTF-8
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Throws on time-out (the child is killed) or when the program cannot be started.
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, unsigned creation_flags) = 0;
};

// ---- platform facts -------------------------------------------------------------

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::string system() = 0;   // "Windows", "Linux", ...
  virtual std::string release() = 0;  // "10", "6.1.0-18-amd64"
  virtual std::string version() = 0;  // "10.0.19045", "#1 SMP ..."
  virtual std::string machine() = 0;  // "AMD64", "x86_64"
  virtual std::string node() = 0;     // host name
  virtual std::string processor() = 0;
  virtual std::string fqdn() = 0;
  virtual std::string timezone() = 0;                          // local time zone's name
  virtual double now() = 0;                                    // seconds since the epoch
  virtual std::string read_file(const std::string& path) = 0;  // whole text; throws when unreadable
};

// ---- optional sources -----------------------------------------------------------

class SmartSource {
 public:
  virtual ~SmartSource() = default;
  // Overall health assessment of a device: "PASS", "FAIL" or anything else for unknown.
  virtual std::string assessment(const std::string& device) = 0;
};

struct NvidiaGpu {
  std::string name;
  double memory_total_mb = 0, memory_used_mb = 0, memory_free_mb = 0;
  double load = 0;  // fraction 0..1
  std::optional<double> temp_c;
  std::string driver, uuid;
};

class NvidiaSource {
 public:
  virtual ~NvidiaSource() = default;
  virtual std::vector<NvidiaGpu> gpus() = 0;
};

// ---- everything together --------------------------------------------------------

struct Sources {
  std::shared_ptr<SystemMetrics> metrics;
  std::shared_ptr<Platform> platform;
  std::shared_ptr<Wmi> wmi;                 // Windows only
  std::shared_ptr<Registry> registry;       // Windows only
  std::shared_ptr<CommandRunner> commands;  // Windows only
  std::shared_ptr<SmartSource> smart;       // null when not installed
  std::shared_ptr<NvidiaSource> nvidia;     // null when not present
  std::shared_ptr<net::HttpClient> http;    // null: no public address
  std::string external_ip_url;
  std::string agent_version;  // what the snapshot reports as its agent_version
};

// The platform's adapters, with the public-address service the caller names (main: the
// HTTP client it built and EXTERNAL_IP_URL). Without http there is no public address.
Sources platform_sources(std::shared_ptr<net::HttpClient> http = nullptr,
                         std::string external_ip_url = "");

}  // namespace quorvel::health

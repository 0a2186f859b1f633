// Scriptable sources for the probe tests: every answer is a field, every call is counted,
// and any field can be made to throw.
#pragma once

#include <functional>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/health_collector/sources.hpp"

namespace quorvel::health::testing {

// Every override goes through hit() before it touches its answer field, so `calls` holds the order
// in which a probe asked, including the calls that then failed. The keys of `fail` are the method
// names as spelled in the overrides.
struct FakeMetrics : SystemMetrics {
  std::vector<std::string> calls;
  std::map<std::string, bool> fail;  // operation name -> throw SourceError
  double percent = 12.5;
  std::vector<double> per_cpu{10.0, 15.0};
  std::optional<int> physical = 2;
  int logical = 4;
  std::optional<CpuFreq> freq = CpuFreq{2904.4, 3600.0};
  // The sizes are 8, 4 and 2 GiB, then 2 and 1 GiB. Each 50.0 agrees with its group: 4 of 8 GiB,
  // and 1 of 2 GiB.
  MemoryInfo mem{8589934592ULL, 4294967296ULL, 2147483648ULL, 50.0,
                 2147483648ULL, 1073741824ULL, 50.0};
  std::vector<Partition> parts;
  std::map<std::string, DiskUsage> usage;
  // Arguments for which disk_usage() throws PermissionDenied instead of SourceError, so one mount
  // can be refused while the others still answer.
  std::set<std::string> denied;
  NetInterfaces nets;
  double boot = 1700000000.0;
  std::vector<UserSession> user_list;
  std::vector<ProcessInfo> procs;
  std::optional<BatteryInfo> bat;
  SensorGroups sensors;

  // Records first and throws second, so a test can still see that a failing operation was tried.
  // Looking up an unlisted name in `fail` inserts false, which means no failure.
  void hit(const std::string& op) {
    calls.push_back(op);
    if (fail[op]) throw SourceError(op + " failed");
  }
  // The comma operator runs hit() first and then yields the field; if hit() throws, nothing is
  // returned. The one-line overrides below work the same way.
  double cpu_percent_interval() override { return hit("cpu_percent_interval"), percent; }
  std::vector<double> cpu_percent_per_cpu() override { return hit("cpu_percent_per_cpu"), per_cpu; }
  std::optional<int> cpu_count_physical() override { return hit("cpu_count_physical"), physical; }
  int cpu_count_logical() override { return hit("cpu_count_logical"), logical; }
  std::optional<CpuFreq> cpu_freq() override { return hit("cpu_freq"), freq; }
  MemoryInfo memory() override { return hit("memory"), mem; }
  std::vector<Partition> partitions() override { return hit("partitions"), parts; }
  DiskUsage disk_usage(const std::string& m) override {
    hit("disk_usage");
    if (denied.count(m)) throw PermissionDenied(m);
    // A mount with no entry gives a value-initialised DiskUsage, not an error; use `denied` or
    // `fail` to get a throw.
    return usage[m];
  }
  NetInterfaces net_interfaces() override { return hit("net_interfaces"), nets; }
  double boot_time() override { return hit("boot_time"), boot; }
  std::vector<UserSession> users() override { return hit("users"), user_list; }
  std::vector<ProcessInfo> processes() override { return hit("processes"), procs; }
  std::optional<BatteryInfo> battery() override { return hit("battery"), bat; }
  SensorGroups temperatures() override { return hit("temperatures"), sensors; }
};

struct FakePlatform : Platform {
  std::string sys = "Windows";
  std::string processor_text = "Intel64 Family 6 Model 142 Stepping 10, GenuineIntel";
  std::map<std::string, std::string> files;
  // 3600.75 s after FakeMetrics::boot, so the default uptime is one hour and a fraction. Change
  // both together if a test relies on the difference.
  double clock = 1700003600.75;
  std::string system() override { return sys; }
  std::string release() override { return "10"; }
  std::string version() override { return "10.0.19045"; }
  std::string machine() override { return "AMD64"; }
  std::string node() override { return "DESK-01"; }
  std::string processor() override { return processor_text; }
  std::string fqdn() override { return "desk-01.corp.example"; }
  std::string timezone() override { return "UTC"; }
  double now() override { return clock; }
  std::string read_file(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) throw SourceError("no file " + path);
    return it->second;
  }
};

struct FakeWmi : Wmi {
  // "ns|class" -> instances; a key in `broken` throws.
  std::map<std::string, std::vector<WmiObject>> classes;
  std::set<std::string> broken;
  std::vector<std::string> calls;
  // The property list is ignored: rows come back whole, even with properties the caller did not
  // ask for.
  std::vector<WmiObject> query(const std::string& ns, const std::string& cls,
                               const std::vector<std::string>&) override {
    std::string key = ns + "|" + cls;
    calls.push_back(key);
    if (broken.count(key)) throw SourceError("query failed: " + key);
    // A class that was never scripted answers with no instances, which differs from a failed
    // query; only `broken` gives the latter.
    return classes[key];
  }
};

// Keys by "HKLM\\path" / "HKCU\\path"; a key holds values and ordered subkey names.
struct FakeRegistry : Registry {
  struct Node {
    std::map<std::string, RegValue> values;
    std::vector<std::string> subkeys;
  };
  // Flat map by full path. The tree exists only through each node's `subkeys` list, which
  // add_key() keeps in step.
  std::map<std::string, Node> keys;
  int calls = 0;

  // An open handle is just a pointer and a path, looked up again on each call. It sees later
  // changes to the registry and must not outlive it.
  struct Key : RegistryKey {
    FakeRegistry* reg;
    std::string path;
    Key(FakeRegistry* r, std::string p) : reg(r), path(std::move(p)) {}
    RegValue value(const std::string& name) override {
      auto& v = reg->keys.at(path).values;
      auto it = v.find(name);
      if (it == v.end()) throw SourceError("no value " + name);
      return it->second;
    }
    int subkey_count() override { return static_cast<int>(reg->keys.at(path).subkeys.size()); }
    std::string subkey_name(int i) override {
      // An index outside the list throws std::out_of_range, not SourceError, so a probe that
      // counts wrongly is not mistaken for a missing key.
      return reg->keys.at(path).subkeys.at(static_cast<size_t>(i));
    }
    std::unique_ptr<RegistryKey> open_subkey(const std::string& name) override {
      std::string p = path + "\\" + name;
      if (!reg->keys.count(p)) throw SourceError("no key " + p);
      return std::make_unique<Key>(reg, p);
    }
  };
  std::unique_ptr<RegistryKey> open(Hive hive, const std::string& path) override {
    // Counts opens from a hive, failed ones too; open_subkey() does not add to it.
    ++calls;
    std::string p = std::string(hive == Hive::LocalMachine ? "HKLM\\" : "HKCU\\") + path;
    if (!keys.count(p)) throw SourceError("no key " + p);
    return std::make_unique<Key>(this, p);
  }
  // Adding "HKLM\\A\\B" creates that key and "HKLM\\A", and lists "B" under the latter. It goes up
  // one level only: "A" is not listed under "HKLM" until "HKLM\\A" is added itself.
  void add_key(const std::string& path) {
    keys[path];
    auto slash = path.rfind('\\');
    if (slash == std::string::npos) return;
    auto parent = path.substr(0, slash);
    auto& subs = keys[parent].subkeys;
    std::string leaf = path.substr(slash + 1);
    // Setting several values on one key calls add_key() each time, so the leaf is listed once, at
    // its first position.
    if (std::find(subs.begin(), subs.end(), leaf) == subs.end()) subs.push_back(leaf);
  }
  void set_text(const std::string& path, const std::string& name, const std::string& text) {
    add_key(path);
    keys[path].values[name] = RegValue{RegValue::Type::String, text, 0};
  }
  void set_dword(const std::string& path, const std::string& name, std::uint64_t n) {
    add_key(path);
    keys[path].values[name] = RegValue{RegValue::Type::Dword, "", n};
  }
};

struct FakeCommands : CommandRunner {
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    unsigned flags;
  };
  std::vector<Call> calls;
  // Answer per script (the last argument); a missing answer throws like a missing program.
  std::map<std::string, std::function<CommandResult()>> answers;
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit, unsigned flags) override {
    calls.push_back({program, args, limit, flags});
    // A command without arguments is looked up under the empty string.
    auto it = answers.find(args.empty() ? "" : args.back());
    if (it == answers.end()) throw SourceError("program not found: " + program);
    // The answer is a function run on each call, so it can throw or change from one call to the
    // next.
    return it->second();
  }
};

struct FakeSmart : SmartSource {
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;
  std::string assessment(const std::string& device) override {
    asked.push_back(device);
    auto it = answers.find(device);
    if (it == answers.end()) throw SourceError("no such device");
    return it->second;
  }
};

struct FakeNvidia : NvidiaSource {
  std::vector<NvidiaGpu> list;
  bool broken = false;
  // An empty list means no GPUs were found; `broken` stands for the library itself failing.
  std::vector<NvidiaGpu> gpus() override {
    if (broken) throw SourceError("NVML failed");
    return list;
  }
};

struct FakeHttp : net::HttpClient {
  std::function<net::HttpResponse(const net::HttpRequest&)> handler;
  std::vector<net::HttpRequest> requests;
  net::HttpResponse send(const net::HttpRequest& r) override {
    requests.push_back(r);
    // Without a handler each request fails as if offline, after being recorded.
    if (!handler) throw net::HttpError("could not resolve host");
    return handler(r);
  }
};

struct Fakes {
  std::shared_ptr<FakeMetrics> metrics = std::make_shared<FakeMetrics>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeWmi> wmi = std::make_shared<FakeWmi>();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  // The result shares the fakes, so a test can go on scripting and inspecting them after this
  // call. FakeSmart and FakeNvidia are not wired in; a test that needs them sets them on the
  // result.
  Sources sources() {
    Sources s;
    s.metrics = metrics;
    s.platform = platform;
    s.wmi = wmi;
    s.registry = registry;
    s.commands = commands;
    s.http = http;
    s.external_ip_url = "http://127.0.0.1:1/ip";
    s.agent_version = "1.0.0";
    return s;
  }
};

inline WmiObject row(std::initializer_list<std::pair<const std::string, WmiValue>> props) {
  WmiObject o;
  o.props = props;
  return o;
}

}  // namespace quorvel::health::testing

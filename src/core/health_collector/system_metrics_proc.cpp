// System metrics from /proc, /sys, statvfs, getifaddrs and utmp.
#include "core/health_collector/system_metrics_proc.hpp"

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/health_collector/health_collector.hpp"
#include "core/text/trim.hpp"

namespace quorvel::health {

namespace {

// Builds a Linux host's health readings by parsing kernel text files under root_, while statvfs,
// getifaddrs, sysconf and the utmpx calls ask the running system directly. The helpers report an
// unreadable file as nullopt and an unreadable directory as an empty list, so each method decides
// whether that means an exception, no reading or a default. The CPU methods share last_per_cpu_,
// guarded by mu_: cpu_percent_interval leaves a snapshot there and cpu_percent_per_cpu measures
// against it and then replaces it. processes() also relies on memory() for the total that its
// shares are based on.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using text::strip;

// The whole stripped text has to be one number: "42\n" gives 42, but "42 kB" is refused because
// stod stops after 2 of its 5 characters. An empty file makes stod throw and ends as nullopt too.
std::optional<double> read_number(const std::string& path) {
  auto t = read_text(path);
  if (!t) return std::nullopt;
  try {
    size_t used = 0;
    std::string s = strip(*t);
    double v = std::stod(s, &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;  // out of range or not a number: no reading
  }
}

// Names come in whatever order readdir yields, so callers that depend on order must sort. A
// directory that cannot be opened looks the same as an empty one.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

// "hwmon10" after "hwmon9".
bool natural_less(const std::string& a, const std::string& b) {
  // Splits at the first digit: "hwmon10" becomes ("hwmon", 10) and sorts after ("hwmon", 9). A
  // name without digits gets -1 and so comes before the same head with a number. Names that split
  // alike, such as "temp1_input" and "temp1_max", are settled by plain string comparison.
  auto split = [](const std::string& s) {
    size_t i = s.find_first_of("0123456789");
    std::string head = s.substr(0, i);
    long n = i == std::string::npos ? -1 : std::strtol(s.c_str() + i, nullptr, 10);
    return std::make_pair(head, n);
  };
  auto x = split(a), y = split(b);
  return x != y ? x < y : a < b;
}

// A whole of zero, such as the swap total on a host without swap, gives 0 instead of a division by
// zero.
double percent_of(double part, double whole) {
  return whole > 0 ? round_places(part / whole * 100, 1) : 0.0;
}

// Escaped characters in /proc/self/mounts ("\040" is a space).
std::string unescape_mount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is a backslash and three octal digits, so three more characters must exist before
    // substr takes them; a backslash too near the end is copied as it is. For "\040", strtol in
    // base 8 gives 32, a space, and i moves past the digits.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string process_status(char c) {
  switch (c) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk-sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing-stop";
    case 'Z':
      return "zombie";
    case 'X':
    case 'x':
      return "dead";
    case 'K':
      return "wake-kill";
    case 'W':
      return "waking";
    case 'I':
      return "idle";
    case 'P':
      return "parked";
    default:
      // A state letter not listed above is passed on as itself, so callers must accept values
      // outside the named set.
      return std::string(1, c);
  }
}

}  // namespace

// Element 0 is the sum over all CPUs and the rest are the single CPUs in file order. The result is
// never empty, which is what lets callers use [0] and begin() + 1 without checking.
std::vector<ProcSystemMetrics::CpuTimes> ProcSystemMetrics::read_cpu_times() const {
  auto stat = read_text(root_ + "/proc/stat");
  if (!stat) throw SourceError("cannot read /proc/stat");
  std::vector<CpuTimes> out;
  std::istringstream in(*stat);
  std::string line;
  while (std::getline(in, line)) {
    // The cpu lines stand together at the top of the file, so the first other line ends the scan.
    if (line.compare(0, 3, "cpu") != 0) break;
    std::istringstream ls(line);
    std::string label;
    ls >> label;
    // Columns that a shorter line does not have stay 0 and add nothing to the sums.
    double v[10] = {};
    for (double& x : v) ls >> x;
    // user nice system idle iowait irq softirq steal guest guest_nice; guests are inside user.
    CpuTimes t;
    // Waiting for I/O counts as idle, so a CPU that only waits for a disk does not show as busy.
    t.idle = v[3] + v[4];
    t.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    out.push_back(t);
  }
  if (out.empty()) throw SourceError("no cpu lines in /proc/stat");
  return out;
}

// Works on the difference of two snapshots: if total goes from 1000 to 1100 and idle from 800 to
// 850, 50 of 100 ticks were busy, giving 50.0. Two readings within the same tick have no
// difference and give 0. The clamp covers counters that step back: idle falling by 5 over 100
// ticks would otherwise give 105.
double ProcSystemMetrics::busy_percent(const CpuTimes& a, const CpuTimes& b) {
  double total = b.total - a.total;
  double busy = total - (b.idle - a.idle);
  if (total <= 0) return 0.0;
  return round_places(std::clamp(busy / total * 100, 0.0, 100.0), 1);
}

// Blocks the caller for a full second. The mutex is taken only after the sleep, so per-CPU readers
// are not held up meanwhile.
double ProcSystemMetrics::cpu_percent_interval() {
  auto before = read_cpu_times();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto after = read_cpu_times();
  {
    std::lock_guard lock(mu_);
    // The per-CPU reading that follows is measured over this same second.
    last_per_cpu_.assign(before.begin() + 1, before.end());
  }
  return busy_percent(before[0], after[0]);
}

// Covers the time since the stored snapshot, whichever of the two methods left it. With no
// snapshot yet, or for a CPU position that it lacks, the value is 0.0, so a first call without a
// preceding interval reading returns only zeros.
std::vector<double> ProcSystemMetrics::cpu_percent_per_cpu() {
  auto now = read_cpu_times();
  std::vector<CpuTimes> cur(now.begin() + 1, now.end());
  std::lock_guard lock(mu_);
  std::vector<double> out;
  for (size_t i = 0; i < cur.size(); ++i)
    out.push_back(i < last_per_cpu_.size() ? busy_percent(last_per_cpu_[i], cur[i]) : 0.0);
  last_per_cpu_ = cur;
  return out;
}

// Hardware threads of one core publish the same sibling list, so the set holds one entry per core:
// if cpu0 and cpu4 both say "0,4", they count once.
std::optional<int> ProcSystemMetrics::cpu_count_physical() {
  std::set<std::string> cores;
  for (const auto& cpu : list_dir(root_ + "/sys/devices/system/cpu")) {
    // Keeps "cpu0" and "cpu12" but drops neighbours such as "cpufreq", whose fourth character is
    // not a digit.
    if (cpu.size() < 4 || cpu.compare(0, 3, "cpu") != 0 ||
        !std::isdigit(static_cast<unsigned char>(cpu[3])))
      continue;
    std::string base = root_ + "/sys/devices/system/cpu/" + cpu + "/topology/";
    auto list = read_text(base + "core_cpus_list");
    if (!list) list = read_text(base + "thread_siblings_list");
    if (list) cores.insert(strip(*list));
  }
  if (!cores.empty()) return static_cast<int>(cores.size());
  // Older kernels: distinct (physical id, core id) pairs.
  auto info = read_text(root_ + "/proc/cpuinfo");
  if (!info) return std::nullopt;
  std::istringstream in(*info);
  std::string line, phys;
  std::set<std::pair<std::string, std::string>> pairs;
  // "physical id" comes before "core id" in a processor block, so phys holds the right package
  // when the pair is stored. Core 0 on two packages makes two pairs, while two threads of one core
  // make one.
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = strip(line.substr(0, colon)), value = strip(line.substr(colon + 1));
    if (key == "physical id")
      phys = value;
    else if (key == "core id")
      pairs.emplace(phys, value);
  }
  if (pairs.empty()) return std::nullopt;
  return static_cast<int>(pairs.size());
}

// Counts the CPUs online in the running system; root_ has no influence here.
int ProcSystemMetrics::cpu_count_logical() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) throw SourceError("cannot count the CPUs");
  return static_cast<int>(n);
}

std::optional<CpuFreq> ProcSystemMetrics::cpu_freq() {
  std::vector<double> cur, max;
  for (const auto& p : list_dir(root_ + "/sys/devices/system/cpu/cpufreq")) {
    if (p.compare(0, 6, "policy") != 0) continue;
    std::string base = root_ + "/sys/devices/system/cpu/cpufreq/" + p + "/";
    // cpufreq files are in kHz, so 2400000 becomes 2400 MHz, the unit /proc/cpuinfo already uses
    // in the fallback below.
    if (auto c = read_number(base + "scaling_cur_freq")) cur.push_back(*c / 1000);
    if (auto m = read_number(base + "cpuinfo_max_freq")) max.push_back(*m / 1000);
  }
  if (cur.empty()) {
    // Virtual machines often have no cpufreq: /proc/cpuinfo tells the current speed.
    if (auto info = read_text(root_ + "/proc/cpuinfo")) {
      std::istringstream in(*info);
      std::string line;
      while (std::getline(in, line)) {
        if (line.compare(0, 7, "cpu MHz") != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        try {
          cur.push_back(std::stod(line.substr(colon + 1)));
        } catch (...) {
          // A "cpu MHz" value that is not a number: that core has no reading, the rest do.
        }
      }
    }
  }
  if (cur.empty()) return std::nullopt;
  // The current speed is the plain mean of the readings, while the maximum is the highest one:
  // 1200 and 3600 give a current speed of 2400. Without any cpuinfo_max_freq reading, max keeps
  // its default.
  CpuFreq f;
  for (double c : cur) f.current += c;
  f.current /= static_cast<double>(cur.size());
  if (!max.empty()) f.max = *std::max_element(max.begin(), max.end());
  return f;
}

MemoryInfo ProcSystemMetrics::memory() {
  auto text = read_text(root_ + "/proc/meminfo");
  if (!text) throw SourceError("cannot read /proc/meminfo");
  std::map<std::string, double> kb;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    try {
      // stod reads the leading number and ignores the " kB" after it, so the map holds kB; get()
      // turns that into bytes and gives 0 for a missing key.
      kb[line.substr(0, colon)] = std::stod(line.substr(colon + 1));
    } catch (...) {
      // A line whose value is not a number is left out; the fields asked for report missing.
    }
  }
  auto get = [&](const char* k) {
    auto it = kb.find(k);
    return it == kb.end() ? 0.0 : it->second * 1024;
  };
  if (!kb.count("MemTotal")) throw SourceError("MemTotal missing in /proc/meminfo");
  double total = get("MemTotal"), free = get("MemFree");
  // Kernels without MemAvailable get an estimate from free memory plus buffers and page cache.
  double avail =
      kb.count("MemAvailable") ? get("MemAvailable") : free + get("Buffers") + get("Cached");
  // Reclaimable caches are not counted as used: with total 1000, free 200, buffers 50, cached 300
  // and reclaimable slab 50, used is 400. If the caches add up to more than the rest, the next
  // line falls back to total minus free, which keeps the unsigned cast below from getting a
  // negative value.
  double used = total - free - get("Buffers") - get("Cached") - get("SReclaimable");
  if (used < 0) used = total - free;
  MemoryInfo m;
  m.total = static_cast<std::uint64_t>(total);
  m.free = static_cast<std::uint64_t>(free);
  m.used = static_cast<std::uint64_t>(used);
  // Based on available memory, not on m.used, so the two need not agree: with total 1000 and
  // available 550 this is 45.0, even where used is 400.
  m.percent = percent_of(total - avail, total);
  double swap_total = get("SwapTotal"), swap_free = get("SwapFree");
  m.swap_total = static_cast<std::uint64_t>(swap_total);
  m.swap_used = static_cast<std::uint64_t>(std::max(0.0, swap_total - swap_free));
  m.swap_percent = percent_of(swap_total - swap_free, swap_total);
  return m;
}

std::vector<Partition> ProcSystemMetrics::partitions() {
  // Only file systems backed by a device, as `df` shows by default.
  std::set<std::string> real_fs = {"zfs"};
  if (auto fs = read_text(root_ + "/proc/filesystems")) {
    std::istringstream in(*fs);
    std::string line;
    while (std::getline(in, line)) {
      // A line reads "nodev" plus a name for types without a block device, and just the name
      // otherwise. zfs is put in the set beforehand so that a nodev mark cannot exclude it.
      if (line.compare(0, 5, "nodev") == 0) continue;
      std::string t = strip(line);
      if (!t.empty()) real_fs.insert(t);
    }
  }
  auto mounts = read_text(root_ + "/proc/self/mounts");
  if (!mounts) throw SourceError("cannot read /proc/self/mounts");
  std::vector<Partition> out;
  std::istringstream in(*mounts);
  std::string line;
  while (std::getline(in, line)) {
    // Fields are split at whitespace first and unescaped afterwards; the other way round, a mount
    // point containing a space would break into two fields.
    std::istringstream ls(line);
    Partition p;
    ls >> p.device >> p.mountpoint >> p.fstype >> p.opts;
    if (p.mountpoint.empty()) continue;
    p.device = p.device == "none" ? "" : to_valid_utf8(unescape_mount(p.device));
    p.mountpoint = to_valid_utf8(unescape_mount(p.mountpoint));
    if (p.device.empty() || !real_fs.count(p.fstype)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

DiskUsage ProcSystemMetrics::disk_usage(const std::string& mountpoint) {
  struct statvfs st {};
  if (statvfs(mountpoint.c_str(), &st) != 0) {
    // errno is saved at once, because building the message may call functions that change it.
    int err = errno;
    std::string msg = mountpoint + ": " + std::strerror(err);
    if (err == EACCES || err == EPERM) throw PermissionDenied(msg);
    throw SourceError(msg);
  }
  double frsize = static_cast<double>(st.f_frsize);
  // f_bfree includes blocks reserved for root and f_bavail does not, so used comes from the first
  // and the free space reported from the second.
  double total = st.f_blocks * frsize, free_root = st.f_bfree * frsize,
         free_user = st.f_bavail * frsize;
  DiskUsage u;
  u.total = static_cast<std::uint64_t>(total);
  u.used = static_cast<std::uint64_t>(total - free_root);
  u.free = static_cast<std::uint64_t>(free_user);
  // Measured against what ordinary users can reach, not the full size: with total 100, 10 free and
  // 5 of them available, used is 90 and the result is 90 / 95, or 94.7.
  u.percent = percent_of(static_cast<double>(u.used), static_cast<double>(u.used) + free_user);
  return u;
}

// Joins three sources by interface name: getifaddrs for addresses and flags, /sys/class/net for
// state and speed, and /proc/net/dev for counters. An interface can therefore appear in the
// counters without having an address entry.
NetInterfaces ProcSystemMetrics::net_interfaces() {
  NetInterfaces out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw SourceError(std::string("getifaddrs: ") + std::strerror(errno));
  std::map<std::string, unsigned> flags;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs leaves ifa_addr null for an interface without an address, and sa_family is read
    // from it below.
    if (!a->ifa_name || !a->ifa_addr) continue;
    std::string name = to_valid_utf8(a->ifa_name);
    // The list has one node per address, so an interface can turn up several times; its flags are
    // merged under one name.
    flags[name] |= a->ifa_flags;
    NetAddress addr;
    char buf[INET6_ADDRSTRLEN] = {};
    int fam = a->ifa_addr->sa_family;
    if (fam == AF_INET) {
      addr.family = AddressFamily::IPv4;
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      addr.address = buf;
      if (a->ifa_netmask) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, buf,
                  sizeof buf);
        addr.netmask = buf;
      }
    } else if (fam == AF_INET6) {
      addr.family = AddressFamily::IPv6;
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
      addr.address = buf;
      if (a->ifa_netmask) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr, buf,
                  sizeof buf);
        addr.netmask = buf;
      }
    } else if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      addr.family = AddressFamily::Link;
      char hex[4];
      // sll_addr has room for 8 bytes, hence the second bound. Each step writes at most a colon,
      // two digits and the terminator, which fills hex exactly.
      for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
        std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", ll->sll_addr[i]);
        addr.address += hex;
      }
    } else {
      continue;
    }
    // The linear search keeps interfaces in the order first seen and gathers all addresses of one
    // name in one entry.
    auto it = std::find_if(out.addresses.begin(), out.addresses.end(),
                           [&](auto& e) { return e.first == name; });
    if (it == out.addresses.end()) {
      out.addresses.push_back({name, {}});
      it = std::prev(out.addresses.end());
    }
    it->second.push_back(std::move(addr));
  }
  freeifaddrs(list);

  for (const auto& [name, f] : flags) {
    NetStatus st;
    std::string base = root_ + "/sys/class/net/" + name + "/";
    std::string oper = strip(read_text(base + "operstate").value_or("unknown"));
    bool running = (f & IFF_UP) && (f & IFF_RUNNING);
    // Some drivers, loopback among them, report "unknown"; only then do the flags decide. Any
    // other state than "up" counts as down, even when the flags say running.
    st.is_up = oper == "up" || (oper == "unknown" && running);
    auto speed = read_number(base + "speed");
    // An unreadable or non-positive speed, such as the -1 of a link without a known rate, is
    // reported as 0.
    st.speed_mbps = speed && *speed > 0 ? static_cast<int>(*speed) : 0;
    out.status[name] = st;
  }

  if (auto dev = read_text(root_ + "/proc/net/dev")) {
    std::istringstream in(*dev);
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      // The two header lines contain no colon and are dropped here.
      if (colon == std::string::npos) continue;
      std::string name = strip(line.substr(0, colon));
      std::istringstream ls(line.substr(colon + 1));
      // Eight receive columns are followed by eight transmit columns, so bytes, packets and errors
      // sit at 0 to 2 and again at 8 to 10.
      std::uint64_t v[16] = {};
      for (auto& x : v) ls >> x;
      NetCounters c;
      c.bytes_recv = v[0];
      c.packets_recv = v[1];
      c.errors_in = v[2];
      c.bytes_sent = v[8];
      c.packets_sent = v[9];
      c.errors_out = v[10];
      out.counters[to_valid_utf8(name)] = c;
    }
  }
  return out;
}

double ProcSystemMetrics::boot_time() {
  auto stat = read_text(root_ + "/proc/stat");
  if (!stat) throw SourceError("cannot read /proc/stat");
  // The leading newline ties the match to the start of a line. The pattern is 7 characters long,
  // so pos + 7 is the first digit of the value.
  auto pos = stat->find("\nbtime ");
  if (pos == std::string::npos) throw SourceError("btime missing in /proc/stat");
  return std::stod(stat->substr(pos + 7));
}

std::vector<UserSession> ProcSystemMetrics::users() {
  static std::mutex utmp_mu;  // the utmpx functions keep one shared cursor
  // Held from setutxent to endutxent, since a second walk in between would move the cursor and
  // overwrite the record u points to.
  std::lock_guard lock(utmp_mu);
  std::vector<UserSession> out;
  setutxent();
  while (utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    UserSession s;
    // ut_user and ut_line are fixed-width and have no terminator when full, so the length is
    // bounded by the array size.
    s.name = to_valid_utf8(std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user)));
    s.terminal = to_valid_utf8(std::string(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line)));
    s.started = static_cast<double>(u->ut_tv.tv_sec) + u->ut_tv.tv_usec / 1e6;
    out.push_back(std::move(s));
  }
  endutxent();
  return out;
}

std::vector<ProcessInfo> ProcSystemMetrics::processes() {
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // An exception from memory() ends the whole listing before any process is read.
  double total_mem = static_cast<double>(memory().total);
  // If it stays 0, age below is never positive and the CPU shares come out as 0.0.
  double uptime = 0;  // first of the two numbers in /proc/uptime
  if (auto t = read_text(root_ + "/proc/uptime")) uptime = std::strtod(t->c_str(), nullptr);
  std::vector<std::string> pids;
  for (const auto& e : list_dir(root_ + "/proc"))
    if (std::all_of(e.begin(), e.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      pids.push_back(e);
  std::sort(pids.begin(), pids.end(), [](const std::string& a, const std::string& b) {
    // Compares digit strings as numbers: without leading zeros the shorter one is smaller, so "9"
    // comes before "10".
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<ProcessInfo> out;
  for (const auto& pid : pids) {
    ProcessInfo p;
    p.pid = std::stoll(pid);
    auto stat = read_text(root_ + "/proc/" + pid + "/stat");
    auto statm = read_text(root_ + "/proc/" + pid + "/statm");
    // A process name may itself contain spaces and parentheses, so it runs from the first '(' to
    // the last ')': "42 (a) b) S 1" gives "a) b". Splitting the line at spaces from the start
    // would shift the later fields.
    auto open = stat ? stat->find('(') : std::string::npos;
    auto close = stat ? stat->rfind(')') : std::string::npos;
    if (!stat || !statm || open == std::string::npos || close == std::string::npos ||
        close < open) {
      // A process can end between the directory listing and these reads. It stays in the result
      // with its pid and the gone mark, so callers must check gone before using the other fields.
      p.gone = true;
      out.push_back(std::move(p));
      continue;
    }
    p.name = to_valid_utf8(stat->substr(open + 1, close - open - 1));
    std::istringstream rest(stat->substr(close + 1));
    // f[i] is field i + 3 of the line, so at least 20 entries are needed to reach f[19].
    std::vector<std::string> f;
    std::string tok;
    while (rest >> tok) f.push_back(tok);
    // f[0] is field 3 (state); utime 14, stime 15, starttime 22.
    if (f.size() < 20) {
      p.gone = true;
      out.push_back(std::move(p));
      continue;
    }
    p.status = process_status(f[0].empty() ? '?' : f[0][0]);
    try {
      // Times are in clock ticks. With 100 ticks a second, utime 300 and stime 100 make 4 s; a
      // start at 96000 with an uptime of 1000 s makes an age of 40 s, hence 10.0. Several busy
      // threads can push the share above 100.
      double cpu_secs = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      double age = uptime - std::stod(f[19]) / ticks;
      // Share of one CPU since the process started, as `ps` reports it.
      p.cpu_percent = age > 0 ? round_places(cpu_secs / age * 100, 1) : 0.0;
    } catch (const std::exception&) {
      p.gone = true;  // a line cut short while the process ended
    }
    // statm counts pages, so rss is multiplied by the page size before it is compared with the
    // total in bytes.
    std::istringstream sm(*statm);
    double size = 0, rss = 0;
    sm >> size >> rss;
    p.memory_percent = total_mem > 0 ? rss * page / total_mem * 100 : 0.0;
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<BatteryInfo> ProcSystemMetrics::battery() {
  const std::string root = root_ + "/sys/class/power_supply/";
  auto entries = list_dir(root);
  // The first battery and the first readable mains supply win, so sorting makes the choice
  // repeatable: BAT0 goes before BAT1.
  std::sort(entries.begin(), entries.end(), natural_less);
  std::optional<std::string> bat;
  std::optional<bool> mains;
  for (const auto& e : entries) {
    std::string type = strip(read_text(root + e + "/type").value_or(""));
    // A battery without a "present" file counts as present; one that reports 0 is passed over.
    if (type == "Battery" && !bat &&
        read_text(root + e + "/present").value_or("1").find('1') != std::string::npos)
      bat = root + e + "/";
    else if (type == "Mains" && !mains) {
      if (auto online = read_number(root + e + "/online")) mains = *online != 0;
    }
  }
  if (!bat) return std::nullopt;
  BatteryInfo b;
  auto capacity = read_number(*bat + "capacity");
  auto energy_now = read_number(*bat + "energy_now");
  auto energy_full = read_number(*bat + "energy_full");
  auto charge_now = read_number(*bat + "charge_now");
  auto charge_full = read_number(*bat + "charge_full");
  // Energy is preferred, then charge, then the kernel's own percentage. The units cancel out:
  // 30000000 of 40000000 is 75. With none of the three there is no battery reading at all.
  if (energy_now && energy_full && *energy_full > 0)
    b.percent = *energy_now / *energy_full * 100;
  else if (charge_now && charge_full && *charge_full > 0)
    b.percent = *charge_now / *charge_full * 100;
  else if (capacity)
    b.percent = *capacity;
  else
    return std::nullopt;
  b.percent = std::clamp(b.percent, 0.0, 100.0);
  std::string status = strip(read_text(*bat + "status").value_or(""));
  // A mains reading outranks the battery's status text. Without one, any status other than these
  // three leaves plugged unset, and the time left is then estimated as if on battery.
  if (mains)
    b.plugged = mains;
  else if (status == "Charging" || status == "Full")
    b.plugged = true;
  else if (status == "Discharging")
    b.plugged = false;
  if (b.plugged && *b.plugged) {
    b.secs_left = -2;  // unlimited on mains
  } else {
    // Energy over power, or charge over current, gives hours: 30 Wh at 15 W is 2 hours, or 7200 s.
    // With neither pair usable, or a rate of 0, the value is -1 for unknown.
    auto power = read_number(*bat + "power_now");
    auto current = read_number(*bat + "current_now");
    if (energy_now && power && *power > 0)
      b.secs_left = *energy_now / *power * 3600;
    else if (charge_now && current && *current > 0)
      b.secs_left = *charge_now / *current * 3600;
    else
      b.secs_left = -1;
  }
  return b;
}

SensorGroups ProcSystemMetrics::temperatures() {
  const std::string root = root_ + "/sys/class/hwmon/";
  auto dirs = list_dir(root);
  std::sort(dirs.begin(), dirs.end(), natural_less);
  SensorGroups out;
  for (const auto& d : dirs) {
    std::string base = root + d + "/";
    auto inputs = list_dir(base);
    // Some drivers keep their sensor files in the device/ subdirectory, so that is tried when the
    // hwmon directory has no temp entries itself.
    if (std::none_of(inputs.begin(), inputs.end(),
                     [](const std::string& f) { return f.compare(0, 4, "temp") == 0; })) {
      base += "device/";
      inputs = list_dir(base);
    }
    std::vector<std::string> temps;
    // "temp1_input" has 11 characters; the length test demands at least one character between
    // "temp" and "_input".
    for (const auto& f : inputs)
      if (f.compare(0, 4, "temp") == 0 && f.size() > 10 &&
          f.compare(f.size() - 6, 6, "_input") == 0)
        temps.push_back(f);
    if (temps.empty()) continue;
    std::sort(temps.begin(), temps.end(), natural_less);
    // The chip name is looked for beside the hwmon entry, then beside the sensor files; the
    // directory name is the last resort.
    std::string name = strip(read_text(root + d + "/name").value_or(""));
    if (name.empty()) name = strip(read_text(base + "name").value_or(d));
    name = to_valid_utf8(name);
    std::vector<SensorReading> readings;
    for (const auto& t : temps) {
      // Cuts off "_input", so "temp1_input" leaves "temp1", the stem for its label and limit
      // files.
      std::string stem = t.substr(0, t.size() - 6);
      auto cur = read_number(base + t);
      if (!cur) continue;  // a sensor that cannot be read right now
      SensorReading r;
      r.label = to_valid_utf8(strip(read_text(base + stem + "_label").value_or("")));
      // hwmon gives thousandths of a degree Celsius: 45000 becomes 45. The limits are scaled alike
      // and stay unset when their files cannot be read.
      r.current = *cur / 1000;
      if (auto h = read_number(base + stem + "_max")) r.high = *h / 1000;
      if (auto c = read_number(base + stem + "_crit")) r.critical = *c / 1000;
      readings.push_back(std::move(r));
    }
    // Chips of the same name, such as two equal drives, share one group, with readings in hwmon
    // order. A chip whose sensors all fail to read still adds its name.
    auto it = std::find_if(out.begin(), out.end(), [&](auto& g) { return g.first == name; });
    if (it == out.end())
      out.push_back({name, std::move(readings)});
    else
      it->second.insert(it->second.end(), readings.begin(), readings.end());
  }
  return out;
}

}  // namespace quorvel::health

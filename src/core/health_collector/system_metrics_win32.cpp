// Win32 system metrics: GetSystemTimes, per-CPU times, GlobalMemoryStatusEx, drives,
// GetAdaptersAddresses + GetIfEntry2, GetTickCount64, WTS sessions, Toolhelp32, power.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>
#include <wtsapi32.h>
#include <powrprof.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/health_collector/health_collector.hpp"
#include "core/health_collector/sources_win32.hpp"

namespace quorvel::health {

namespace {

// Joins the two 32-bit halves of a FILETIME and scales its 100-nanosecond ticks to seconds, so
// 10,000,000 ticks give 1.0. It serves both for durations, such as CPU time, and for points in
// time, which still count from 1601 until ft_epoch shifts them.
double ft_seconds(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<double>(u.QuadPart) / 1e7;
}

// For points in time only: the constant is the number of seconds from 1601 to 1970, so using this
// on a duration would give a large negative number.
double ft_epoch(const FILETIME& ft) { return ft_seconds(ft) - 11644473600.0; }

// A zero whole gives 0.0 instead of a division by zero, which is what a machine with no page file
// or a volume of size zero relies on.
double percent_of(double part, double whole) {
  return whole > 0 ? round_places(part / whole * 100, 1) : 0.0;
}

struct SystemTimes {
  double idle = 0, total = 0;
};

SystemTimes system_times() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) throw SourceError("GetSystemTimes failed");
  // Since idle time is already part of kernel time, kernel plus user is the whole elapsed CPU
  // time. Adding idle again would make the load look too low.
  return {ft_seconds(idle), ft_seconds(kernel) + ft_seconds(user)};  // kernel time includes idle
}

// Takes two readings of running totals and returns the share of the time between them that was not
// idle. If total grows by 8 s and idle by 6 s, the result is (8 - 6) / 8 * 100 = 25.0. Readings
// that did not advance give 0.0, and the clamp absorbs small disagreements between the counters.
double busy(double idle0, double total0, double idle1, double total1) {
  double total = total1 - total0;
  if (total <= 0) return 0.0;
  return round_places(std::clamp((total - (idle1 - idle0)) / total * 100, 0.0, 100.0), 1);
}

// Declared here: the SDK keeps it in a driver header.
struct ProcessorPowerInformation {
  // CallNtPowerInformation fills an array of these directly, so the order, type and number of the
  // fields must stay as they are.
  ULONG Number, MaxMhz, CurrentMhz, MhzLimit, MaxIdleState, CurrentIdleState;
};

}  // namespace

std::vector<Win32SystemMetrics::CpuTimes> Win32SystemMetrics::per_cpu_times() {
  int n = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> info(static_cast<size_t>(std::max(n, 1)));
  ULONG got = 0;
  NTSTATUS st = NtQuerySystemInformation(SystemProcessorPerformanceInformation, info.data(),
                                         static_cast<ULONG>(info.size() * sizeof info[0]), &got);
  if (st != 0) throw SourceError("per-CPU times unavailable");
  std::vector<CpuTimes> out;
  // The loop runs over the bytes actually written, not over the size of the buffer, so unused
  // records never show up as idle CPUs.
  for (size_t i = 0; i < got / sizeof info[0]; ++i) {
    CpuTimes t;
    t.idle = static_cast<double>(info[i].IdleTime.QuadPart) / 1e7;
    // As in system_times, kernel time here includes idle time, so idle is not added to the total.
    t.total = static_cast<double>(info[i].KernelTime.QuadPart + info[i].UserTime.QuadPart) / 1e7;
    out.push_back(t);
  }
  return out;
}

// Blocks the caller for one second between two system-wide readings. The per-CPU baseline is taken
// before the sleep and published after it, and the lock is not held while sleeping. A failed
// per-CPU reading does not spoil the overall figure: it leaves the baseline empty, so the next
// cpu_percent_per_cpu reports zeros rather than comparing with an older reading.
double Win32SystemMetrics::cpu_percent_interval() {
  auto a = system_times();
  std::vector<CpuTimes> before;
  try {
    before = per_cpu_times();
  } catch (const SourceError&) {
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto b = system_times();
  {
    std::lock_guard lock(mu_);
    last_per_cpu_ = before;  // the per-CPU reading that follows covers this same second
  }
  return busy(a.idle, a.total, b.idle, b.total);
}

// Does not wait: it measures from the stored baseline to now, then makes this reading the new
// baseline. Call it right after cpu_percent_interval to get figures for that second; otherwise the
// span is whatever has passed since the last reading. A CPU with no baseline entry, as on a first
// call, reads 0.0.
std::vector<double> Win32SystemMetrics::cpu_percent_per_cpu() {
  auto now = per_cpu_times();
  std::lock_guard lock(mu_);
  std::vector<double> out;
  for (size_t i = 0; i < now.size(); ++i)
    out.push_back(i < last_per_cpu_.size() ? busy(last_per_cpu_[i].idle, last_per_cpu_[i].total,
                                                  now[i].idle, now[i].total)
                                           : 0.0);
  last_per_cpu_ = now;
  return out;
}

std::optional<int> Win32SystemMetrics::cpu_count_physical() {
  DWORD len = 0;
  // This first call is expected to fail; it is made only to learn the needed size in bytes.
  GetLogicalProcessorInformation(nullptr, &len);
  if (len == 0) return std::nullopt;
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(
      len / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
  // The length goes in as the buffer's capacity and comes back as the bytes written, which bounds
  // the counting loop below. One core record covers all hardware threads of a core, so 4 cores
  // with 8 threads count as 4.
  len = static_cast<DWORD>(info.size() * sizeof info[0]);
  if (!GetLogicalProcessorInformation(info.data(), &len)) return std::nullopt;
  int cores = 0;
  for (size_t i = 0; i < len / sizeof info[0]; ++i)
    if (info[i].Relationship == RelationProcessorCore) ++cores;
  if (cores == 0) return std::nullopt;
  return cores;
}

int Win32SystemMetrics::cpu_count_logical() {
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n == 0) throw SourceError("cannot count the CPUs");
  return static_cast<int>(n);
}

std::optional<CpuFreq> Win32SystemMetrics::cpu_freq() {
  // Throws when no CPU can be counted, so the vector has at least one element and info[0] is valid
  // below. The call needs room for one record per CPU, though only the first CPU's speed is
  // reported.
  int n = cpu_count_logical();
  std::vector<ProcessorPowerInformation> info(static_cast<size_t>(n));
  if (CallNtPowerInformation(ProcessorInformation, nullptr, 0, info.data(),
                             static_cast<ULONG>(info.size() * sizeof info[0])) == 0 &&
      info[0].CurrentMhz > 0) {
    CpuFreq f;
    f.current = info[0].CurrentMhz;
    if (info[0].MaxMhz > 0) f.max = info[0].MaxMhz;
    return f;
  }
  // The firmware's rated speed as recorded at boot.
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                    KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD mhz = 0, size = sizeof mhz, type = 0;
  LSTATUS rc = RegQueryValueExW(h, L"~MHz", nullptr, &type, reinterpret_cast<BYTE*>(&mhz), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || mhz == 0) return std::nullopt;
  CpuFreq f;
  // This path knows a single rated figure, so current and max are equal and current does not
  // follow the actual clock.
  f.current = mhz;
  f.max = mhz;
  return f;
}

// The two kinds of "nothing" differ: nullopt means the query failed, an empty vector means it
// worked and there is no page file. memory_info chooses its branch by this, so they must not be
// merged.
std::optional<std::vector<PageFileUsage>> page_files() {
  // SYSTEM_PAGEFILE_INFORMATION, one record per page file, chained by NextEntryOffset.
  struct PageFileRecord {
    // These fields mirror the layout the system writes; the records are copied out of the buffer
    // byte for byte, so reordering or resizing a field would misread each one.
    ULONG NextEntryOffset;
    ULONG TotalSize;   // pages
    ULONG TotalInUse;  // pages
    ULONG PeakUsage;
    UNICODE_STRING PageFileName;
  };
  constexpr ULONG kSystemPageFileInformation = 18;
  constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
  using Query = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  // Looked up by name at run time and kept in a static, so the search is done once and a missing
  // export becomes nullopt.
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return std::nullopt;
  std::vector<unsigned char> buf(4096);
  NTSTATUS st = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    ULONG needed = 0;
    st = query(kSystemPageFileInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
    if (st != kInfoLengthMismatch) {
      // Cutting the buffer to the bytes returned keeps the walk below from reading leftover zeros
      // as a record. With no page file nothing remains and the loop does not run.
      if (st >= 0) buf.resize(std::min<std::size_t>(needed, buf.size()));
      break;
    }
    // Grows to at least double even if the system reports a smaller need, so each retry makes
    // progress: 4096, 8192, 16384 and so on. If all six attempts are too short, the status is
    // still an error and the result is nullopt.
    buf.assign(std::max<std::size_t>(buf.size() * 2, needed), 0);
  }
  if (st < 0) return std::nullopt;
  std::vector<PageFileUsage> out;
  // No page file: an empty answer.
  for (std::size_t at = 0; at + sizeof(PageFileRecord) <= buf.size();) {
    PageFileRecord r;
    // Copied rather than cast, so the record's offset in the byte buffer need not be aligned.
    std::memcpy(&r, buf.data() + at, sizeof r);
    out.push_back({r.TotalSize, r.TotalInUse});
    if (r.NextEntryOffset == 0) break;
    at += r.NextEntryOffset;
  }
  return out;
}

// Pure arithmetic on figures passed in, with no system calls, so each branch can be exercised with
// made-up inputs. With 4096-byte pages, a file of 262144 pages with 65536 in use gives a swap
// total of 1 GiB, 256 MiB used and 25.0 percent.
MemoryInfo memory_info(const MEMORYSTATUSEX& m,
                       const std::optional<std::vector<PageFileUsage>>& files,
                       std::uint64_t page_size) {
  MemoryInfo out;
  out.total = m.ullTotalPhys;
  out.free = m.ullAvailPhys;
  out.used = m.ullTotalPhys - m.ullAvailPhys;
  out.percent = percent_of(static_cast<double>(out.used), static_cast<double>(out.total));
  if (files) {
    // The page files' own figures. Commit charge is no measure of them: most committed
    // memory is never paged out, so "commit minus RAM in use" read 100 % on machines
    // whose page file was barely touched.
    std::uint64_t total = 0, used = 0;
    for (const auto& f : *files) {
      total += f.total_pages * page_size;
      // Capping use at the file's own size keeps swap_used from exceeding swap_total, and so the
      // percentage from passing 100.
      used += std::min(f.in_use_pages, f.total_pages) * page_size;
    }
    out.swap_total = total;
    out.swap_used = used;
  } else {
    // No page-file figures: the size is what the commit limit holds beyond RAM; the use
    // cannot be told, so none is claimed.
    // Wine workaround: Wine 8 fails SystemPageFileInformation, so this branch is what
    // runs there; Windows answers the query on every version we support.
    std::uint64_t total =
        m.ullTotalPageFile > m.ullTotalPhys ? m.ullTotalPageFile - m.ullTotalPhys : 0;
    // A few pages of difference are rounding in the two totals, not a page file.
    out.swap_total = total < (1ULL << 20) ? 0 : total;
    out.swap_used = 0;
  }
  out.swap_percent =
      percent_of(static_cast<double>(out.swap_used), static_cast<double>(out.swap_total));
  return out;
}

MemoryInfo Win32SystemMetrics::memory() {
  MEMORYSTATUSEX m{};
  // The structure's size must be filled in before the call, which fails without it.
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) throw SourceError("GlobalMemoryStatusEx failed");
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return memory_info(m, page_files(), si.dwPageSize ? si.dwPageSize : 4096);
}

std::vector<Partition> Win32SystemMetrics::partitions() {
  wchar_t buf[512];
  // The buffer receives drive roots one after another, each ended by a null, with an empty string
  // at the end of the list. A return above 511 is the size that would have been needed, not a
  // count of characters written.
  DWORD n = GetLogicalDriveStringsW(511, buf);
  if (n == 0 || n > 511) throw SourceError("GetLogicalDriveStrings failed");
  // The error mode belongs to the whole process, so the old value is kept and put back after the
  // loop.
  UINT old_mode =
      SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);  // no "insert a disk" dialogs
  std::vector<Partition> out;
  for (const wchar_t* d = buf; *d; d += wcslen(d) + 1) {
    UINT type = GetDriveTypeW(d);
    const char* kind = nullptr;
    switch (type) {
      case DRIVE_FIXED:
        kind = "fixed";
        break;
      case DRIVE_REMOVABLE:
        kind = "removable";
        break;
      case DRIVE_CDROM:
        kind = "cdrom";
        break;
      default:
        break;  // network, RAM disks and the unknown are not local disks
    }
    if (!kind) continue;
    Partition p;
    p.device = narrow(d);
    p.mountpoint = p.device;
    wchar_t fs[MAX_PATH + 1] = {};
    DWORD flags = 0;
    bool ro = false;
    // A drive whose volume cannot be read, such as an empty CD drive, is still listed: its fstype
    // is not set and its options read "rw,cdrom".
    if (GetVolumeInformationW(d, nullptr, 0, nullptr, nullptr, &flags, fs, MAX_PATH + 1)) {
      p.fstype = narrow(fs);
      ro = (flags & FILE_READ_ONLY_VOLUME) != 0;
    }
    p.opts = std::string(ro ? "ro" : "rw") + "," + kind;
    out.push_back(std::move(p));
  }
  SetErrorMode(old_mode);
  return out;
}

DiskUsage Win32SystemMetrics::disk_usage(const std::string& mountpoint) {
  ULARGE_INTEGER avail{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(widen(mountpoint).c_str(), &avail, &total, &free)) {
    // Read the error code first, since building the message could make calls that overwrite it.
    DWORD err = GetLastError();
    std::string msg = mountpoint + ": error " + std::to_string(err);
    if (err == ERROR_ACCESS_DENIED) throw PermissionDenied(msg);
    throw SourceError(msg);
  }
  DiskUsage u;
  u.total = total.QuadPart;
  u.free = free.QuadPart;
  // Uses the volume's total free space, not the amount available to the caller, which quotas can
  // lower. Used and free therefore add up to total.
  u.used = total.QuadPart - free.QuadPart;
  u.percent = percent_of(static_cast<double>(u.used), static_cast<double>(u.total));
  return u;
}

NetInterfaces Win32SystemMetrics::net_interfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size, so the next round resizes to it. More than one
  // retry is allowed because adapters can appear between calls.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  NetInterfaces out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) throw SourceError("GetAdaptersAddresses failed: " + std::to_string(rc));
  // The list's nodes and strings all live inside buf, so nothing is freed one by one and buf must
  // outlive the loop.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    std::string name = narrow(a->FriendlyName ? a->FriendlyName : L"");
    std::vector<NetAddress> addrs;
    if (a->PhysicalAddressLength > 0) {
      NetAddress l;
      l.family = AddressFamily::Link;
      char hex[4];
      // Builds the usual colon-separated form, such as 00:1a:2b, from at most 8 bytes. Each piece
      // is at most three characters plus the null, which is exactly what hex holds.
      for (ULONG i = 0; i < a->PhysicalAddressLength && i < 8; ++i) {
        std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", a->PhysicalAddress[i]);
        l.address += hex;
      }
      addrs.push_back(std::move(l));
    }
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      auto* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      char text[INET6_ADDRSTRLEN] = {};
      NetAddress n;
      if (sa->sa_family == AF_INET) {
        n.family = AddressFamily::IPv4;
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(sa)->sin_addr, text, sizeof text);
        ULONG mask = 0;
        // Windows gives a prefix length, which is turned into dotted form: 24 becomes
        // 255.255.255.0. The mask is already in network byte order, so it goes into in_addr
        // unchanged. IPv6 entries get no netmask.
        if (ConvertLengthToIpv4Mask(u->OnLinkPrefixLength, &mask) == NO_ERROR) {
          char m[INET_ADDRSTRLEN] = {};
          in_addr ia;
          ia.s_addr = mask;
          inet_ntop(AF_INET, &ia, m, sizeof m);
          n.netmask = m;
        }
      } else if (sa->sa_family == AF_INET6) {
        n.family = AddressFamily::IPv6;
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      n.address = text;
      addrs.push_back(std::move(n));
    }
    NetStatus st;
    st.is_up = a->OperStatus == IfOperStatusUp;
    st.speed_mbps =
        a->TransmitLinkSpeed == ~0ULL ? 0 : static_cast<int>(a->TransmitLinkSpeed / 1000000ULL);
    out.status[name] = st;
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = a->Luid;
    if (GetIfEntry2(&row) == NO_ERROR) {
      NetCounters c;
      c.bytes_recv = row.InOctets;
      c.bytes_sent = row.OutOctets;
      c.packets_recv = row.InUcastPkts + row.InNUcastPkts;
      c.packets_sent = row.OutUcastPkts + row.OutNUcastPkts;
      c.errors_in = row.InErrors;
      c.errors_out = row.OutErrors;
      out.counters[name] = c;
    }
    // An adapter without addresses still appears in status, and in counters if its row could be
    // read, but not in addresses.
    if (!addrs.empty()) out.addresses.push_back({name, std::move(addrs)});
  }
  return out;
}

double Win32SystemMetrics::boot_time() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Current time minus the uptime in milliseconds. It follows the system clock, so setting the
  // clock moves the reported boot time by the same amount.
  return ft_epoch(now) - static_cast<double>(GetTickCount64()) / 1000.0;
}

std::vector<UserSession> Win32SystemMetrics::users() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
    throw SourceError("WTSEnumerateSessions failed");
  std::vector<UserSession> out;
  for (DWORD i = 0; i < count; ++i) {
    LPWSTR user = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, WTSUserName,
                                     &user, &bytes))
      continue;
    std::wstring name = user ? user : L"";
    WTSFreeMemory(user);
    // Sessions nobody is logged on to have an empty user name and are left out. The name was
    // copied into a string before its buffer was freed.
    if (name.empty()) continue;
    UserSession u;
    u.name = narrow(name);
    u.terminal = narrow(sessions[i].pWinStationName ? sessions[i].pWinStationName : L"");
    LPWSTR info = nullptr;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId,
                                    WTSSessionInfo, &info, &bytes) &&
        info && bytes >= sizeof(WTSINFOW)) {
      auto* wi = reinterpret_cast<WTSINFOW*>(info);
      FILETIME ft;
      ft.dwLowDateTime = static_cast<DWORD>(wi->LogonTime.QuadPart);
      ft.dwHighDateTime = static_cast<DWORD>(wi->LogonTime.QuadPart >> 32);
      // A logon time of zero means none is known; converting it would give a date in 1601, so
      // started is left unset.
      if (wi->LogonTime.QuadPart) u.started = ft_epoch(ft);
    }
    if (info) WTSFreeMemory(info);
    out.push_back(std::move(u));
  }
  WTSFreeMemory(sessions);
  return out;
}

std::vector<ProcessInfo> Win32SystemMetrics::processes() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) throw SourceError("CreateToolhelp32Snapshot failed");
  double total_mem = static_cast<double>(memory().total);
  FILETIME now_ft;
  GetSystemTimeAsFileTime(&now_ft);
  // Taken once for the whole list, so each process's age is measured against the same moment.
  double now = ft_seconds(now_ft);
  std::vector<ProcessInfo> out;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    ProcessInfo p;
    p.pid = e.th32ProcessID;
    p.name = narrow(e.szExeFile);
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (!h) {
      // Such a process stays in the list with only its pid and name, so the list still shows
      // everything in the snapshot.
      p.gone = true;  // vanished or not ours to look at
      out.push_back(std::move(p));
      continue;
    }
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
      // An average over the process's lifetime, not its current load: 30 s of CPU time at an age
      // of 120 s gives 25.0. A process that keeps several CPUs busy can exceed 100.
      double age = now - ft_seconds(created);
      // Share of one CPU since the process started.
      p.cpu_percent =
          age > 0 ? round_places((ft_seconds(kernel) + ft_seconds(user)) / age * 100, 1) : 0.0;
    }
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(h, &pmc, sizeof pmc) && total_mem > 0)
      p.memory_percent = static_cast<double>(pmc.WorkingSetSize) / total_mem * 100;
    DWORD code = 0;
    // An ended process can still be opened while something holds a handle to it; its exit code
    // then tells it apart. If the code cannot be read, the process counts as running.
    p.status = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE ? "stopped" : "running";
    CloseHandle(h);
    out.push_back(std::move(p));
  }
  CloseHandle(snap);
  return out;
}

std::optional<BatteryInfo> Win32SystemMetrics::battery() {
  SYSTEM_POWER_STATUS ps{};
  if (!GetSystemPowerStatus(&ps)) throw SourceError("GetSystemPowerStatus failed");
  // No battery, an unknown battery state or an unknown charge all give nullopt, so a returned
  // percent is a real reading.
  if (ps.BatteryFlag == 128 || ps.BatteryFlag == 255 || ps.BatteryLifePercent == 255)
    return std::nullopt;
  BatteryInfo b;
  b.percent = ps.BatteryLifePercent;
  // Any other line status leaves plugged unset. In secs_left, -2 stands for running on mains and
  // -1 for no estimate from Windows; other values are seconds.
  if (ps.ACLineStatus == 1)
    b.plugged = true;
  else if (ps.ACLineStatus == 0)
    b.plugged = false;
  if (b.plugged && *b.plugged)
    b.secs_left = -2;
  else if (ps.BatteryLifeTime == static_cast<DWORD>(-1))
    b.secs_left = -1;
  else
    b.secs_left = ps.BatteryLifeTime;
  return b;
}

// No temperature source is read here, so callers get an empty result, not an error.
SensorGroups Win32SystemMetrics::temperatures() { return {}; }

}  // namespace quorvel::health

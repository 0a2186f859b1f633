// System, network and software probes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <set>

#include "core/health_collector/probe_util.hpp"

namespace quorvel::health {
using namespace detail;

namespace {

// Works byte by byte; the cast matters because tolower is undefined for negative char values.
std::string lower(std::string t) {
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// Numbers stay numbers in the JSON. Registry types without a simple text or number form, such as
// binary data, become null.
json reg_json(const RegValue& v) {
  switch (v.type) {
    case RegValue::Type::String:
    case RegValue::Type::ExpandString:
      return v.text;
    case RegValue::Type::Dword:
    case RegValue::Type::Qword:
      return v.number;
    default:
      return nullptr;
  }
}

// Turns a missing or unreadable value into null, so that one absent field does not discard a whole
// software entry.
json reg_value_or_null(RegistryKey& key, const std::string& name) {
  try {
    return reg_json(key.value(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// The portable facts come first and are not guarded: if one of those calls throws, there is no
// result at all. The Windows details are optional and fill in keys already set to null or an empty
// list.
json get_system(Sources& s) {
  std::string node = s.platform->node();
  std::string system = s.platform->system();
  std::string release = s.platform->release();
  std::string version = s.platform->version();
  std::string machine = s.platform->machine();
  double boot = s.metrics->boot_time();
  double now = s.platform->now();
  std::string tz = s.platform->timezone();

  json out = json::object();
  out["hostname"] = node;
  out["os_type"] = lower(system);
  out["os_release"] = release;
  out["os_version"] = version;
  out["os_edition"] = nullptr;
  out["architecture"] = machine;
  out["boot_time"] = iso_local(boot);
  // Rounds down to whole seconds: a boot time of 1000.5 and a clock of 4600.2 give 3599.
  out["uptime_seconds"] = static_cast<long long>(std::floor(now - boot));
  out["timezone"] = tz;
  out["locale"] = nullptr;
  out["domain"] = nullptr;
  out["logged_users"] = json::array();
  out["install_date"] = nullptr;
  if (!is_windows(s)) return out;

  try {
    auto os =
        s.wmi->query("", "Win32_OperatingSystem", {"Caption", "Locale", "CSName", "InstallDate"});
    if (!os.empty()) {
      const auto& o = os.front();
      out["os_edition"] = strip(wmi_text(o.get("Caption")));
      out["locale"] = wmi_json(o.get("Locale"));
      // Provisional: the computer-system query below overwrites it when it returns a row. If that
      // query fails or is empty, this value stays.
      out["domain"] = wmi_json(o.get("CSName"));
      out["install_date"] = wmi_json(o.get("InstallDate"));
    }
    auto cs = s.wmi->query("", "Win32_ComputerSystem", {"Domain", "Workgroup"});
    if (!cs.empty()) {
      out["domain"] = wmi_json(cs.front().get("Domain"));
      // Present only when this query returned a row; unlike the other keys it has no null default.
      out["workgroup"] = wmi_json(cs.front().get("Workgroup"));
    }
  } catch (const std::exception&) {
  }
  // Kept apart from the queries above so that their failure does not cost the user list. The list
  // is stored only when complete.
  try {
    json users = json::array();
    for (const auto& u : s.metrics->users()) {
      json e = json::object();
      e["name"] = u.name;
      e["terminal"] = u.terminal;
      e["started"] = iso_local(u.started);
      users.push_back(std::move(e));
    }
    out["logged_users"] = std::move(users);
  } catch (const std::exception&) {
  }
  return out;
}

// Null covers each way of having no answer: no HTTP client, no configured URL, a failed request or
// a status outside 200 to 299. The call blocks, with a timeout of 5 seconds.
json _get_external_ip(Sources& s) {
  if (!s.http || s.external_ip_url.empty()) return nullptr;
  try {
    net::HttpRequest req;
    req.method = "GET";
    req.url = s.external_ip_url;
    req.timeout = std::chrono::milliseconds(5000);
    req.max_body_bytes = 64 * 1024;  // an address, or at most a small page around one
    auto resp = s.http->send(req);
    // An error page is not an address.
    if (resp.status < 200 || resp.status >= 300) return nullptr;
    // The body comes from a remote server and goes into JSON, whose dump throws by default on
    // invalid UTF-8.
    return to_valid_utf8(resp.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Joins three tables by interface name. The address table decides which interfaces exist; status
// and counters are looked up for each and may be missing.
json get_network(Sources& s) {
  NetInterfaces nets = s.metrics->net_interfaces();
  json interfaces = json::array();
  for (const auto& [name, addrs] : nets.addresses) {
    auto st = nets.status.find(name);
    auto io = nets.counters.find(name);
    json e = json::object();
    e["name"] = name;
    // Without a status entry the interface counts as down with unknown speed.
    e["is_up"] = st != nets.status.end() ? st->second.is_up : false;
    e["speed_mbps"] = st != nets.status.end() ? json(st->second.speed_mbps) : json(nullptr);
    e["ipv4"] = nullptr;
    e["ipv6"] = nullptr;
    e["mac"] = nullptr;
    // An interface without counters gets a default-constructed set, so the counter keys are
    // present either way.
    NetCounters c = io != nets.counters.end() ? io->second : NetCounters{};
    e["bytes_sent"] = c.bytes_sent;
    e["bytes_recv"] = c.bytes_recv;
    e["packets_sent"] = c.packets_sent;
    e["packets_recv"] = c.packets_recv;
    e["errors_in"] = c.errors_in;
    e["errors_out"] = c.errors_out;
    // One slot per family: with several IPv4 addresses the last one wins, together with its
    // netmask. The netmask key exists only if an IPv4 address was seen.
    for (const auto& a : addrs) {
      switch (a.family) {
        case AddressFamily::IPv4:
          e["ipv4"] = a.address;
          e["netmask"] = a.netmask ? json(*a.netmask) : json(nullptr);
          break;
        case AddressFamily::IPv6:
          e["ipv6"] = a.address;
          break;
        case AddressFamily::Link:
          e["mac"] = a.address;
          break;
      }
    }
    // A reference into e, so it must be used before e is moved into the list below.
    const json& mac = e["mac"];
    // Keeps only interfaces with a real hardware address. Loopback, with its all-zero address, and
    // tunnels without one are left out.
    if (!mac.is_string() || mac.get<std::string>().empty() ||
        mac.get<std::string>() == "00:00:00:00:00:00")
      continue;
    interfaces.push_back(std::move(e));
  }
  json out = json::object();
  out["hostname"] = s.platform->node();
  out["fqdn"] = s.platform->fqdn();
  out["external_ip"] = _get_external_ip(s);
  out["interfaces"] = std::move(interfaces);
  return out;
}

// Takes one process listing and ranks it twice, so both rankings describe the same moment. A
// failed listing gives two empty arrays.
json get_top_processes(Sources& s, int limit) {
  std::vector<json> procs;
  std::vector<ProcessInfo> listed;
  try {
    listed = s.metrics->processes();
  } catch (const std::exception&) {
  }
  for (const auto& p : listed) {
    // Processes that ended during the listing or have no CPU figure are left out of both rankings.
    if (p.gone || !p.cpu_percent) continue;
    json e = json::object();
    e["pid"] = p.pid;
    e["name"] = p.name;
    e["cpu_percent"] = *p.cpu_percent;
    e["memory_percent"] = p.memory_percent ? json(*p.memory_percent) : json(nullptr);
    e["status"] = p.status;
    procs.push_back(std::move(e));
  }
  auto top = [&](const char* key) {
    // Sorts a copy, because the second ranking needs the full list after the first has been cut.
    std::vector<json> sorted = procs;
    // A null memory figure ranks as 0. The key must exist, since indexing a const JSON object with
    // a missing key is not allowed; the loop above sets both.
    auto value = [&](const json& e) { return e[key].is_number() ? e[key].get<double>() : 0.0; };
    // Stable, so processes with equal figures keep the order of the listing.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const json& a, const json& b) { return value(a) > value(b); });
    // A negative limit would turn into a huge size_t and cut nothing; as 0 it gives empty lists.
    if (limit < 0) limit = 0;
    if (sorted.size() > static_cast<size_t>(limit)) sorted.resize(static_cast<size_t>(limit));
    return json(sorted);
  };
  json out = json::object();
  out["top_cpu"] = top("cpu_percent");
  out["top_mem"] = top("memory_percent");
  return out;
}

// The filter needs the exact state text "Running", so paused or starting services are dropped too.
// A failure part way keeps the services already read.
json get_services(Sources& s, bool filter_running) {
  json list = json::array();
  if (!is_windows(s)) return list;
  try {
    auto rows = s.wmi->query("", "Win32_Service",
                             {"Name", "DisplayName", "State", "StartMode", "PathName"});
    for (const auto& r : rows) {
      if (filter_running && wmi_text(r.get("State")) != "Running") continue;
      json e = json::object();
      e["name"] = wmi_json(r.get("Name"));
      e["display"] = wmi_json(r.get("DisplayName"));
      e["state"] = wmi_json(r.get("State"));
      e["start_mode"] = wmi_json(r.get("StartMode"));
      e["path"] = wmi_json(r.get("PathName"));
      list.push_back(std::move(e));
    }
  } catch (const std::exception&) {
  }
  return list;
}

// Gathers uninstall entries from three registry roots, removes repeated names and sorts by name
// without regard to case.
json get_installed_software(Sources& s) {
  json list = json::array();
  if (!is_windows(s)) return list;
  std::vector<json> entries;
  try {
    // Machine-wide 64-bit programs, machine-wide 32-bit programs, then those of the current user.
    // The order matters: the first entry with a given name is the one kept.
    const std::pair<Hive, const char*> roots[] = {
        {Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
        {Hive::LocalMachine,
         "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
        {Hive::CurrentUser, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    };
    std::set<std::string> seen;
    for (const auto& [hive, path] : roots) {
      // Declared outside the try because the subkey loop needs it open. A root that cannot be
      // opened or counted is skipped and the others still run.
      std::unique_ptr<RegistryKey> root;
      try {
        root = s.registry->open(hive, path);
      } catch (const std::exception&) {
        continue;
      }
      int count = 0;
      try {
        count = root->subkey_count();
      } catch (const std::exception&) {
        continue;
      }
      for (int i = 0; i < count; ++i) {
        json e = json::object();
        // A subkey that vanishes or cannot be opened costs just that entry.
        try {
          auto sub = root->open_subkey(root->subkey_name(i));
          e["name"] = reg_value_or_null(*sub, "DisplayName");
          e["version"] = reg_value_or_null(*sub, "DisplayVersion");
          e["publisher"] = reg_value_or_null(*sub, "Publisher");
          e["install_date"] = reg_value_or_null(*sub, "InstallDate");
        } catch (const std::exception&) {
          continue;
        }
        const json& name = e["name"];
        // Entries without a display name cannot be listed usefully.
        if (name.is_null()) continue;
        std::string key = name.is_string() ? name.get<std::string>() : name.dump();
        // The comparison is exact, so names that differ in case both stay. The key is a copy,
        // which keeps it independent of e when e is moved.
        if (key.empty() || !seen.insert(key).second) continue;
        entries.push_back(std::move(e));
      }
    }
  } catch (const std::exception&) {
  }
  auto name_of = [](const json& e) {
    return lower(e["name"].is_string() ? e["name"].get<std::string>() : e["name"].dump());
  };
  // Stable, so names that differ only in case stay in the order of the roots.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const json& a, const json& b) { return name_of(a) < name_of(b); });
  for (auto& e : entries) list.push_back(std::move(e));
  return list;
}

}  // namespace quorvel::health

// Security and update probes (Windows only; defaults elsewhere).
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "core/health_collector/probe_util.hpp"
#include "core/text/json_depth.hpp"

namespace quorvel::health {
using namespace detail;

namespace {

// ConvertTo-Json prints a bare object for one volume and an array for several; get_security evens
// that out.
constexpr const char* BITLOCKER_SCRIPT =
    "Get-BitLockerVolume | Select-Object MountPoint,VolumeStatus,ProtectionStatus | ConvertTo-Json";
// Prints a single number, the count of updates not yet installed.
constexpr const char* UPDATES_SCRIPT =
    "(New-Object -ComObject "
    "Microsoft.Update.Session).CreateUpdateSearcher().Search(\"IsInstalled=0\").Updates.Count";

bool blank(const std::string& t) { return strip(t).empty(); }

// Accepts a numeric value or text that parses as a number, and throws for the rest. Callers rely
// on the throw: it skips their assignment, so the field keeps its null default.
std::uint64_t reg_number(Sources& s, const char* path, const char* name) {
  RegValue v = s.registry->open(Hive::LocalMachine, path)->value(name);
  if (v.type == RegValue::Type::Dword || v.type == RegValue::Type::Qword) return v.number;
  if (auto n = parse_int(v.text)) return static_cast<std::uint64_t>(*n);
  throw SourceError(std::string(name) + " is not a number");
}

}  // namespace

// Sets the defaults first, so the same keys exist on each platform. Every probe then has its own
// try block, and one failing source leaves the other fields alone.
json get_security(Sources& s) {
  json out = json::object();
  out["antivirus"] = json::array();
  out["firewall"] = nullptr;
  out["uac_enabled"] = nullptr;
  out["bitlocker"] = json::array();
  out["rdp_enabled"] = nullptr;
  if (!is_windows(s)) return out;

  try {
    // Filled locally and stored only once complete. One product whose state is not an integer
    // therefore leaves the antivirus list empty, not partial.
    json list = json::array();
    for (const auto& r : s.wmi->query("root\\SecurityCenter2", "AntiVirusProduct",
                                      {"displayName", "productState"})) {
      auto state = wmi_int(r.get("productState"));
      if (!state) throw SourceError("productState is not an integer");
      char hex[32];
      std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(*state));
      std::string h = hex;
      json e = json::object();
      e["name"] = wmi_json(r.get("displayName"));
      e["state"] = *state;
      e["enabled"] = h.size() >= 2 && h[1] == '1';
      e["updated"] = h.size() >= 4 && h.substr(2, 2) == "00";
      list.push_back(std::move(e));
    }
    out["antivirus"] = std::move(list);
  } catch (const std::exception&) {
  }

  try {
    json names = json::array();
    for (const auto& r : s.wmi->query("root\\SecurityCenter2", "FirewallProduct", {"displayName"}))
      names.push_back(wmi_json(r.get("displayName")));
    // A query that succeeds with no products is taken to mean the built-in firewall. A failed
    // query gives "Unknown", and null remains for other systems.
    out["firewall"] = names.empty() ? json("Windows Firewall") : names;
  } catch (const std::exception&) {
    out["firewall"] = "Unknown";
  }

  try {
    out["uac_enabled"] =
        reg_number(s, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                   "EnableLUA") != 0;
  } catch (const std::exception&) {
  }

  try {
    auto r = s.commands->run("powershell", {"-NoProfile", "-Command", BITLOCKER_SCRIPT},
                             std::chrono::seconds(15), _NO_WINDOW);
    // A failed command or blank output keeps the empty array.
    if (r.exit_status == 0 && !blank(r.output)) {
      // Goes into the snapshot, which is written out recursively: refuse absurd nesting.
      if (!text::json_depth_within(r.output))
        throw std::runtime_error("BitLocker output nested too deeply");
      json data = json::parse(r.output);
      // Wraps the single-volume form, so consumers see a list for one volume as for several.
      if (data.is_object()) data = json::array({data});
      out["bitlocker"] = std::move(data);
    }
  } catch (const std::exception&) {
  }

  try {
    // The registry value denies connections, so 0 means remote desktop is enabled. A missing value
    // throws and leaves null.
    out["rdp_enabled"] = reg_number(s, "SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                                    "fDenyTSConnections") == 0;
  } catch (const std::exception&) {
  }
  return out;
}

// pending_count stays 0 when the command fails, times out with an exception or prints no number,
// so 0 does not prove that nothing is pending.
json get_pending_updates(Sources& s) {
  json out = json::object();
  out["pending_count"] = 0;
  out["last_check"] = nullptr;
  out["last_install"] = nullptr;
  if (!is_windows(s)) return out;
  try {
    // The search gets 30 seconds, twice the BitLocker limit, and the caller waits for it.
    auto r = s.commands->run("powershell", {"-NoProfile", "-Command", UPDATES_SCRIPT},
                             std::chrono::seconds(30), _NO_WINDOW);
    if (r.exit_status == 0) {
      if (auto n = parse_int(r.output)) out["pending_count"] = *n;
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace quorvel::health

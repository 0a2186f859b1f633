// The health snapshot: probes in a fixed order, members in the portal's order.
#include "core/health_collector/probe_util.hpp"

namespace quorvel::health {

// Members keep the order they are assigned in, because json here is nlohmann's ordered_json, so
// moving a line moves the member in the output. Nothing is caught: an exception from one probe
// ends the snapshot with no partial result.
json collect_all(Sources& s, bool include_software, bool include_processes, bool include_services) {
  json sys = get_system(s);
  json cpu = get_cpu(s);
  json ram = get_ram(s);
  json disks = get_disks(s);
  json gpus = get_gpus(s);
  json network = get_network(s);
  json board = get_motherboard(s);
  json battery = get_battery(s);
  json temps = get_all_temps(s);
  json security = get_security(s);
  json updates = get_pending_updates(s);

  json out = json::object();
  out["hostname"] = sys["hostname"];
  out["os_type"] = sys["os_type"];
  // Joins release and version with a space, so "10" and "10.0.19045" give "10 10.0.19045". Both
  // must be strings, since get<std::string>() throws on null.
  out["os_version"] =
      sys["os_release"].get<std::string>() + " " + sys["os_version"].get<std::string>();
  out["os_edition"] = sys["os_edition"];
  out["architecture"] = sys["architecture"];
  out["domain"] = sys["domain"];
  out["uptime_seconds"] = sys["uptime_seconds"];
  out["boot_time"] = sys["boot_time"];
  // Indexing a non-const json with a missing key inserts null, so contains() is what makes a
  // missing list come out as an empty array.
  out["logged_users"] = sys.contains("logged_users") ? sys["logged_users"] : json::array();
  out["cpu_name"] = cpu["name"];
  out["cpu_percent"] = cpu["percent"];
  out["cpu_percent_per_core"] = cpu["percent_per_core"];
  out["cpu_temp_c"] = cpu["temp_c"];
  out["cpu_cores"] = cpu["cores_physical"];
  out["cpu_threads"] = cpu["cores_logical"];
  out["cpu_freq_mhz"] = cpu["freq_mhz"];
  out["cpu_freq_max_mhz"] = cpu["freq_max_mhz"];
  out["ram_used_gb"] = ram["used_gb"];
  out["ram_total_gb"] = ram["total_gb"];
  out["ram_free_gb"] = ram["free_gb"];
  out["ram_percent"] = ram["percent"];
  out["ram_slots"] = ram["slots"];
  out["swap_percent"] = ram["swap_percent"];
  // Whole probe results are moved because this is their last use; the ones above are copied member
  // by member.
  out["disks"] = std::move(disks);
  out["gpus"] = std::move(gpus);
  out["network"] = std::move(network);
  out["motherboard"] = std::move(board);
  out["battery"] = std::move(battery);
  out["temperatures"] = std::move(temps);
  out["security"] = std::move(security);
  out["updates"] = std::move(updates);
  out["relay_connected"] = false;
  out["agent_version"] = s.agent_version;
  // With its flag off, a section's key is left out altogether, not set to null, and its probe
  // never runs.
  if (include_processes) out["processes"] = get_top_processes(s, 10);
  if (include_software) out["installed_software"] = get_installed_software(s);
  if (include_services) out["services"] = get_services(s, true);
  return out;
}

}  // namespace quorvel::health

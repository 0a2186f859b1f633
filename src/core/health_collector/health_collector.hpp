// The health snapshot: probes of the machine and the one JSON object built from them.
// Every probe takes the sources it reads (sources.hpp); main gives collect_all the
// platform's adapters (platform_sources) with the HTTP client and URLs it chose.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/health_collector/sources.hpp"

namespace quorvel::health {

using json = nlohmann::ordered_json;

// Probes in the snapshot's order, then the three optional ones. Failures of the sources
// that a probe does not swallow propagate and fail collect_all.
nlohmann::ordered_json collect_all(Sources& sources, bool include_software = false,
                                   bool include_processes = true, bool include_services = false);

// Processor, memory, temperature and power.
json get_cpu(Sources& s);
std::string _get_cpu_name(Sources& s);
json get_ram(Sources& s);
json _get_ram_slots(Sources& s);
std::string _ram_type(const json& code);
json get_battery(Sources& s);
json get_all_temps(Sources& s);

// Storage, graphics and board.
json get_disks(Sources& s);
json _get_physical_disks(Sources& s);
std::string _get_smart_status(Sources& s, const std::string& device);
json get_gpus(Sources& s);
std::string _gpu_vendor(const std::string& name);
json get_motherboard(Sources& s);

// System, network and software.
json get_system(Sources& s);
json get_network(Sources& s);
json _get_external_ip(Sources& s);
json get_top_processes(Sources& s, int limit = 10);
json get_services(Sources& s, bool filter_running = true);
json get_installed_software(Sources& s);

// Security and updates.
json get_security(Sources& s);
json get_pending_updates(Sources& s);

// Number and time helpers shared by the probes.
double round_places(double value, int places);       // half-even on the binary value
long long round_whole(double value);                 // half-even; an integer
std::string iso_local(double epoch_seconds);         // local time, no offset
std::string to_valid_utf8(const std::string& text);  // invalid bytes -> U+FFFD

}  // namespace quorvel::health

// Processor, memory, temperature and power probes.
#include <exception>

#include "core/health_collector/probe_util.hpp"

namespace quorvel::health {
using namespace detail;

namespace {

// Tenths of a kelvin -> degrees Celsius, one place.
double zone_celsius(const WmiValue& v) {
  // A reading of 3032 means 303.2 K, so it comes out near 30 degrees.
  auto t = wmi_double(v);
  // Throwing lets the callers decide: cpu_temperature turns it into null, get_all_temps ends its
  // list there.
  if (!t) throw SourceError("thermal zone without a reading");
  return round_places(*t / 10 - 273.15, 1);
}

// Used by both temperature probes. Query failures are not handled here; both callers catch them.
std::vector<WmiObject> thermal_zones(Sources& s) {
  return s.wmi->query("root\\wmi", "MSAcpi_ThermalZoneTemperature",
                      {"InstanceName", "CurrentTemperature"});
}

// Yields a number or null and lets no standard exception out, so a broken sensor cannot cost
// get_cpu its other fields. On Windows the first thermal zone stands in for the processor.
json cpu_temperature(Sources& s) {
  try {
    if (is_windows(s)) {
      auto zones = thermal_zones(s);
      if (!zones.empty()) return zone_celsius(zones.front().get("CurrentTemperature"));
      return nullptr;
    }
    auto groups = s.metrics->temperatures();
    // The outer loop sets the preference: coretemp wins over k10temp whatever order the groups
    // arrive in. Groups without readings are passed over.
    for (const char* want : {"coretemp", "cpu_thermal", "k10temp"}) {
      for (const auto& [name, readings] : groups) {
        if (name != want || readings.empty()) continue;
        // The first usable group settles the answer. If its first reading has no current value the
        // result is null, and later names are not tried.
        if (!readings.front().current) return nullptr;
        return round_places(*readings.front().current, 1);
      }
    }
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

// The direct metrics and platform calls are not guarded, so a failure there reaches the caller.
// Temperature and name handle their own failures and come back as null or "Unknown".
json get_cpu(Sources& s) {
  auto freq = s.metrics->cpu_freq();
  double percent = s.metrics->cpu_percent_interval();
  auto per_core = s.metrics->cpu_percent_per_cpu();
  auto physical = s.metrics->cpu_count_physical();
  int logical = s.metrics->cpu_count_logical();
  json temp = cpu_temperature(s);
  std::string name = _get_cpu_name(s);
  std::string arch = s.platform->machine();

  json out = json::object();
  out["percent"] = percent;
  out["percent_per_core"] = per_core;
  // Null says the physical core count could not be determined.
  out["cores_physical"] = physical ? json(*physical) : json(nullptr);
  out["cores_logical"] = logical;
  out["freq_mhz"] = freq ? json(round_places(freq->current, 0)) : json(nullptr);
  // The condition groups as (freq && freq->max), so the maximum is read only when both optionals
  // hold a value. A known current speed with no maximum gives null here alone.
  out["freq_max_mhz"] = freq && freq->max ? json(round_places(*freq->max, 0)) : json(nullptr);
  out["temp_c"] = temp;
  out["name"] = name;
  out["architecture"] = arch;
  return out;
}

// Tries the platform's detailed source first, then the generic processor string, then "Unknown".
// The result is never empty.
std::string _get_cpu_name(Sources& s) {
  try {
    if (is_windows(s)) {
      auto key = s.registry->open(Hive::LocalMachine,
                                  "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
      std::string name = strip(key->value("ProcessorNameString").text);
      if (!name.empty()) return name;
    } else {
      std::string info = s.platform->read_file("/proc/cpuinfo");
      size_t pos = 0;
      // Walks the text line by line. A last line without a newline ends at info.size(), which puts
      // pos one past the end and stops the loop.
      while (pos < info.size()) {
        size_t end = info.find('\n', pos);
        if (end == std::string::npos) end = info.size();
        std::string line = info.substr(pos, end - pos);
        pos = end + 1;
        if (line.find("model name") == std::string::npos) continue;
        // The name is what stands between the first and second colon: "model name : Foo: Bar"
        // gives "Foo".
        auto first = line.find(':');
        if (first == std::string::npos) break;  // the first such line has no value
        auto second = line.find(':', first + 1);
        std::string name = strip(line.substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
        // The name ends up in JSON, and nlohmann's dump throws by default on invalid UTF-8.
        if (!name.empty()) return to_valid_utf8(name);
        // Later cores are not searched when the first entry is blank; the generic fallback takes
        // over.
        break;
      }
    }
  } catch (const std::exception&) {
  }
  // A separate try, so that a failure above still reaches this fallback.
  try {
    std::string p = strip(s.platform->processor());
    if (!p.empty()) return p;
  } catch (const std::exception&) {
  }
  return "Unknown";
}

json get_ram(Sources& s) {
  MemoryInfo m = s.metrics->memory();
  json out = json::object();
  out["used_gb"] = round_places(m.used / GiB, 2);
  out["total_gb"] = round_places(m.total / GiB, 2);
  out["free_gb"] = round_places(m.free / GiB, 2);
  out["percent"] = m.percent;
  out["swap_used_gb"] = round_places(m.swap_used / GiB, 2);
  out["swap_total_gb"] = round_places(m.swap_total / GiB, 2);
  out["swap_percent"] = m.swap_percent;
  out["slots"] = _get_ram_slots(s);
  return out;
}

// Returns an array in each case: empty off Windows, and after a failure the modules converted up
// to that point.
json _get_ram_slots(Sources& s) {
  json slots = json::array();
  if (!is_windows(s)) return slots;
  try {
    auto rows = s.wmi->query(
        "", "Win32_PhysicalMemory",
        {"Capacity", "Speed", "MemoryType", "Manufacturer", "PartNumber", "DeviceLocator"});
    for (const auto& r : rows) {
      json e = json::object();
      auto cap = wmi_int(r.get("Capacity"));
      // A missing or zero capacity is reported as null, not as a 0 GB module.
      e["capacity_gb"] =
          cap && *cap != 0 ? json(round_places(static_cast<double>(*cap) / GiB, 1)) : json(nullptr);
      e["speed_mhz"] = wmi_json(r.get("Speed"));
      e["type"] = _ram_type(wmi_json(r.get("MemoryType")));
      e["manufacturer"] = stripped_or_null(r.get("Manufacturer"));
      e["part_number"] = stripped_or_null(r.get("PartNumber"));
      e["slot"] = wmi_json(r.get("DeviceLocator"));
      slots.push_back(std::move(e));
    }
  } catch (const std::exception&) {
  }
  return slots;
}

// Keeps two forms of the code: n selects the name, given is the original spelling for codes the
// table lacks. The number 26 and the string "26" both give "DDR4", while "99" gives "Type 99".
std::string _ram_type(const json& code) {
  std::optional<std::int64_t> n;
  std::string given;
  if (code.is_number_integer()) {
    n = code.get<std::int64_t>();
    given = code.dump();
  } else if (code.is_number_float()) {
    double d = code.get<double>();
    // NaN and infinity have no integer value, so n stays empty and the answer is "Unknown". Finite
    // values are truncated: 20.7 is looked up as 20.
    if (std::isfinite(d)) n = static_cast<std::int64_t>(d);
    given = code.dump();
  } else if (code.is_string()) {
    given = code.get<std::string>();
    n = parse_int(given);
  } else if (code.is_boolean()) {
    n = code.get<bool>() ? 1 : 0;
    // A boolean matches no case, so true ends as "Type True".
    given = code.get<bool>() ? "True" : "False";
  }
  // Reached by null, arrays, objects and text that does not parse.
  if (!n) return "Unknown";
  switch (*n) {
    case 20:
      return "DDR";
    case 21:
      return "DDR2";
    case 24:
      return "DDR3";
    case 26:
      return "DDR4";
    case 34:
      return "DDR5";
    default:
      return "Type " + given;
  }
}

// Null as the whole result means no battery was reported.
json get_battery(Sources& s) {
  auto b = s.metrics->battery();
  if (!b) return nullptr;
  json out = json::object();
  out["percent"] = round_whole(b->percent);
  out["plugged"] = b->plugged ? json(*b->plugged) : json(nullptr);
  // Unknown mains state makes charging unknown too. On mains, 80 percent counts as charging and
  // 100 percent does not.
  if (!b->plugged)
    out["charging"] = nullptr;
  else
    out["charging"] = *b->plugged ? b->percent < 100 : false;
  // Zero or negative seconds mean no usable estimate; 5400 seconds become 90 minutes.
  out["time_left_mins"] = b->secs_left > 0 ? json(round_whole(b->secs_left / 60)) : json(nullptr);
  return out;
}

// The shape depends on the platform: Windows gives one "thermal_zones" list with label and
// current, other systems one list per sensor group with high and critical as well.
json get_all_temps(Sources& s) {
  json out = json::object();
  if (is_windows(s)) {
    std::vector<WmiObject> zones;
    // A failed query leaves the key out. A failure while reading the zones, below, still stores
    // the list gathered so far.
    try {
      zones = thermal_zones(s);
    } catch (const std::exception&) {
      return out;
    }
    json list = json::array();
    try {
      for (const auto& z : zones) {
        json e = json::object();
        e["label"] = wmi_json(z.get("InstanceName"));
        e["current"] = zone_celsius(z.get("CurrentTemperature"));
        list.push_back(std::move(e));
      }
    } catch (const std::exception&) {
    }
    out["thermal_zones"] = std::move(list);
    return out;
  }
  try {
    for (const auto& [group, readings] : s.metrics->temperatures()) {
      // Indexing creates a null entry, which becomes an array even when the group has no readings.
      // Testing for null first lets a repeated group name append instead of overwrite.
      json& list = out[group];
      if (list.is_null()) list = json::array();
      for (const auto& r : readings) {
        json e = json::object();
        e["label"] = r.label;
        e["current"] = r.current ? json(*r.current) : json(nullptr);
        e["high"] = r.high ? json(*r.high) : json(nullptr);
        e["critical"] = r.critical ? json(*r.critical) : json(nullptr);
        list.push_back(std::move(e));
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace quorvel::health

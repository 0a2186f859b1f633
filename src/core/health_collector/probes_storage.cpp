// Storage, graphics and board probes.
#include <algorithm>
#include <cctype>
#include <exception>

#include "core/health_collector/probe_util.hpp"

namespace quorvel::health {
using namespace detail;

namespace {

// Removes the whole run of trailing c, not just one; text made up of c alone becomes empty.
std::string rstrip_all(std::string text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

// Text shorter than the prefix compares unequal, so no length check is needed.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A physical disk's partition count written as text; null matches nothing.
std::string as_text(const json& v) {
  // Strings are returned directly because dump would put quotes around them; a number such as 3
  // becomes "3".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

// Builds one entry per mounted partition, then looks through the physical drives for further
// fields. Off Windows the physical list is empty and the second pass changes nothing.
json get_disks(Sources& s) {
  json disks = json::array();
  for (const auto& p : s.metrics->partitions()) {
    // Optical drives and partitions without a filesystem type are dropped before their usage is
    // asked for.
    if (p.opts.find("cdrom") != std::string::npos || p.fstype.empty()) continue;
    // Snap packages are mounted as separate read-only images, which would crowd the list with
    // entries that are not disks.
    if (starts_with(p.mountpoint, "/snap/")) continue;
    DiskUsage u;
    // Only a permission failure skips the partition. Another error from disk_usage leaves
    // get_disks and reaches the caller.
    try {
      u = s.metrics->disk_usage(p.mountpoint);
    } catch (const PermissionDenied&) {
      continue;
    }
    json e = json::object();
    e["drive"] = p.device;
    e["mountpoint"] = p.mountpoint;
    e["fstype"] = p.fstype;
    e["used_gb"] = round_places(u.used / GiB, 1);
    e["total_gb"] = round_places(u.total / GiB, 1);
    e["free_gb"] = round_places(u.free / GiB, 1);
    e["percent"] = u.percent;
    // Asked once per partition, so several partitions mean several lookups. With SmartctlSource
    // each one runs a command with a 15 second limit.
    e["smart_status"] = _get_smart_status(s, p.device);
    disks.push_back(std::move(e));
  }
  // Queried once, after the loop, and reused for all the partitions.
  json physical = _get_physical_disks(s);
  for (auto& d : disks) {
    // Backslashes must go first, since the colon is not last until they have: "C:\" becomes "C:"
    // and then "C".
    std::string letter = rstrip_all(rstrip_all(d["drive"].get<std::string>(), '\\'), ':');
    // An empty string is found in any text, so it would match the first physical disk.
    if (letter.empty()) continue;
    for (const auto& pd : physical) {
      if (as_text(pd["partitions"]).find(letter) == std::string::npos) continue;
      for (const auto& [k, v] : pd.items())
        if (!d.contains(k)) d[k] = v;
      break;
    }
  }
  return disks;
}

// A failure part way keeps the drives already read. Off Windows the list is empty.
json _get_physical_disks(Sources& s) {
  json list = json::array();
  if (!is_windows(s)) return list;
  try {
    auto rows = s.wmi->query(
        "", "Win32_DiskDrive",
        {"Model", "SerialNumber", "InterfaceType", "Size", "MediaType", "Partitions", "Status"});
    for (const auto& r : rows) {
      json e = json::object();
      e["model"] = stripped_or_null(r.get("Model"));
      e["serial"] = stripped_or_null(r.get("SerialNumber"));
      e["interface"] = wmi_json(r.get("InterfaceType"));
      auto size = wmi_int(r.get("Size"));
      // Missing and zero sizes both become null, so a reader does not see a 0 GB drive.
      e["size_gb"] = size && *size != 0 ? json(round_places(static_cast<double>(*size) / GiB, 1))
                                        : json(nullptr);
      e["media_type"] = wmi_json(r.get("MediaType"));
      e["partitions"] = wmi_json(r.get("Partitions"));
      e["status"] = wmi_json(r.get("Status"));
      list.push_back(std::move(e));
    }
  } catch (const std::exception&) {
  }
  return list;
}

// Maps the source's verdict to the reported words. No source, an exception, or an answer other
// than PASS or FAIL, such as the empty string SmartctlSource gives without a verdict, is "Unknown"
// and not a failing disk.
std::string _get_smart_status(Sources& s, const std::string& device) {
  if (!s.smart) return "Unknown";
  try {
    // Trailing separators are cut so that "C:\" is passed on as "C:".
    std::string a = s.smart->assessment(rstrip_all(rstrip_all(device, '\\'), '/'));
    if (a == "PASS") return "OK";
    if (a == "FAIL") return "FAILING";
  } catch (const std::exception&) {
  }
  return "Unknown";
}

// Guesses the vendor from substrings of the upper-cased name. The lists are tried in order and the
// first hit wins, so a name that fits two vendors goes to the earlier one.
std::string _gpu_vendor(const std::string& name) {
  std::string n = name;
  // toupper is undefined for negative values, which a plain char above 127 can have; hence the
  // cast to unsigned char.
  for (auto& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto any = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* w) { return n.find(w) != std::string::npos; });
  };
  if (any({"NVIDIA", "GEFORCE", "QUADRO", "RTX", "GTX"})) return "NVIDIA";
  // The space in "RX " is part of the match: "RX 580" fits, "RX580" does not.
  if (any({"AMD", "RADEON", "RX "})) return "AMD";
  if (any({"INTEL", "UHD", "IRIS", "ARC"})) return "Intel";
  return "Unknown";
}

// NVIDIA's own source goes first because it knows memory use, load and temperature. Windows then
// adds the adapters whose names are not listed yet.
json get_gpus(Sources& s) {
  json gpus = json::array();
  if (s.nvidia) {
    try {
      for (const auto& g : s.nvidia->gpus()) {
        json e = json::object();
        e["name"] = g.name;
        e["vendor"] = "NVIDIA";
        e["vram_total_mb"] = round_whole(g.memory_total_mb);
        e["vram_used_mb"] = round_whole(g.memory_used_mb);
        e["vram_free_mb"] = round_whole(g.memory_free_mb);
        // Load arrives as a fraction: 0.37 becomes 37.0.
        e["load_percent"] = round_places(g.load * 100, 1);
        e["temp_c"] = g.temp_c ? json(*g.temp_c) : json(nullptr);
        e["driver"] = g.driver;
        e["uuid"] = g.uuid;
        gpus.push_back(std::move(e));
      }
    } catch (const std::exception&) {
    }
  }
  if (!is_windows(s)) return gpus;
  try {
    auto rows = s.wmi->query("", "Win32_VideoController",
                             {"Name", "AdapterRAM", "DriverVersion", "CurrentHorizontalResolution",
                              "CurrentVerticalResolution", "CurrentRefreshRate", "Status"});
    for (const auto& r : rows) {
      std::string name = stripped_or_empty(r.get("Name"));
      // Compares with everything gathered so far, including earlier rows of this query. Two
      // adapters that share a name here give one entry, and the NVIDIA entry is kept when both
      // sources name a card identically.
      bool seen =
          std::any_of(gpus.begin(), gpus.end(), [&](const json& g) { return g["name"] == name; });
      if (seen) continue;
      json e = json::object();
      e["name"] = name;
      e["vendor"] = _gpu_vendor(name);
      auto ram = wmi_int(r.get("AdapterRAM"));
      e["vram_total_mb"] =
          ram && *ram != 0 ? json(round_whole(static_cast<double>(*ram) / MiB)) : json(nullptr);
      // This query has no live figures; the nulls keep the keys in line with the NVIDIA entries.
      e["vram_used_mb"] = nullptr;
      e["vram_free_mb"] = nullptr;
      e["load_percent"] = nullptr;
      e["temp_c"] = nullptr;
      e["driver"] = wmi_json(r.get("DriverVersion"));
      auto h = wmi_int(r.get("CurrentHorizontalResolution"));
      // A missing or zero width is taken as no active display mode. Otherwise 1920 and 1080 give
      // "1920x1080".
      if (h && *h != 0)
        e["resolution"] = std::to_string(*h) + "x" + wmi_text(r.get("CurrentVerticalResolution"));
      else
        e["resolution"] = nullptr;
      e["refresh_hz"] = wmi_json(r.get("CurrentRefreshRate"));
      e["status"] = wmi_json(r.get("Status"));
      gpus.push_back(std::move(e));
    }
  } catch (const std::exception&) {
  }
  return gpus;
}

// Fields are absent, not null, when a query returns no row. Both queries share one try: a failing
// BIOS query keeps the board fields, but a failing board query also skips the BIOS.
json get_motherboard(Sources& s) {
  json out = json::object();
  if (!is_windows(s)) return out;
  try {
    auto boards =
        s.wmi->query("", "Win32_BaseBoard", {"Manufacturer", "Product", "SerialNumber", "Version"});
    if (!boards.empty()) {
      const auto& b = boards.front();
      out["manufacturer"] = stripped_or_empty(b.get("Manufacturer"));
      out["product"] = stripped_or_empty(b.get("Product"));
      out["serial"] = stripped_or_empty(b.get("SerialNumber"));
      out["version"] = stripped_or_empty(b.get("Version"));
    }
    auto bios =
        s.wmi->query("", "Win32_BIOS", {"Manufacturer", "SMBIOSBIOSVersion", "ReleaseDate"});
    if (!bios.empty()) {
      const auto& b = bios.front();
      out["bios_vendor"] = stripped_or_empty(b.get("Manufacturer"));
      out["bios_version"] = stripped_or_empty(b.get("SMBIOSBIOSVersion"));
      out["bios_date"] = stripped_or_empty(b.get("ReleaseDate"));
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace quorvel::health

// Probes and the snapshot over scripted sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/health_collector/health_collector.hpp"
#include "core/health_collector/smart_smartctl.hpp"
#include "fake_sources.hpp"

namespace quorvel::health {
namespace {

using namespace testing;
using ::testing::ElementsAre;

const char* UNINSTALL = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Entries under this key lose to entries of the same name under UNINSTALL, which the software test
// checks with two versions of "Tool".
const char* UNINSTALL32 =
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char* UNINSTALL_USER = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// This has to equal the script that get_security() hands to PowerShell, character for character,
// because it is both the key of the scripted answer and the expected last argument.
const char* BITLOCKER =
    "Get-BitLockerVolume | Select-Object MountPoint,VolumeStatus,ProtectionStatus | ConvertTo-Json";
// The same holds here for get_pending_updates(): a change to the script in the probe has to be
// made in this text too.
const char* UPDATES =
    "(New-Object -ComObject "
    "Microsoft.Update.Session).CreateUpdateSearcher().Search(\"IsInstalled=0\").Updates.Count";

// Results are compared as text because a numeric comparison would hide differences that readers of
// the JSON see, such as -0.0 against 0.0 or 2 against 2.0.
struct Case {
  double value;
  int places;
  const char* text;  // nlohmann's serialisation of the rounded value
};

// Rounding has to work on the exact binary value. Scaling first would go wrong: 2.675 * 100 comes
// out as exactly 267.5 in a double, which would then round to 2.68, although the stored number
// lies just below the tie and belongs at 2.67.
TEST(Rounding, HalfEvenOnTheBinaryValueAndShortestOutput) {
  const Case cases[] = {
      {2.675, 2, "2.67"},  // 2.67499999999999982236431605997495353221893310546875
      {2.665, 2, "2.67"},  // 2.66500000000000003552713678800500929355621337890625
      {0.125, 2, "0.12"},  // exact tie: even
      {0.375, 2, "0.38"},  // exact tie: even
      {0.5, 0, "0.0"},
      {1.5, 0, "2.0"},
      {2.5, 0, "2.0"},
      {2904.4, 0, "2904.0"},
      {30.05000000000001, 1, "30.1"},
      {17179869184.0 / 1073741824.0, 1, "16.0"},
      {-0.04, 1, "-0.0"},
      {1e20, 2, "1e+20"},
  };
  for (const auto& c : cases) {
    json j = round_places(c.value, c.places);
    EXPECT_EQ(j.dump(), c.text) << c.value << " to " << c.places;
  }
  // Whole-number rounding gives integers, ties to even.
  const std::pair<double, long long> whole[] = {
      {0.5, 0}, {1.5, 2}, {2.5, 2}, {-2.5, -2}, {4095.0, 4095}};
  // round_whole() has to give an integer type, since a double would be written as "2.0" and not
  // "2".
  for (auto [v, want] : whole) EXPECT_EQ(json(round_whole(v)).dump(), std::to_string(want)) << v;
}

TEST(IsoLocal, FractionOnlyWhenNotZero) {
  // Whatever the local zone, the fraction is printed only when there is one.
  std::string whole = iso_local(1700000000.0);
  // Nineteen characters are the date, the T and the time down to seconds, with no zone suffix. The
  // exact digits depend on the local zone, so the later checks build on this string instead of a
  // fixed one.
  ASSERT_EQ(whole.size(), 19u) << whole;
  EXPECT_EQ(whole[10], 'T');
  EXPECT_EQ(iso_local(1700000000.25), whole + ".250000");
  // A double of this size moves in steps of about 0.24 microseconds, so the stored fraction is
  // roughly 0.48 microseconds. That rounds to zero, and no fraction may be printed.
  EXPECT_EQ(iso_local(1700000000.0000004), whole);  // rounds to whole microseconds
}

TEST(Utf8, InvalidBytesAreReplaced) {
  EXPECT_EQ(to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // These three bytes have the shape of a character but encode a surrogate, which UTF-8 forbids.
  // Each byte is replaced separately, hence three replacement characters.
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // A lead byte with nothing after it must be replaced too, because dump() throws on incomplete
  // UTF-8.
  EXPECT_NO_THROW(json(to_valid_utf8("\xC3")).dump());
}

// ---- processor, memory, temperature, power ----

TEST(Cpu, WindowsMembersOrderAndThermalZones) {
  // The readings are in tenths of a kelvin: 3032 is 303.2 K, and less 273.15 that is just over
  // 30.05, so it rounds to 30.1. Likewise 3000 gives 26.85 and then 26.9. The second zone at 3500
  // would be much hotter, so the test also shows that the first zone is used.
  const std::pair<std::int64_t, const char*> zones[] = {{3032, "30.1"}, {3000, "26.9"}};
  for (auto [tenths, want] : zones) {
    Fakes f;
    f.wmi->classes["root\\wmi|MSAcpi_ThermalZoneTemperature"] = {
        row({{"InstanceName", std::string("TZ0")}, {"CurrentTemperature", tenths}}),
        row({{"InstanceName", std::string("TZ1")}, {"CurrentTemperature", std::int64_t{3500}}})};
    f.registry->set_text("HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                         "ProcessorNameString", "  Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz  ");
    auto s = f.sources();
    json cpu = get_cpu(s);
    EXPECT_EQ(cpu["temp_c"].dump(), want);
    // The json type keeps members in the order they were inserted, so this list pins the order in
    // which the probe writes them.
    std::vector<std::string> keys;
    for (auto& [k, v] : cpu.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("percent", "percent_per_core", "cores_physical", "cores_logical",
                                  "freq_mhz", "freq_max_mhz", "temp_c", "name", "architecture"));
    EXPECT_EQ(cpu["freq_mhz"].dump(), "2904.0");
    EXPECT_EQ(cpu["freq_max_mhz"].dump(), "3600.0");
    EXPECT_EQ(cpu["name"], "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
    EXPECT_EQ(cpu["architecture"], "AMD64");
    // The frequency is read before the one-second sample, the per-core reading right after it.
    auto& c = f.metrics->calls;
    EXPECT_THAT(std::vector<std::string>(c.begin(), c.begin() + 3),
                ElementsAre("cpu_freq", "cpu_percent_interval", "cpu_percent_per_cpu"));
  }
}

TEST(Cpu, TemperatureAndFrequencyFallbacks) {
  Fakes f;
  f.platform->sys = "Linux";
  f.metrics->freq.reset();
  f.metrics->physical.reset();
  // acpitz comes first in the list but is not a CPU group, so its 40.0 must not be chosen. The
  // four fields are the label, the current value, the high limit and the critical limit.
  f.metrics->sensors = {{"acpitz", {{"", 40.0, {}, {}}}},
                        {"k10temp", {{"Tctl", 45.625, 70.0, 95.0}}}};
  f.platform->files["/proc/cpuinfo"] = "processor\t: 0\nvendor_id\t: AuthenticAMD\n";
  auto s = f.sources();
  json cpu = get_cpu(s);
  EXPECT_EQ(cpu["temp_c"].dump(), "45.6");
  EXPECT_TRUE(cpu["freq_mhz"].is_null());
  EXPECT_TRUE(cpu["freq_max_mhz"].is_null());
  EXPECT_TRUE(cpu["cores_physical"].is_null());
  EXPECT_EQ(cpu["name"], f.platform->processor_text);  // no "model name" line
  // Off Windows the probe may not touch WMI or the registry at all, even when its other sources
  // have nothing to offer.
  EXPECT_TRUE(f.wmi->calls.empty());
  EXPECT_EQ(f.registry->calls, 0);

  // coretemp wins over k10temp; an empty group is passed over.
  f.metrics->sensors = {{"k10temp", {{"Tctl", 50.0, {}, {}}}},
                        {"coretemp", {}},
                        {"cpu_thermal", {{"", 61.04, {}, {}}}}};
  // With coretemp empty, the value comes from cpu_thermal, whose 61.04 rounds to 61.0. k10temp is
  // listed first with 50.0 but ranks below cpu_thermal, so the choice follows a fixed preference
  // and not the listing order.
  EXPECT_EQ(get_cpu(s)["temp_c"].dump(), "61.0");
  f.metrics->sensors.clear();
  EXPECT_TRUE(get_cpu(s)["temp_c"].is_null());
}

// The first "model name" line counts, and its value ends at the next colon, so "Weird: part" is
// cut to "Weird". A value of blanks only is treated as missing and falls back to the platform's
// processor text.
TEST(Cpu, NameFromCpuinfoBetweenFirstAndSecondColon) {
  Fakes f;
  f.platform->sys = "Linux";
  const std::pair<const char*, const char*> cases[] = {
      {"processor: 0\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\nmodel name: other\n",
       "AMD Ryzen 7 5800X 8-Core Processor"},
      {"model name : Weird: part\n", "Weird"},
      {"model name :   \n", "Intel64 Family 6 Model 142 Stepping 10, GenuineIntel"},
  };
  for (auto [text, want] : cases) {
    f.platform->files["/proc/cpuinfo"] = text;
    auto s = f.sources();
    EXPECT_EQ(_get_cpu_name(s), want) << text;
  }
  // With neither a cpuinfo file nor a processor text, the last resort is the word "Unknown".
  f.platform->files.clear();
  f.platform->processor_text = "";
  auto s = f.sources();
  EXPECT_EQ(_get_cpu_name(s), "Unknown");
}

TEST(Cpu, MetricsFailurePropagates) {
  // Each reading is made to fail on its own with fresh fakes, so the exception can be traced to
  // that one operation.
  for (const char* op : {"cpu_freq", "cpu_percent_interval", "cpu_count_logical"}) {
    Fakes f;
    f.metrics->fail[op] = true;
    auto s = f.sources();
    EXPECT_THROW(get_cpu(s), SourceError) << op;
  }
  Fakes f;  // a broken thermal query only leaves the temperature out
  f.wmi->broken.insert("root\\wmi|MSAcpi_ThermalZoneTemperature");
  auto s = f.sources();
  EXPECT_TRUE(get_cpu(s)["temp_c"].is_null());
}

TEST(Ram, ValuesSlotsAndTypes) {
  Fakes f;
  // The order is total, used, free, percent, then the swap values. 17179869184 bytes are exactly
  // 16 GB and 5368709120 are 5 GB, while the free 2873442304 are about 2.676 and become 2.68.
  f.metrics->mem = {17179869184ULL, 5368709120ULL, 2873442304ULL, 31.2, 0, 0, 0.0};
  // Capacity arrives as text in the first slot and as a number in the second, and both must be
  // accepted. Blank text becomes null, and so does a capacity of 0, but a memory type of 0 is
  // still reported as "Type 0".
  f.wmi->classes["|Win32_PhysicalMemory"] = {
      row({{"Capacity", std::string("17179869184")},
           {"Speed", std::int64_t{3200}},
           {"MemoryType", std::int64_t{26}},
           {"Manufacturer", std::string(" Samsung ")},
           {"PartNumber", std::string("   ")},
           {"DeviceLocator", std::string("DIMM 0")}}),
      row({{"Capacity", std::int64_t{0}}, {"MemoryType", std::int64_t{0}}}),
  };
  auto s = f.sources();
  json ram = get_ram(s);
  EXPECT_EQ(
      ram.dump(),
      R"({"used_gb":5.0,"total_gb":16.0,"free_gb":2.68,"percent":31.2,"swap_used_gb":0.0,"swap_total_gb":0.0,)"
      R"("swap_percent":0.0,"slots":[{"capacity_gb":16.0,"speed_mhz":3200,"type":"DDR4","manufacturer":"Samsung",)"
      R"("part_number":null,"slot":"DIMM 0"},{"capacity_gb":null,"speed_mhz":null,"type":"Type 0",)"
      R"("manufacturer":null,"part_number":null,"slot":null}]})");

  // A code may be a number or digits in text. A code without a known name keeps its number, as in
  // "Type 7", while null and text that is not a number give "Unknown".
  const std::pair<json, const char*> types[] = {
      {20, "DDR"},   {21, "DDR2"},   {24, "DDR3"},    {26, "DDR4"},         {34, "DDR5"},
      {0, "Type 0"}, {"24", "DDR3"}, {"7", "Type 7"}, {nullptr, "Unknown"}, {"DDR9", "Unknown"}};
  for (const auto& [code, want] : types) EXPECT_EQ(_ram_type(code), want) << code.dump();

  f.metrics->fail["memory"] = true;
  EXPECT_THROW(get_ram(s), SourceError);
}

TEST(Ram, SlotsGatheredBeforeAFailureAreKeptAndNoneOffWindows) {
  Fakes f;
  f.wmi->broken.insert("|Win32_PhysicalMemory");
  auto s = f.sources();
  EXPECT_EQ(get_ram(s)["slots"], json::array());
  f.platform->sys = "Linux";
  f.wmi->broken.clear();
  // The earlier Windows call is cleared from the record, so the check below concerns the Linux run
  // alone.
  f.wmi->calls.clear();
  EXPECT_EQ(get_ram(s)["slots"], json::array());
  EXPECT_TRUE(f.wmi->calls.empty());
}

// The percentage is rounded with ties to even, so 57.5 gives 58 and 42.5 gives 42. Charging means
// plugged in and not yet full, and it is null when the plug state is unknown. Negative seconds
// give a null time, and the half minutes in 5430 s (90.5) and 150 s (2.5) are not rounded up.
TEST(Battery, Table) {
  struct B {
    std::optional<BatteryInfo> in;
    const char* want;
  };
  const B cases[] = {
      {std::nullopt, "null"},
      {BatteryInfo{100.0, true, -2},
       R"({"percent":100,"plugged":true,"charging":false,"time_left_mins":null})"},
      {BatteryInfo{57.5, true, -2},
       R"({"percent":58,"plugged":true,"charging":true,"time_left_mins":null})"},
      {BatteryInfo{42.5, false, 5430},
       R"({"percent":42,"plugged":false,"charging":false,"time_left_mins":90})"},
      {BatteryInfo{30.0, false, 150},
       R"({"percent":30,"plugged":false,"charging":false,"time_left_mins":2})"},
      {BatteryInfo{30.0, std::nullopt, -1},
       R"({"percent":30,"plugged":null,"charging":null,"time_left_mins":null})"},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.metrics->bat = c.in;
    auto s = f.sources();
    EXPECT_EQ(get_battery(s).dump(), c.want);
  }
  Fakes f;
  f.metrics->fail["battery"] = true;
  auto s = f.sources();
  EXPECT_THROW(get_battery(s), SourceError);
}

TEST(Temps, WindowsZonesAndOtherGroups) {
  Fakes f;
  f.wmi->classes["root\\wmi|MSAcpi_ThermalZoneTemperature"] = {
      row({{"InstanceName", std::string("ACPI\\ThermalZone\\TZ00_0")},
           {"CurrentTemperature", std::int64_t{3032}}})};
  auto s = f.sources();
  EXPECT_EQ(get_all_temps(s).dump(),
            R"({"thermal_zones":[{"label":"ACPI\\ThermalZone\\TZ00_0","current":30.1}]})");
  f.wmi->broken.insert("root\\wmi|MSAcpi_ThermalZoneTemperature");
  // A failed query removes the thermal_zones member altogether, whereas a query that finds no
  // zones leaves an empty list under it.
  EXPECT_EQ(get_all_temps(s).dump(), "{}");

  f.platform->sys = "Linux";
  f.metrics->sensors = {{"nvme", {{"Composite", 38.85, 81.85, 84.85}}},
                        {"k10temp", {{"Tctl", 45.0, {}, {}}}}};
  // Sensor readings are passed on unrounded here, unlike the CPU probe's single temperature, and
  // limits the sensor does not report become null.
  EXPECT_EQ(get_all_temps(s).dump(),
            R"({"nvme":[{"label":"Composite","current":38.85,"high":81.85,"critical":84.85}],)"
            R"("k10temp":[{"label":"Tctl","current":45.0,"high":null,"critical":null}]})");
  f.metrics->fail["temperatures"] = true;
  // This probe swallows a failing sensor source, so temperatures can never cost the whole
  // snapshot.
  EXPECT_EQ(get_all_temps(s).dump(), "{}");
}

// ---- storage, graphics, board ----

TEST(Disks, SkipsMatchesAndSmart) {
  Fakes f;
  // Only C: and G: may survive. D: has no file system, E: carries the cdrom option, the loop
  // device is a squashfs image, and reading the usage of F: is refused further down.
  f.metrics->parts = {
      {"C:\\", "C:\\", "NTFS", "rw,fixed"}, {"D:\\", "D:\\", "", "rw,removable"},
      {"E:\\", "E:\\", "CDFS", "ro,cdrom"}, {"/dev/loop3", "/snap/core/123", "squashfs", "ro"},
      {"F:\\", "F:\\", "NTFS", "rw,fixed"}, {"G:\\", "G:\\", "FAT32", "rw,removable"},
  };
  // The fields are total, used, free and percent: 536870912000 bytes are 500 GB and half of that
  // is 250.
  f.metrics->usage["C:\\"] = {536870912000ULL, 268435456000ULL, 268435456000ULL, 50.0};
  f.metrics->usage["G:\\"] = {1073741824ULL, 0, 1073741824ULL, 0.0};
  f.metrics->denied.insert("F:\\");
  // The partition count written as text is what is searched for the letter.
  f.wmi->classes["|Win32_DiskDrive"] = {
      row({{"Model", std::string(" Samsung SSD 970 ")},
           {"SerialNumber", std::string("")},
           {"InterfaceType", std::string("SCSI")},
           {"Size", std::string("500105249280")},
           {"MediaType", std::string("Fixed hard disk media")},
           {"Partitions", std::int64_t{3}},
           {"Status", std::string("OK")}}),
      row({{"Model", std::string("Stick")}, {"Partitions", std::string("G")}}),
  };
  auto smart = std::make_shared<FakeSmart>();
  smart->answers = {{"C:", "PASS"}, {"G:", "FAIL"}};
  auto s = f.sources();
  s.smart = smart;
  json disks = get_disks(s);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(
      disks[0].dump(),
      R"({"drive":"C:\\","mountpoint":"C:\\","fstype":"NTFS","used_gb":250.0,"total_gb":500.0,)"
      R"("free_gb":250.0,"percent":50.0,"smart_status":"OK"})");
  // The members from model onwards appear only when a physical drive was matched. The letter G
  // occurs in the second drive's Partitions text, but C does not occur in the first drive's "3",
  // so only G: gets them.
  EXPECT_EQ(
      disks[1].dump(),
      R"({"drive":"G:\\","mountpoint":"G:\\","fstype":"FAT32","used_gb":0.0,"total_gb":1.0,"free_gb":1.0,)"
      R"("percent":0.0,"smart_status":"FAILING","model":"Stick","serial":null,"interface":null,)"
      R"("size_gb":null,"media_type":null,"partitions":"G","status":null})");
  // SMART is asked with the drive letter and no trailing backslash, and just for the disks that
  // were kept.
  EXPECT_THAT(smart->asked, ElementsAre("C:", "G:"));

  s.smart = nullptr;  // no SMART source: every disk Unknown
  for (auto& d : get_disks(s)) EXPECT_EQ(d["smart_status"], "Unknown");
  // An answer other than PASS or FAIL must not be passed through and is reported as "Unknown".
  smart->answers["C:"] = "maybe";
  s.smart = smart;
  EXPECT_EQ(get_disks(s)[0]["smart_status"], "Unknown");

  f.metrics->fail["disk_usage"] = true;  // anything but a refusal fails the snapshot
  EXPECT_THROW(get_disks(s), SourceError);
}

TEST(Disks, LinuxDevicesAskSmartWithoutTrailingSlash) {
  Fakes f;
  f.platform->sys = "Linux";
  f.metrics->parts = {{"/dev/sda1", "/", "ext4", "rw,relatime"}, {"/dev/md/", "/srv", "xfs", "rw"}};
  auto smart = std::make_shared<FakeSmart>();
  auto s = f.sources();
  s.smart = smart;
  json disks = get_disks(s);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_THAT(smart->asked, ElementsAre("/dev/sda1", "/dev/md"));
  // The eight members are those the C: disk has in the test above: drive, mountpoint, fstype,
  // three sizes, percent and smart_status.
  EXPECT_EQ(disks[0].size(), 8u);  // no physical disk members off Windows
  EXPECT_TRUE(f.wmi->calls.empty());
}

TEST(Smartctl, OverallAssessmentFromItsJson) {
  auto runner = std::make_shared<FakeCommands>();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"smartctl":{"exit_status":0},"smart_status":{"passed":true}})", "PASS"},
      {R"({"smart_status":{"passed":false}})", "FAIL"},
      {R"({"smartctl":{"messages":[{"string":"Unable to detect device type"}]}})", ""},
      {"not json", ""},
  };
  for (auto [out, want] : cases) {
    // The answer is copied into a string owned by the lambda. The exit status is 4 in all four
    // cases, so the verdict has to come from the JSON and not from the status.
    runner->answers["/dev/sda"] = [out = std::string(out)] { return CommandResult{4, out}; };
    SmartctlSource smart(runner, "/usr/sbin/smartctl");
    // Empty text stands for no verdict, whether the output lacks a smart_status member or is not
    // JSON at all.
    EXPECT_EQ(smart.assessment("/dev/sda"), want) << out;
  }
  EXPECT_EQ(runner->calls.back().program, "/usr/sbin/smartctl");
  EXPECT_THAT(runner->calls.back().args, ElementsAre("-H", "-j", "/dev/sda"));
  SmartctlSource smart(runner, "/usr/sbin/smartctl");
  EXPECT_THROW(smart.assessment("/dev/sdz"), SourceError);  // the probe turns this into "Unknown"
}

// Product family names count as well as the maker's own name, so "Quadro P2000" is NVIDIA without
// saying so. The bare "RX580" is not enough for a match.
TEST(Gpus, VendorNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Intel(R) UHD Graphics 620", "Intel"},
      {"Radeon RX 6600", "AMD"},
      {"Microsoft Basic Display Adapter", "Unknown"},
      {"NVIDIA GeForce RTX 3060", "NVIDIA"},
      {"Quadro P2000", "NVIDIA"},
      {"AMD Radeon(TM) Graphics", "AMD"},
      {"Intel Arc A770", "Intel"},
      {"Iris Xe", "Intel"},
      {"RX580", "Unknown"},
      {"", "Unknown"}};
  for (auto [name, want] : cases) EXPECT_EQ(_gpu_vendor(name), want) << name;
}

TEST(Gpus, BothSourcesOnceAndWmiEntries) {
  Fakes f;
  auto nv = std::make_shared<FakeNvidia>();
  // The load is a fraction, so 0.235 is reported as 23.5 percent. Memory sizes are rounded to
  // whole megabytes: 1024.4 becomes 1024 and 11263.6 becomes 11264.
  nv->list = {
      {"NVIDIA GeForce RTX 3060", 12288.0, 1024.4, 11263.6, 0.235, 48.0, "551.23", "GPU-1234"}};
  // The first row names the same card that NVML already reported and is dropped, which leaves
  // three entries out of four. AdapterRAM is in bytes: 4293918720 / 1048576 is 4095 MB. Zero
  // memory or a zero resolution is treated as unknown and becomes null.
  f.wmi->classes["|Win32_VideoController"] = {
      row({{"Name", std::string("NVIDIA GeForce RTX 3060")},
           {"AdapterRAM", std::int64_t{4293918720}}}),
      row({{"Name", std::string(" Intel(R) UHD Graphics 620 ")},
           {"AdapterRAM", std::int64_t{4293918720}},
           {"DriverVersion", std::string("31.0.101.2111")},
           {"CurrentHorizontalResolution", std::int64_t{1920}},
           {"CurrentVerticalResolution", std::int64_t{1080}},
           {"CurrentRefreshRate", std::int64_t{60}},
           {"Status", std::string("OK")}}),
      row({{"AdapterRAM", std::int64_t{0}}, {"CurrentHorizontalResolution", std::int64_t{0}}}),
  };
  auto s = f.sources();
  s.nvidia = nv;
  json gpus = get_gpus(s);
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(
      gpus[0].dump(),
      R"({"name":"NVIDIA GeForce RTX 3060","vendor":"NVIDIA","vram_total_mb":12288,"vram_used_mb":1024,)"
      R"("vram_free_mb":11264,"load_percent":23.5,"temp_c":48.0,"driver":"551.23","uuid":"GPU-1234"})");
  EXPECT_EQ(
      gpus[1].dump(),
      R"({"name":"Intel(R) UHD Graphics 620","vendor":"Intel","vram_total_mb":4095,"vram_used_mb":null,)"
      R"("vram_free_mb":null,"load_percent":null,"temp_c":null,"driver":"31.0.101.2111",)"
      R"("resolution":"1920x1080","refresh_hz":60,"status":"OK"})");
  EXPECT_EQ(gpus[2]["name"], "");
  EXPECT_TRUE(gpus[2]["vram_total_mb"].is_null());
  EXPECT_TRUE(gpus[2]["resolution"].is_null());

  nv->broken = true;  // NVML failing costs only its own entries
  EXPECT_EQ(get_gpus(s).size(), 3u);
  // Without the NVML entry the WMI row for the same card is no longer a duplicate. The count
  // therefore stays at three, but the first entry now shows WMI's 4095 MB and not 12288.
  EXPECT_EQ(get_gpus(s)[0]["vram_total_mb"], 4095);
  f.platform->sys = "Linux";
  EXPECT_EQ(get_gpus(s), json::array());
}

TEST(Motherboard, FirstInstancesStrippedAndEmptyOffWindows) {
  Fakes f;
  // Only the first instance is read, and its text is stripped. The board has no Version property,
  // which gives an empty string here and not null as in most other probes.
  f.wmi->classes["|Win32_BaseBoard"] = {row({{"Manufacturer", std::string(" LENOVO ")},
                                             {"Product", std::string("20KH")},
                                             {"SerialNumber", std::string("L1HF")}}),
                                        row({{"Manufacturer", std::string("second")}})};
  f.wmi->classes["|Win32_BIOS"] = {
      row({{"Manufacturer", std::string("LENOVO")},
           {"SMBIOSBIOSVersion", std::string("N23ET87W (1.62 )")},
           {"ReleaseDate", std::string("20230412000000.000000+000")}})};
  auto s = f.sources();
  EXPECT_EQ(
      get_motherboard(s).dump(),
      R"({"manufacturer":"LENOVO","product":"20KH","serial":"L1HF","version":"","bios_vendor":"LENOVO",)"
      R"j("bios_version":"N23ET87W (1.62 )","bios_date":"20230412000000.000000+000"})j");
  f.wmi->broken.insert("|Win32_BIOS");
  // The board and the BIOS are separate queries. If the second one fails, the four board members
  // remain and the three bios_ members are missing entirely.
  EXPECT_EQ(get_motherboard(s).size(), 4u);
  f.platform->sys = "Darwin";
  EXPECT_EQ(get_motherboard(s).dump(), "{}");
}

// ---- system, network, software ----

TEST(System, WindowsMembersInOrder) {
  Fakes f;
  f.wmi->classes["|Win32_OperatingSystem"] = {
      row({{"Caption", std::string("Microsoft Windows 10 Pro ")},
           {"Locale", std::string("0409")},
           {"CSName", std::string("DESK-01")},
           {"InstallDate", std::string("20230101120000.000000+060")}})};
  f.wmi->classes["|Win32_ComputerSystem"] = {row({{"Domain", std::string("WORKGROUP")}})};
  f.metrics->user_list = {{"alice", "Console", 1700000000.5}};
  auto s = f.sources();
  json sys = get_system(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : sys.items()) keys.push_back(k);
  // The order of members is part of what is promised, so a new one has to be placed deliberately
  // and added here as well.
  EXPECT_THAT(keys, ElementsAre("hostname", "os_type", "os_release", "os_version", "os_edition",
                                "architecture", "boot_time", "uptime_seconds", "timezone", "locale",
                                "domain", "logged_users", "install_date", "workgroup"));
  EXPECT_EQ(sys["os_type"], "windows");
  EXPECT_EQ(sys["os_edition"], "Microsoft Windows 10 Pro");
  EXPECT_EQ(sys["domain"], "WORKGROUP");
  // WMI gave no workgroup value, so the member is present but null. That differs from the failed
  // query below, after which it is absent.
  EXPECT_TRUE(sys["workgroup"].is_null());
  EXPECT_EQ(sys["uptime_seconds"], 3600);  // 3600.75 s, rounded down
  EXPECT_EQ(sys["boot_time"], iso_local(1700000000.0));
  EXPECT_EQ(sys["logged_users"][0].dump(), R"({"name":"alice","terminal":"Console","started":")" +
                                               iso_local(1700000000.5) + "\"}");

  f.wmi->broken.insert("|Win32_OperatingSystem");  // Windows parts keep their defaults
  json partial = get_system(s);
  EXPECT_TRUE(partial["os_edition"].is_null());
  // Code that reads this result must treat workgroup as optional, because a failed query means it
  // is never added.
  EXPECT_FALSE(partial.contains("workgroup"));
  f.metrics->fail["boot_time"] = true;  // the metrics fail the snapshot
  EXPECT_THROW(get_system(s), SourceError);
}

TEST(System, OtherPlatformsCallNothingWindowsOnly) {
  Fakes f;
  f.platform->sys = "Linux";
  f.metrics->user_list = {{"bob", "pts/0", 1.0}};
  auto s = f.sources();
  json sys = get_system(s);
  EXPECT_EQ(sys["os_type"], "linux");
  // A user is scripted on purpose: the empty list shows that Linux does not report sessions, not
  // that there were none.
  EXPECT_EQ(sys["logged_users"], json::array());
  EXPECT_FALSE(sys.contains("workgroup"));
  // These are the fourteen Windows members less workgroup.
  EXPECT_EQ(sys.size(), 13u);
  EXPECT_TRUE(f.wmi->calls.empty());
}

// Each interface covers one rule. lo has no hardware address and tun0 has an all-zero one, so both
// are dropped despite their IP addresses. eth0 has two IPv4 addresses, and wlan0 has a hardware
// address but no IP address, status or counters.
NetInterfaces sample_interfaces() {
  NetInterfaces n;
  n.addresses = {
      {"lo", {{AddressFamily::IPv4, "127.0.0.1", "255.0.0.0"}, {AddressFamily::IPv6, "::1", {}}}},
      {"eth0",
       {{AddressFamily::IPv4, "192.168.1.20", "255.255.255.0"},
        {AddressFamily::IPv6, "fe80::1", {}},
        {AddressFamily::Link, "aa:bb:cc:dd:ee:ff", {}},
        {AddressFamily::IPv4, "10.0.0.5", "255.0.0.0"}}},
      {"tun0",
       {{AddressFamily::Link, "00:00:00:00:00:00", {}},
        {AddressFamily::IPv4, "10.8.0.1", "255.255.255.255"}}},
      {"wlan0", {{AddressFamily::Link, "11:22:33:44:55:66", {}}}},
  };
  n.status["eth0"] = {true, 1000};
  // The six counters are distinct so that a mix-up shows: bytes sent and received, packets sent
  // and received, then errors in and out.
  n.counters["eth0"] = {1, 2, 3, 4, 5, 6};
  return n;
}

TEST(Network, InterfacesKeptAndExternalAddress) {
  Fakes f;
  f.metrics->nets = sample_interfaces();
  f.http->handler = [](const net::HttpRequest&) { return net::HttpResponse{200, "203.0.113.7\n"}; };
  auto s = f.sources();
  json net = get_network(s);
  EXPECT_EQ(net["hostname"], "DESK-01");
  EXPECT_EQ(net["fqdn"], "desk-01.corp.example");
  EXPECT_EQ(net["external_ip"], "203.0.113.7\n");  // the whole body, unchanged
  ASSERT_EQ(net["interfaces"].size(), 2u);
  EXPECT_EQ(
      net["interfaces"][0].dump(),
      R"({"name":"eth0","is_up":true,"speed_mbps":1000,"ipv4":"10.0.0.5","ipv6":"fe80::1",)"
      R"("mac":"aa:bb:cc:dd:ee:ff","bytes_sent":1,"bytes_recv":2,"packets_sent":3,"packets_recv":4,)"
      R"("errors_in":5,"errors_out":6,"netmask":"255.0.0.0"})");
  // An interface without status or counters is reported as down with zero traffic. The netmask
  // member is missing rather than null, because it is added only along with an IPv4 address.
  EXPECT_EQ(
      net["interfaces"][1].dump(),
      R"({"name":"wlan0","is_up":false,"speed_mbps":null,"ipv4":null,"ipv6":null,)"
      R"("mac":"11:22:33:44:55:66","bytes_sent":0,"bytes_recv":0,"packets_sent":0,"packets_recv":0,)"
      R"("errors_in":0,"errors_out":0})");
  // One request without a retry, limited to five seconds, bounds how long a dead network can hold
  // up the snapshot.
  ASSERT_EQ(f.http->requests.size(), 1u);
  EXPECT_EQ(f.http->requests[0].method, "GET");
  EXPECT_EQ(f.http->requests[0].url, s.external_ip_url);
  EXPECT_EQ(f.http->requests[0].timeout, std::chrono::milliseconds(5000));
}

TEST(Network, ExternalAddressFailuresGiveNull) {
  const std::function<net::HttpResponse(const net::HttpRequest&)> handlers[] = {
      nullptr,  // no network: the transport throws
      [](const net::HttpRequest&) -> net::HttpResponse { throw std::runtime_error("boom"); },
      [](const net::HttpRequest&) {
        // The body of an error reply must not be mistaken for an address, so the status has to be
        // checked as well as the absence of an exception.
        return net::HttpResponse{502, "<html>Bad gateway</html>"};
      },
  };
  for (const auto& h : handlers) {
    Fakes f;
    f.metrics->nets = sample_interfaces();
    f.http->handler = h;
    auto s = f.sources();
    json net = get_network(s);
    EXPECT_TRUE(net["external_ip"].is_null());
    EXPECT_EQ(net["interfaces"].size(), 2u);
  }
  Fakes f;
  f.metrics->fail["net_interfaces"] = true;
  auto s = f.sources();
  // The external address is optional, but the interface list is not: its failure reaches the
  // caller.
  EXPECT_THROW(get_network(s), SourceError);
}

TEST(Processes, LimitStableOrderAndSkips) {
  Fakes f;
  for (int i = 0; i < 300; ++i)
    f.metrics->procs.push_back(
        // Not "p" + std::to_string(i): GCC 12 warns falsely (-Wrestrict) on that form.
        {false, i, std::string("p").append(std::to_string(i)), (i % 7) * 1.0, (i % 5) * 1.0,
         "running"});
  f.metrics->procs.push_back({true, 1000, "gone", 99.0, 99.0, "running"});
  f.metrics->procs.push_back({false, 1001, "nocpu", std::nullopt, 99.0, "running"});
  f.metrics->procs.push_back({false, 1002, "nomem", 0.5, std::nullopt, "sleeping"});
  auto s = f.sources();
  json top = get_top_processes(s, 10);
  ASSERT_EQ(top["top_cpu"].size(), 10u);
  ASSERT_EQ(top["top_mem"].size(), 10u);
  std::vector<int> cpu_pids, mem_pids;
  for (auto& p : top["top_cpu"]) cpu_pids.push_back(p["pid"]);
  for (auto& p : top["top_mem"]) mem_pids.push_back(p["pid"]);
  // cpu 6.0 at pids 6, 13, 20, ...: listing order kept among equals.
  EXPECT_THAT(cpu_pids, ElementsAre(6, 13, 20, 27, 34, 41, 48, 55, 62, 69));
  EXPECT_THAT(mem_pids, ElementsAre(4, 9, 14, 19, 24, 29, 34, 39, 44, 49));
  EXPECT_EQ(top["top_cpu"][0].dump(),
            R"({"pid":6,"name":"p6","cpu_percent":6.0,"memory_percent":1.0,"status":"running"})");
  EXPECT_EQ(get_top_processes(s, 0).dump(), R"({"top_cpu":[],"top_mem":[]})");
}

TEST(Services, RunningOnlyAndWindowsOnly) {
  Fakes f;
  f.wmi->classes["|Win32_Service"] = {
      row({{"Name", std::string("Spooler")},
           {"DisplayName", std::string("Print Spooler")},
           {"State", std::string("Running")},
           {"StartMode", std::string("Auto")}}),
      row({{"Name", std::string("Fax")}, {"State", std::string("Stopped")}})};
  auto s = f.sources();
  EXPECT_EQ(
      get_services(s).dump(),
      R"([{"name":"Spooler","display":"Print Spooler","state":"Running","start_mode":"Auto","path":null}])");
  // Passing false includes the stopped services too; the default keeps only those in state
  // Running.
  EXPECT_EQ(get_services(s, false).size(), 2u);
  f.platform->sys = "Linux";
  EXPECT_EQ(get_services(s), json::array());
}

TEST(Software, DuplicatesFirstWinsAndCaseInsensitiveOrder) {
  Fakes f;
  auto& r = *f.registry;
  r.set_text(std::string(UNINSTALL) + "\\{gamma}", "DisplayName", "Gamma");
  r.set_text(std::string(UNINSTALL) + "\\{gamma}", "DisplayVersion", "3.0");
  r.set_text(std::string(UNINSTALL) + "\\tool", "DisplayName", "Tool");
  r.set_text(std::string(UNINSTALL) + "\\tool", "DisplayVersion", "2.0 (64-bit)");
  r.set_text(std::string(UNINSTALL) + "\\tool", "Publisher", "Acme");
  // The date is stored as a number here and must come out as one, without being turned into text
  // or parsed.
  r.set_dword(std::string(UNINSTALL) + "\\tool", "InstallDate", 20240101);
  // Keys without a display name, or with an empty one, are not programs a user would recognise and
  // are skipped.
  r.add_key(std::string(UNINSTALL) + "\\KB123");  // no DisplayName
  r.set_text(std::string(UNINSTALL) + "\\empty", "DisplayName", "");
  r.set_text(std::string(UNINSTALL32) + "\\tool32", "DisplayName", "Tool");
  r.set_text(std::string(UNINSTALL32) + "\\tool32", "DisplayVersion", "2.0 (32-bit)");
  r.set_text(std::string(UNINSTALL32) + "\\beta", "DisplayName", "beta");
  r.set_text(std::string(UNINSTALL32) + "\\tool-lower", "DisplayName", "tool");
  r.keys[UNINSTALL32].subkeys.push_back("vanished");  // listed but cannot be opened
  r.set_text(std::string(UNINSTALL_USER) + "\\alpha", "DisplayName", "Alpha");
  auto s = f.sources();
  json sw = get_installed_software(s);
  std::vector<std::string> names;
  for (auto& e : sw) names.push_back(e["name"]);
  // Names are sorted without regard to case but compared exactly when looking for duplicates. So
  // "Tool" and "tool" are two entries, while the second "Tool" from the 32-bit key is dropped.
  EXPECT_THAT(names, ElementsAre("Alpha", "beta", "Gamma", "Tool", "tool"));
  EXPECT_EQ(
      sw[3].dump(),
      R"j({"name":"Tool","version":"2.0 (64-bit)","publisher":"Acme","install_date":20240101})j");
  EXPECT_EQ(sw[0].dump(),
            R"({"name":"Alpha","version":null,"publisher":null,"install_date":null})");

  Fakes none;  // no uninstall keys at all
  auto s2 = none.sources();
  EXPECT_EQ(get_installed_software(s2), json::array());
  // The sources share these fakes, so changing the platform here also changes what s2 sees.
  none.platform->sys = "Linux";
  none.registry->calls = 0;
  EXPECT_EQ(get_installed_software(s2), json::array());
  EXPECT_EQ(none.registry->calls, 0);
}

// ---- security and updates ----

Fakes security_fakes() {
  Fakes f;
  f.registry->set_dword("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                        "EnableLUA", 1);
  // The meaning is reversed: 1 refuses remote connections and is reported as rdp_enabled false,
  // and 0 is reported as true.
  f.registry->set_dword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                        "fDenyTSConnections", 1);
  return f;
}

TEST(Security, ProductStates) {
  struct S {
    std::int64_t state;
    bool enabled, updated;
  };
  const S cases[] = {{397312, true, true}, {397568, true, false}, {393472, false, false},
                     {266240, true, true}, {0x11, true, false},   {0x1, false, false},
                     {0x100, false, false}};
  for (const auto& c : cases) {
    Fakes f = security_fakes();
    f.wmi->classes["root\\SecurityCenter2|AntiVirusProduct"] = {
        row({{"displayName", std::string("Windows Defender")}, {"productState", c.state}})};
    auto s = f.sources();
    json av = get_security(s)["antivirus"];
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0]["name"], "Windows Defender");
    // The raw number is kept next to the two flags derived from it, so a reader of the snapshot
    // can still interpret it differently.
    EXPECT_EQ(av[0]["state"], c.state);
    EXPECT_EQ(av[0]["enabled"], c.enabled) << c.state;
    EXPECT_EQ(av[0]["updated"], c.updated) << c.state;
  }
}

TEST(Security, FirewallRegistryAndBitLocker) {
  Fakes f = security_fakes();
  // For a single volume, ConvertTo-Json prints a bare object instead of an array. The probe has to
  // wrap it, so that bitlocker is a list whatever the number of volumes.
  f.commands->answers[BITLOCKER] = [] {
    return CommandResult{0,
                         "{\r\n  \"MountPoint\": \"C:\",\r\n  \"VolumeStatus\": 1,\r\n  "
                         "\"ProtectionStatus\": 1\r\n}\r\n"};
  };
  auto s = f.sources();
  json sec = get_security(s);
  // When the firewall query succeeds but lists no product, the built-in firewall is assumed and
  // named as plain text.
  EXPECT_EQ(
      sec.dump(),
      R"({"antivirus":[],"firewall":"Windows Firewall","uac_enabled":true,)"
      R"("bitlocker":[{"MountPoint":"C:","VolumeStatus":1,"ProtectionStatus":1}],"rdp_enabled":false})");
  ASSERT_EQ(f.commands->calls.size(), 1u);
  const auto& call = f.commands->calls[0];
  EXPECT_EQ(call.program, "powershell");
  EXPECT_THAT(call.args, ElementsAre("-NoProfile", "-Command", BITLOCKER));
  EXPECT_EQ(call.limit, std::chrono::seconds(15));
  EXPECT_EQ(call.flags, 134217728u);

  f.wmi->classes["root\\SecurityCenter2|FirewallProduct"] = {
      row({{"displayName", std::string("ZoneAlarm")}})};
  f.registry->set_dword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                        "fDenyTSConnections", 0);
  f.registry->set_dword("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                        "EnableLUA", 0);
  f.commands->answers[BITLOCKER] = [] {
    return CommandResult{0, R"([{"MountPoint":"C:"},{"MountPoint":"D:"}])"};
  };
  sec = get_security(s);
  // Once products are registered, the member changes from a string to a list of names, so readers
  // must handle both forms.
  EXPECT_EQ(sec["firewall"].dump(), R"(["ZoneAlarm"])");
  EXPECT_EQ(sec["rdp_enabled"], true);
  EXPECT_EQ(sec["uac_enabled"], false);
  EXPECT_EQ(sec["bitlocker"].size(), 2u);
}

TEST(Security, FailuresKeepDefaults) {
  // Each entry is a different way to get no usable answer: a failed command, blank output, text
  // that is not JSON, JSON nested too deeply, and an exception. All of them must lead to the same
  // empty list.
  const std::function<CommandResult()> bitlocker[] = {
      [] {
        return CommandResult{1, "Get-BitLockerVolume : not recognized"};
      },
      [] {
        return CommandResult{0, "  \r\n"};
      },  // a stub that prints nothing
      [] {
        return CommandResult{0, "not json"};
      },
      // Nested far deeper than any real output: writing the snapshot would overflow the stack.
      [] {
        return CommandResult{0, std::string(100000, '[') + std::string(100000, ']')};
      },
      []() -> CommandResult { throw SourceError("timed out"); },
  };
  for (const auto& b : bitlocker) {
    Fakes f;  // no registry values, security centre missing
    // A firewall query that fails gives "Unknown". This is kept apart from the empty result in the
    // test above, which gives "Windows Firewall".
    f.wmi->broken = {"root\\SecurityCenter2|AntiVirusProduct",
                     "root\\SecurityCenter2|FirewallProduct"};
    f.commands->answers[BITLOCKER] = b;
    auto s = f.sources();
    EXPECT_EQ(
        get_security(s).dump(),
        R"({"antivirus":[],"firewall":"Unknown","uac_enabled":null,"bitlocker":[],"rdp_enabled":null})");
    // Each security-centre query opens its own connection.
    EXPECT_THAT(f.wmi->calls, ElementsAre("root\\SecurityCenter2|AntiVirusProduct",
                                          "root\\SecurityCenter2|FirewallProduct"));
  }
}

// A number is believed only when the command exits with status 0, so the "3" printed along with
// status 1 still counts as 0. Line ends around the number are accepted, and output that is empty
// or not a number gives 0.
TEST(Updates, CountAndNoData) {
  const std::pair<std::function<CommandResult()>, int> cases[] = {
      {[] {
         return CommandResult{0, "7\r\n"};
       },
       7},
      {[] {
         return CommandResult{0, ""};
       },
       0},
      {[] {
         return CommandResult{0, "Exception calling Search"};
       },
       0},
      {[] {
         return CommandResult{1, "3"};
       },
       0},
      {[]() -> CommandResult { throw SourceError("timed out"); }, 0},
  };
  for (const auto& [answer, want] : cases) {
    Fakes f;
    f.commands->answers[UPDATES] = answer;
    auto s = f.sources();
    EXPECT_EQ(get_pending_updates(s).dump(), R"({"pending_count":)" + std::to_string(want) +
                                                 R"(,"last_check":null,"last_install":null})");
    ASSERT_EQ(f.commands->calls.size(), 1u);
    EXPECT_THAT(f.commands->calls[0].args, ElementsAre("-NoProfile", "-Command", UPDATES));
    // The update search is given 30 seconds, twice the limit of the BitLocker query.
    EXPECT_EQ(f.commands->calls[0].limit, std::chrono::seconds(30));
    EXPECT_EQ(f.commands->calls[0].flags, _NO_WINDOW);
  }
}

TEST(SecurityAndUpdates, OtherPlatformsReturnDefaultsWithoutRunningAnything) {
  Fakes f;
  f.platform->sys = "Linux";
  auto s = f.sources();
  // The firewall is null here and not "Unknown", which separates a platform that was never asked
  // from a query that failed.
  EXPECT_EQ(
      get_security(s).dump(),
      R"({"antivirus":[],"firewall":null,"uac_enabled":null,"bitlocker":[],"rdp_enabled":null})");
  EXPECT_EQ(get_pending_updates(s).dump(),
            R"({"pending_count":0,"last_check":null,"last_install":null})");
  EXPECT_TRUE(f.commands->calls.empty());
  EXPECT_TRUE(f.wmi->calls.empty());
  EXPECT_EQ(f.registry->calls, 0);
}

// ---- the snapshot ----

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> k;
  for (auto& [name, v] : j.items()) k.push_back(name);
  return k;
}

// These members are present in each snapshot, in this order, even when their value is null or
// empty. Optional members follow after agent_version, so a new fixed member has to be added here
// as well as to the expected text of the Windows snapshot.
const std::vector<std::string> SNAPSHOT_KEYS = {
    "hostname",       "os_type",          "os_version",
    "os_edition",     "architecture",     "domain",
    "uptime_seconds", "boot_time",        "logged_users",
    "cpu_name",       "cpu_percent",      "cpu_percent_per_core",
    "cpu_temp_c",     "cpu_cores",        "cpu_threads",
    "cpu_freq_mhz",   "cpu_freq_max_mhz", "ram_used_gb",
    "ram_total_gb",   "ram_free_gb",      "ram_percent",
    "ram_slots",      "swap_percent",     "disks",
    "gpus",           "network",          "motherboard",
    "battery",        "temperatures",     "security",
    "updates",        "relay_connected",  "agent_version"};

TEST(Snapshot, MemberOrderAndOptionalMembers) {
  Fakes f;
  f.platform->sys = "Linux";
  f.platform->files["/proc/cpuinfo"] = "model name\t: Test CPU\n";
  auto s = f.sources();
  json snap = collect_all(s, false, false, false);
  EXPECT_EQ(keys_of(snap), SNAPSHOT_KEYS);
  // The snapshot joins the release "10" and the version "10.0.19045" with a blank, although the
  // system probe keeps them as separate members.
  EXPECT_EQ(snap["os_version"], "10 10.0.19045");
  EXPECT_EQ(snap["relay_connected"], false);
  EXPECT_EQ(snap["agent_version"], "1.0.0");
  EXPECT_EQ(snap["cpu_name"], "Test CPU");
  EXPECT_EQ(snap["cpu_freq_mhz"].dump(), "2904.0");
  EXPECT_TRUE(snap["battery"].is_null());

  auto with = [&](std::vector<std::string> extra) {
    auto k = SNAPSHOT_KEYS;
    k.insert(k.end(), extra.begin(), extra.end());
    return k;
  };
  EXPECT_EQ(keys_of(collect_all(s)), with({"processes"}));  // the defaults
  EXPECT_EQ(keys_of(collect_all(s, true, true, true)),
            with({"processes", "installed_software", "services"}));
  // The three flags stand for software, processes and services, in that order. The members are
  // written with processes first, so the argument order and the output order differ.
  EXPECT_EQ(keys_of(collect_all(s, true, false, true)), with({"installed_software", "services"}));
  EXPECT_EQ(keys_of(collect_all(s, false, false, true)), with({"services"}));
}

TEST(Snapshot, ProbeOrderAndByteForByteWindowsSnapshot) {
  Fakes f;
  f.registry->set_text("HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                       "ProcessorNameString", "CPU X");
  f.metrics->bat = BatteryInfo{80.0, false, 3600};
  auto s = f.sources();
  json snap = collect_all(s, false, false, false);
  std::string boot = iso_local(1700000000.0);
  // The complete text is compared, so any change to a name, a number format or the order of
  // members fails here. The boot time is inserted separately because it depends on the local time
  // zone.
  EXPECT_EQ(
      snap.dump(),
      R"({"hostname":"DESK-01","os_type":"windows","os_version":"10 10.0.19045","os_edition":null,)"
      R"("architecture":"AMD64","domain":null,"uptime_seconds":3600,"boot_time":")" +
          boot +
          R"(",)"
          R"("logged_users":[],"cpu_name":"CPU X","cpu_percent":12.5,"cpu_percent_per_core":[10.0,15.0],)"
          R"("cpu_temp_c":null,"cpu_cores":2,"cpu_threads":4,"cpu_freq_mhz":2904.0,"cpu_freq_max_mhz":3600.0,)"
          R"("ram_used_gb":4.0,"ram_total_gb":8.0,"ram_free_gb":2.0,"ram_percent":50.0,"ram_slots":[],)"
          R"("swap_percent":50.0,"disks":[],"gpus":[],"network":{"hostname":"DESK-01",)"
          R"("fqdn":"desk-01.corp.example","external_ip":null,"interfaces":[]},"motherboard":{},)"
          R"("battery":{"percent":80,"plugged":false,"charging":false,"time_left_mins":60},)"
          R"("temperatures":{"thermal_zones":[]},"security":{"antivirus":[],"firewall":"Windows Firewall",)"
          R"("uac_enabled":null,"bitlocker":[],"rdp_enabled":null},"updates":{"pending_count":0,)"
          R"("last_check":null,"last_install":null},"relay_connected":false,"agent_version":"1.0.0"})");
  // Probe order: system (boot time) before the CPU sample, memory, disks, network, battery.
  std::vector<std::string> order;
  // Repeated calls in a row are merged, so a probe may read the same metric twice without failing
  // the test. A return to an earlier metric after another one would still show up.
  for (const auto& c : f.metrics->calls)
    if (order.empty() || order.back() != c) order.push_back(c);
  // Neither temperatures nor processes appears: on Windows the temperatures come from WMI, and the
  // process list was switched off in the call.
  EXPECT_THAT(order, ElementsAre("boot_time", "users", "cpu_freq", "cpu_percent_interval",
                                 "cpu_percent_per_cpu", "cpu_count_physical", "cpu_count_logical",
                                 "memory", "partitions", "net_interfaces", "battery"));
}

TEST(Snapshot, UncaughtMetricsFailuresFailTheSnapshot) {
  for (const char* op :
       {"memory", "boot_time", "cpu_percent_interval", "partitions", "net_interfaces", "battery"}) {
    Fakes f;
    f.metrics->fail[op] = true;
    auto s = f.sources();
    EXPECT_THROW(collect_all(s), SourceError) << op;
  }
  for (const char* op : {"users", "temperatures", "processes"}) {  // swallowed or Windows-only
    Fakes f;
    f.platform->sys = "Linux";
    f.metrics->fail[op] = true;
    auto s = f.sources();
    // All optional parts are switched on so that the process probe really runs against its failing
    // source. The user list is not asked for on Linux, so its failure cannot matter there.
    EXPECT_NO_THROW(collect_all(s, true, true, true)) << op;
  }
}

}  // namespace
}  // namespace quorvel::health

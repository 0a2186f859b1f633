// The Windows adapters under the real APIs (run under Wine in the cross build).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "core/health_collector/health_collector.hpp"
#include "core/health_collector/sources_win32.hpp"

namespace quorvel::health {
namespace {

const std::wstring TEST_ID = std::to_wstring(GetCurrentProcessId());

// Writes a value for the test's lifetime and puts back what was there before.
class SeededValue {
 public:
  SeededValue(HKEY root, std::wstring path, std::wstring name, DWORD type, const void* data, DWORD size,
              bool delete_key_after = false)
      : root_(root), path_(std::move(path)), name_(std::move(name)), delete_key_(delete_key_after) {
    HKEY h = nullptr;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h,
                              &disposition),
              ERROR_SUCCESS);
    DWORD old_size = sizeof old_;
    had_ = RegQueryValueExW(h, name_.c_str(), nullptr, &old_type_, old_, &old_size) == ERROR_SUCCESS;
    old_size_ = old_size;
    EXPECT_EQ(RegSetValueExW(h, name_.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(h);
  }
  ~SeededValue() {
    if (delete_key_) {
      RegDeleteKeyExW(root_, path_.c_str(), KEY_WOW64_64KEY, 0);
      return;
    }
    HKEY h = nullptr;
    if (RegOpenKeyExW(root_, path_.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS) return;
    if (had_) RegSetValueExW(h, name_.c_str(), 0, old_type_, old_, old_size_);
    else RegDeleteValueW(h, name_.c_str());
    RegCloseKey(h);
  }

 private:
  HKEY root_;
  std::wstring path_, name_;
  bool delete_key_;
  bool had_ = false;
  DWORD old_type_ = 0, old_size_ = 0;
  BYTE old_[1024] = {};
};

SeededValue text_value(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& text,
                       bool delete_key_after = false) {
  return SeededValue(root, path, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)),
                     delete_key_after);
}

TEST(WindowsWmi, ClassesWineProvidesReturnValues) {
  ComWmi wmi;
  auto os = wmi.query("", "Win32_OperatingSystem", {"Caption", "CSName", "NoSuchProperty"});
  ASSERT_FALSE(os.empty());
  EXPECT_TRUE(std::holds_alternative<std::string>(os[0].get("Caption")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(os[0].get("NoSuchProperty")));  // missing -> null
  struct C {
    const char* cls;
    const char* prop;
  };
  for (const C& c : {C{"Win32_VideoController", "Name"}, C{"Win32_DiskDrive", "Model"}, C{"Win32_BIOS", "Manufacturer"},
                     C{"Win32_BaseBoard", "Manufacturer"}, C{"Win32_Service", "Name"}}) {
    auto rows = wmi.query("", c.cls, {c.prop});
    ASSERT_FALSE(rows.empty()) << c.cls;
    EXPECT_FALSE(std::holds_alternative<std::monostate>(rows[0].get(c.prop))) << c.cls;
  }
  auto mem = wmi.query("", "Win32_PhysicalMemory", {"Capacity", "MemoryType", "DeviceLocator"});
  ASSERT_FALSE(mem.empty());
  auto* cap = std::get_if<std::int64_t>(&mem[0].get("Capacity"));  // uint64 text read as a number
  ASSERT_NE(cap, nullptr);
  EXPECT_GT(*cap, 0);
  auto vc = wmi.query("", "Win32_VideoController", {"AdapterRAM"});
  if (auto* ram = std::get_if<std::int64_t>(&vc[0].get("AdapterRAM"))) EXPECT_GE(*ram, 0);

  EXPECT_THROW(wmi.query("", "Win32_OperatingSystem WHERE 1=1", {"Caption"}), SourceError);
  EXPECT_THROW(wmi.query("root\\SecurityCenter2", "AntiVirusProduct", {"displayName"}), SourceError);
}

TEST(WindowsRegistry, SeededValuesReadBack) {
  std::wstring path = L"Software\\QuorvelHealthTest-" + TEST_ID;
  DWORD dword = 7;
  unsigned long long qword = 1ULL << 40;
  std::wstring expand = L"%SystemRoot%\\x";
  auto a = text_value(HKEY_CURRENT_USER, path, L"Text", L"h\u00e9llo");
  SeededValue b(HKEY_CURRENT_USER, path, L"Number", REG_DWORD, &dword, sizeof dword);
  SeededValue c(HKEY_CURRENT_USER, path, L"Big", REG_QWORD, &qword, sizeof qword);
  SeededValue d(HKEY_CURRENT_USER, path, L"Expand", REG_EXPAND_SZ, expand.c_str(),
                static_cast<DWORD>((expand.size() + 1) * sizeof(wchar_t)));
  auto sub1 = text_value(HKEY_CURRENT_USER, path + L"\\one", L"v", L"1", true);
  auto sub2 = text_value(HKEY_CURRENT_USER, path + L"\\two", L"v", L"2", true);

  Win32Registry reg;
  auto key = reg.open(Hive::CurrentUser, "Software\\QuorvelHealthTest-" + narrow(TEST_ID));
  auto t = key->value("Text");
  EXPECT_EQ(t.type, RegValue::Type::String);
  EXPECT_EQ(t.text, "h\xC3\xA9llo");
  EXPECT_EQ(key->value("Number").number, 7u);
  EXPECT_EQ(key->value("Number").type, RegValue::Type::Dword);
  EXPECT_EQ(key->value("Big").number, 1ULL << 40);
  EXPECT_EQ(key->value("Expand").type, RegValue::Type::ExpandString);
  EXPECT_EQ(key->value("Expand").text, "%SystemRoot%\\x");
  EXPECT_THROW(key->value("Missing"), SourceError);
  // The failure names what was read and carries the system's text with the code.
  try {
    key->value("Missing");
  } catch (const SourceError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("\\Missing: "), std::string::npos) << what;
    EXPECT_NE(what.find("(error 2)"), std::string::npos) << what;
  }
  ASSERT_EQ(key->subkey_count(), 2);
  std::set<std::string> names{key->subkey_name(0), key->subkey_name(1)};
  EXPECT_EQ(names, (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(key->open_subkey("two")->value("v").text, "2");
  EXPECT_THROW(key->open_subkey("three"), SourceError);
  EXPECT_THROW(reg.open(Hive::LocalMachine, "SOFTWARE\\NoSuchKey-" + narrow(TEST_ID)), SourceError);
  RegDeleteKeyExW(HKEY_CURRENT_USER, path.c_str(), KEY_WOW64_64KEY, 0);
}

TEST(WindowsProbes, SeededRegistryValuesReachTheProbes) {
  const std::wstring uninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuorvelTest-" + TEST_ID;
  const std::wstring uninstall32 =
      L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuorvelTest-" + TEST_ID;
  const std::wstring name = L"Quorvel Test Program " + TEST_ID;
  auto n64 = text_value(HKEY_LOCAL_MACHINE, uninstall, L"DisplayName", name, true);
  auto v64 = text_value(HKEY_LOCAL_MACHINE, uninstall, L"DisplayVersion", L"2.0 (64-bit)");
  auto n32 = text_value(HKEY_LOCAL_MACHINE, uninstall32, L"DisplayName", name, true);
  auto v32 = text_value(HKEY_LOCAL_MACHINE, uninstall32, L"DisplayVersion", L"2.0 (32-bit)");
  DWORD one = 1;
  SeededValue lua(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", L"EnableLUA",
                  REG_DWORD, &one, sizeof one);
  SeededValue deny(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server", L"fDenyTSConnections",
                   REG_DWORD, &one, sizeof one);
  auto cpu = text_value(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                        L"ProcessorNameString", L"  Quorvel Test CPU @ 3.00GHz ");

  Sources s = platform_sources();
  s.http = nullptr;
  json sw = get_installed_software(s);
  int found = 0;
  for (const auto& e : sw)
    if (e["name"] == narrow(name)) {
      ++found;
      EXPECT_EQ(e["version"], "2.0 (64-bit)");
    }
  EXPECT_EQ(found, 1);
  EXPECT_EQ(_get_cpu_name(s), "Quorvel Test CPU @ 3.00GHz");
  json sec = get_security(s);
  EXPECT_EQ(sec["uac_enabled"], true);
  EXPECT_EQ(sec["rdp_enabled"], false);
  // Wine has no security centre: the failure rule applies.
  EXPECT_EQ(sec["antivirus"], json::array());
  EXPECT_EQ(sec["firewall"], "Unknown");
  // PowerShell is absent or a silent stub here: both probes keep their defaults.
  EXPECT_EQ(sec["bitlocker"], json::array());
  EXPECT_EQ(get_pending_updates(s)["pending_count"], 0);
}

TEST(WindowsCommands, OutputExitStatusAndLimits) {
  Win32CommandRunner r;
  auto out = r.run("cmd", {"/c", "echo", "hello world"}, std::chrono::seconds(60), _NO_WINDOW);
  EXPECT_EQ(out.exit_status, 0);
  EXPECT_NE(out.output.find("hello world"), std::string::npos) << out.output;
  EXPECT_EQ(r.run("cmd", {"/c", "exit 3"}, std::chrono::seconds(60), _NO_WINDOW).exit_status, 3);
  // Output in the OEM code page arrives as UTF-8.
  auto accented = r.run("cmd", {"/c", "echo", "h\xC3\xA9llo"}, std::chrono::seconds(60), _NO_WINDOW);
  EXPECT_NE(accented.output.find("h\xC3\xA9llo"), std::string::npos) << accented.output;
  // More than a pipe buffer of output does not block the child.
  auto chatty = r.run("cmd", {"/c", "for /L %i in (1,1,4000) do @echo line %i of a long listing"},
                      std::chrono::seconds(120), _NO_WINDOW);
  EXPECT_EQ(chatty.exit_status, 0);
  EXPECT_NE(chatty.output.find("line 4000 of a long listing"), std::string::npos);
  EXPECT_GT(chatty.output.size(), 100000u);
  EXPECT_THROW(r.run("cmd", {"/c", "ping -n 30 127.0.0.1"}, std::chrono::seconds(2), _NO_WINDOW), SourceError);
  EXPECT_THROW(r.run("no-such-program-" + narrow(TEST_ID), {}, std::chrono::seconds(10), _NO_WINDOW), SourceError);
  EXPECT_EQ(Win32CommandRunner::command_line("powershell", {"-NoProfile", "-Command", "a \"b\" c", "x\\", ""}),
            L"powershell -NoProfile -Command \"a \\\"b\\\" c\" x\\ \"\"");
}

TEST(WindowsSnapshot, OfThisMachine) {
  Sources s = platform_sources();
  s.http = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  json snap = collect_all(s, true, true, true);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(snap["os_type"], "windows");
  EXPECT_EQ(snap["architecture"], "AMD64");
  EXPECT_EQ(snap["cpu_threads"], static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_GT(snap["ram_total_gb"].get<double>(), 0.0);
  EXPECT_FALSE(snap["os_edition"].get<std::string>().empty());
  bool c_drive = false;
  for (const auto& d : snap["disks"])
    if (d["drive"] == "C:\\") c_drive = true;
  EXPECT_TRUE(c_drive);
  EXPECT_FALSE(snap["gpus"].empty());
  EXPECT_FALSE(snap["services"].empty());
  EXPECT_FALSE(snap["motherboard"].empty());
  std::cout << "collect_all took " << secs << " s\n" << snap.dump(2).substr(0, 4000) << "\n";
}

}  // namespace
}  // namespace quorvel::health

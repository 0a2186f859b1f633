// The Windows adapters under the real APIs (run under Wine in the cross build).
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/health_collector/health_collector.hpp"
#include "core/health_collector/sources_win32.hpp"

namespace quorvel::health {
namespace {

// Runs the Windows adapters for WMI, the registry, child processes and memory figures against the
// real system, then checks what the probes built on them report. Registry tests seed values first,
// read them back through Win32Registry or the probes, and rely on destructors at scope end to undo
// the seeding, so a seed must outlive the reads that depend on it. The planted-program check spans
// two processes: the parent test copies this executable and starts the copy, and an environment
// variable tells the child test that it is inside that copy. The process id in TEST_ID keeps key
// and folder names apart between runs going on at once.
const std::wstring TEST_ID = std::to_wstring(GetCurrentProcessId());

// Writes a value for the test's lifetime and puts back what was there before.
class SeededValue {
 public:
  // Opens or creates the key, saves the present value, then writes the new one. The size is in
  // bytes, and for text it must include the terminating null.
  SeededValue(HKEY root, std::wstring path, std::wstring name, DWORD type, const void* data,
              DWORD size, bool delete_key_after = false)
      : root_(root), path_(std::move(path)), name_(std::move(name)), delete_key_(delete_key_after) {
    HKEY h = nullptr;
    DWORD disposition = 0;
    // KEY_WOW64_64KEY pins the 64-bit registry view, so a path means the same key whatever the
    // bitness of the test. The 32-bit branch is reached by spelling out WOW6432Node.
    EXPECT_EQ(RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &h, &disposition),
              ERROR_SUCCESS);
    // In and out parameter: it goes in as the buffer's capacity and comes back as the number of
    // bytes stored.
    DWORD old_size = sizeof old_;
    // This read has to precede the write below, or the seeded value itself would be saved as the
    // old one. A value that did not exist leaves had_ false, which makes the destructor delete
    // instead of restore.
    had_ =
        RegQueryValueExW(h, name_.c_str(), nullptr, &old_type_, old_, &old_size) == ERROR_SUCCESS;
    old_size_ = old_size;
    EXPECT_EQ(RegSetValueExW(h, name_.c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }
  ~SeededValue() {
    // Deleting the key takes its values with it, so nothing is restored one by one. Windows
    // refuses to delete a key that still has subkeys.
    if (delete_key_) {
      RegDeleteKeyExW(root_, path_.c_str(), KEY_WOW64_64KEY, 0);
      return;
    }
    HKEY h = nullptr;
    if (RegOpenKeyExW(root_, path_.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &h) !=
        ERROR_SUCCESS)
      return;
    // Restoring uses the saved type as well as the bytes, since the seeded type may differ from
    // the original.
    if (had_)
      RegSetValueExW(h, name_.c_str(), 0, old_type_, old_, old_size_);
    else
      RegDeleteValueW(h, name_.c_str());
    RegCloseKey(h);
  }

 private:
  HKEY root_;
  std::wstring path_, name_;
  bool delete_key_;
  bool had_ = false;
  DWORD old_type_ = 0, old_size_ = 0;
  // Raw bytes of the former value, meaningful only when had_ is true and only up to old_size_.
  BYTE old_[1024] = {};
};

// Turns the text length into bytes with the terminator: "1" gives (1 + 1) * 2 = 4. The returned
// object is built directly in the caller's variable, so its destructor runs once, at the end of
// the caller's scope.
SeededValue text_value(HKEY root, const std::wstring& path, const std::wstring& name,
                       const std::wstring& text, bool delete_key_after = false) {
  return SeededValue(root, path, name, REG_SZ, text.c_str(),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), delete_key_after);
}

TEST(WindowsWmi, ClassesWineProvidesReturnValues) {
  ComWmi wmi;
  auto os = wmi.query("", "Win32_OperatingSystem", {"Caption", "CSName", "NoSuchProperty"});
  ASSERT_FALSE(os.empty());
  EXPECT_TRUE(std::holds_alternative<std::string>(os[0].get("Caption")));
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(os[0].get("NoSuchProperty")));  // missing -> null
  struct C {
    const char* cls;
    const char* prop;
  };
  for (const C& c : {C{"Win32_VideoController", "Name"}, C{"Win32_DiskDrive", "Model"},
                     C{"Win32_BIOS", "Manufacturer"}, C{"Win32_BaseBoard", "Manufacturer"},
                     C{"Win32_Service", "Name"}}) {
    auto rows = wmi.query("", c.cls, {c.prop});
    ASSERT_FALSE(rows.empty()) << c.cls;
    EXPECT_FALSE(std::holds_alternative<std::monostate>(rows[0].get(c.prop))) << c.cls;
  }
  auto mem = wmi.query("", "Win32_PhysicalMemory", {"Capacity", "MemoryType", "DeviceLocator"});
  ASSERT_FALSE(mem.empty());
  // get_if yields null when the value is held as another alternative, such as a string, so the
  // assertion checks the conversion before the pointer is used.
  auto* cap = std::get_if<std::int64_t>(&mem[0].get("Capacity"));  // uint64 text read as a number
  ASSERT_NE(cap, nullptr);
  EXPECT_GT(*cap, 0);
  auto vc = wmi.query("", "Win32_VideoController", {"AdapterRAM"});
  // The property may come back without a number, which is accepted. WMI hands 32-bit unsigned
  // values over as signed ones, so 2 GiB or more would show up negative if the sign were kept.
  if (auto* ram = std::get_if<std::int64_t>(&vc[0].get("AdapterRAM"))) {
    EXPECT_GE(*ram, 0);
  }

  // The class argument must be a bare class name: one with a clause attached ends in SourceError,
  // not in rows.
  EXPECT_THROW(wmi.query("", "Win32_OperatingSystem WHERE 1=1", {"Caption"}), SourceError);
  EXPECT_THROW(wmi.query("root\\SecurityCenter2", "AntiVirusProduct", {"displayName"}),
               SourceError);
}

TEST(WindowsRegistry, SeededValuesReadBack) {
  std::wstring path = L"Software\\QuorvelHealthTest-" + TEST_ID;
  DWORD dword = 7;
  // 2^40 does not fit in 32 bits, so a read that truncated the value would give 0.
  unsigned long long qword = 1ULL << 40;
  std::wstring expand = L"%SystemRoot%\\x";
  // The accented letter is one UTF-16 unit but two UTF-8 bytes, C3 A9, which the comparison below
  // uses to check the conversion.
  auto a = text_value(HKEY_CURRENT_USER, path, L"Text", L"h\u00e9llo");
  SeededValue b(HKEY_CURRENT_USER, path, L"Number", REG_DWORD, &dword, sizeof dword);
  SeededValue c(HKEY_CURRENT_USER, path, L"Big", REG_QWORD, &qword, sizeof qword);
  SeededValue d(HKEY_CURRENT_USER, path, L"Expand", REG_EXPAND_SZ, expand.c_str(),
                static_cast<DWORD>((expand.size() + 1) * sizeof(wchar_t)));
  // Declared after the parent's values, so these two are destroyed before them and remove their
  // own keys.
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
  // The variable stays unexpanded: the adapter returns the stored text and reports the type,
  // leaving expansion to the caller.
  EXPECT_EQ(key->value("Expand").text, "%SystemRoot%\\x");
  EXPECT_THROW(key->value("Missing"), SourceError);
  // The failure names what was read and carries the system's text with the code.
  try {
    key->value("Missing");
  } catch (const SourceError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("\\Missing: "), std::string::npos) << what;
    // Code 2 is ERROR_FILE_NOT_FOUND, which Windows returns for a missing value.
    EXPECT_NE(what.find("(error 2)"), std::string::npos) << what;
  }
  ASSERT_EQ(key->subkey_count(), 2);
  // Collected in a set because the order in which subkeys are enumerated is not part of the check.
  std::set<std::string> names{key->subkey_name(0), key->subkey_name(1)};
  EXPECT_EQ(names, (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(key->open_subkey("two")->value("v").text, "2");
  EXPECT_THROW(key->open_subkey("three"), SourceError);
  EXPECT_THROW(reg.open(Hive::LocalMachine, "SOFTWARE\\NoSuchKey-" + narrow(TEST_ID)), SourceError);
  RegDeleteKeyExW(HKEY_CURRENT_USER, path.c_str(), KEY_WOW64_64KEY, 0);
}

TEST(WindowsProbes, SeededRegistryValuesReachTheProbes) {
  const std::wstring uninstall =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuorvelTest-" + TEST_ID;
  const std::wstring uninstall32 =
      L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuorvelTest-" +
      TEST_ID;
  const std::wstring name = L"Quorvel Test Program " + TEST_ID;
  // The two DisplayName seeds own their keys. They are declared before the matching DisplayVersion
  // seeds and so destroyed after them, when each key is deleted whole.
  auto n64 = text_value(HKEY_LOCAL_MACHINE, uninstall, L"DisplayName", name, true);
  auto v64 = text_value(HKEY_LOCAL_MACHINE, uninstall, L"DisplayVersion", L"2.0 (64-bit)");
  auto n32 = text_value(HKEY_LOCAL_MACHINE, uninstall32, L"DisplayName", name, true);
  auto v32 = text_value(HKEY_LOCAL_MACHINE, uninstall32, L"DisplayVersion", L"2.0 (32-bit)");
  DWORD one = 1;
  SeededValue lua(HKEY_LOCAL_MACHINE,
                  L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", L"EnableLUA",
                  REG_DWORD, &one, sizeof one);
  // The value is a denial flag, so 1 here must come out as rdp_enabled being false, the reverse of
  // EnableLUA above.
  SeededValue deny(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                   L"fDenyTSConnections", REG_DWORD, &one, sizeof one);
  // The spaces at both ends are deliberate input: the probe is expected to return the name
  // trimmed.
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
  // The same DisplayName sits in both registry branches with different versions. One entry must
  // remain, and it must be the 64-bit one.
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
  // Each argument is passed separately and the runner does the quoting. The check searches for the
  // words instead of comparing the whole output, as echo may print quotes and a line end too.
  auto out = r.run("cmd", {"/c", "echo", "hello world"}, std::chrono::seconds(60), _NO_WINDOW);
  EXPECT_EQ(out.exit_status, 0);
  EXPECT_NE(out.output.find("hello world"), std::string::npos) << out.output;
  // A nonzero exit status is a normal result handed back to the caller, not an exception.
  EXPECT_EQ(r.run("cmd", {"/c", "exit 3"}, std::chrono::seconds(60), _NO_WINDOW).exit_status, 3);
  // Output in the OEM code page arrives as UTF-8.
  auto accented =
      r.run("cmd", {"/c", "echo", "h\xC3\xA9llo"}, std::chrono::seconds(60), _NO_WINDOW);
  EXPECT_NE(accented.output.find("h\xC3\xA9llo"), std::string::npos) << accented.output;
  // More than a pipe buffer of output does not block the child.
  auto chatty = r.run("cmd", {"/c", "for /L %i in (1,1,4000) do @echo line %i of a long listing"},
                      std::chrono::seconds(120), _NO_WINDOW);
  EXPECT_EQ(chatty.exit_status, 0);
  EXPECT_NE(chatty.output.find("line 4000 of a long listing"), std::string::npos);
  // The listing has 14893 digits plus 25 other characters per line, counting a two-character line
  // end: 14893 + 4000 * 25 = 114893. The threshold therefore shows that early lines were kept
  // along with the last.
  EXPECT_GT(chatty.output.size(), 100000u);
  // Thirty pings take about 29 seconds, far over the 2-second limit, so the timeout must surface
  // as SourceError.
  EXPECT_THROW(r.run("cmd", {"/c", "ping -n 30 127.0.0.1"}, std::chrono::seconds(2), _NO_WINDOW),
               SourceError);
  EXPECT_THROW(
      r.run("no-such-program-" + narrow(TEST_ID), {}, std::chrono::seconds(10), _NO_WINDOW),
      SourceError);
  // Covers the quoting rules: an argument with spaces or quotes is wrapped and its inner quotes
  // escaped. One ending in a backslash but without spaces stays bare, with the backslash not
  // doubled. An empty one becomes a pair of quotes, as it would otherwise vanish from the child's
  // argument list.
  EXPECT_EQ(Win32CommandRunner::command_line("powershell",
                                             {"-NoProfile", "-Command", "a \"b\" c", "x\\", ""}),
            L"powershell -NoProfile -Command \"a \\\"b\\\" c\" x\\ \"\"");
}

// The client is started from Downloads; programs named like the system tools it runs,
// lying beside it or in the current folder, must never run. The test runs a copy of
// itself from such a folder (only the copy's own folder counts as the program's folder).
TEST(WindowsCommands, PlantedProgramsBesideTheClientOrInTheCurrentFolderNeverRun) {
  namespace fs = std::filesystem;
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::string planted_unix = QUORVEL_PLANTED_PROGRAM;
  // Wine maps drive Z: to the Unix root by default, so /a/b becomes Z:\a\b once the slashes are
  // turned.
  std::wstring planted = L"Z:" + widen(planted_unix);
  for (auto& c : planted)
    if (c == L'/') c = L'\\';
  ASSERT_TRUE(fs::exists(planted)) << narrow(planted);
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path downloads = fs::path(tmp) / (L"quorvel-planted-downloads-" + TEST_ID);
  const fs::path current = fs::path(tmp) / (L"quorvel-planted-current-" + TEST_ID);
  std::error_code ec;
  for (const auto& dir : {downloads, current}) {
    // Clears leftovers of an earlier run with the same process id. A stale .ran file would
    // otherwise fail the check at the end.
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    for (const wchar_t* name : {L"powershell.exe", L"cmd.exe", L"powershell.com"})
      fs::copy_file(planted, dir / name);
  }
  const fs::path copy = downloads / L"support-client.exe";
  fs::copy_file(self, copy);

  // Kept in a non-const string because CreateProcessW may write into the command-line buffer it is
  // given.
  std::wstring cmd =
      L"\"" + copy.wstring() + L"\" --gtest_filter=WindowsCommands.PlantedProgramsChild";
  // The child inherits this process's environment, so the variable must be set before
  // CreateProcessW. It is cleared straight after, so that the child test skips when this process
  // reaches it.
  SetEnvironmentVariableW(L"QUORVEL_PLANTED_CHILD", L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(copy.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           current.c_str(), &si, &pi);
  SetEnvironmentVariableW(L"QUORVEL_PLANTED_CHILD", nullptr);
  ASSERT_TRUE(ok) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 300000), WAIT_OBJECT_0);
  // Starts as a failure, so a query that does not fill it in cannot pass for success.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u) << "the runs in the copy failed";
  // The exit code alone is not enough: the child ignores how its powershell run ends. The .ran
  // files are what reveal a planted program in that case.
  for (const auto& dir : {downloads, current})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().extension(), L".ran")
          << narrow(e.path().wstring()) << ": a planted program ran";
  fs::remove_all(downloads, ec);
  fs::remove_all(current, ec);
}

// The half of the test above that runs inside the copy.
TEST(WindowsCommands, PlantedProgramsChild) {
  // With no buffer the call returns the size needed, which is 2 for the text "1" and its
  // terminator, and 0 when the variable is not set.
  if (GetEnvironmentVariableW(L"QUORVEL_PLANTED_CHILD", nullptr, 0) == 0)
    GTEST_SKIP() << "runs inside the copy only";
  Win32CommandRunner r;
  auto c = r.run("cmd", {"/c", "exit 5"}, std::chrono::seconds(60), _NO_WINDOW);
  EXPECT_EQ(c.exit_status, 5);  // the system's cmd: the planted one exits 0
  // Wine's PowerShell is a stub; Windows' own answers. Either way the planted one must not run.
  try {
    // The status is not checked and SourceError is tolerated, so this call matters only for which
    // program gets started.
    r.run("powershell", {"-NoProfile", "-Command", "exit 0"}, std::chrono::seconds(60), _NO_WINDOW);
  } catch (const SourceError&) {
  }
}

TEST(WindowsCommands, ProgramsComeFromTheSystemFolder) {
  wchar_t sys[MAX_PATH];
  GetSystemDirectoryW(sys, MAX_PATH);
  const std::wstring s = sys;
  // Bare names resolve to full paths under the system folder, regardless of letter case and with
  // or without the .exe ending.
  EXPECT_EQ(Win32CommandRunner::program_path("powershell"),
            s + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(Win32CommandRunner::program_path("PowerShell.exe"),
            s + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(Win32CommandRunner::program_path("cmd"), s + L"\\cmd.exe");
  EXPECT_EQ(Win32CommandRunner::program_path("wmic.exe"), s + L"\\wmic.exe");
  EXPECT_EQ(Win32CommandRunner::program_path("C:\\Tools\\smartctl.exe"),
            L"C:\\Tools\\smartctl.exe");
  // A relative path with a folder in it is refused, since its meaning would depend on the current
  // folder. Absolute paths pass through unchanged.
  EXPECT_THROW(Win32CommandRunner::program_path("tools\\smartctl.exe"), SourceError);
  EXPECT_THROW(Win32CommandRunner::program_path(".\\powershell.exe"), SourceError);
}

// A run going on at the same time holds an inheritable pipe end; here the test holds one
// itself. The child must not get it: when the test closes its copy, the pipe must read as
// ended while the child still runs (with the handle inherited it ends only with the child).
TEST(WindowsCommands, ChildrenInheritOnlyTheirOwnHandles) {
  // TRUE makes both pipe ends inheritable, which is the condition under which a child could pick
  // them up.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE other_read = nullptr, other_write = nullptr;
  ASSERT_TRUE(CreatePipe(&other_read, &other_write, &sa, 0));
  Win32CommandRunner r;
  std::atomic<bool> done{false};
  std::thread run([&] {
    try {
      r.run("cmd", {"/c", "ping -n 5 127.0.0.1 >nul"}, std::chrono::seconds(120), _NO_WINDOW);
    } catch (...) {
    }
    // Set even after an exception, so the search loop below stops early instead of using up all
    // its tries.
    done = true;
  });
  // Find the child (cmd.exe, started by this process).
  HANDLE child = nullptr;
  // Up to 600 tries with 50 ms pauses give the child about 30 seconds to appear.
  for (int i = 0; i < 600 && !child && !done; ++i) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok && !child; ok = Process32NextW(snap, &e))
      if (e.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(e.szExeFile, L"cmd.exe") == 0)
        child = OpenProcess(SYNCHRONIZE, FALSE, e.th32ProcessID);
    CloseHandle(snap);
    if (!child) Sleep(50);
  }
  ASSERT_NE(child, nullptr) << "the child was not seen";
  // Must come before the read: while this process still held a write end, ReadFile would block
  // instead of reporting the end of the pipe.
  CloseHandle(other_write);
  char b;
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(other_read, &b, 1, &got, nullptr));  // the end of the pipe
  // A zero timeout only polls. WAIT_TIMEOUT means the child is still running, so the pipe did not
  // end through its exit.
  EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the pipe ended only with the child: it had inherited the other end";
  // The thread uses r and done by reference, so it has to finish before they go out of scope.
  run.join();
  CloseHandle(child);
  CloseHandle(other_read);
}

// The output read ends by its deadline whatever holds the pipe. Here the test holds the
// write end itself (a process outside the job) and an event stands in for the child's end.
TEST(WindowsCommands, OutputReadEndsByItsDeadlineWhateverHoldsThePipe) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    bool writer_closes;  // after writing, as a child that ends does
    bool child_ends;
    OutputEnd want;
    milliseconds at_most;
  };
  const Case cases[] = {
      {"writer closes", true, false, OutputEnd::complete, milliseconds(2000)},
      {"held, the child runs on", false, false, OutputEnd::timed_out, milliseconds(4000)},
      {"held after the child ended", false, true, OutputEnd::timed_out, milliseconds(2500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputPipe p = create_output_pipe();
    HANDLE child_end = CreateEventW(nullptr, TRUE, c.child_ends, nullptr);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(p.write, "partial\n", 8, &put, nullptr));
    if (c.writer_closes) CloseHandle(p.write);
    int exits = 0;
    std::string out;
    const auto t0 = steady_clock::now();
    // A 3 s limit; 1 s more once the child has ended.
    const OutputEnd end = read_output(
        p.read, child_end, t0 + seconds(3), seconds(1), [&] { ++exits; }, out);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - t0);
    EXPECT_EQ(end, c.want);
    EXPECT_EQ(out, "partial\n");
    EXPECT_EQ(exits, c.child_ends ? 1 : 0);
    EXPECT_LE(took.count(), c.at_most.count());
    if (!c.writer_closes) CloseHandle(p.write);
    CloseHandle(p.read);
    CloseHandle(child_end);
  }
}

// A child hands its output pipe to a process outside its job (here: this test, standing in
// for a grandchild that broke away or a console host) and ends. The run must end by its
// limit and say it timed out; the holder keeps the pipe until the test process ends.
TEST(WindowsCommands, APipeHeldOutsideTheJobEndsTheRunByItsLimit) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  SetEnvironmentVariableW(L"QUORVEL_PIPE_HOLDER", TEST_ID.c_str());
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = result->get_future();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread([result, program = narrow(self)] {
    Win32CommandRunner r;
    try {
      r.run(program, {"--gtest_filter=WindowsCommands.PipeHolderChild"}, std::chrono::seconds(20),
            _NO_WINDOW);
      result->set_value("finished");
    } catch (const SourceError& e) {
      result->set_value(e.what());
    }
  }).detach();
  if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    std::cerr << "the run did not end within 90 s: its read waits without a bound" << std::endl;
    TerminateProcess(GetCurrentProcess(), 3);  // a hung read cannot be joined
  }
  SetEnvironmentVariableW(L"QUORVEL_PIPE_HOLDER", nullptr);
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string outcome = done.get();
  EXPECT_NE(outcome.find("timed out"), std::string::npos) << outcome;
  EXPECT_LE(took, std::chrono::seconds(26));
}

// The child of the test above: gives this test process a copy of its standard output.
TEST(WindowsCommands, PipeHolderChild) {
  wchar_t holder[32];
  if (GetEnvironmentVariableW(L"QUORVEL_PIPE_HOLDER", holder, 32) == 0)
    GTEST_SKIP() << "runs as the child only";
  HANDLE parent = OpenProcess(PROCESS_DUP_HANDLE, FALSE, std::wcstoul(holder, nullptr, 10));
  ASSERT_NE(parent, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), parent, &copy,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(parent);
}

TEST(WindowsMetrics, SwapIsThePageFilesOwnUse) {
  constexpr std::uint64_t GiB = 1ULL << 30, page = 4096;
  // 16 GiB of RAM with 9 GiB in use, 14 GiB committed, a 2.4 GiB page file of which 5 %
  // is in use: commit charge minus RAM in use would say the page file is full.
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  m.ullTotalPhys = 16 * GiB;
  m.ullAvailPhys = 7 * GiB;
  const auto pagefile_pages = static_cast<std::uint64_t>(2.4 * GiB / page);
  m.ullTotalPageFile = m.ullTotalPhys + pagefile_pages * page;
  m.ullAvailPageFile = m.ullTotalPageFile - 14 * GiB;
  struct Case {
    const char* what;
    std::optional<std::vector<PageFileUsage>> files;
    std::uint64_t total, used;
    double percent;
  };
  const Case cases[] = {
      {"an ordinary machine", std::vector<PageFileUsage>{{pagefile_pages, pagefile_pages / 20}},
       pagefile_pages * page, pagefile_pages / 20 * page, 5.0},
      {"two page files add up", std::vector<PageFileUsage>{{1000, 250}, {3000, 750}}, 4000 * page,
       1000 * page, 25.0},
      {"no page file", std::vector<PageFileUsage>{}, 0, 0, 0.0},
      {"use beyond the size is the size", std::vector<PageFileUsage>{{1000, 5000}}, 1000 * page,
       1000 * page, 100.0},
      {"no page-file figures: the size from the commit limit, no use claimed", std::nullopt,
       pagefile_pages * page, 0, 0.0},
  };
  for (const auto& c : cases) {
    MemoryInfo info = memory_info(m, c.files, page);
    EXPECT_EQ(info.total, 16 * GiB) << c.what;
    EXPECT_EQ(info.used, 9 * GiB) << c.what;
    EXPECT_EQ(info.swap_total, c.total) << c.what;
    EXPECT_EQ(info.swap_used, c.used) << c.what;
    EXPECT_DOUBLE_EQ(info.swap_percent, c.percent) << c.what;
  }
  // This machine's own answer is well-formed. Wine 8 does not answer the query at all.
  auto files = page_files();
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine) {
    ASSERT_TRUE(files.has_value()) << "SystemPageFileInformation failed";
  }
  if (files) {
    for (const auto& f : *files) EXPECT_LE(f.in_use_pages, f.total_pages);
  }
  std::cout << "page files here: " << (files ? std::to_string(files->size()) : "no answer") << "\n";
}

// The machine's logical processors from the processor groups, whatever CPU set the test runs
// in (std::thread::hardware_concurrency counts only the process's affinity).
int machine_logical_processors() {
  DWORD len = 0;
  // The first call has no buffer and is expected to fail; it serves to fill in the length needed.
  GetLogicalProcessorInformationEx(RelationGroup, nullptr, &len);
  std::vector<unsigned char> buf(len);
  auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
  // On failure -1 is returned, which no real thread count can equal, so the comparison in the
  // snapshot test fails visibly.
  if (len == 0 || !GetLogicalProcessorInformationEx(RelationGroup, info, &len)) return -1;
  int n = 0;
  // Adds up the active processors of each group: two groups of 64 give 128.
  for (WORD g = 0; g < info->Group.ActiveGroupCount; ++g)
    n += info->Group.GroupInfo[g].ActiveProcessorCount;
  return n;
}

TEST(WindowsSnapshot, OfThisMachine) {
  Sources s = platform_sources();
  s.http = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  // Runs the whole collection on live sources with HTTP removed, so the checks below ask for
  // plausible content and not for fixed values, apart from the platform's own names.
  json snap = collect_all(s, true, true, true);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(snap["os_type"], "windows");
  EXPECT_EQ(snap["architecture"], "AMD64");
  EXPECT_EQ(snap["cpu_threads"], machine_logical_processors());
  EXPECT_GT(snap["ram_total_gb"].get<double>(), 0.0);
  EXPECT_FALSE(snap["os_edition"].get<std::string>().empty());
  bool c_drive = false;
  for (const auto& d : snap["disks"])
    if (d["drive"] == "C:\\") c_drive = true;
  EXPECT_TRUE(c_drive);
  EXPECT_FALSE(snap["gpus"].empty());
  EXPECT_FALSE(snap["services"].empty());
  EXPECT_FALSE(snap["motherboard"].empty());
  // The dump is cut to its first 4000 characters to keep the log short.
  std::cout << "collect_all took " << secs << " s\n" << snap.dump(2).substr(0, 4000) << "\n";
}

}  // namespace
}  // namespace quorvel::health

// The program started from a folder holding DLLs named like the system DLLs it uses (the
// customer's Downloads): none of them may load, neither from beside the .exe nor from the
// current folder. Under Wine, WINEDLLOVERRIDES=<dll>=n,b makes the loader take a DLL of
// that name from the search path as it would on Windows, instead of its built-in one.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Named by the program or by the system DLLs it uses (the delay-loaded ones and what WinHTTP,
// Crypt32, SSPI and the probes' APIs load themselves). The test adds every other DLL it sees
// the program load in a first run, KnownDLLs aside (the loader never looks for those).
const wchar_t* const kPlanted[] = {
    L"winhttp.dll",  L"crypt32.dll",  L"bcrypt.dll",  L"iphlpapi.dll", L"powrprof.dll",
    L"wtsapi32.dll", L"netapi32.dll", L"secur32.dll", L"dwmapi.dll",   L"dnsapi.dll",
    L"webio.dll",    L"winnsi.dll",   L"mswsock.dll", L"dhcpcsvc.dll", L"msasn1.dll",
    L"cryptnet.dll", L"wintrust.dll", L"rsaenh.dll",  L"ncrypt.dll",   L"sspicli.dll",
    L"schannel.dll", L"version.dll",  L"userenv.dll", L"winsta.dll",   L"netutils.dll"};

// Taken from System32 whatever lies beside the program (KnownDLLs, as check_imports.cmake
// lists them, and what the loader maps before any search).
const wchar_t* const kNeverSearched[] = {
    L"advapi32.dll", L"clbcatq.dll",  L"combase.dll", L"comdlg32.dll",   L"coml2.dll",
    L"difxapi.dll",  L"gdi32.dll",    L"gdiplus.dll", L"imagehlp.dll",   L"imm32.dll",
    L"kernel32.dll", L"msctf.dll",    L"msvcrt.dll",  L"normaliz.dll",   L"nsi.dll",
    L"ole32.dll",    L"oleaut32.dll", L"psapi.dll",   L"rpcrt4.dll",     L"sechost.dll",
    L"setupapi.dll", L"shcore.dll",   L"shell32.dll", L"shlwapi.dll",    L"user32.dll",
    L"wldap32.dll",  L"ws2_32.dll",   L"ntdll.dll",   L"kernelbase.dll", L"win32u.dll"};

fs::path unix_to_windows(const std::string& p) {
  std::string w = "Z:" + p;
  for (auto& c : w)
    if (c == '/') c = '\\';
  return fs::path(w);
}

fs::path fresh_folder(const std::wstring& name) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  fs::path dir = fs::path(tmp) / (name + L"-" + std::to_wstring(GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::wstring> loaded_modules(HANDLE process) {
  HMODULE mods[512];
  DWORD needed = 0;
  std::vector<std::wstring> out;
  if (!EnumProcessModulesEx(process, mods, sizeof mods, &needed, LIST_MODULES_ALL)) return out;
  for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 512; ++i) {
    wchar_t name[MAX_PATH];
    if (GetModuleFileNameExW(process, mods[i], name, MAX_PATH)) out.push_back(name);
  }
  return out;
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

struct ProgramRun {
  std::vector<std::wstring> modules;  // what the program had loaded when it was stopped
  bool winhttp_seen = false;
  DWORD code = STILL_ACTIVE;
};

// Runs a copy of the program from `downloads` with `current` as its current folder and
// the planted names overridden to native-first, until its first portal request (the logo,
// at start-up) has been made and the DLLs it pulls in are loaded: WinHTTP loaded, then no
// new module for a few seconds.
ProgramRun run_program(const fs::path& downloads, const fs::path& current,
                       const std::vector<std::wstring>& planted) {
  const fs::path copy = downloads / L"quorvel-adhoc.exe";
  std::wstring overrides = L"WINEDLLOVERRIDES=";
  if (!planted.empty()) {
    for (const auto& name : planted) overrides += name.substr(0, name.size() - 4) + L",";
    overrides.back() = L'=';
    overrides += L"n,b";
  }
  const std::wstring program_data = L"PROGRAMDATA=" + (downloads / L"programdata").wstring();
  std::wstring env;
  for (const wchar_t* e = GetEnvironmentStringsW(); *e; e += wcslen(e) + 1) {
    std::wstring entry(e);
    if (lower(entry).rfind(L"winedlloverrides=", 0) == 0 ||
        lower(entry).rfind(L"programdata=", 0) == 0)
      continue;
    env += entry;
    env += L'\0';
  }
  env += overrides + L'\0' + program_data + L'\0' + L'\0';

  ProgramRun run;
  std::wstring cmd = L"\"" + copy.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(copy.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      env.data(), current.c_str(), &si, &pi)) {
    ADD_FAILURE() << "CreateProcess: " << GetLastError();
    return run;
  }
  using clock = std::chrono::steady_clock;
  const auto give_up = clock::now() + std::chrono::seconds(60);
  auto last_change = clock::now();
  size_t last_count = 0;
  while (clock::now() < give_up) {
    if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
    run.modules = loaded_modules(pi.hProcess);
    if (run.modules.size() != last_count) {
      last_count = run.modules.size();
      last_change = clock::now();
    }
    for (const auto& m : run.modules)
      if (lower(fs::path(m).filename().wstring()) == L"winhttp.dll") run.winhttp_seen = true;
    if (run.winhttp_seen && clock::now() - last_change > std::chrono::seconds(5)) break;
  }
  GetExitCodeProcess(pi.hProcess, &run.code);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

TEST(PlantedDlls, NoneLoadsFromTheProgramsFolderOrTheCurrentOne) {
  const fs::path exe = unix_to_windows(QUORVEL_ADHOC_EXE);
  const fs::path dll = unix_to_windows(QUORVEL_PLANTED_DLL);
  ASSERT_TRUE(fs::exists(exe)) << exe;
  ASSERT_TRUE(fs::exists(dll)) << dll;
  const fs::path downloads = fresh_folder(L"quorvel-downloads");
  const fs::path current = fresh_folder(L"quorvel-current");
  fs::copy_file(exe, downloads / L"quorvel-adhoc.exe");

  // A first run, nothing planted: every DLL the program and its system DLLs load.
  std::set<std::wstring> names(std::begin(kPlanted), std::end(kPlanted));
  const ProgramRun first = run_program(downloads, current, {});
  ASSERT_TRUE(first.winhttp_seen) << "WinHTTP never loaded";
  for (const auto& m : first.modules) {
    const std::wstring name = lower(fs::path(m).filename().wstring());
    if (fs::path(name).extension() == L".dll") names.insert(name);
  }
  for (const wchar_t* never : kNeverSearched) names.erase(never);

  std::vector<std::wstring> planted(names.begin(), names.end());
  for (const auto& name : planted) {
    fs::copy_file(dll, downloads / name);
    fs::copy_file(dll, current / name);
  }
  const ProgramRun run = run_program(downloads, current, planted);

  EXPECT_EQ(run.code, STILL_ACTIVE) << "the program ended by itself";
  ASSERT_TRUE(run.winhttp_seen) << "WinHTTP never loaded";
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  for (const auto& m : run.modules) {
    if (lower(fs::path(m).filename().wstring()) == L"winhttp.dll") {
      EXPECT_EQ(lower(fs::path(m).parent_path().wstring()), lower(system)) << fs::path(m);
    }
  }
  std::wstring all;
  for (const auto& name : planted) all += name + L" ";
  std::cout << "planted " << planted.size() << ": " << fs::path(all).string() << std::endl;
  for (const auto& dir : {downloads, current})
    for (const auto& name : planted) {
      fs::path marker = dir / name;
      marker += L".ran";
      EXPECT_FALSE(fs::exists(marker)) << marker << " was loaded";
    }
  std::error_code ec;
  fs::remove_all(downloads, ec);
  fs::remove_all(current, ec);
}

}  // namespace

// The program started from a folder holding DLLs named like the system DLLs it uses (the
// customer's Downloads): none of them may load, neither from beside the .exe nor from the
// current folder. Under Wine, WINEDLLOVERRIDES=<dll>=n,b makes the loader take a DLL of
// that name from the search path as it would on Windows, instead of its built-in one.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const wchar_t* const kPlanted[] = {L"winhttp.dll",  L"crypt32.dll",  L"bcrypt.dll",
                                   L"iphlpapi.dll", L"powrprof.dll", L"wtsapi32.dll",
                                   L"netapi32.dll", L"secur32.dll",  L"dwmapi.dll"};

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

TEST(PlantedDlls, NoneLoadsFromTheProgramsFolderOrTheCurrentOne) {
  const fs::path exe = unix_to_windows(QUORVEL_ADHOC_EXE);
  const fs::path dll = unix_to_windows(QUORVEL_PLANTED_DLL);
  ASSERT_TRUE(fs::exists(exe)) << exe;
  ASSERT_TRUE(fs::exists(dll)) << dll;
  const fs::path downloads = fresh_folder(L"quorvel-downloads");
  const fs::path current = fresh_folder(L"quorvel-current");
  const fs::path copy = downloads / L"quorvel-adhoc.exe";
  fs::copy_file(exe, copy);
  for (const wchar_t* name : kPlanted) {
    fs::copy_file(dll, downloads / name);
    fs::copy_file(dll, current / name);
  }

  // Environment: ours, plus the overrides and a log folder of the test's own.
  std::wstring overrides = L"WINEDLLOVERRIDES=";
  for (const wchar_t* name : kPlanted) {
    std::wstring base(name);
    overrides += base.substr(0, base.size() - 4) + L",";
  }
  overrides.back() = L'=';
  overrides += L"n,b";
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

  std::wstring cmd = L"\"" + copy.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(copy.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT, env.data(), current.c_str(), &si, &pi))
      << GetLastError();

  // Wait until the program has loaded WinHTTP (its logo request at start-up does), so the
  // check below covers the delay-loaded DLLs too, not only the static imports.
  std::wstring winhttp_path;
  for (int i = 0; i < 600 && winhttp_path.empty(); ++i) {
    if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) break;
    for (const auto& m : loaded_modules(pi.hProcess))
      if (lower(fs::path(m).filename().wstring()) == L"winhttp.dll") winhttp_path = m;
  }
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(pi.hProcess, &code);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  EXPECT_EQ(code, STILL_ACTIVE) << "the program ended by itself";
  ASSERT_FALSE(winhttp_path.empty()) << "WinHTTP never loaded";
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_EQ(lower(fs::path(winhttp_path).parent_path().wstring()), lower(system))
      << fs::path(winhttp_path);
  for (const auto& dir : {downloads, current})
    for (const wchar_t* name : kPlanted) {
      fs::path marker = dir / name;
      marker += L".ran";
      EXPECT_FALSE(fs::exists(marker)) << marker << " was loaded";
    }
  std::error_code ec;
  fs::remove_all(downloads, ec);
  fs::remove_all(current, ec);
}

}  // namespace

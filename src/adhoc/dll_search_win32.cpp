#include "adhoc/dll_search.hpp"

#include <windows.h>

#include <string>

namespace quorvel::adhoc {

namespace {

// What the system DLLs the program uses (WinHTTP, Crypt32, SSPI, the health probes' APIs)
// load by name themselves, none of them a KnownDLL, and the delay-loaded ones of our own.
// Loaded once from System32 by full path, a later load by name finds the module already
// there, whatever search the loader of that moment would have made.
constexpr const wchar_t* kSystemDlls[] = {
    // WinHTTP and the network below it
    L"winhttp.dll",
    L"webio.dll",
    L"iphlpapi.dll",
    L"dnsapi.dll",
    L"winnsi.dll",
    L"mswsock.dll",
    L"dhcpcsvc.dll",
    L"dhcpcsvc6.dll",
    L"fwpuclnt.dll",
    L"rasadhlp.dll",
    // TLS, certificates and logons
    L"crypt32.dll",
    L"msasn1.dll",
    L"cryptnet.dll",
    L"wintrust.dll",
    L"cryptsp.dll",
    L"rsaenh.dll",
    L"bcrypt.dll",
    L"ncrypt.dll",
    L"ntasn1.dll",
    L"ncryptsslp.dll",
    L"dpapi.dll",
    L"secur32.dll",
    L"sspicli.dll",
    L"schannel.dll",
    L"kerberos.dll",
    L"msv1_0.dll",
    L"gpapi.dll",
    // The health probes and the session's own APIs
    L"powrprof.dll",
    L"umpdc.dll",
    L"wtsapi32.dll",
    L"winsta.dll",
    L"netapi32.dll",
    L"netutils.dll",
    L"srvcli.dll",
    L"wkscli.dll",
    L"samcli.dll",
    L"logoncli.dll",
    L"dsrole.dll",
    L"dwmapi.dll",
    L"version.dll",
    L"userenv.dll",
    L"profapi.dll",
    L"wbemcomn.dll",
};

}  // namespace

void restrict_dll_search() {
  // Takes the current folder out of the search for callers that name a full path with
  // LOAD_WITH_ALTERED_SEARCH_PATH, which the default directories below do not cover.
  SetDllDirectoryW(L"");
  // From here on LoadLibrary and LoadLibraryEx without search flags (the delay-load helper
  // among them) look in System32 only: not the program's folder, not the current one,
  // not PATH. Failing that there is nothing better to do than to carry on.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  // Wine workaround: Wine's DLLs load their own dependencies by name without honouring
  // SetDefaultDllDirectories (delay loads among them): measured, a planted dhcpcsvc.dll
  // beside the .exe (WINEDLLOVERRIDES n,b) loaded during the first request. Any loader that
  // searches that way finds these already loaded from System32 instead.
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring folder(system, n);
  for (const wchar_t* name : kSystemDlls) {
    const std::wstring path = folder + L"\\" + name;
    // Not every Windows has every one (webio is Windows 8 and later).
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    // Its own imports come from its folder (System32), then System32. Kept loaded.
    LoadLibraryExW(path.c_str(), nullptr,
                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
}

}  // namespace quorvel::adhoc

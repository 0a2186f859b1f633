// Platform facts and the platform's sources on Windows.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/health_collector/nvidia_nvml.hpp"
#include "core/health_collector/smart_smartctl.hpp"
#include "core/health_collector/sources_win32.hpp"
#include "core/platform/os_version.hpp"

namespace quorvel::health {

namespace {

// Answers platform questions from Win32 calls and wires the Windows adapters into one Sources.
// Failures that leave no usable fact throw SourceError, while an unknown architecture, an unset
// processor variable or a missing smartctl gives an empty string. The version getters share one
// helper, as do the two host name getters.
platform::WindowsVersion os_version() {
  auto v = platform::windows_version();
  if (!v) throw SourceError("RtlGetVersion unavailable");
  return *v;
}

std::string computer_name(COMPUTER_NAME_FORMAT fmt) {
  DWORD size = 0;
  // This call is expected to fail: it only stores the needed length, terminator included. The
  // second call stores the length without the terminator, which the resize then cuts off.
  GetComputerNameExW(fmt, nullptr, &size);
  std::wstring w(size + 1, L'\0');
  if (!GetComputerNameExW(fmt, w.data(), &size)) throw SourceError("GetComputerNameEx failed");
  w.resize(size);
  return narrow(w);
}

}  // namespace

std::string Win32Platform::system() { return "Windows"; }

std::string Win32Platform::release() { return platform::windows_release_name(os_version()); }

std::string Win32Platform::version() { return platform::windows_version_text(os_version()); }

std::string Win32Platform::machine() {
  SYSTEM_INFO si{};
  // The native variant reports the real processor even to a 32-bit process running under WOW64.
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    default:
      return "";
  }
}

std::string Win32Platform::node() { return computer_name(ComputerNameDnsHostname); }
std::string Win32Platform::fqdn() { return computer_name(ComputerNameDnsFullyQualified); }

std::string Win32Platform::processor() {
  wchar_t buf[512];
  DWORD n = GetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", buf, 512);
  // Zero means unset or empty; 512 or more is the size that would be needed, so buf holds no
  // usable text.
  if (n == 0 || n >= 512) return "";
  return narrow(std::wstring(buf, n));
}

std::string Win32Platform::timezone() {
  TIME_ZONE_INFORMATION tz{};
  if (GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID)
    throw SourceError("GetTimeZoneInformation failed");
  return narrow(tz.StandardName);
}

double Win32Platform::now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string Win32Platform::read_file(const std::string& path) {
  std::ifstream f(widen(path).c_str(), std::ios::binary);
  if (!f) throw SourceError("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string SmartctlSource::find() {
  // Only the installed copy: never a smartctl.exe from the working folder.
  wchar_t path[MAX_PATH];
  DWORD n = ExpandEnvironmentStringsW(L"%ProgramW6432%\\smartmontools\\bin\\smartctl.exe", path,
                                      MAX_PATH);
  // The count includes the terminator, so exactly MAX_PATH still fits.
  if (n == 0 || n > MAX_PATH) return "";
  DWORD attr = GetFileAttributesW(path);
  if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) return "";
  return narrow(path);
}

Sources platform_sources(std::shared_ptr<net::HttpClient> http, std::string external_ip_url) {
  Sources s;
  s.metrics = std::make_shared<Win32SystemMetrics>();
  s.platform = std::make_shared<Win32Platform>();
  s.wmi = std::make_shared<ComWmi>();
  s.registry = std::make_shared<Win32Registry>();
  s.commands = std::make_shared<Win32CommandRunner>();
  // The adapter runs smartctl through the same runner as s.commands; s.smart stays null when
  // nothing was found.
  if (auto smartctl = SmartctlSource::find(); !smartctl.empty())
    s.smart = std::make_shared<SmartctlSource>(s.commands, smartctl);
  s.nvidia = load_nvml();
  s.http = std::move(http);
  s.external_ip_url = std::move(external_ip_url);
  return s;
}

}  // namespace quorvel::health

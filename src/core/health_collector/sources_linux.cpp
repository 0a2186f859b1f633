// The platform's sources on Linux: no WMI and no registry.
#include <unistd.h>

#include "core/health_collector/nvidia_nvml.hpp"
#include "core/health_collector/platform_posix.hpp"
#include "core/health_collector/smart_smartctl.hpp"
#include "core/health_collector/system_metrics_proc.hpp"
#include "quorvel/settings.hpp"

namespace quorvel::health {

// Locates smartctl and assembles the Linux sources. The PATH folders are searched before the three
// sbin folders, which an ordinary user's PATH often lacks, and the first executable match wins.
std::string SmartctlSource::find() {
  std::string path = "/usr/sbin:/sbin:/usr/local/sbin";
  if (const char* env = getenv("PATH")) path = std::string(env) + ":" + path;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    pos = end + 1;
    // An empty PATH entry stands for the working folder by convention; here it is skipped.
    if (dir.empty()) continue;
    std::string candidate = dir + "/smartctl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Sources platform_sources() {
  Sources s;
  s.metrics = std::make_shared<ProcSystemMetrics>();
  s.platform = std::make_shared<PosixPlatform>();
  s.commands = std::make_shared<PosixCommandRunner>();
  // Without smartctl, s.smart stays null; when found, it shares the runner in s.commands.
  if (auto smartctl = SmartctlSource::find(); !smartctl.empty())
    s.smart = std::make_shared<SmartctlSource>(s.commands, smartctl);
  s.nvidia = load_nvml();
  s.http = net::HttpClient::Create(settings::EXTRA_CA_FILE);
  s.external_ip_url = settings::EXTERNAL_IP_URL;
  return s;
}

}  // namespace quorvel::health

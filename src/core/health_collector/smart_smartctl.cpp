#include "core/health_collector/smart_smartctl.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::health {

SmartctlSource::SmartctlSource(std::shared_ptr<CommandRunner> runner, std::string smartctl)
    : runner_(std::move(runner)), smartctl_(std::move(smartctl)) {}

std::string SmartctlSource::assessment(const std::string& device) {
  // smartctl's exit status is a bit mask of findings; the JSON says what it concluded.
  auto r = runner_->run(smartctl_, {"-H", "-j", device}, std::chrono::seconds(15), _NO_WINDOW);
  auto doc = nlohmann::json::parse(r.output, nullptr, false);
  if (!doc.is_object()) return "";
  auto st = doc.find("smart_status");
  if (st == doc.end() || !st->is_object()) return "";
  auto passed = st->find("passed");
  if (passed == st->end() || !passed->is_boolean()) return "";
  return passed->get<bool>() ? "PASS" : "FAIL";
}

}  // namespace quorvel::health

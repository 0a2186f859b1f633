// SMART overall assessment through smartmontools' smartctl, when it is installed.
#pragma once

#include <memory>
#include <string>

#include "core/health_collector/sources.hpp"

namespace quorvel::health {

class SmartctlSource : public SmartSource {
 public:
  SmartctlSource(std::shared_ptr<CommandRunner> runner, std::string smartctl);
  std::string assessment(const std::string& device) override;

  // The installed smartctl's path, or "" when there is none.
  static std::string find();

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::string smartctl_;
};

}  // namespace quorvel::health

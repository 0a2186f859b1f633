#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::adhoc {

// The PIN given with "--pin VALUE" or "--pin=VALUE" (last wins, split at the first "=");
// every other argument is ignored. args excludes the program name.
std::optional<std::string> parse_pin(const std::vector<std::string>& args);

}  // namespace quorvel::adhoc

/*
 * Scans the arguments once from left to right, each match overwriting the last, so without any
 * match the result stays nullopt.
 */
#include "adhoc/command_line.hpp"

namespace quorvel::adhoc {

std::optional<std::string> parse_pin(const std::vector<std::string>& args) {
  static constexpr std::string_view kEq = "--pin=";
  std::optional<std::string> pin;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--pin") {
      // A trailing --pin without a value keeps any earlier PIN.
      if (i + 1 < args.size()) pin = args[i + 1];
    } else if (a.compare(0, kEq.size(), kEq) == 0) {
      pin = a.substr(kEq.size());
    }
  }
  return pin;
}

}  // namespace quorvel::adhoc

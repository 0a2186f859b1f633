/*
 * Runs parse_pin over a table of argument lists and compares the optional string it returns, so an
 * absent value (nullopt) stays distinct from an empty one.
 */
#include "adhoc/command_line.hpp"

#include <gtest/gtest.h>

namespace {

using quorvel::adhoc::parse_pin;

struct Case {
  const char* what;
  std::vector<std::string> args;
  std::optional<std::string> pin;
};

TEST(ParsePin, Table) {
  // For "--pin" followed by "--pin=5" the result is "5", not "--pin=5": the second element is also
  // read as a joined option, and the last value wins.
  const Case cases[] = {
      {"no arguments", {}, std::nullopt},
      {"separate value", {"--pin", "123456"}, "123456"},
      {"joined value", {"--pin=123456"}, "123456"},
      {"bare trailing option", {"--pin"}, std::nullopt},
      {"bare trailing after a value keeps the value", {"--pin=111111", "--pin"}, "111111"},
      {"empty joined value", {"--pin="}, ""},
      {"last wins, separate then joined", {"--pin", "111111", "--pin=222222"}, "222222"},
      {"last wins, joined then separate", {"--pin=111111", "--pin", "222222"}, "222222"},
      {"split at the first equals sign", {"--pin=12=34"}, "12=34"},
      {"other arguments ignored", {"-v", "--pinx=9", "x", "--PIN=1"}, std::nullopt},
      {"value is scanned again but is no option", {"--pin", "--pin=5"}, "5"},
      {"spaces kept for the caller to strip", {"--pin", "   "}, "   "},
      {"unicode survives", {"--pin=ж12"}, "ж12"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a mismatch, so the streamed label tells which row failed.
    EXPECT_EQ(parse_pin(c.args), c.pin) << c.what;
  }
}

}  // namespace

#include "core/text/trim.hpp"

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

// Every white-space byte the probes, the PIN entry and /proc texts can carry goes at both
// ends (\v and \f too: one of the former copies kept them); inner space and non-ASCII stay.
TEST(Trim, StripsAsciiWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\r\n\v\f", ""},
      {"nothing to strip", "123456", "123456"},
      {"both ends", "  12 34\t\n", "12 34"},
      {"vertical tab and form feed", "\v\f123456\f\v", "123456"},
      {"sysfs line", "Discharging\n", "Discharging"},
      {"windows line end", "Intel(R) Core(TM)\r\n", "Intel(R) Core(TM)"},
      {"no-break space kept", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"nul is not white space", std::string("\0a", 2), std::string("\0a", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(strip(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace quorvel::text

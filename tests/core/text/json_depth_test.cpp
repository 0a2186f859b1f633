// Nesting depth measured on the text, before any tree is built.
#include <string>

#include <gtest/gtest.h>

#include "core/text/json_depth.hpp"

namespace {

using quorvel::text::json_depth_within;

// All openers come first, then as many closers, so the depth equals levels: 3 gives "[[[]]]". Pass
// open and close as a matching pair.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonDepth, CountsArraysAndObjectsButNotBracketsInStrings) {
  // The limit is inclusive: "[]" has depth 1, so it passes 1 and fails 0. In the escaped backslash
  // row the string ends after the two backslashes, so the object and both arrays count, 3 levels
  // against a limit of 2.
  const struct {
    const char* what;
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"scalar", "42", 0, true},
      {"empty array is one level", "[]", 1, true},
      {"empty array over a limit of 0", "[]", 0, false},
      {"object in array", R"([{"a":1}])", 2, true},
      {"object in array over 1", R"([{"a":1}])", 1, false},
      {"siblings do not add up", R"([[1],[2],{"a":[3]}])", 3, true},
      {"brackets in a string", R"({"t":"[[[[[[{{{{"})", 1, true},
      {"escaped quote keeps the string open", R"({"t":"\"[[[["})", 1, true},
      {"escaped backslash closes the string", R"({"t":"\\",  "u":[[1]]})", 2, false},
      {"exactly at the limit", nested(64), 64, true},
      {"one over the limit", nested(65), 64, false},
      {"deep objects", nested(65, '{', '}'), 64, false},
      {"stray closers never go below zero", "]]]][[", 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.what;
  }
}

// Both calls leave the limit out. The second text is an object around three arrays, depth 4, so
// the default must admit 4 levels and refuse 100000.
TEST(JsonDepth, HundredThousandLevelsAreRefusedWithTheDefaultLimit) {
  EXPECT_FALSE(json_depth_within(nested(100000)));
  EXPECT_TRUE(json_depth_within(R"({"type":"viewer_connected","relay_session_id":[[["x"]]]})"));
}

}  // namespace

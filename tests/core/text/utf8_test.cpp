/*
 * Runs tables of well-formed and malformed byte strings through the UTF-8 conversions and compares
 * the exact results. The first table feeds each input to three decoders, which makes their
 * different answers to the same damage visible side by side. The second covers the reader that
 * accepts exactly one character, and the last test goes the other way, from code points to bytes
 * and back. The rows share no state, so a new case can be added anywhere.
 */
#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

namespace quorvel::utf8 {
namespace {

// One input through every decoding policy: the strict decode (nothing when malformed), the
// replacing decode (one U+FFFD per bad sequence) and sanitize (one U+FFFD per bad byte).
TEST(Utf8, DecodingPolicies) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::u32string replaced;
    std::string sanitized;
  };
  // U+FFFD as its three UTF-8 bytes. The sanitized column repeats it once per bad byte: "\xE2\x97"
  // at the end is one cut-off sequence, so one U+FFFD when replaced, but two bytes, so r + r.
  const std::string r = "\xEF\xBF\xBD";
  // Texts holding a nul need an explicit length, or they would end at it. Some literals are split
  // because a hex escape takes in every hex digit after it: "\x9F" followed directly by 7 would be
  // read as one number.
  const Case cases[] = {
      {"empty", "", true, U"", ""},
      {"ascii", "PIN 12", true, U"PIN 12", "PIN 12"},
      {"nul kept", std::string("a\0b", 3), true, std::u32string(U"a\0b", 3),
       std::string("a\0b", 3)},
      {"two bytes", "caf\xC3\xA9", true, U"caf\u00E9", "caf\xC3\xA9"},
      {"three bytes", "\xE2\x97\x8F", true, U"\u25CF", "\xE2\x97\x8F"},
      {"four bytes", "\xF0\x9F\x93\x9E", true, U"\U0001F4DE", "\xF0\x9F\x93\x9E"},
      {"largest", "\xF4\x8F\xBF\xBF", true, U"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"truncated at the end", "ab\xE2\x97", false, U"ab\uFFFD", "ab" + r + r},
      {"truncated before ascii",
       "\xF0\x9F"
       "7",
       false, U"\uFFFD7", r + r + "7"},
      {"lone lead byte", "\xC3", false, U"\uFFFD", r},
      {"overlong slash", "\xC0\xAF", false, U"\uFFFD", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", false, U"\uFFFD", r + r + r},
      {"surrogate half", "\xED\xA0\x80x", false, U"\uFFFDx", r + r + r + "x"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, U"\uFFFD", r + r + r + r},
      {"stray continuation",
       "\x80"
       "1",
       false, U"\uFFFD1", r + "1"},
      {"no such lead byte",
       "\xFF\xF8"
       "a",
       false, U"\uFFFD\uFFFDa", r + r + "a"},
  };
  for (const auto& c : cases) {
    const auto strict = decode_strict(c.in);
    EXPECT_EQ(strict.has_value(), c.valid) << c.name;
    if (strict) {
      // A valid input has nothing to replace, so the same column serves the strict decode.
      EXPECT_EQ(*strict, c.replaced) << c.name;
    }
    EXPECT_EQ(decode_replacing(c.in), c.replaced) << c.name;
    EXPECT_EQ(sanitize(c.in), c.sanitized) << c.name;
  }
}

TEST(Utf8, SingleCodePoint) {
  struct Case {
    const char* name;
    std::string in;
    bool one;
    char32_t cp;
  };
  // The overlong row is 'A' (0x41) spread over two bytes and the surrogate row is U+DC00. Both
  // have the bit pattern of one character, yet must be refused.
  const Case cases[] = {
      {"ascii", "a", true, U'a'},
      {"two bytes", "\xC3\xA9", true, U'\u00E9'},
      {"four bytes", "\xF0\x9F\x98\x80", true, U'\U0001F600'},
      {"empty", "", false, 0},
      {"two characters", "ab", false, 0},
      {"character and more", "\xC3\xA9x", false, 0},
      {"lone lead byte", "\xC3", false, 0},
      {"stray continuation", "\x80", false, 0},
      {"overlong", "\xC1\x81", false, 0},
      {"surrogate", "\xED\xB0\x80", false, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(single_code_point(c.in, cp), c.one) << c.name;
    // On failure only the return value is checked; what cp then holds is left open.
    if (c.one) {
      EXPECT_EQ(cp, c.cp) << c.name;
    }
  }
}

TEST(Utf8, EncodeRoundTripsAndReplacesWhatUtf8CannotHold) {
  // The edges of each encoded length: up to U+007F one byte, U+0080 to U+07FF two, U+0800 to
  // U+FFFF three, U+10000 to U+10FFFF four.
  const std::u32string all = U"a\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF";
  const std::string bytes = encode(all);
  EXPECT_EQ(bytes, "a\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(decode_strict(bytes), all);
  EXPECT_EQ(encode(U'\U0001F4DE'), "\xF0\x9F\x93\x9E");
  // The first and last surrogate, the first value past U+10FFFF and the largest char32_t. Each
  // becomes U+FFFD, so the output stays valid UTF-8.
  for (char32_t bad :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    EXPECT_EQ(encode(bad), "\xEF\xBF\xBD") << static_cast<unsigned long>(bad);
  }
}

}  // namespace
}  // namespace quorvel::utf8

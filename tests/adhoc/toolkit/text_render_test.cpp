#include "adhoc/toolkit/text_render.hpp"

#include <gtest/gtest.h>

namespace quorvel::adhoc::text {
namespace {

TEST(DecodeUtf8, WellFormedAndMalformedInput) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string out;
  };
  const Case cases[] = {
      {"ascii", "PIN 12", U"PIN 12"},
      {"two bytes", "caf\xC3\xA9", U"caf\u00E9"},
      {"three bytes", "\xE2\x97\x8F  \xE2\x97\x8B", U"\u25CF  \u25CB"},
      {"four bytes", "\xF0\x9F\x93\x9E  1", U"\U0001F4DE  1"},
      {"truncated at the end", "ab\xE2\x97", U"ab\uFFFD"},
      {"truncated before ascii",
       "\xF0\x9F"
       "7",
       U"\uFFFD"
       "7"},
      {"overlong slash", "\xC0\xAF", U"\uFFFD"},
      {"surrogate half", "\xED\xA0\x80x", U"\uFFFDx"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD"},
      {"stray continuation",
       "\x80"
       "1",
       U"\uFFFD"
       "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8(c.in), c.out) << c.name;
}

TEST(DecodeUtf8, RoundTripsThroughEncode) {
  const std::string s = "\xF0\x9F\x94\xB4  Remote Session Active \xE2\x86\x92 \xC3\xA9";
  EXPECT_EQ(encode_utf8(decode_utf8(s)), s);
  EXPECT_EQ(encode_utf8(U"\U0001F4DE"), "\xF0\x9F\x93\x9E");
}

// Ten pixels per character, so widths are easy to reason about.
int tens(std::u32string_view s) { return static_cast<int>(s.size()) * 10; }

TEST(WrapLines, BreaksAtSpacesWithinTheWidth) {
  struct Case {
    const char* name;
    std::u32string text;
    int wrap;
    std::vector<std::u32string> lines;
  };
  const Case cases[] = {
      {"no wrapping keeps lines",
       U"Enter the 6-digit PIN from\nyour support email:",
       0,
       {U"Enter the 6-digit PIN from", U"your support email:"}},
      {"carriage return dropped", U"one\r\ntwo", 0, {U"one", U"two"}},
      {"empty text is one empty line", U"", 100, {U""}},
      {"fits exactly", U"abc def", 70, {U"abc def"}},
      {"breaks at the last space that fits", U"abc def ghi", 70, {U"abc def", U"ghi"}},
      {"spaces at the break are dropped", U"abc   def", 50, {U"abc", U"def"}},
      {"inner double spaces kept", U"\u25CF  \u25CB  \u25CB", 200, {U"\u25CF  \u25CB  \u25CB"}},
      {"a word wider than the line is split", U"abcdefgh ij", 30, {U"abc", U"def", U"gh", U"ij"}},
      {"paragraphs wrap on their own", U"aa bb\ncc dd", 20, {U"aa", U"bb", U"cc", U"dd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_lines(c.text, c.wrap, tens), c.lines) << c.name;
}

TEST(WrapLines, NoLineIsWiderThanTheWrapWidth) {
  std::u32string text =
      U"This PIN has expired. Ask your technician for a new support e-mail, or call us.";
  for (int wrap : {10, 35, 60, 120, 360}) {
    for (const auto& line : wrap_lines(text, wrap, tens)) {
      EXPECT_LE(tens(line), std::max(wrap, 10)) << "wrap " << wrap;
      EXPECT_FALSE(line.empty()) << "wrap " << wrap;
    }
  }
}

TEST(SplitRuns, GroupsNeighboursOfTheSameFont) {
  auto pick = [](char32_t c) { return c >= 0x10000 ? 1 : 0; };
  auto runs = split_runs(U"\U0001F4DE\U0001F534  +1 555", pick);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].font, 1);
  EXPECT_EQ(runs[0].text, U"\U0001F4DE\U0001F534");
  EXPECT_EQ(runs[1].font, 0);
  EXPECT_EQ(runs[1].text, U"  +1 555");
  EXPECT_TRUE(split_runs(U"", pick).empty());
}

TEST(PlainSymbol, StandsInForTheScreensSymbols) {
  EXPECT_EQ(plain_symbol(0x1F4DE), U'\u260E');  // telephone receiver -> black telephone
  EXPECT_EQ(plain_symbol(0x1F534), U'\u25CF');  // red circle -> black circle
  EXPECT_NE(plain_symbol(0x274C), 0u);
  EXPECT_NE(plain_symbol(0x23F3), 0u);
  EXPECT_EQ(plain_symbol(U'a'), 0u);
  EXPECT_EQ(plain_symbol(0x25CF), 0u);
}

// Faces as the renderers have them: the text face (Latin only), a symbol face, and a
// last-resort face that has everything but draws coloured symbols as outlines.
struct FakeFaces {
  int face_count() const { return 3; }
  bool last_resort(int i) const { return i == 2; }
  bool has(int i, char32_t cp) const {
    if (i == 0) return cp < 0x250;
    if (i == 1) return cp == U'\u260E' || cp == U'\u25CF';
    return true;
  }
};

TEST(FaceChoice, TextFaceFirstThenSymbolsThenTheLastResort) {
  const FakeFaces f;
  EXPECT_EQ(pick_face(f, U'a'), 0);
  EXPECT_EQ(pick_face(f, U'\n'), 0);
  EXPECT_EQ(pick_face(f, U'\u260E'), 1);
  EXPECT_EQ(pick_face(f, U'\U0001F4DE'), 2);
  // A plain symbol a proper face has beats the last-resort face's outline; a symbol with
  // no plain stand-in is left for the last resort.
  EXPECT_EQ(with_plain_symbols(f, U"\U0001F4DE 1 \U0001F534"), U"\u260E 1 \u25CF");
  EXPECT_EQ(with_plain_symbols(f, U"caf\u00E9 \u260E"), U"caf\u00E9 \u260E");
  EXPECT_EQ(with_plain_symbols(f, U"\U0001F600"), U"\U0001F600");
}

TEST(BlendOver, CompositesOntoTheBackground) {
  RgbaImage img;
  img.width = 3;
  img.height = 1;
  img.pixels = {255, 0,   0,   255,  // opaque red
                255, 0,   0,   0,    // transparent
                255, 255, 255, 128};
  auto rgb = blend_over(img, BG_DARK);
  ASSERT_EQ(rgb.size(), 9u);
  EXPECT_EQ((std::vector<std::uint8_t>(rgb.begin(), rgb.begin() + 3)),
            (std::vector<std::uint8_t>{255, 0, 0}));
  EXPECT_EQ((std::vector<std::uint8_t>(rgb.begin() + 3, rgb.begin() + 6)),
            (std::vector<std::uint8_t>{BG_DARK.r, BG_DARK.g, BG_DARK.b}));
  // Half way between white and the background, rounded.
  EXPECT_EQ(rgb[6], (255 * 128 + 0x1a * 127 + 127) / 255);
  EXPECT_EQ(rgb[8], (255 * 128 + 0x2e * 127 + 127) / 255);
}

TEST(BlendOver, ShortBufferShowsTheBackgroundInsteadOfReadingPastIt) {
  RgbaImage img;
  img.width = 4;
  img.height = 4;
  img.pixels.assign(10, 255);
  auto rgb = blend_over(img, BG_MID);
  ASSERT_EQ(rgb.size(), 48u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(rgb[i * 3], BG_MID.r);
    EXPECT_EQ(rgb[i * 3 + 2], BG_MID.b);
  }
}

}  // namespace
}  // namespace quorvel::adhoc::text

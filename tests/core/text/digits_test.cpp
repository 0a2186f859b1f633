#include "core/text/digits.hpp"

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

// Each script's digits, the edges of the table and its neighbours that are not digits.
TEST(Digits, EveryScriptsDecimalDigitsReadAsZeroToNine) {
  struct Case {
    char32_t cp;
    std::optional<char> digit;
  };
  const Case cases[] = {
      {U'0', '0'},
      {U'9', '9'},
      {U'/', std::nullopt},
      {U':', std::nullopt},
      {U'\uFF10', '0'},
      {U'\uFF19', '9'},  // full-width
      {U'\u0660', '0'},
      {U'\u0663', '3'},  // Arabic-Indic
      {U'\u06F5', '5'},  // Extended Arabic-Indic (Persian)
      {U'\u0966', '0'},
      {U'\u096F', '9'},  // Devanagari
      {U'\u0E52', '2'},  // Thai
      {U'\u1040', '0'},  // Myanmar
      {U'\U0001D7CE', '0'},
      {U'\U0001D7FF', '9'},       // mathematical, beyond the BMP
      {U'\U0001FBF9', '9'},       // segmented digits, the last run
      {U'\u00B2', std::nullopt},  // superscript two: a digit, not decimal
      {U'\u2460', std::nullopt},  // circled one
      {U'\u0965', std::nullopt},  // just before Devanagari zero
      {U'\u0970', std::nullopt},  // just after Devanagari nine
      {U'\u4E00', std::nullopt},  // CJK "one" is a letter
      {U'a', std::nullopt},
      {U'\0', std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decimal_digit(c.cp), c.digit) << "U+" << std::hex << static_cast<unsigned>(c.cp);
}

// Pasted forms of a PIN as e-mails and chat windows print it, and texts that must stay
// refusable (letters, signs, other symbols pass through for the field's check to see).
TEST(Digits, APastedNumberLosesItsSeparatorsAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "123456", "123456"},
      {"space in the middle", "123 456", "123456"},
      {"surrounding spaces and a line end", " 123456 \r\n", "123456"},
      {"tab", "123\t456", "123456"},
      {"hyphen", "123-456", "123456"},
      {"dots", "12.34.56", "123456"},
      {"no-break space", "123\u00A0456", "123456"},
      {"narrow no-break space", "123\u202F456", "123456"},
      {"thin space", "123\u2009456", "123456"},
      {"ideographic space", "123\u3000456", "123456"},
      {"zero-width space", "123\u200B456", "123456"},
      {"en dash", "123\u2013456", "123456"},
      {"em dash", "123\u2014456", "123456"},
      {"non-breaking hyphen", "123\u2011456", "123456"},
      {"minus sign", "123\u2212456", "123456"},
      {"middle dot", "123\u00B7456", "123456"},
      {"full-width", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", "123456"},
      {"full-width with a full-width hyphen", "\uFF11\uFF12\uFF13\uFF0D\uFF14\uFF15\uFF16",
       "123456"},
      {"Arabic-Indic", "\u0661\u0662\u0663 \u0664\u0665\u0666", "123456"},
      {"Devanagari", "\u0967\u0968\u0969\u096A\u096B\u096C", "123456"},
      {"mixed scripts", "1\uFF12\u0663-4\u096B6", "123456"},
      {"only separators", " - . ", ""},
      {"letters stay", "PIN: 123 456", "PIN:123456"},
      {"a letter O stays", "12O 456", "12O456"},
      {"plus and slash stay", "+123/456", "+123/456"},
      {"superscript stays", "12\u00B3456", "12\u00B3456"},
      {"malformed UTF-8 stays",
       "12\xFF"
       "34",
       "12\xFF"
       "34"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_pasted_digits(c.in), c.out) << c.name;
}

// Typed text: digits are mapped, but a typed separator is not dropped (the field refuses
// it as before, so a space key never silently vanishes).
TEST(Digits, TypedTextMapsDigitsOnly) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"ASCII digit", "7", "7"},
      {"Arabic-Indic seven", "\u0667", "7"},
      {"full-width seven", "\uFF17", "7"},
      {"Bengali four", "\u09EA", "4"},
      {"space is kept", " ", " "},
      {"hyphen is kept", "-", "-"},
      {"letter", "x", "x"},
      {"non-digit beyond the BMP", "\U0001F600", "\U0001F600"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_digits(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace quorvel::text

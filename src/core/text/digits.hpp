// Digits as people write them: any script's decimal digits read as 0-9, and a pasted
// number freed of the spaces, dashes and dots it is often grouped with.
#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/decimal_digits_table.hpp"
#include "core/text/utf8.hpp"

namespace quorvel::text {

// '0'..'9' for a Unicode decimal digit of any script; nullopt for anything else.
inline std::optional<char> decimal_digit(char32_t cp) {
  const auto* end = std::end(kDecimalDigitZeros);
  const auto* it = std::upper_bound(std::begin(kDecimalDigitZeros), end, cp);
  if (it == std::begin(kDecimalDigitZeros)) return std::nullopt;
  const char32_t zero = *(it - 1);
  if (cp - zero > 9) return std::nullopt;
  return static_cast<char>('0' + (cp - zero));
}

// What separates the groups of a number written for people to read: white space of every
// kind (no-break and thin spaces, invisible ones a copy brings along), hyphens, dashes and
// minus signs, dots and middle dots.
inline bool digit_group_separator(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u00A0':
    case U'\u1680':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
    case U'\u200B':
    case U'\u2060':
    case U'\uFEFF':  // zero-width space, word joiner, BOM
    case U'-':
    case U'\u00AD':
    case U'\u2212':
    case U'\uFE58':
    case U'\uFE63':
    case U'\uFF0D':
    case U'\u2E3A':
    case U'\u2E3B':
    case U'.':
    case U'\u00B7':
    case U'\u2024':
    case U'\u2027':
    case U'\u30FB':
    case U'\u3002':
    case U'\uFF0E':
    case U'\uFF61':
      return true;
    default:
      return (cp >= U'\u2000' && cp <= U'\u200A') ||  // en quad .. hair space
             (cp >= U'\u2010' && cp <= U'\u2015');    // hyphen .. horizontal bar
  }
}

namespace detail {
// Decimal digits mapped to 0-9, group separators dropped when asked; everything else
// (malformed UTF-8 included) as it was.
inline std::string map_digits(std::string_view s, bool drop_separators) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    const utf8::Sequence q = utf8::next(s, at);
    if (q.valid && drop_separators && digit_group_separator(q.cp)) {
      // dropped
    } else if (std::optional<char> d = q.valid ? decimal_digit(q.cp) : std::nullopt) {
      out += *d;
    } else {
      out.append(s.substr(at, q.size));
    }
    at += q.size;
  }
  return out;
}
}  // namespace detail

// Every decimal digit mapped to 0-9; everything else (malformed UTF-8 included) as it was.
inline std::string ascii_digits(std::string_view s) { return detail::map_digits(s, false); }

// A pasted number as a digits-only field wants it: separators dropped, digits mapped to
// 0-9. Anything else stays, so the field's own check still refuses it.
inline std::string normalise_pasted_digits(std::string_view s) {
  return detail::map_digits(s, true);
}

}  // namespace quorvel::text

// UTF-16 code units of code points, portable (the Win32 conversions of whole strings are in
// utf16_win32.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::utf16 {

// One code point as one or two UTF-16 code units (a surrogate pair above U+FFFF). A
// surrogate or a value past U+10FFFF becomes U+FFFD.
struct Units {
  char16_t unit[2] = {0, 0};
  std::size_t size = 0;

  const char16_t* begin() const { return unit; }
  const char16_t* end() const { return unit + size; }
};

constexpr Units units(char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x10000) return {{static_cast<char16_t>(cp), 0}, 1};
  cp -= 0x10000;
  return {
      {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))},
      2};
}

// Appends cp to a UTF-16 string of any 16-bit code unit type (std::u16string, and
// std::wstring on Windows).
template <typename String>
void append(String& out, char32_t cp) {
  static_assert(sizeof(typename String::value_type) == 2, "UTF-16 needs 16-bit code units");
  for (char16_t u : units(cp)) out.push_back(static_cast<typename String::value_type>(u));
}

template <typename String = std::u16string>
String encode(std::u32string_view s) {
  String out;
  out.reserve(s.size());
  for (char32_t cp : s) append(out, cp);
  return out;
}

}  // namespace quorvel::utf16

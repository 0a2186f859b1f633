// Small UTF-8 helpers shared by the input and clipboard adapters.
#pragma once

#include <string>

namespace quorvel::session::utf8 {

// Decodes s when it holds exactly one well-formed code point; otherwise returns false.
inline bool single_code_point(const std::string& s, char32_t& out) {
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t len;
  char32_t cp;
  if (p[0] < 0x80) { len = 1; cp = p[0]; }
  else if ((p[0] & 0xe0) == 0xc0) { len = 2; cp = p[0] & 0x1f; }
  else if ((p[0] & 0xf0) == 0xe0) { len = 3; cp = p[0] & 0x0f; }
  else if ((p[0] & 0xf8) == 0xf0) { len = 4; cp = p[0] & 0x07; }
  else return false;
  // Checked before the loop, so a truncated sequence is never read past its end and a second code
  // point after the first is refused.
  if (s.size() != len) return false;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // Smallest value each length may carry, indexed by len. Overlong forms fail here: C0 80 decodes
  // to 0, below the 0x80 that two bytes require. Surrogates and values above 0x10ffff fail too,
  // and out stays untouched.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  out = cp;
  return true;
}

// Picks the shortest form by range, then emits six bits per continuation byte: 0x20AC becomes E2
// 82 AC. The value is not validated, so callers pass a real code point.
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace quorvel::session::utf8

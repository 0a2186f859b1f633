// UTF-8 decoding and encoding. Callers differ in what they do with malformed input (reject
// it, or replace it with U+FFFD), so each policy is its own function over one decoder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One sequence read at s[at] (at < s.size()). When not valid, `size` is how many bytes it
// spans: the lead byte plus the continuation bytes that followed it, at least 1.
struct Sequence {
  char32_t cp = 0;
  std::size_t size = 1;
  bool valid = false;
};

inline Sequence next(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char b0 = byte(0);
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  if (b0 < 0x80) return {b0, 1, true};
  if ((b0 & 0xE0) == 0xC0)
    len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0)
    len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0)
    len = 4, cp = b0 & 0x07, min = 0x10000;
  else
    return {};
  std::size_t got = 1;
  while (got < len && at + got < s.size() && (byte(got) & 0xC0) == 0x80) {
    cp = (cp << 6) | (byte(got) & 0x3F);
    ++got;
  }
  // Overlong forms, surrogates and values past U+10FFFF are as malformed as a short
  // sequence: each could otherwise smuggle a different character past a filter.
  if (got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, got, false};
  return {cp, len, true};
}

// Code points of s, or nothing when any sequence is malformed.
inline std::optional<std::u32string> decode_strict(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Sequence q = next(s, i);
    if (!q.valid) return std::nullopt;
    out.push_back(q.cp);
    i += q.size;
  }
  return out;
}

// Code points of s; each malformed or truncated sequence becomes one U+FFFD.
inline std::u32string decode_replacing(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Sequence q = next(s, i);
    out.push_back(q.valid ? q.cp : kReplacement);
    i += q.size;
  }
  return out;
}

// s as well-formed UTF-8: every byte that does not start a well-formed sequence becomes
// U+FFFD on its own, so a bad three-byte sequence gives three replacements.
inline std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Sequence q = next(s, i);
    if (q.valid) {
      out.append(s.substr(i, q.size));
      i += q.size;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Decodes s when it holds exactly one well-formed code point; otherwise returns false.
inline bool single_code_point(std::string_view s, char32_t& out) {
  if (s.empty()) return false;
  const Sequence q = next(s, 0);
  if (!q.valid || q.size != s.size()) return false;
  out = q.cp;
  return true;
}

// Appends cp; a surrogate or a value past U+10FFFF is written as U+FFFD.
inline void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline std::string encode(char32_t cp) {
  std::string out;
  append(out, cp);
  return out;
}

inline std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append(out, cp);
  return out;
}

}  // namespace quorvel::utf8

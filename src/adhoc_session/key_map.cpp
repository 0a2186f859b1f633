#include "adhoc_session/key_map.hpp"

#include <string_view>

namespace quorvel::session {
namespace {

struct Named {
  std::string_view viewer;
  std::string_view synth;
};

constexpr Named kNamed[] = {
    {"Enter", "enter"},     {"Backspace", "backspace"}, {"Delete", "delete"},
    {"Tab", "tab"},         {"Escape", "esc"},          {"ArrowUp", "up"},
    {"ArrowDown", "down"},  {"ArrowLeft", "left"},      {"ArrowRight", "right"},
    {"Home", "home"},       {"End", "end"},             {"PageUp", "pageup"},
    {"PageDown", "pagedown"}, {"Insert", "insert"},     {"Control", "ctrl"},
    {"Alt", "alt"},         {"Shift", "shift"},         {"Meta", "win"},
    {"CapsLock", "capslock"}, {" ", "space"},           {"F1", "f1"},
    {"F2", "f2"},           {"F3", "f3"},               {"F4", "f4"},
    {"F5", "f5"},           {"F6", "f6"},               {"F7", "f7"},
    {"F8", "f8"},           {"F9", "f9"},               {"F10", "f10"},
    {"F11", "f11"},         {"F12", "f12"},
};

// Decodes s when it is exactly one well-formed UTF-8 code point.
bool single_code_point(const std::string& s, char32_t& cp) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n == 1) {
    if (b[0] >= 0x80) return false;
    cp = b[0];
    return true;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((b[0] & 0xE0) == 0xC0) len = 2, cp = b[0] & 0x1F, min = 0x80;
  else if ((b[0] & 0xF0) == 0xE0) len = 3, cp = b[0] & 0x0F, min = 0x800;
  else if ((b[0] & 0xF8) == 0xF0) len = 4, cp = b[0] & 0x07, min = 0x10000;
  else return false;
  if (n != len) return false;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b[i] & 0x3F);
  }
  return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

std::string encode(char32_t cp) {
  std::string out;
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
  return out;
}

// Simple lower-case mapping for the scripts found on keyboard layouts (Latin, Greek,
// Cyrillic); other scripts on keyboards are caseless. Kept by hand instead of pulling in a
// Unicode library for one character per key press, and identical on both platforms.
char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // U+00D7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((c >= 0xC0 && c <= 0xDE) && c != 0xD7) return c + 32;  // Latin-1
  if (c >= 0x100 && c <= 0x17F) {                            // Latin Extended-A
    if (c == 0x130) return 'i';                              // İ
    if (c == 0x178) return 0xFF;                             // Ÿ
    // In these two runs the capitals are odd (U+0141 becomes U+0142), while in the rest of the
    // block they are even (U+0100 becomes U+0101).
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2) ? c + 1 : c;
    // U+0138 is a lower-case letter with an even number; without this line the parity rule below
    // would turn it into U+0139, a different capital.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek capitals
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;  // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // Capitals are even here; U+0482 to U+0489 are a sign and combining marks, not letter pairs.
  if (c >= 0x460 && c <= 0x4FF && c % 2 == 0 && !(c >= 0x482 && c <= 0x489)) {
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return c;
    return c + 1;
  }
  // From U+04C1 to U+04CE the parity flips, so the branch above leaves even values alone and odd
  // ones are raised here: U+04C1 becomes U+04C2.
  if (c >= 0x4C1 && c <= 0x4CD && c % 2 == 1) return c + 1;
  return c;
}

}  // namespace

std::string _map_key(const std::string& key) {
  for (const auto& n : kNamed) {
    if (key == n.viewer) return std::string(n.synth);
  }
  char32_t cp = 0;
  if (!key.empty() && single_code_point(key, cp)) return encode(to_lower(cp));
  return key;
}

}  // namespace quorvel::session

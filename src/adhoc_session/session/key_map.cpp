#include "adhoc_session/session/key_map.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>
#include <string_view>

#include "core/text/utf8.hpp"

namespace quorvel::session {
namespace {

struct Named {
  std::string_view viewer;
  std::string_view synth;
};

constexpr Named kNamed[] = {
    {"Enter", "enter"},
    {"Backspace", "backspace"},
    {"Delete", "delete"},
    {"Tab", "tab"},
    {"Escape", "esc"},
    {"ArrowUp", "up"},
    {"ArrowDown", "down"},
    {"ArrowLeft", "left"},
    {"ArrowRight", "right"},
    {"Home", "home"},
    {"End", "end"},
    {"PageUp", "pageup"},
    {"PageDown", "pagedown"},
    {"Insert", "insert"},
    {"Control", "ctrl"},
    {"Alt", "alt"},
    {"Shift", "shift"},
    {"Meta", "win"},
    {"CapsLock", "capslock"},
    {" ", "space"},
    {"F1", "f1"},
    {"F2", "f2"},
    {"F3", "f3"},
    {"F4", "f4"},
    {"F5", "f5"},
    {"F6", "f6"},
    {"F7", "f7"},
    {"F8", "f8"},
    {"F9", "f9"},
    {"F10", "f10"},
    {"F11", "f11"},
    {"F12", "f12"},
};

// Simple lower-case mapping for the scripts found on keyboard layouts (Latin, Greek,
// Cyrillic); other scripts on keyboards are caseless. Kept by hand instead of pulling in a
// Unicode library for one character per key press, and identical on both platforms.
char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE) && c != 0xD7) return c + 32;  // Latin-1
  if (c >= 0x100 && c <= 0x17F) {                            // Latin Extended-A
    if (c == 0x130) return 'i';                              // İ
    if (c == 0x178) return 0xFF;                             // Ÿ
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2) ? c + 1 : c;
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
  if (c >= 0x460 && c <= 0x4FF && c % 2 == 0 && !(c >= 0x482 && c <= 0x489)) {
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return c;
    return c + 1;
  }
  if (c >= 0x4C1 && c <= 0x4CD && c % 2 == 1) return c + 1;
  return c;
}

}  // namespace

std::string _map_key(const std::string& key) {
  for (const auto& n : kNamed) {
    if (key == n.viewer) return std::string(n.synth);
  }
  char32_t cp = 0;
  if (utf8::single_code_point(key, cp)) return utf8::encode(to_lower(cp));
  return key;
}

}  // namespace quorvel::session

namespace quorvel::session {

Key viewer_key(const std::string& key) {
  if (auto parsed = parse_key(_map_key(key))) return *parsed;
  throw std::invalid_argument("unknown key \"" + shown_in_log(key) + "\"");
}

MouseButton viewer_button(const std::string& button) {
  if (auto parsed = parse_button(button)) return *parsed;
  throw std::invalid_argument("unknown mouse button \"" + shown_in_log(button) + "\"");
}

// The one line for the characters a "type_text" left out: "Typing error: skipped 2
// characters with no key (U+0001, U+001B)", with the injector's reason when it gave one.
std::string skipped_typing(const std::vector<char32_t>& skipped, const std::string& reason) {
  std::string out = "Typing error: skipped " + std::to_string(skipped.size()) +
                    (skipped.size() == 1 ? " character" : " characters") + " with no key (";
  constexpr std::size_t kShown = 8;
  for (std::size_t i = 0; i < skipped.size() && i < kShown; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "%sU+%04X", i ? ", " : "", static_cast<unsigned>(skipped[i]));
    out += code;
  }
  if (skipped.size() > kShown) out += ", ...";
  out += ")";
  if (!reason.empty()) out += ": " + reason;
  return out;
}

std::string shown_in_log(const std::string& text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++kept) {
    if (kept == limit) return out + "...";
    const utf8::Sequence q = utf8::next(text, i);
    char hex[16];
    if (!q.valid) {
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += hex;
      ++i;
      continue;
    }
    if (q.cp < 0x20 || (q.cp >= 0x7F && q.cp < 0xA0) || q.cp == 0x2028 || q.cp == 0x2029) {
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(q.cp));
      out += hex;
    } else if (q.cp == '"' || q.cp == '\\') {
      out += '\\';
      out += static_cast<char>(q.cp);
    } else {
      out.append(text, i, q.size);
    }
    i += q.size;
  }
  return out;
}

}  // namespace quorvel::session

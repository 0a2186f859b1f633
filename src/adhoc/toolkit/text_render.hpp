// Text and image helpers shared by the window renderers. Both renderers lay text out
// themselves (line breaks, wrapping, font runs) so that what they measure is exactly what
// they draw, and so that symbols missing from the UI font can come from another font.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adhoc/toolkit/theme.hpp"
#include "adhoc/toolkit/widgets.hpp"

namespace quorvel::adhoc::text {

// UTF-8 to code points; a malformed or truncated sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);

// Width in device pixels of a piece of one line.
using WidthFn = std::function<int(std::u32string_view)>;

// Lines of `text`: split at '\n' (a preceding '\r' is dropped), then, when wrap_px > 0,
// broken at spaces so no line is wider than wrap_px. A single word wider than wrap_px is
// broken between characters. The spaces at a break are dropped.
std::vector<std::u32string> wrap_lines(std::u32string_view text, int wrap_px, const WidthFn& width);

// Consecutive code points drawn with the same font. pick(cp) names the font for cp.
struct Run {
  int font = 0;
  std::u32string text;
};
std::vector<Run> split_runs(std::u32string_view line, const std::function<int(char32_t)>& pick);

// A plain symbol of the same meaning inside the Basic Multilingual Plane, for a symbol no
// installed font can draw (telephone receiver -> black telephone, red circle -> black
// circle ...); 0 when there is none.
char32_t plain_symbol(char32_t cp);

// The face choice both renderers make over their fonts, face 0 being the text face. A Set
// offers face_count(), has(i, cp) (face i draws cp) and last_resort(i) (face i draws
// coloured symbols as outlines, so it is used only when no plain symbol will do).
template <class Set>
int pick_face(const Set& set, char32_t cp) {
  if (cp < 0x20 || set.has(0, cp)) return 0;
  for (int i = 1; i < set.face_count(); ++i)
    if (set.has(i, cp)) return i;
  return 0;
}

template <class Set>
bool any_face(const Set& set, char32_t cp, bool last_resort = true) {
  for (int i = 0; i < set.face_count(); ++i)
    if ((last_resort || !set.last_resort(i)) && set.has(i, cp)) return true;
  return false;
}

// Symbols no face draws well become a plain one of the same meaning when a face has
// that; the last-resort face is used only when there is no such symbol.
template <class Set>
std::u32string with_plain_symbols(const Set& set, std::u32string s) {
  for (auto& c : s) {
    if (c < 0x80 || any_face(set, c, false)) continue;
    if (char32_t alt = plain_symbol(c); alt && any_face(set, alt)) c = alt;
  }
  return s;
}

// `image` composited over `bg`: RGB rows, width * height * 3 bytes.
std::vector<std::uint8_t> blend_over(const RgbaImage& image, Rgb bg);

}  // namespace quorvel::adhoc::text

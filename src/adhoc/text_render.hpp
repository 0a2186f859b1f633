// Text and image helpers shared by the window renderers. Both renderers lay text out
// themselves (line breaks, wrapping, font runs) so that what they measure is exactly what
// they draw, and so that symbols missing from the UI font can come from another font.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adhoc/theme.hpp"
#include "adhoc/widgets.hpp"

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

// `image` composited over `bg`: RGB rows, width * height * 3 bytes.
std::vector<std::uint8_t> blend_over(const RgbaImage& image, Rgb bg);

}  // namespace quorvel::adhoc::text

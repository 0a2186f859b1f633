#include "adhoc_session/desktop/cursor_blend.hpp"

#include <algorithm>

namespace quorvel::session {

void blend_cursor(BgrxFrame& frame, const MonitorRect& area, const CursorImage& cursor) {
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.argb.size() < static_cast<std::size_t>(cursor.width) * cursor.height)
    return;
  // Cursor position in frame pixels; 64-bit so far-off coordinates cannot overflow.
  const long long ox = static_cast<long long>(cursor.left) - area.left;
  const long long oy = static_cast<long long>(cursor.top) - area.top;
  const long long w = std::min<long long>(frame.width, area.width);
  const long long h = std::min<long long>(frame.height, area.height);
  const long long x0 = std::max<long long>(0, ox), x1 = std::min<long long>(w, ox + cursor.width);
  const long long y0 = std::max<long long>(0, oy), y1 = std::min<long long>(h, oy + cursor.height);
  for (long long y = y0; y < y1; ++y) {
    const std::uint32_t* src = cursor.argb.data() + (y - oy) * cursor.width + (x0 - ox);
    std::uint8_t* dst = frame.pixels.data() + y * frame.stride + x0 * 4;
    for (long long x = x0; x < x1; ++x, ++src, dst += 4) {
      const std::uint32_t p = *src;
      const unsigned a = p >> 24;
      if (a == 0 && (p & 0xffffff) == 0) continue;
      const unsigned keep = 255 - a;
      // Premultiplied: colour + background * (1 - alpha); clamp guards malformed input.
      auto mix = [keep](unsigned s, unsigned d) {
        return static_cast<std::uint8_t>(std::min(255u, s + (d * keep + 127) / 255));
      };
      dst[0] = mix(p & 0xff, dst[0]);
      dst[1] = mix((p >> 8) & 0xff, dst[1]);
      dst[2] = mix((p >> 16) & 0xff, dst[2]);
    }
  }
}

}  // namespace quorvel::session

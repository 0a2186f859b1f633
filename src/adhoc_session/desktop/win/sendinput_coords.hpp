// Pointer positions for SendInput's absolute moves: 0..65535 spans the virtual desktop.
// Pure arithmetic, kept apart so the round trip is tested on every platform.
#pragma once

#include <cstdint>

namespace quorvel::session {

// Aims at the centre of pixel x, so both decodings in use, floor(n * w / 65536) and
// round(n * (w - 1) / 65535), land on x for every pixel of a desktop up to 32768 wide.
// Positions beyond the desktop are clamped to its edge pixels.
constexpr int normalise_absolute(int x, int origin, int extent) {
  if (extent <= 1) return 0;
  std::int64_t offset = static_cast<std::int64_t>(x) - origin;
  if (offset < 0) offset = 0;
  if (offset > extent - 1) offset = extent - 1;
  std::int64_t n = ((2 * offset + 1) * 65536) / (2 * static_cast<std::int64_t>(extent));
  return static_cast<int>(n > 65535 ? 65535 : n);
}

}  // namespace quorvel::session

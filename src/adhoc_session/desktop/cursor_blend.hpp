// The customer's pointer drawn into a grabbed frame: neither GDI nor XShm captures it.
#pragma once

#include <cstdint>
#include <vector>

#include "adhoc_session/desktop/screen_capturer.hpp"

namespace quorvel::session {

// A cursor shape in premultiplied ARGB (0xAARRGGBB), placed with its top-left corner at
// (left, top) in virtual-desktop pixels (the pointer's position minus the hotspot).
struct CursorImage {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // width * height, row by row
};

// Alpha-blends the cursor onto frame, which shows the virtual-desktop rectangle `area`.
// Parts outside the frame are clipped; a cursor wholly outside draws nothing.
void blend_cursor(BgrxFrame& frame, const MonitorRect& area, const CursorImage& cursor);

}  // namespace quorvel::session

// Viewer pointer positions (fractions of the shown monitor) to virtual-desktop pixels.
#pragma once

#include <utility>

#include "adhoc_session/desktop/screen_capturer.hpp"

namespace quorvel::session {

// px = left + x * width, py = top + y * height, each truncated towards zero. Fractions
// outside 0..1 are not clamped: they land beyond the monitor's edges. Throws
// std::out_of_range when a position does not fit an int.
std::pair<int, int> map_pointer(const MonitorRect& monitor, double x, double y);

}  // namespace quorvel::session

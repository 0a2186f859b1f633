// Monitor numbering shared by capture, pointer mapping and the monitor layout message:
// 0 is the bounding box of all monitors, 1..n the physical monitors in platform order.
#pragma once

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "adhoc_session/desktop/screen_capturer.hpp"

namespace quorvel::session {

struct Monitor {
  int index = 0;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool primary = false;  // left and top both 0
};

// {"index","left","top","width","height","primary"} in that order.
nlohmann::ordered_json to_json(const Monitor& monitor);

// Monitors 1..n as the capturer lists them now.
std::vector<Monitor> _get_monitors(ScreenCapturer& capturer);
// Width and height of monitor 1.
std::pair<int, int> _get_screen_size(ScreenCapturer& capturer);
// Geometry of monitor index (0 = bounding box) as it is now; throws std::out_of_range
// when that monitor does not exist.
MonitorRect monitor_geometry(ScreenCapturer& capturer, int index);

}  // namespace quorvel::session

#include "adhoc_session/session/monitors.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quorvel::session {

nlohmann::ordered_json to_json(const Monitor& monitor) {
  nlohmann::ordered_json j;
  j["index"] = monitor.index;
  j["left"] = monitor.left;
  j["top"] = monitor.top;
  j["width"] = monitor.width;
  j["height"] = monitor.height;
  j["primary"] = monitor.primary;
  return j;
}

std::vector<Monitor> _get_monitors(ScreenCapturer& capturer) {
  const auto rects = capturer.list_monitors();
  std::vector<Monitor> monitors;
  monitors.reserve(rects.size());
  int index = 1;
  for (const auto& r : rects) {
    // The monitor at the virtual desktop's origin is the primary one, whatever the platform says.
    monitors.push_back({index++, r.left, r.top, r.width, r.height, r.left == 0 && r.top == 0});
  }
  return monitors;
}

std::pair<int, int> _get_screen_size(ScreenCapturer& capturer) {
  const auto rects = capturer.list_monitors();
  if (rects.empty()) throw std::runtime_error("no monitor found");
  return {rects.front().width, rects.front().height};
}

MonitorRect monitor_geometry(ScreenCapturer& capturer, int index) {
  const auto rects = capturer.list_monitors();
  if (index < 0 || static_cast<std::size_t>(index) > rects.size() || rects.empty()) {
    throw std::out_of_range("monitor " + std::to_string(index) + " does not exist (" +
                            std::to_string(rects.size()) + " monitors)");
  }
  if (index > 0) return rects[static_cast<std::size_t>(index) - 1];
  int left = rects.front().left, top = rects.front().top;
  int right = left + rects.front().width, bottom = top + rects.front().height;
  for (const auto& r : rects) {
    left = std::min(left, r.left);
    top = std::min(top, r.top);
    right = std::max(right, r.left + r.width);
    bottom = std::max(bottom, r.top + r.height);
  }
  return {left, top, right - left, bottom - top};
}

}  // namespace quorvel::session

#include "adhoc_session/session/pointer_map.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorvel::session {
namespace {

int axis(int origin, double fraction, int extent) {
  const double v = std::trunc(static_cast<double>(origin) + fraction * static_cast<double>(extent));
  // Converting an out-of-range double to int is undefined; a wild fraction fails the message.
  if (!(v >= static_cast<double>(std::numeric_limits<int>::min()) &&
        v <= static_cast<double>(std::numeric_limits<int>::max()))) {
    throw std::out_of_range("pointer position out of range");
  }
  return static_cast<int>(v);
}

}  // namespace

std::pair<int, int> map_pointer(const MonitorRect& monitor, double x, double y) {
  return {axis(monitor.left, x, monitor.width), axis(monitor.top, y, monitor.height)};
}

}  // namespace quorvel::session

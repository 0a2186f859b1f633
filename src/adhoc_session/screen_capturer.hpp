// Screen capture port. Adapters: GDI (Windows), XShm (X11).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quorvel::session {

// A physical monitor in virtual-desktop pixels (left/top may be negative).
struct MonitorRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// 32 bits per pixel: blue, green, red, one ignored byte. stride in bytes.
struct BgrxFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;
};

// A grab that failed because the desktop cannot be read right now (another desktop has the
// input, the server refused the picture): the technician is shown a placard, not an error.
class DesktopUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thread-safe: monitors are listed on the session thread and the worker pool, grabs run
// on the worker pool. Expensive handles may be cached, but every call sees the current
// monitor layout. Failures throw std::runtime_error with the platform's text.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // Physical monitors in the platform's order.
  virtual std::vector<MonitorRect> list_monitors() = 0;
  // Copies the given area of the virtual desktop into out (resized as needed), with the
  // customer's pointer drawn in where it lies on that area.
  virtual void grab(const MonitorRect& area, BgrxFrame& out) = 0;

  // The platform's adapter; throws PortUnavailable when no display can be reached.
  static std::unique_ptr<ScreenCapturer> Create();
};

}  // namespace quorvel::session

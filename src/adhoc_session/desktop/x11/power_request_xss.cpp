#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <memory>

#include "adhoc_session/desktop/power_request.hpp"
#include "adhoc_session/desktop/x11/x11_display.hpp"
#include "core/platform/port_unavailable.hpp"

namespace quorvel::session {
namespace {

// The suspension belongs to the connection that asked for it (the server lifts it when
// the client goes), so the request keeps a connection of its own open. The server's
// suspension also holds off DPMS blanking.
class ScreenSaverSuspend final : public PowerRequest {
 public:
  ScreenSaverSuspend() : display_(x11::open_display()) {
    if (!display_) throw PortUnavailable("cannot open the X display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XScreenSaverQueryExtension(display_.get(), &event_base, &error_base) ||
        !XScreenSaverQueryVersion(display_.get(), &major, &minor) ||
        (major < 1 || (major == 1 && minor < 1)))
      throw PortUnavailable("the X server has no screen saver extension 1.1");
    XScreenSaverSuspend(display_.get(), True);
    XFlush(display_.get());
  }
  ~ScreenSaverSuspend() override {
    XScreenSaverSuspend(display_.get(), False);
    XFlush(display_.get());
  }

 private:
  x11::DisplayPtr display_;
};

}  // namespace

std::unique_ptr<PowerRequest> PowerRequest::Create() {
  return std::make_unique<ScreenSaverSuspend>();
}

}  // namespace quorvel::session

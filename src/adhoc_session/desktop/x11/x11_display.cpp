#include "adhoc_session/desktop/x11/x11_display.hpp"

#include <mutex>

namespace quorvel::session::x11 {
namespace {

// Xlib has one error handler per process; traps on different threads take turns, and a
// trap inside another (same thread) shares the outer one's handler.
std::recursive_mutex trap_mutex;
int depth = 0;
Display* trapped = nullptr;
int trapped_code = 0;
int (*previous_handler)(Display*, XErrorEvent*) = nullptr;

int on_error(Display* d, XErrorEvent* e) {
  if (d == trapped) {
    trapped_code = e->error_code;
    return 0;
  }
  return previous_handler ? previous_handler(d, e) : 0;
}

}  // namespace

DisplayPtr open_display() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  return DisplayPtr(XOpenDisplay(nullptr));
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  trap_mutex.lock();
  XSync(display_, False);  // earlier requests' errors are not this trap's
  outer_display_ = trapped;
  outer_code_ = trapped_code;
  if (depth++ == 0) previous_handler = XSetErrorHandler(on_error);
  trapped = display_;
  trapped_code = 0;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  trapped = outer_display_;
  trapped_code = outer_code_;
  if (--depth == 0) XSetErrorHandler(previous_handler);
  trap_mutex.unlock();
}

bool ErrorTrap::failed() {
  XSync(display_, False);
  if (trapped_code != 0) code_ = trapped_code;
  return code_ != 0;
}

std::string ErrorTrap::message() const {
  char text[256] = {0};
  XGetErrorText(display_, code_, text, sizeof text);
  return text;
}

}  // namespace quorvel::session::x11

#include "adhoc_session/x11_display.hpp"

#include <mutex>

namespace quorvel::session::x11 {
namespace {

// Xlib has one error handler per process; traps on different threads take turns.
std::recursive_mutex trap_mutex;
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
  XSync(display_, False);
  trapped = display_;
  trapped_code = 0;
  previous_handler = XSetErrorHandler(on_error);
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  XSetErrorHandler(previous_handler);
  trapped = nullptr;
  trap_mutex.unlock();
}

bool ErrorTrap::failed() {
  XSync(display_, False);
  return trapped_code != 0;
}

std::string ErrorTrap::message() const {
  char text[256] = {0};
  XGetErrorText(display_, trapped_code, text, sizeof text);
  return text;
}

}  // namespace quorvel::session::x11

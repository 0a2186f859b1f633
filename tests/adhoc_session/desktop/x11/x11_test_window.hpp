// A test's own X connection and plain coloured windows at known places.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace x11test {

inline bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

inline unsigned long rgb_pixel(std::uint32_t rgb) { return rgb; }  // 24-bit TrueColor

// Pumps events of `d` into `on_event` until it returns true or the deadline passes.
inline bool wait_for_event(Display* d, const std::function<bool(XEvent&)>& on_event,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (on_event(ev)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

// An undecorated window drawn in one colour, mapped and exposed before the constructor returns.
class ColourWindow {
 public:
  ColourWindow(Display* d, int x, int y, int w, int h, std::uint32_t rgb, long extra_events = 0)
      : d_(d) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = rgb_pixel(rgb);
    attrs.event_mask = ExposureMask | StructureNotifyMask | extra_events;
    window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(d, window_);
    bool exposed = wait_for_event(
        d, [&](XEvent& ev) { return ev.type == Expose && ev.xexpose.window == window_; });
    if (!exposed) throw std::runtime_error("test window never exposed");
    XSync(d, False);
  }
  ~ColourWindow() {
    XDestroyWindow(d_, window_);
    XSync(d_, False);
  }
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;
  Window id() const { return window_; }

 private:
  Display* d_;
  Window window_;
};

// An Xvfb of the test's own (for layouts and depths the shared display must not get).
// While it lives, DISPLAY names it, so adapters created meanwhile connect to it.
class PrivateXvfb {
 public:
  explicit PrivateXvfb(const char* screen) {
    const char* shared = std::getenv("DISPLAY");
    previous_ = shared ? shared : "";
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test must not leave its server behind
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;  // written once it is ready
    close(fds[0]);
    if (!number.empty()) {
      name_ = ":" + number;
      setenv("DISPLAY", name_.c_str(), 1);
    }
  }
  ~PrivateXvfb() {
    setenv("DISPLAY", previous_.c_str(), 1);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string previous_;
};

}  // namespace x11test

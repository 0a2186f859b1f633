// What one full-monitor grab costs on this display, through the platform's capturer: XShm
// and XGetImage on Linux, GDI on Windows. Prints the median and the fastest of 30 grabs of
// monitor 1 (after one warm-up grab); nothing is compared against a limit.
// Usage: grab_cost   (needs a display: DISPLAY on Linux; under Wine, Wine's display)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "adhoc_session/desktop/screen_capturer.hpp"
#if !defined(_WIN32)
#include "adhoc_session/desktop/x11/screen_capturer_xshm.hpp"
#endif

namespace {

namespace qs = quorvel::session;

void measure(const char* what, qs::ScreenCapturer& capturer) {
  auto monitor = capturer.list_monitors().at(0);
  qs::BgrxFrame frame;
  capturer.grab(monitor, frame);
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    capturer.grab(monitor, frame);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s grab %dx%d: median %.2f ms, min %.2f ms\n", what, monitor.width, monitor.height,
              ms[ms.size() / 2], ms.front());
}

}  // namespace

int main() {
  try {
#if defined(_WIN32)
    measure("GDI", *qs::ScreenCapturer::Create());
#else
    measure("XShm", *qs::create_x11_capturer(true));
    measure("XGetImage", *qs::create_x11_capturer(false));
#endif
  } catch (const std::exception& e) {
    std::fprintf(stderr, "grab_cost: %s\n", e.what());
    return 1;
  }
  return 0;
}

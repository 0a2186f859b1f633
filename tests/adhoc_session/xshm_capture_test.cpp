// The X11 capturer against the test display: windows of known colour at known places must
// come back at exactly those pixels, through shared memory and through the plain path.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adhoc_session/screen_capturer_xshm.hpp"
#include "x11_test_window.hpp"

namespace qs = quorvel::session;

namespace {

struct Bgr { int b, g, r; };

Bgr pixel_at(const qs::BgrxFrame& f, int x, int y) {
  const auto* p = f.pixels.data() + static_cast<std::size_t>(y) * f.stride + x * 4;
  return {p[0], p[1], p[2]};
}

void expect_colour(const qs::BgrxFrame& f, int x, int y, std::uint32_t rgb) {
  Bgr px = pixel_at(f, x, y);
  EXPECT_EQ(px.r, static_cast<int>((rgb >> 16) & 0xff)) << "red at " << x << "," << y;
  EXPECT_EQ(px.g, static_cast<int>((rgb >> 8) & 0xff)) << "green at " << x << "," << y;
  EXPECT_EQ(px.b, static_cast<int>(rgb & 0xff)) << "blue at " << x << "," << y;
}

constexpr std::uint32_t kOuter = 0x123456;  // distinct channels catch swapped bytes
constexpr std::uint32_t kInner = 0xc08040;

class XCapture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!x11test::have_display()) GTEST_SKIP() << "no DISPLAY";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    outer_.emplace(display_, 80, 40, 300, 200, kOuter);
    inner_.emplace(display_, 100, 60, 120, 80, kInner);
    capturer_ = qs::create_x11_capturer(GetParam());
  }
  void TearDown() override {
    capturer_.reset();
    inner_.reset();
    outer_.reset();
    if (display_) XCloseDisplay(display_);
  }

  // The window pair seen through a grab whose top-left is at (ox, oy).
  void check_windows(const qs::BgrxFrame& f, int ox, int oy) {
    expect_colour(f, 100 - ox, 60 - oy, kInner);   // inner top-left pixel
    expect_colour(f, 219 - ox, 139 - oy, kInner);  // inner bottom-right pixel
    expect_colour(f, 99 - ox, 60 - oy, kOuter);    // one left of it
    expect_colour(f, 220 - ox, 139 - oy, kOuter);  // one right of it
    expect_colour(f, 150 - ox, 140 - oy, kOuter);  // one below it
    expect_colour(f, 80 - ox, 40 - oy, kOuter);
    expect_colour(f, 379 - ox, 239 - oy, kOuter);
  }

  Display* display_ = nullptr;
  std::optional<x11test::ColourWindow> outer_, inner_;
  std::unique_ptr<qs::ScreenCapturer> capturer_;
};

TEST_P(XCapture, ListsTheScreenAsItsMonitor) {
  auto monitors = capturer_->list_monitors();
  ASSERT_FALSE(monitors.empty());
  int width = DisplayWidth(display_, DefaultScreen(display_));
  int height = DisplayHeight(display_, DefaultScreen(display_));
  // Xvfb has one output covering the screen.
  EXPECT_EQ(monitors[0], (qs::MonitorRect{0, 0, width, height}));
}

TEST_P(XCapture, WindowsAppearAtTheirPixels) {
  qs::BgrxFrame frame;
  capturer_->grab({70, 30, 320, 220}, frame);
  EXPECT_EQ(frame.width, 320);
  EXPECT_EQ(frame.height, 220);
  EXPECT_EQ(frame.stride, 320 * 4);
  ASSERT_EQ(frame.pixels.size(), 320u * 4 * 220);
  check_windows(frame, 70, 30);
}

TEST_P(XCapture, SizeChangesBetweenGrabsAreHonoured) {
  qs::BgrxFrame frame;
  // Small, large, odd-sized, back to small: a reused buffer must follow each request.
  const qs::MonitorRect areas[] = {
      {95, 55, 10, 10}, {0, 0, 640, 480}, {79, 39, 303, 203}, {95, 55, 10, 10}};
  for (const auto& a : areas) {
    SCOPED_TRACE(a.width);
    capturer_->grab(a, frame);
    ASSERT_EQ(frame.width, a.width);
    ASSERT_EQ(frame.height, a.height);
    ASSERT_EQ(frame.pixels.size(), static_cast<std::size_t>(a.width) * 4 * a.height);
    if (a.width == 10) {
      expect_colour(frame, 4, 4, kOuter);   // (99,59)
      expect_colour(frame, 5, 5, kInner);   // (100,60)
    } else {
      check_windows(frame, a.left, a.top);
    }
  }
}

TEST_P(XCapture, WholeMonitorAndChangesBetweenGrabs) {
  auto monitor = capturer_->list_monitors().at(0);
  qs::BgrxFrame frame;
  capturer_->grab(monitor, frame);
  ASSERT_EQ(frame.width, monitor.width);
  ASSERT_EQ(frame.height, monitor.height);
  check_windows(frame, 0, 0);
  // A new window must show in the next grab: nothing stale is handed back.
  x11test::ColourWindow late(display_, 500, 300, 40, 30, 0x00ff00);
  capturer_->grab(monitor, frame);
  expect_colour(frame, 500, 300, 0x00ff00);
  expect_colour(frame, 539, 329, 0x00ff00);
}

TEST_P(XCapture, AreaOutsideTheScreenFailsWithAnError) {
  qs::BgrxFrame frame;
  int width = DisplayWidth(display_, DefaultScreen(display_));
  EXPECT_THROW(capturer_->grab({width - 10, 0, 100, 100}, frame), std::runtime_error);
  EXPECT_THROW(capturer_->grab({-50, 0, 100, 100}, frame), std::runtime_error);
  EXPECT_THROW(capturer_->grab({0, 0, 0, 10}, frame), std::runtime_error);
  // And the capturer still works afterwards.
  capturer_->grab({70, 30, 320, 220}, frame);
  check_windows(frame, 70, 30);
}

TEST_P(XCapture, ConcurrentGrabsEachGetTheirOwnArea) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      qs::BgrxFrame frame;
      for (int i = 0; i < 25; ++i) {
        // Alternate sizes so the shared segment is recreated under contention.
        int w = (t + i) % 2 ? 20 : 200;
        capturer_->grab({100, 60, w, 10}, frame);
        Bgr first = pixel_at(frame, 0, 0);
        Bgr last = pixel_at(frame, w - 1, 9);
        bool ok = frame.width == w && first.r == 0xc0 && first.g == 0x80 && first.b == 0x40 &&
                  (w == 20 ? last.r == 0xc0 : last.r == 0x12);
        if (!ok) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, XCapture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "GetImage"; });

// Not an assertion: prints what one full-monitor grab costs on this display.
TEST(XCaptureCost, PrintsTheCostOfAFullMonitorGrab) {
  if (!x11test::have_display()) GTEST_SKIP() << "no DISPLAY";
  for (bool shm : {true, false}) {
    auto capturer = qs::create_x11_capturer(shm);
    auto monitor = capturer->list_monitors().at(0);
    qs::BgrxFrame frame;
    capturer->grab(monitor, frame);
    std::vector<double> ms;
    for (int i = 0; i < 30; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      capturer->grab(monitor, frame);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s grab %dx%d: median %.2f ms, min %.2f ms\n", shm ? "XShm" : "XGetImage",
                monitor.width, monitor.height, ms[ms.size() / 2], ms.front());
  }
}

}  // namespace

namespace {

// A private 16-bit display: pixels there are not B,G,R,X and must be converted by the masks.
class Depth16Display {
 public:
  Depth16Display() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x16", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);  // the display number, once it is ready
    close(fds[0]);
    if (n > 0) name_ = ":" + std::string(buf, static_cast<std::size_t>(n)).substr(0, std::string(buf).find('\n'));
  }
  ~Depth16Display() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST(XCaptureConversion, SixteenBitPixelsAreWidenedByTheirMasks) {
  if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  Depth16Display server;
  ASSERT_FALSE(server.name().empty()) << "private Xvfb did not start";
  const std::string shared_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", server.name().c_str(), 1);
  struct Restore {
    std::string value;
    ~Restore() { setenv("DISPLAY", value.c_str(), 1); }
  } restore{shared_display};
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(DefaultDepth(d, DefaultScreen(d)), 16);
  // 5-6-5 pixel values: full, empty and half-way channels.
  auto pixel = [](int r5, int g6, int b5) -> std::uint32_t { return (r5 << 11) | (g6 << 5) | b5; };
  struct Case { int x; std::uint32_t pixel; int r, g, b; };
  const Case cases[] = {
      {10, pixel(31, 0, 0), 255, 0, 0},
      {40, pixel(0, 63, 0), 0, 255, 0},
      {70, pixel(0, 0, 31), 0, 0, 255},
      {100, pixel(16, 32, 16), 0x84, 0x82, 0x84},
      {130, pixel(1, 1, 1), 0x08, 0x04, 0x08},
  };
  std::vector<std::unique_ptr<x11test::ColourWindow>> windows;
  for (const auto& c : cases)
    windows.push_back(std::make_unique<x11test::ColourWindow>(d, c.x, 20, 20, 20, c.pixel));
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "XShm" : "XGetImage");
    auto capturer = qs::create_x11_capturer(shm);
    qs::BgrxFrame frame;
    capturer->grab({0, 0, 320, 240}, frame);
    for (const auto& c : cases) {
      Bgr px = pixel_at(frame, c.x + 5, 25);
      EXPECT_EQ(px.r, c.r) << "at x " << c.x;
      EXPECT_EQ(px.g, c.g) << "at x " << c.x;
      EXPECT_EQ(px.b, c.b) << "at x " << c.x;
    }
  }
  windows.clear();
  XCloseDisplay(d);
}

}  // namespace

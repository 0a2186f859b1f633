// The X11 capturer against the test display: windows of known colour at known places must
// come back at exactly those pixels, through shared memory and through the plain path.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include "adhoc_session/frames/frame_overlay.hpp"
#include "adhoc_session/frames/frame_pipeline.hpp"
#include "adhoc_session/session/monitors.hpp"
#include "adhoc_session/desktop/x11/screen_capturer_xshm.hpp"
#include "adhoc_session/desktop/x11/x11_display.hpp"
#include "core/image/image.hpp"
#include "adhoc_session/desktop/x11/x11_test_window.hpp"

namespace qs = quorvel::session;

namespace {

struct Bgr {
  int b, g, r;
};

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

void warp(Display* d, int x, int y) {
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

// Pixels (frame coordinates) where two grabs of the same area differ.
std::vector<std::pair<int, int>> differences(const qs::BgrxFrame& a, const qs::BgrxFrame& b) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < std::min(a.height, b.height); ++y)
    for (int x = 0; x < std::min(a.width, b.width); ++x) {
      const auto pa = pixel_at(a, x, y), pb = pixel_at(b, x, y);
      if (pa.b != pb.b || pa.g != pb.g || pa.r != pb.r) out.emplace_back(x, y);
    }
  return out;
}

// All differences lie within `reach` pixels of (x, y).
bool all_near(const std::vector<std::pair<int, int>>& points, int x, int y, int reach) {
  return std::all_of(points.begin(), points.end(), [&](const auto& p) {
    return std::abs(p.first - x) <= reach && std::abs(p.second - y) <= reach;
  });
}

constexpr std::uint32_t kOuter = 0x123456;  // distinct channels catch swapped bytes
constexpr std::uint32_t kInner = 0xc08040;

class XCapture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!x11test::have_display()) GTEST_SKIP() << "no DISPLAY";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // The pointer is drawn into grabs: park it away from the windows the tests look at.
    warp(display_, 1900, 1060);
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

// The server's picture has no pointer; the customer's pointer must still be in the frame,
// at its place, over a flat colour.
TEST_P(XCapture, PointerIsDrawnWhereItIsAndNowhereElse) {
  qs::BgrxFrame away, over;
  capturer_->grab({80, 40, 300, 200}, away);
  warp(display_, 330, 200);  // over the outer window's flat colour
  capturer_->grab({80, 40, 300, 200}, over);
  const auto changed = differences(away, over);
  EXPECT_GT(changed.size(), 20u) << "no pointer in the frame";
  EXPECT_TRUE(all_near(changed, 330 - 80, 200 - 40, 40)) << "pointer pixels far from the pointer";
  // Pointer pixels only where the pointer is: the inner window's corner is untouched.
  check_windows(over, 80, 40);

  warp(display_, 1900, 1060);
  qs::BgrxFrame back;
  capturer_->grab({80, 40, 300, 200}, back);
  EXPECT_TRUE(differences(away, back).empty());
}

TEST_P(XCapture, UnchangedScreenWithAMovedPointerIsANewFrame) {
  std::shared_ptr<qs::ScreenCapturer> shared = std::move(capturer_);
  qs::FramePipeline pipeline(shared, 1);
  warp(display_, 300, 200);
  const std::string first = pipeline.capture_frame(35, 1);
  EXPECT_EQ(pipeline.capture_frame(35, 1), first);  // nothing moved: the same bytes
  warp(display_, 320, 210);
  const std::string moved = pipeline.capture_frame(35, 1);
  EXPECT_NE(moved, first);
  if (const char* dir = std::getenv("QUORVEL_FRAME_DUMP_DIR"))  // for a person to look at
    std::ofstream(std::string(dir) + "/x11-frame-with-pointer.jpg", std::ios::binary) << moved;
  warp(display_, 1900, 1060);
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
      expect_colour(frame, 4, 4, kOuter);  // (99,59)
      expect_colour(frame, 5, 5, kInner);  // (100,60)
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

// A picture the server refuses is the X11 counterpart of the hidden desktop: the technician
// gets the placard, then real frames as soon as a grab works again.
TEST_P(XCapture, RefusedGrabGivesThePlacardThenTheScreenAgain) {
  int width = DisplayWidth(display_, DefaultScreen(display_));
  qs::BgrxFrame frame;
  EXPECT_THROW(capturer_->grab({width - 10, 0, 100, 100}, frame), qs::DesktopUnavailable);
  qs::FrameOverlay overlay({nullptr, nullptr, qs::FrameFont::load_default()});
  overlay.grab(*capturer_, {width - 10, 0, 100, 100}, nullptr, frame);
  EXPECT_TRUE(overlay.showing_placard());
  EXPECT_EQ(frame.width, 100);
  EXPECT_EQ(frame.height, 100);
  overlay.grab(*capturer_, {70, 30, 320, 220}, nullptr, frame);
  EXPECT_FALSE(overlay.showing_placard());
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

// Shared segments made by this process (the kernel's table names their creator).
int segments_of_this_process() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // header
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key, id, perms, size, cpid;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == getpid()) ++count;
  }
  return count;
}

TEST_P(XCapture, SegmentsDoNotPileUpAcrossSizeChangesOrOutliveTheCapturer) {
  if (!std::ifstream("/proc/sysvipc/shm")) GTEST_SKIP() << "no /proc/sysvipc/shm";
  const int before = segments_of_this_process();
  qs::BgrxFrame frame;
  for (int i = 0; i < 40; ++i) capturer_->grab({100, 60, 20 + i, 10 + i}, frame);
  EXPECT_LE(segments_of_this_process() - before, 1);  // the current size's segment at most
  // The frame shows its picture from the segment: it stays until the frame lets go.
  capturer_.reset();
  EXPECT_LE(segments_of_this_process() - before, 1);
  EXPECT_EQ(frame.width, 59);
  expect_colour(frame, 5, 5, kInner);
  frame = {};
  EXPECT_EQ(segments_of_this_process(), before);
}

// The pipeline's two frames take turns (this grab, the one before): each must keep its own
// picture while the other is grabbed into, and a copy must not change with the original.
// Through shared memory the server writes straight into the frame's memory (no copy).
TEST_P(XCapture, FramesTakingTurnsKeepTheirOwnPictures) {
  const qs::MonitorRect area{70, 30, 320, 220};
  qs::BgrxFrame a, b;
  capturer_->grab(area, a);
  const std::uint8_t* a_bytes = a.pixels.data();
  std::optional<qs::BgrxFrame> copy;
  {
    x11test::ColourWindow late(display_, 150, 160, 40, 30, 0x00ff00);
    capturer_->grab(area, b);
    expect_colour(b, 150 - 70, 160 - 30, 0x00ff00);
    copy = b;
  }
  {
    SCOPED_TRACE("grabbing into b must leave a alone");
    expect_colour(a, 150 - 70, 160 - 30, kOuter);
  }
  capturer_->grab(area, a);
  expect_colour(a, 150 - 70, 160 - 30, kOuter);
  {
    SCOPED_TRACE("grabbing into a must leave b alone");
    expect_colour(b, 150 - 70, 160 - 30, 0x00ff00);
  }
  capturer_->grab(area, b);
  expect_colour(b, 150 - 70, 160 - 30, kOuter);
  {
    SCOPED_TRACE("the copy must not follow its original");
    expect_colour(*copy, 150 - 70, 160 - 30, 0x00ff00);
  }
  check_windows(a, 70, 30);
  check_windows(b, 70, 30);
  EXPECT_EQ(copy->pixels.lender(), nullptr) << "a copy owns its bytes";
  if (GetParam()) {
    EXPECT_NE(a.pixels.lender(), nullptr) << "the grab was copied out of the segment";
    EXPECT_NE(a.pixels.lender(), b.pixels.lender());
    EXPECT_EQ(a.pixels.data(), a_bytes) << "a's picture moved: a new segment or a copy";
  }
  // Through the pipeline, which swaps the two: every frame shows the screen as it is.
  std::shared_ptr<qs::ScreenCapturer> shared = std::move(capturer_);
  qs::FramePipeline pipeline(shared, 2);
  const std::string before = pipeline.capture_frame(35, 1);
  std::string with_window;
  {
    x11test::ColourWindow late(display_, 600, 400, 64, 48, 0x00ff00);
    with_window = pipeline.capture_frame(35, 1);
    EXPECT_NE(with_window, before);
    EXPECT_EQ(pipeline.capture_frame(35, 1), with_window) << "unchanged screen, same bytes";
  }
  const std::string after = pipeline.capture_frame(35, 1);
  qs::FramePipeline fresh(shared, 1);
  const std::string want = fresh.capture_frame(35, 1);
  EXPECT_TRUE(quorvel::image::decode_image(after).pixels ==
              quorvel::image::decode_image(want).pixels)
      << "the window's picture outlived it";
}

INSTANTIATE_TEST_SUITE_P(Paths, XCapture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "GetImage"; });

}  // namespace

namespace {

TEST(XCaptureConversion, SixteenBitPixelsAreWidenedByTheirMasks) {
  if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  // A private 16-bit display: pixels there are not B,G,R,X and must be converted by the masks.
  x11test::PrivateXvfb server("320x240x16");
  ASSERT_FALSE(server.name().empty()) << "private Xvfb did not start";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(DefaultDepth(d, DefaultScreen(d)), 16);
  // 5-6-5 pixel values: full, empty and half-way channels.
  auto pixel = [](int r5, int g6, int b5) -> std::uint32_t { return (r5 << 11) | (g6 << 5) | b5; };
  struct Case {
    int x;
    std::uint32_t pixel;
    int r, g, b;
  };
  const Case cases[] = {
      {10, pixel(31, 0, 0), 255, 0, 0},        {40, pixel(0, 63, 0), 0, 255, 0},
      {70, pixel(0, 0, 31), 0, 0, 255},        {100, pixel(16, 32, 16), 0x84, 0x82, 0x84},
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

namespace {

// RandR monitors side by side (on a private display, so the shared one keeps its layout):
// each is listed in the server's order and grabbed apart, and monitor numbering follows.
TEST(XCaptureMonitors, TwoRandRMonitorsAreListedAndGrabbedApart) {
  if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  x11test::PrivateXvfb server("1920x1080x24");
  ASSERT_FALSE(server.name().empty()) << "private Xvfb did not start";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  ASSERT_TRUE(res && res->noutput >= 1);
  XRRMonitorInfo* left = XRRAllocateMonitor(d, 1);
  left->name = XInternAtom(d, "QUORVEL_LEFT", False);
  left->x = 0;
  left->y = 0;
  left->width = 1000;
  left->height = 1080;
  left->mwidth = 260;
  left->mheight = 280;
  left->outputs[0] = res->outputs[0];  // takes the screen's output: replaces its monitor
  XRRMonitorInfo* right = XRRAllocateMonitor(d, 0);
  right->name = XInternAtom(d, "QUORVEL_RIGHT", False);
  right->x = 1000;
  right->y = 0;
  right->width = 920;
  right->height = 1080;
  right->mwidth = 240;
  right->mheight = 280;
  XRRSetMonitor(d, root, left);
  XRRSetMonitor(d, root, right);
  XSync(d, False);
  XRRFreeScreenResources(res);

  auto capturer = qs::create_x11_capturer(true);
  auto rects = capturer->list_monitors();
  ASSERT_EQ(rects.size(), 2u);
  auto monitors = qs::_get_monitors(*capturer);
  auto by_x = [&](int x) { return rects[0].left == x ? 0 : 1; };
  const int l = by_x(0), r = by_x(1000);
  EXPECT_EQ(rects[l], (qs::MonitorRect{0, 0, 1000, 1080}));
  EXPECT_EQ(rects[r], (qs::MonitorRect{1000, 0, 920, 1080}));
  EXPECT_TRUE(monitors[l].primary);
  EXPECT_FALSE(monitors[r].primary);
  EXPECT_EQ(qs::monitor_geometry(*capturer, 0), (qs::MonitorRect{0, 0, 1920, 1080}));

  {
    // A window straddling the seam shows at the right place in each monitor's grab.
    x11test::ColourWindow seam(d, 990, 500, 20, 20, 0xff8000);
    qs::BgrxFrame frame;
    capturer->grab(rects[r], frame);
    ASSERT_EQ(frame.width, 920);
    expect_colour(frame, 0, 500, 0xff8000);
    expect_colour(frame, 9, 519, 0xff8000);
    capturer->grab(rects[l], frame);
    ASSERT_EQ(frame.width, 1000);
    expect_colour(frame, 990, 500, 0xff8000);
    expect_colour(frame, 999, 519, 0xff8000);
  }

  // Removing a monitor is seen by the next listing.
  XRRDeleteMonitor(d, root, right->name);
  XSync(d, False);
  EXPECT_EQ(capturer->list_monitors().size(), 1u);
  XRRFreeMonitors(left);
  XRRFreeMonitors(right);
  XCloseDisplay(d);
}

// With two monitors the pointer shows in the grab of the one it is on, and a pointer on the
// seam shows partly in each (clipped at the edge).
TEST(XCaptureMonitors, PointerShowsOnTheMonitorItIsOnAndIsClippedAtTheSeam) {
  if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  x11test::PrivateXvfb server("1920x1080x24");
  ASSERT_FALSE(server.name().empty()) << "private Xvfb did not start";
  // The adapter's connection first: it sets up Xlib for threads before any other is opened.
  auto capturer = qs::create_x11_capturer(true);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  ASSERT_TRUE(res && res->noutput >= 1);
  XRRMonitorInfo* left = XRRAllocateMonitor(d, 1);
  left->name = XInternAtom(d, "QUORVEL_LEFT", False);
  left->x = 0;
  left->y = 0;
  left->width = 1000;
  left->height = 1080;
  left->mwidth = 260;
  left->mheight = 280;
  left->outputs[0] = res->outputs[0];
  XRRMonitorInfo* right = XRRAllocateMonitor(d, 0);
  right->name = XInternAtom(d, "QUORVEL_RIGHT", False);
  right->x = 1000;
  right->y = 0;
  right->width = 920;
  right->height = 1080;
  right->mwidth = 240;
  right->mheight = 280;
  XRRSetMonitor(d, root, left);
  XRRSetMonitor(d, root, right);
  XSync(d, False);
  XRRFreeScreenResources(res);
  XRRFreeMonitors(left);
  XRRFreeMonitors(right);

  const qs::MonitorRect l{0, 0, 1000, 1080}, r{1000, 0, 920, 1080};
  auto flat_colour = std::make_unique<x11test::ColourWindow>(d, 0, 0, 1920, 1080, 0x3060a0);
  qs::BgrxFrame left_ref, right_ref, frame;
  warp(d, 500, 1079);  // parked at the bottom edge of the left monitor, far from the test spots
  capturer->grab(r, right_ref);
  warp(d, 1500, 1079);
  capturer->grab(l, left_ref);

  warp(d, 1400, 500);  // on the right monitor
  capturer->grab(l, frame);
  EXPECT_TRUE(differences(left_ref, frame).empty()) << "pointer drawn on the wrong monitor";
  capturer->grab(r, frame);
  auto on_right = differences(right_ref, frame);
  EXPECT_GT(on_right.size(), 20u);
  EXPECT_TRUE(all_near(on_right, 400, 500, 40));

  warp(d, 1000, 500);  // on the seam: the shape spans both
  capturer->grab(l, frame);
  auto left_part = differences(left_ref, frame);
  capturer->grab(r, frame);
  auto right_part = differences(right_ref, frame);
  EXPECT_FALSE(left_part.empty()) << "the part left of the seam is missing";
  EXPECT_FALSE(right_part.empty()) << "the part right of the seam is missing";
  EXPECT_TRUE(all_near(left_part, 999, 500, 40));
  EXPECT_TRUE(all_near(right_part, 0, 500, 40));
  flat_colour.reset();
  XCloseDisplay(d);
}

}  // namespace

namespace {

// X protocol errors on the adapters' connections must be caught, not end the process;
// errors on other connections still reach their own handler.
int other_errors = 0;
int count_other(Display*, XErrorEvent*) {
  ++other_errors;
  return 0;
}

TEST(X11ErrorTrap, CatchesErrorsOfItsConnectionOnlyAndNests) {
  if (!x11test::have_display()) GTEST_SKIP() << "no DISPLAY";
  auto ours = qs::x11::open_display();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(ours && other);
  auto* before = XSetErrorHandler(count_other);
  const Window bogus = 0x7ffffff0;
  {
    qs::x11::ErrorTrap outer(ours.get());
    EXPECT_FALSE(outer.failed());
    {
      qs::x11::ErrorTrap inner(ours.get());
      XMapWindow(ours.get(), bogus);
      EXPECT_TRUE(inner.failed());
      EXPECT_NE(inner.message().find("BadWindow"), std::string::npos) << inner.message();
    }
    EXPECT_FALSE(outer.failed());  // the inner trap's error stays the inner trap's
    XMapWindow(other, bogus);      // not ours: goes to the handler installed before
    XSync(other, False);
    EXPECT_EQ(other_errors, 1);
    XMapWindow(ours.get(), bogus);
    EXPECT_TRUE(outer.failed());
  }
  // Afterwards the earlier handler is back in place.
  XMapWindow(other, bogus);
  XSync(other, False);
  EXPECT_EQ(other_errors, 2);
  XSetErrorHandler(before);
  XCloseDisplay(other);
}

}  // namespace

// Two monitors under Wine, on the display two_monitor_display.sh sets up: the primary
// 1920x1080 at (0,0) and a second 1280x1024 left of it at (-1280,0). The whole path the
// technician uses: listing, frames of each monitor, clicks on monitor 2 at exact pixels,
// the pointer only in the frame of the monitor it is on.
#include <gtest/gtest.h>

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adhoc_session/frames/frame_pipeline.hpp"
#include "adhoc_session/desktop/input_injector.hpp"
#include "adhoc_session/session/monitors.hpp"
#include "adhoc_session/session/pointer_map.hpp"
#include "adhoc_session/desktop/screen_capturer.hpp"
#include "core/image/image.hpp"
#include "adhoc_session/session/session_harness.hpp"
#include "adhoc_session/desktop/win/win_test_window.hpp"

namespace qs = quorvel::session;

namespace {

const qs::MonitorRect kPrimary{0, 0, 1920, 1080};
const qs::MonitorRect kLeft{-1280, 0, 1280, 1024};

COLORREF pixel_at(const qs::BgrxFrame& f, int x, int y) {
  const auto* p = f.pixels.data() + static_cast<std::size_t>(y) * f.stride + x * 4;
  return RGB(p[2], p[1], p[0]);
}

std::vector<std::pair<int, int>> differences(const qs::BgrxFrame& a, const qs::BgrxFrame& b) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < std::min(a.height, b.height); ++y)
    for (int x = 0; x < std::min(a.width, b.width); ++x)
      if (pixel_at(a, x, y) != pixel_at(b, x, y)) out.emplace_back(x, y);
  return out;
}

struct Clicks {
  std::vector<POINT> client;
} clicks;

LRESULT CALLBACK record(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_LBUTTONDOWN) clicks.client.push_back({GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
  return DefWindowProcW(hwnd, msg, wp, lp);
}

class TwoMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wintest::display_available()) GTEST_SKIP() << "no display for Wine";
    capturer_ = qs::ScreenCapturer::Create();
    ASSERT_EQ(capturer_->list_monitors().size(), 2u)
        << "this test needs the two-monitor display of two_monitor_display.sh";
    clicks = {};
  }
  void TearDown() override {
    for (HWND w : windows_) DestroyWindow(w);
    wintest::pump_for(std::chrono::milliseconds(50));
  }
  HWND window(int x, int y, int w, int h, COLORREF c, WNDPROC proc = DefWindowProcW) {
    HWND hwnd = wintest::colour_window(x, y, w, h, c, proc);
    windows_.push_back(hwnd);
    return hwnd;
  }
  // Waits until a grab of `area` shows colour c at frame pixel (x, y).
  bool shows(const qs::MonitorRect& area, int x, int y, COLORREF c) {
    qs::BgrxFrame f;
    return wintest::pump_until([&] {
      capturer_->grab(area, f);
      return pixel_at(f, x, y) == c;
    });
  }

  std::shared_ptr<qs::ScreenCapturer> capturer_;
  std::vector<HWND> windows_;
};

TEST_F(TwoMonitors, EnumDisplayMonitorsSeesBothWithTheNegativeOrigin) {
  auto rects = capturer_->list_monitors();
  EXPECT_NE(std::find(rects.begin(), rects.end(), kPrimary), rects.end());
  EXPECT_NE(std::find(rects.begin(), rects.end(), kLeft), rects.end());
  auto monitors = qs::_get_monitors(*capturer_);
  ASSERT_EQ(monitors.size(), 2u);
  for (const auto& m : monitors) EXPECT_EQ(m.primary, m.left == 0 && m.top == 0);
  EXPECT_EQ(qs::monitor_geometry(*capturer_, 0), (qs::MonitorRect{-1280, 0, 3200, 1080}));
  std::printf("monitors:");
  for (const auto& r : rects) std::printf(" %dx%d%+d%+d", r.width, r.height, r.left, r.top);
  std::printf("\n");
}

TEST_F(TwoMonitors, EachMonitorsFrameShowsItsOwnWindowsAtTheirPixels) {
  const COLORREF a = RGB(0xc0, 0x30, 0x30), b = RGB(0x30, 0xc0, 0x60), seam = RGB(0x20, 0x40, 0xe0);
  window(100, 100, 200, 150, a);    // on the primary
  window(-1180, 200, 300, 100, b);  // on the left monitor
  window(-20, 500, 40, 40, seam);   // across the seam
  ASSERT_TRUE(shows(kPrimary, 100, 100, a));
  ASSERT_TRUE(shows(kLeft, 100, 200, b));
  qs::BgrxFrame left, primary;
  capturer_->grab(kLeft, left);
  capturer_->grab(kPrimary, primary);
  ASSERT_EQ(left.width, 1280);
  ASSERT_EQ(left.height, 1024);
  EXPECT_EQ(pixel_at(left, 100, 200), b);
  EXPECT_EQ(pixel_at(left, 399, 299), b);
  EXPECT_NE(pixel_at(left, 400, 299), b);
  EXPECT_EQ(pixel_at(left, 1260, 500), seam);  // the seam window's left half
  EXPECT_EQ(pixel_at(left, 1279, 539), seam);
  EXPECT_EQ(pixel_at(primary, 0, 500), seam);  // and its right half
  EXPECT_EQ(pixel_at(primary, 19, 539), seam);
  EXPECT_NE(pixel_at(primary, 20, 539), seam);
  EXPECT_EQ(pixel_at(primary, 100, 100), a);

  // Through the pipeline, by monitor number, with out-of-range numbers clamped.
  std::vector<qs::MonitorRect> rects = capturer_->list_monitors();
  const int left_index = rects[0] == kLeft ? 1 : 2;
  qs::FramePipeline pipeline(capturer_, 1);
  auto dims = [](const std::string& jpeg) {
    auto im = quorvel::image::decode_image(jpeg);
    return std::pair{im.width, im.height};
  };
  EXPECT_EQ(dims(pipeline.capture_frame(35, left_index)), (std::pair{960, 768}));
  EXPECT_EQ(dims(pipeline.capture_frame(35, 3 - left_index)), (std::pair{1440, 810}));
  EXPECT_EQ(dims(pipeline.capture_frame(35, 5)), dims(pipeline.capture_frame(35, 2)));
  EXPECT_EQ(dims(pipeline.capture_frame(35, 0)), dims(pipeline.capture_frame(35, 1)));
}

TEST_F(TwoMonitors, ClicksOnTheLeftMonitorLandAtExactPixels) {
  HWND target = window(-1200, 100, 400, 300, RGB(0x55, 0x55, 0x55), record);
  SetForegroundWindow(target);
  ASSERT_TRUE(shows(kLeft, 80, 100, RGB(0x55, 0x55, 0x55)));
  auto injector = qs::InputInjector::Create();
  // Fractions of the left monitor as the viewer sends them, mapped as the session does.
  const std::pair<double, double> spots[] = {
      {0.0625, 0.09765625}, {0.1, 0.2}, {0.3117, 0.3901}, {0.37421875, 0.38955}};
  for (auto [fx, fy] : spots) {
    auto [px, py] = qs::map_pointer(kLeft, fx, fy);
    clicks = {};
    injector->move_to(px, py);
    injector->click(quorvel::session::MouseButton::left, 1);
    ASSERT_TRUE(wintest::pump_until([] { return !clicks.client.empty(); }, std::chrono::seconds(5)))
        << "no click at " << px << "," << py;
    EXPECT_EQ(clicks.client[0].x, px + 1200) << fx;
    EXPECT_EQ(clicks.client[0].y, py - 100) << fy;
    POINT at{};
    GetCursorPos(&at);
    EXPECT_EQ(at.x, px);
    EXPECT_EQ(at.y, py);
  }
  // The monitor's first column and row: x 0, y 0 of the left monitor.
  injector->move_to(kLeft.left, kLeft.top);
  wintest::pump_for(std::chrono::milliseconds(50));
  POINT corner{};
  GetCursorPos(&corner);
  EXPECT_EQ(corner.x, -1280);
  EXPECT_EQ(corner.y, 0);
  const std::string where =
      wintest::run_unix("xdotool getmouselocation 2>/dev/null | cut -d' ' -f1,2");
  std::printf("xdotool getmouselocation: %s", where.c_str());
  if (where.rfind("x:", 0) == 0) {
    EXPECT_EQ(where, "x:0 y:0\n");  // X's own pixel for it
  }
}

TEST_F(TwoMonitors, PointerIsDrawnOnlyInTheFrameOfItsMonitor) {
  qs::BgrxFrame left_ref, primary_ref, frame;
  SetCursorPos(1900, 1060);  // far corner of the primary
  wintest::pump_for(std::chrono::milliseconds(100));
  capturer_->grab(kLeft, left_ref);
  SetCursorPos(-1270, 1010);  // far corner of the left monitor
  wintest::pump_for(std::chrono::milliseconds(100));
  capturer_->grab(kPrimary, primary_ref);

  SetCursorPos(-600, 600);
  wintest::pump_for(std::chrono::milliseconds(100));
  capturer_->grab(kPrimary, frame);
  EXPECT_TRUE(differences(primary_ref, frame).empty()) << "pointer drawn on the wrong monitor";
  capturer_->grab(kLeft, frame);
  auto changed = differences(left_ref, frame);
  EXPECT_GT(changed.size(), 20u);
  for (const auto& p : changed) {
    EXPECT_GE(p.first, 680 - 1);
    EXPECT_LE(p.first, 680 + 40);
    EXPECT_GE(p.second, 600 - 1);
    EXPECT_LE(p.second, 600 + 40);
  }
}

// The technician's whole path on the left monitor, through the session: the layout lists
// it with its negative origin, switching to it changes "screen_info" and the frames, and a
// click sent as fractions of it lands on the customer's window at the exact pixel.
TEST_F(TwoMonitors, TheTechnicianSwitchesToTheLeftMonitorAndClicksOnIt) {
  using quorvel::testing::eventually;
  HWND target = window(-1200, 100, 400, 300, RGB(0x44, 0x88, 0x44), record);
  SetForegroundWindow(target);
  ASSERT_TRUE(shows(kLeft, 80, 100, RGB(0x44, 0x88, 0x44)));

  quorvel::testing::SessionHarness h;
  auto pipeline = std::make_shared<qs::FramePipeline>(capturer_, 1);
  h.deps.capturer = capturer_;
  h.deps.capture_frame = [pipeline](int quality, int monitor) {
    return pipeline->capture_frame(quality, monitor);
  };
  h.deps.input = qs::InputInjector::Create();
  h.start_and_join();

  const auto layout = h.relay->texts("monitor_layout").back();
  int left_index = 0;
  for (const auto& m : layout["monitors"])
    if (m["left"] == -1280) {
      left_index = m["index"].get<int>();
      EXPECT_EQ(m["top"], 0);
      EXPECT_EQ(m["width"], 1280);
      EXPECT_EQ(m["height"], 1024);
      EXPECT_EQ(m["primary"], false);
    }
  ASSERT_NE(left_index, 0) << layout.dump();

  h.relay->push_json({{"type", "switch_monitor"}, {"monitor_index", left_index}});
  ASSERT_TRUE(h.relay->wait_texts("screen_info", 2));
  EXPECT_EQ(h.relay->texts("screen_info").back().dump(),
            R"({"type":"screen_info","width":1280,"height":1024})");
  auto last_frame_is_left = [&] {
    auto frames = h.relay->frames();
    if (frames.empty()) return false;
    auto im = quorvel::image::decode_image(frames.back().data);
    return im.width == 960 && im.height == 768;
  };
  EXPECT_TRUE(eventually(last_frame_is_left)) << "frames never showed the left monitor";

  // (-1000, 250) on the desktop: exact binary fractions of the left monitor.
  clicks = {};
  h.relay->push_json({{"type", "mouse_click"}, {"x", 280.0 / 1280}, {"y", 250.0 / 1024}});
  ASSERT_TRUE(wintest::pump_until([] { return !clicks.client.empty(); }, std::chrono::seconds(10)))
      << "the click never reached the window on the left monitor";
  EXPECT_EQ(clicks.client[0].x, 200);
  EXPECT_EQ(clicks.client[0].y, 150);
  h.session->stop();
}

}  // namespace

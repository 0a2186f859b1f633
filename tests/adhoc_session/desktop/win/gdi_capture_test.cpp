// The GDI capturer under Wine: windows of known colour at known places must come back at
// exactly those pixels. Xvfb shows Wine one monitor; several monitors are covered by the
// monitor-numbering test with a listed layout.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "adhoc_session/desktop/desktop_source.hpp"
#include "adhoc_session/frames/frame_pipeline.hpp"
#include "adhoc_session/desktop/integrity_source.hpp"
#include "adhoc_session/desktop/screen_capturer.hpp"
#include "adhoc_session/desktop/win/win_test_window.hpp"

namespace qs = quorvel::session;

namespace {

COLORREF pixel_at(const qs::BgrxFrame& f, int x, int y) {
  const auto* p = f.pixels.data() + static_cast<std::size_t>(y) * f.stride + x * 4;
  return RGB(p[2], p[1], p[0]);
}

// Pixels (frame coordinates) where two grabs of the same area differ.
std::vector<std::pair<int, int>> differences(const qs::BgrxFrame& a, const qs::BgrxFrame& b) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < std::min(a.height, b.height); ++y)
    for (int x = 0; x < std::min(a.width, b.width); ++x)
      if (pixel_at(a, x, y) != pixel_at(b, x, y)) out.emplace_back(x, y);
  return out;
}

bool all_near(const std::vector<std::pair<int, int>>& points, int x, int y, int reach) {
  return std::all_of(points.begin(), points.end(), [&](const auto& p) {
    return std::abs(p.first - x) <= reach && std::abs(p.second - y) <= reach;
  });
}

const COLORREF kOuter = RGB(0x12, 0x34, 0x56);  // distinct channels catch swapped bytes
const COLORREF kInner = RGB(0xc0, 0x80, 0x40);

class GdiCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wintest::display_available()) GTEST_SKIP() << "no display for Wine";
    capturer_ = qs::ScreenCapturer::Create();
    // The pointer is drawn into grabs: park it away from the windows the tests look at.
    SetCursorPos(1900, 1060);
    outer_ = wintest::colour_window(80, 40, 300, 200, kOuter);
    inner_ = wintest::colour_window(100, 60, 120, 80, kInner);
    // The windows reach the screen asynchronously: wait until a grab shows both.
    qs::BgrxFrame f;
    bool shown = wintest::pump_until([&] {
      capturer_->grab({70, 30, 320, 220}, f);
      return pixel_at(f, 30, 30) == kInner && pixel_at(f, 309, 209) == kOuter &&
             pixel_at(f, 149, 109) == kInner;
    });
    ASSERT_TRUE(shown) << "test windows never appeared on screen";
  }
  void TearDown() override {
    if (inner_) DestroyWindow(inner_);
    if (outer_) DestroyWindow(outer_);
    wintest::pump_for(std::chrono::milliseconds(50));
  }

  void check_windows(const qs::BgrxFrame& f, int ox, int oy) {
    EXPECT_EQ(pixel_at(f, 100 - ox, 60 - oy), kInner);
    EXPECT_EQ(pixel_at(f, 219 - ox, 139 - oy), kInner);
    EXPECT_EQ(pixel_at(f, 99 - ox, 60 - oy), kOuter);
    EXPECT_EQ(pixel_at(f, 220 - ox, 139 - oy), kOuter);
    EXPECT_EQ(pixel_at(f, 150 - ox, 140 - oy), kOuter);
    EXPECT_EQ(pixel_at(f, 80 - ox, 40 - oy), kOuter);
    EXPECT_EQ(pixel_at(f, 379 - ox, 239 - oy), kOuter);
  }

  std::unique_ptr<qs::ScreenCapturer> capturer_;
  HWND outer_ = nullptr;
  HWND inner_ = nullptr;
};

// Capture and pointer must both work in physical pixels at any display scaling. (Wine
// starts every process per-monitor aware, so only Windows tells a missing call apart.)
TEST_F(GdiCapture, TheProcessIsPerMonitorDpiAware) {
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST_F(GdiCapture, ListsTheScreenAsItsMonitor) {
  auto monitors = capturer_->list_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0],
            (qs::MonitorRect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}));
}

TEST_F(GdiCapture, WindowsAppearAtTheirPixels) {
  qs::BgrxFrame frame;
  capturer_->grab({70, 30, 320, 220}, frame);
  EXPECT_EQ(frame.width, 320);
  EXPECT_EQ(frame.height, 220);
  EXPECT_EQ(frame.stride, 320 * 4);
  ASSERT_EQ(frame.pixels.size(), 320u * 4 * 220);
  check_windows(frame, 70, 30);
}

// BitBlt leaves the pointer out; the customer's pointer must still be in the frame, at its
// place (hotspot included), over a flat colour, and gone once it moves off.
TEST_F(GdiCapture, PointerIsDrawnWhereItIsAndNowhereElse) {
  const qs::MonitorRect area{80, 40, 300, 200};
  qs::BgrxFrame away, over;
  capturer_->grab(area, away);
  ASSERT_TRUE(SetCursorPos(330, 200));
  std::vector<std::pair<int, int>> changed;
  // The shape over the window arrives with the window's WM_SETCURSOR: pump until it shows.
  wintest::pump_until(
      [&] {
        capturer_->grab(area, over);
        changed = differences(away, over);
        return changed.size() > 20;
      },
      std::chrono::seconds(5));
  EXPECT_GT(changed.size(), 20u) << "no pointer in the frame";
  EXPECT_TRUE(all_near(changed, 330 - 80, 200 - 40, 40)) << "pointer pixels far from the pointer";
  // The arrow's hotspot is its tip: nothing is drawn above or left of the pointer.
  for (const auto& p : changed) {
    EXPECT_GE(p.first, 330 - 80 - 1);
    EXPECT_GE(p.second, 200 - 40 - 1);
  }
  check_windows(over, 80, 40);

  SetCursorPos(1900, 1060);
  qs::BgrxFrame back;
  bool gone = wintest::pump_until(
      [&] {
        capturer_->grab(area, back);
        return differences(away, back).empty();
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(gone);
}

TEST_F(GdiCapture, HiddenPointerIsDrawnAsNothing) {
  const qs::MonitorRect area{80, 40, 300, 200};
  qs::BgrxFrame away, hidden;
  capturer_->grab(area, away);
  ASSERT_TRUE(SetCursorPos(330, 200));
  wintest::pump_for(std::chrono::milliseconds(200));
  const int count = ShowCursor(FALSE);
  CURSORINFO info{};
  info.cbSize = sizeof info;
  GetCursorInfo(&info);
  if (info.flags & CURSOR_SHOWING) {
    while (ShowCursor(TRUE) < count + 1) {
    }
    GTEST_SKIP() << "ShowCursor(FALSE) left CURSOR_SHOWING set here";
  }
  capturer_->grab(area, hidden);
  while (ShowCursor(TRUE) < count + 1) {
  }
  EXPECT_TRUE(differences(away, hidden).empty());
  SetCursorPos(1900, 1060);
}

TEST_F(GdiCapture, UnchangedScreenWithAMovedPointerIsANewFrame) {
  std::shared_ptr<qs::ScreenCapturer> shared = std::move(capturer_);
  qs::FramePipeline pipeline(shared, 1);
  SetCursorPos(300, 200);
  wintest::pump_for(std::chrono::milliseconds(200));
  const std::string first = pipeline.capture_frame(35, 1);
  EXPECT_EQ(pipeline.capture_frame(35, 1), first);  // nothing moved: the same bytes
  SetCursorPos(320, 210);
  wintest::pump_for(std::chrono::milliseconds(200));
  const std::string moved = pipeline.capture_frame(35, 1);
  EXPECT_NE(moved, first);
  if (const char* dir = std::getenv("QUORVEL_FRAME_DUMP_DIR"))  // for a person to look at
    if (FILE* f = std::fopen((std::string(dir) + "\\gdi-frame-with-pointer.jpg").c_str(), "wb")) {
      std::fwrite(moved.data(), 1, moved.size(), f);
      std::fclose(f);
    }
  SetCursorPos(1900, 1060);
}

// The platform's sources on an ordinary desktop: our own window in front is not elevated,
// and the screen is not reported hidden (a false "hidden" would blank every session).
TEST_F(GdiCapture, OwnWindowInFrontIsNotElevatedAndTheDesktopIsShown) {
  SetForegroundWindow(outer_);
  wintest::pump_for(std::chrono::milliseconds(100));
  auto integrity = qs::IntegritySource::Create();
  EXPECT_FALSE(integrity->elevated_foreground().has_value());
  auto desktop = qs::DesktopSource::Create();
  const qs::DesktopState state = desktop->input_desktop();
  EXPECT_FALSE(state.hidden) << state.reason;
}

// Another process's window in front, at our own level (Wine runs every process at the same
// one): its token is read and compared, and it is not taken for an elevated one.
TEST_F(GdiCapture, AnotherProcessAtOurLevelInFrontIsNotElevated) {
  wchar_t cmd[] = L"notepad.exe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    GTEST_SKIP() << "no notepad to start";
  struct Find {
    DWORD pid;
    HWND found = nullptr;
  } find{pi.dwProcessId};
  wintest::pump_until([&] {
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* f = reinterpret_cast<Find*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (pid == f->pid && IsWindowVisible(w)) {
            f->found = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.found != nullptr;
  });
  ASSERT_NE(find.found, nullptr) << "notepad showed no window";
  SetForegroundWindow(find.found);
  wintest::pump_until([&] { return GetForegroundWindow() == find.found; });
  EXPECT_EQ(GetForegroundWindow(), find.found);
  auto integrity = qs::IntegritySource::Create();
  EXPECT_FALSE(integrity->elevated_foreground().has_value());
  EXPECT_FALSE(integrity->elevated_foreground().has_value());  // the cached answer agrees
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST_F(GdiCapture, SizeChangesBetweenGrabsAreHonoured) {
  qs::BgrxFrame frame;
  const qs::MonitorRect areas[] = {
      {95, 55, 10, 10}, {0, 0, 640, 480}, {79, 39, 303, 203}, {95, 55, 10, 10}};
  for (const auto& a : areas) {
    SCOPED_TRACE(a.width);
    capturer_->grab(a, frame);
    ASSERT_EQ(frame.width, a.width);
    ASSERT_EQ(frame.height, a.height);
    ASSERT_EQ(frame.pixels.size(), static_cast<std::size_t>(a.width) * 4 * a.height);
    if (a.width == 10) {
      EXPECT_EQ(pixel_at(frame, 4, 4), kOuter);
      EXPECT_EQ(pixel_at(frame, 5, 5), kInner);
    } else {
      check_windows(frame, a.left, a.top);
    }
  }
}

TEST_F(GdiCapture, WholeMonitorSeesChangesBetweenGrabs) {
  auto monitor = capturer_->list_monitors().at(0);
  qs::BgrxFrame frame;
  capturer_->grab(monitor, frame);
  ASSERT_EQ(frame.width, monitor.width);
  ASSERT_EQ(frame.height, monitor.height);
  check_windows(frame, 0, 0);
  const COLORREF green = RGB(0, 0xff, 0);
  HWND late = wintest::colour_window(500, 300, 40, 30, green);
  bool seen = wintest::pump_until([&] {
    capturer_->grab(monitor, frame);
    return pixel_at(frame, 500, 300) == green && pixel_at(frame, 539, 329) == green;
  });
  EXPECT_TRUE(seen);
  DestroyWindow(late);
}

TEST_F(GdiCapture, EmptyAreaFailsWithAnError) {
  qs::BgrxFrame frame;
  EXPECT_THROW(capturer_->grab({0, 0, 0, 10}, frame), std::runtime_error);
  EXPECT_THROW(capturer_->grab({0, 0, 10, -1}, frame), std::runtime_error);
  capturer_->grab({70, 30, 320, 220}, frame);
  check_windows(frame, 70, 30);
}

TEST_F(GdiCapture, ConcurrentGrabsEachGetTheirOwnArea) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      qs::BgrxFrame frame;
      for (int i = 0; i < 25; ++i) {
        int w = (t + i) % 2 ? 20 : 200;  // alternate sizes: the DIB is recreated under contention
        capturer_->grab({100, 60, w, 10}, frame);
        bool ok = frame.width == w && pixel_at(frame, 0, 0) == kInner &&
                  pixel_at(frame, w - 1, 9) == (w == 20 ? kInner : kOuter);
        if (!ok) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

// Monitor numbering and geometry over a capturer that lists given rectangles.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "adhoc_session/session/monitors.hpp"
#include "adhoc_session/desktop/win/sendinput_coords.hpp"

namespace qs = quorvel::session;

namespace {

class ListedMonitors final : public qs::ScreenCapturer {
 public:
  explicit ListedMonitors(std::vector<qs::MonitorRect> rects) : rects(std::move(rects)) {}
  std::vector<qs::MonitorRect> list_monitors() override { return rects; }
  void grab(const qs::MonitorRect&, qs::BgrxFrame&) override {
    throw std::logic_error("not used here");
  }
  std::vector<qs::MonitorRect> rects;
};

}  // namespace

TEST(Monitors, SingleMonitorIsIndexOneAndPrimary) {
  ListedMonitors capturer({{0, 0, 1920, 1080}});
  auto monitors = qs::_get_monitors(capturer);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].index, 1);
  EXPECT_EQ(monitors[0].width, 1920);
  EXPECT_EQ(monitors[0].height, 1080);
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(qs::_get_screen_size(capturer), std::make_pair(1920, 1080));
}

TEST(Monitors, PrimaryIsWhicheverMonitorSitsAtTheOrigin) {
  // The platform lists the left monitor first; it is not at the origin, so not primary.
  ListedMonitors capturer({{-1920, 0, 1920, 1080}, {0, 0, 2560, 1440}, {2560, -200, 1280, 1024}});
  auto monitors = qs::_get_monitors(capturer);
  ASSERT_EQ(monitors.size(), 3u);
  struct Expected {
    int index, left, top, width, height;
    bool primary;
  };
  const Expected expected[] = {
      {1, -1920, 0, 1920, 1080, false},
      {2, 0, 0, 2560, 1440, true},
      {3, 2560, -200, 1280, 1024, false},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(monitors[i].index, expected[i].index);
    EXPECT_EQ(monitors[i].left, expected[i].left);
    EXPECT_EQ(monitors[i].top, expected[i].top);
    EXPECT_EQ(monitors[i].width, expected[i].width);
    EXPECT_EQ(monitors[i].height, expected[i].height);
    EXPECT_EQ(monitors[i].primary, expected[i].primary);
  }
  // Monitor 1's size, even though it is not the primary one.
  EXPECT_EQ(qs::_get_screen_size(capturer), std::make_pair(1920, 1080));
}

TEST(Monitors, PrimaryNeedsBothEdgesAtZero) {
  ListedMonitors capturer({{0, -1080, 1920, 1080}, {0, 0, 1920, 1080}, {1920, 0, 800, 600}});
  auto monitors = qs::_get_monitors(capturer);
  EXPECT_FALSE(monitors[0].primary);
  EXPECT_TRUE(monitors[1].primary);
  EXPECT_FALSE(monitors[2].primary);
}

TEST(Monitors, GeometryByIndexWithBoundingBoxAsZero) {
  ListedMonitors capturer({{-1920, 0, 1920, 1080}, {0, -300, 2560, 1440}});
  EXPECT_EQ(qs::monitor_geometry(capturer, 0), (qs::MonitorRect{-1920, -300, 4480, 1440}));
  EXPECT_EQ(qs::monitor_geometry(capturer, 1), (qs::MonitorRect{-1920, 0, 1920, 1080}));
  EXPECT_EQ(qs::monitor_geometry(capturer, 2), (qs::MonitorRect{0, -300, 2560, 1440}));
  // The box reaches the furthest edge even when that monitor is listed first.
  ListedMonitors tall({{0, 0, 1000, 2000}, {1000, 500, 500, 500}});
  EXPECT_EQ(qs::monitor_geometry(tall, 0), (qs::MonitorRect{0, 0, 1500, 2000}));
}

TEST(Monitors, MissingIndexThrowsOutOfRange) {
  ListedMonitors two({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
  for (int index : {-1, 3, 100}) {
    SCOPED_TRACE(index);
    EXPECT_THROW(qs::monitor_geometry(two, index), std::out_of_range);
  }
  ListedMonitors none({});
  EXPECT_THROW(qs::monitor_geometry(none, 0), std::out_of_range);
  EXPECT_THROW(qs::monitor_geometry(none, 1), std::out_of_range);
  EXPECT_THROW(qs::_get_screen_size(none), std::runtime_error);
  EXPECT_TRUE(qs::_get_monitors(none).empty());
}

TEST(Monitors, LayoutIsReadAgainOnEveryCall) {
  ListedMonitors capturer({{0, 0, 1920, 1080}});
  EXPECT_EQ(qs::_get_monitors(capturer).size(), 1u);
  capturer.rects = {{0, 0, 1366, 768}, {1366, 0, 1920, 1080}};
  EXPECT_EQ(qs::_get_monitors(capturer).size(), 2u);
  EXPECT_EQ(qs::_get_screen_size(capturer), std::make_pair(1366, 768));
  EXPECT_EQ(qs::monitor_geometry(capturer, 2), (qs::MonitorRect{1366, 0, 1920, 1080}));
}

TEST(Monitors, JsonMembersInOrder) {
  auto j = qs::to_json(qs::Monitor{2, -1920, 0, 1920, 1080, false});
  EXPECT_EQ(j.dump(),
            R"({"index":2,"left":-1920,"top":0,"width":1920,"height":1080,"primary":false})");
}

// SendInput's 0..65535 scale has two decodings in use; every pixel must be reachable
// through both, on desktops of odd, even and negative-origin geometry.
TEST(AbsolutePointer, EveryPixelSurvivesBothDecodings) {
  struct Desk {
    int origin, extent;
  };
  const Desk desks[] = {{0, 1920}, {0, 1080}, {-1920, 3840}, {0, 1366}, {-1280, 5120}, {0, 1},
                        {0, 2},    {0, 3},    {-7, 13},      {0, 7680}, {0, 32768}};
  for (auto [origin, extent] : desks) {
    for (int x = origin; x < origin + extent; ++x) {
      const long long n = qs::normalise_absolute(x, origin, extent);
      ASSERT_GE(n, 0);
      ASSERT_LE(n, 65535);
      const long long floor_decoded = origin + (n * extent) / 65536;
      ASSERT_EQ(floor_decoded, x) << "floor decoding, extent " << extent << " n " << n;
      if (extent > 1) {
        const long long rounded = origin + (n * (extent - 1) + 32767) / 65535;
        ASSERT_EQ(rounded, x) << "rounded decoding, extent " << extent << " n " << n;
      }
    }
  }
}

TEST(AbsolutePointer, PositionsBeyondTheDesktopStickToItsEdge) {
  EXPECT_EQ(qs::normalise_absolute(-5, 0, 1920), qs::normalise_absolute(0, 0, 1920));
  EXPECT_EQ(qs::normalise_absolute(1920, 0, 1920), qs::normalise_absolute(1919, 0, 1920));
  EXPECT_EQ(qs::normalise_absolute(-3000, -1920, 3840), qs::normalise_absolute(-1920, -1920, 3840));
}

// The marks drawn into frames for the technician: the pointer blended at its place, the
// banner over an elevated window, the placard while the desktop is hidden, all without a
// display (fake sources and a fake capturer), in both builds.
#include "adhoc_session/frames/frame_overlay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "adhoc_session/desktop/cursor_blend.hpp"
#include "adhoc_session/frames/frame_pipeline.hpp"
#include "core/image/image.hpp"
#include "core/logger/logger_testing.hpp"

namespace quorvel::session {
namespace {

struct Px {
  int b, g, r;
  bool operator==(const Px&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(r" << p.r << " g" << p.g << " b" << p.b << ")";
}

Px at(const BgrxFrame& f, int x, int y) {
  const std::uint8_t* p =
      f.pixels.data() + static_cast<std::size_t>(y) * f.stride + static_cast<std::size_t>(x) * 4;
  return {p[0], p[1], p[2]};
}

BgrxFrame flat(int w, int h, Px c) {
  BgrxFrame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  f.pixels.resize(static_cast<std::size_t>(f.stride) * h);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = static_cast<std::uint8_t>(c.b);
    f.pixels[i + 1] = static_cast<std::uint8_t>(c.g);
    f.pixels[i + 2] = static_cast<std::uint8_t>(c.r);
    f.pixels[i + 3] = 0;
  }
  return f;
}

// Saves a frame as JPEG for a person to look at, when QUORVEL_FRAME_DUMP_DIR names a folder.
void dump(const std::string& name, const std::string& jpeg) {
  const char* dir = std::getenv("QUORVEL_FRAME_DUMP_DIR");
  if (!dir || !*dir) return;
  std::ofstream(std::string(dir) + "/" + name + ".jpg", std::ios::binary) << jpeg;
}

// ---- pointer blending ------------------------------------------------------------------

TEST(CursorBlend, PremultipliedPixelsMixWithTheBackground) {
  struct Case {
    std::uint32_t argb;
    Px expected;  // over a background of r60 g120 b180
  } cases[] = {
      {0xff000000u, {0, 0, 0}},        // opaque black
      {0xffffffffu, {255, 255, 255}},  // opaque white
      {0x00000000u, {180, 120, 60}},   // fully transparent: untouched
      {0x80404040u, {154, 124, 94}},   // half-covered grey (premultiplied 0x40 at alpha 0x80)
      {0x00ffffffu, {255, 255, 255}},  // alpha 0 with colour: additive (XOR-like), clamped
  };
  for (const Case& c : cases) {
    BgrxFrame f = flat(4, 4, {180, 120, 60});
    blend_cursor(f, {0, 0, 4, 4}, {1, 1, 1, 1, {c.argb}});
    EXPECT_EQ(at(f, 1, 1), c.expected) << std::hex << c.argb;
    EXPECT_EQ(at(f, 0, 0), (Px{180, 120, 60}));
  }
}

TEST(CursorBlend, LandsAtItsDesktopPositionAndIsClippedAtEveryEdge) {
  // A 4x4 opaque black square on a 100x50 monitor at (-100, 20) of the virtual desktop.
  const MonitorRect area{-100, 20, 100, 50};
  struct Case {
    int left, top;         // desktop position of the square
    int drawn;             // pixels expected black
    int first_x, first_y;  // a frame pixel expected black (when drawn > 0)
  } cases[] = {
      {-60, 40, 16, 40, 20},              // inside
      {-102, 40, 8, 0, 20},               // half over the left edge
      {-98 + 96, 40, 8, 98, 20},          // half over the right edge (x = -2..1)
      {-60, 18, 8, 40, 0},                // over the top edge
      {-60, 68, 8, 40, 48},               // over the bottom edge
      {-104, 40, 0, 0, 0},                // just left of the monitor
      {0, 40, 0, 0, 0},                   // on the monitor to the right
      {-60, 70, 0, 0, 0},                 // just below
      {2000000000, 2000000000, 0, 0, 0},  // absurd position: nothing, no overflow
  };
  for (const Case& c : cases) {
    BgrxFrame f = flat(100, 50, {200, 200, 200});
    blend_cursor(f, area, {c.left, c.top, 4, 4, std::vector<std::uint32_t>(16, 0xff000000u)});
    int black = 0;
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 100; ++x) black += at(f, x, y) == Px{0, 0, 0};
    EXPECT_EQ(black, c.drawn) << c.left << "," << c.top;
    if (c.drawn) {
      EXPECT_EQ(at(f, c.first_x, c.first_y), (Px{0, 0, 0})) << c.left << "," << c.top;
    }
  }
}

TEST(CursorBlend, ShortOrEmptyImagesDrawNothing) {
  BgrxFrame f = flat(8, 8, {9, 9, 9});
  const BgrxFrame before = f;
  blend_cursor(f, {0, 0, 8, 8}, {0, 0, 4, 4, std::vector<std::uint32_t>(3, 0xff000000u)});
  blend_cursor(f, {0, 0, 8, 8}, {0, 0, 0, 4, {}});
  EXPECT_EQ(f.pixels, before.pixels);
}

// ---- when the Windows desktop counts as hidden -----------------------------------------

TEST(DesktopRules, SecureDesktopsByNameAndTheLockFlagsOfEachWindowsVersion) {
  for (const char* name : {"Winlogon", "winlogon", "WINLOGON", "Screen-saver", "screen-saver"})
    EXPECT_TRUE(desktop_rules::is_secure_desktop_name(name)) << name;
  for (const char* name : {"Default", "", "Winlogon2", "Sysinternals Desktop 1", "Winlogo"})
    EXPECT_FALSE(desktop_rules::is_secure_desktop_name(name)) << name;
  struct Case {
    long flags;
    bool windows7, locked;
  } cases[] = {
      {0, false, true},   {1, false, false},  // WTS_SESSIONSTATE_LOCK, _UNLOCK
      {0, true, false},   {1, true, true},    // Windows 7 / 2008 R2: the other way round
      {-1, false, false}, {-1, true, false},  // WTS_SESSIONSTATE_UNKNOWN
      {7, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(desktop_rules::session_flags_locked(c.flags, c.windows7), c.locked)
        << c.flags << " " << c.windows7;
}

// ---- fonts ------------------------------------------------------------------------------

TEST(FrameFont, TheBuildFindsASystemFontAndDrawsInsideTheFrame) {
  auto font = FrameFont::load_default();
  ASSERT_NE(font, nullptr) << "no font found for frame text";
  EXPECT_GT(font->text_width("Hello", 20), 20);
  EXPECT_GT(font->text_width("Hello world", 20), font->text_width("Hello", 20));
  BgrxFrame f = flat(60, 30, {0, 0, 0});
  font->draw(f, -10, -5, "WWWWWWWWWW\u2014", 24, {255, 255, 255});  // runs off every edge
  int lit = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 60; ++x) lit += at(f, x, y).r > 128;
  EXPECT_GT(lit, 20);
  EXPECT_EQ(FrameFont::from_file("/nonexistent/font.ttf"), nullptr);
}

// ---- fake sources -----------------------------------------------------------------------

class FakeDesktop : public DesktopSource {
 public:
  DesktopState input_desktop() override {
    std::lock_guard lock(mutex);
    return state;
  }
  std::mutex mutex;
  DesktopState state;
};

class FakeIntegrity : public IntegritySource {
 public:
  std::optional<ElevatedWindow> elevated_foreground() override {
    std::lock_guard lock(mutex);
    return window;
  }
  std::mutex mutex;
  std::optional<ElevatedWindow> window;
};

// One flat colour per monitor, a small dot that moves with `version`; can fail either way.
class FlatCapturer : public ScreenCapturer {
 public:
  std::vector<MonitorRect> list_monitors() override { return {{0, 0, 1280, 720}}; }
  void grab(const MonitorRect& area, BgrxFrame& out) override {
    if (unavailable) throw DesktopUnavailable("BitBlt failed: Access is denied. (error 5)");
    if (broken) throw std::runtime_error("capture broke");
    out = flat(area.width, area.height, colour);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) {
        std::uint8_t* p = out.pixels.data() + static_cast<std::size_t>(300 + y) * out.stride +
                          (100 + 20 * version + x) * 4;
        p[0] = p[1] = p[2] = 255;
      }
  }
  Px colour{40, 160, 90};
  int version = 0;
  bool unavailable = false;
  bool broken = false;
};

struct LogLines {
  LogLines() {
    logger::testing::Options o;
    o.console = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    logger::testing::reset(o);
  }
  ~LogLines() { logger::testing::reset(); }
  int count(const std::string& part) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

int count_pixels(const BgrxFrame& f, int x0, int y0, int x1, int y1, bool (*pred)(const Px&)) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += pred(at(f, x, y));
  return n;
}

bool is_white(const Px& p) { return p.r > 230 && p.g > 230 && p.b > 230; }
bool is_banner_red(const Px& p) { return p.r == 198 && p.g == 40 && p.b == 40; }
bool is_panel(const Px& p) { return p.r == 24 && p.g == 32 && p.b == 48; }

struct OverlayFixture : ::testing::Test {
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeIntegrity> integrity = std::make_shared<FakeIntegrity>();
  std::shared_ptr<const FrameFont> font = FrameFont::load_default();
  FlatCapturer capturer;
  FrameOverlay overlay{{desktop, integrity, font}};
  const MonitorRect area{0, 0, 1280, 720};
};

TEST_F(OverlayFixture, HiddenDesktopGivesThePlacardThenRealFramesAtOnce) {
  LogLines log;
  BgrxFrame last, out;
  overlay.grab(capturer, area, nullptr, last);
  EXPECT_FALSE(overlay.showing_placard());
  EXPECT_EQ(at(last, 10, 10), capturer.colour);

  desktop->state = {true, "input desktop Winlogon"};
  overlay.grab(capturer, area, &last, out);
  EXPECT_TRUE(overlay.showing_placard());
  ASSERT_EQ(out.width, 1280);
  ASSERT_EQ(out.height, 720);
  // The last picture, at a third of its brightness, around a panel with white text.
  EXPECT_EQ(at(out, 10, 10),
            (Px{capturer.colour.b / 3, capturer.colour.g / 3, capturer.colour.r / 3}));
  EXPECT_EQ(at(out, 105, 305), (Px{85, 85, 85}));  // the dot, darkened
  EXPECT_GT(count_pixels(out, 0, 330, 1280, 390, is_panel), 5000);
  EXPECT_GT(count_pixels(out, 0, 330, 1280, 390, is_white), 300);

  // The placard stays as it was (not darkened again) while the prompt lasts.
  BgrxFrame again;
  overlay.grab(capturer, area, &out, again);
  EXPECT_EQ(again.pixels, out.pixels);

  desktop->state = {};
  capturer.version = 1;
  overlay.grab(capturer, area, &again, out);
  EXPECT_FALSE(overlay.showing_placard());
  EXPECT_EQ(at(out, 10, 10), capturer.colour);
  EXPECT_EQ(at(out, 125, 305), (Px{255, 255, 255}));
  EXPECT_EQ(log.count("[WARNING] adhoc_session: Screen hidden (input desktop Winlogon)"), 1);
  EXPECT_EQ(log.count("[INFO] adhoc_session: Screen readable again"), 1);
}

TEST_F(OverlayFixture, UnreadableDesktopGrabGivesThePlacardOtherFailuresPropagate) {
  LogLines log;
  BgrxFrame out;
  capturer.unavailable = true;
  overlay.grab(capturer, area, nullptr, out);  // no last frame: a dark one
  EXPECT_TRUE(overlay.showing_placard());
  EXPECT_EQ(at(out, 10, 10), (Px{20, 16, 16}));
  EXPECT_GT(count_pixels(out, 0, 330, 1280, 390, is_white), 300);
  EXPECT_EQ(log.count("Access is denied"), 1);

  capturer.unavailable = false;
  capturer.broken = true;
  EXPECT_THROW(overlay.grab(capturer, area, nullptr, out), std::runtime_error);
  capturer.broken = false;
  overlay.grab(capturer, area, nullptr, out);
  EXPECT_FALSE(overlay.showing_placard());
}

TEST_F(OverlayFixture, ElevatedForegroundGetsTheBannerAndOneWarningPerWindow) {
  LogLines log;
  BgrxFrame out;
  overlay.grab(capturer, area, nullptr, out);
  EXPECT_EQ(count_pixels(out, 0, 0, 1280, 60, is_banner_red), 0);

  integrity->window = ElevatedWindow{0x1234, 4321};
  for (int i = 0; i < 3; ++i) overlay.grab(capturer, area, nullptr, out);
  EXPECT_GT(count_pixels(out, 0, 0, 1280, 60, is_banner_red), 5000);
  EXPECT_GT(count_pixels(out, 0, 0, 1280, 60, is_white), 200);
  EXPECT_EQ(at(out, 10, 10), capturer.colour);    // beside the banner: the screen
  EXPECT_EQ(at(out, 640, 400), capturer.colour);  // below it too
  EXPECT_EQ(log.count("[WARNING] adhoc_session: Elevated window in front (process 4321)"), 1);

  integrity->window = ElevatedWindow{0x5678, 999};
  overlay.grab(capturer, area, nullptr, out);
  EXPECT_EQ(log.count("[WARNING] adhoc_session: Elevated window in front (process 999)"), 1);
  integrity->window = ElevatedWindow{0x1234, 4321};  // back to the first: named once only
  overlay.grab(capturer, area, nullptr, out);
  EXPECT_EQ(log.count("[WARNING] adhoc_session: Elevated window in front (process 4321)"), 1);

  integrity->window.reset();
  overlay.grab(capturer, area, nullptr, out);
  EXPECT_EQ(count_pixels(out, 0, 0, 1280, 60, is_banner_red), 0);
}

TEST(FrameMarks, NarrowFramesShrinkTheTextAndTinyOnesDoNotCrash) {
  auto font = FrameFont::load_default();
  for (auto [w, h] : {std::pair{640, 480}, {320, 200}, {5, 5}, {1, 1}}) {
    BgrxFrame f = flat(w, h, {1, 2, 3});
    draw_elevated_banner(f, font.get());
    BgrxFrame p;
    make_placard(&f, w, h, p, font.get());
    EXPECT_EQ(p.width, w);
    make_placard(nullptr, w, h, p, nullptr);  // no font: boxes only
  }
  BgrxFrame f = flat(640, 480, {1, 2, 3});
  draw_elevated_banner(f, font.get());
  // The banner stays inside the frame with a margin: the outermost columns are the screen.
  EXPECT_EQ(count_pixels(f, 0, 0, 2, 480, is_banner_red), 0);
  EXPECT_EQ(count_pixels(f, 638, 0, 640, 480, is_banner_red), 0);
}

// ---- through the pipeline ---------------------------------------------------------------

TEST(FramePipelineOverlay, PlacardFramesAreRealJpegsAndTheScreenComesBack) {
  auto capturer = std::make_shared<FlatCapturer>();
  auto desktop = std::make_shared<FakeDesktop>();
  auto integrity = std::make_shared<FakeIntegrity>();
  FramePipeline pipeline(capturer, 1);
  pipeline.set_overlay(std::make_shared<FrameOverlay>(
      FrameOverlaySources{desktop, integrity, FrameFont::load_default()}));

  const std::string normal = pipeline.capture_frame(35, 1);
  dump("frame-normal", normal);
  integrity->window = ElevatedWindow{1, 2};
  const std::string banner = pipeline.capture_frame(35, 1);
  dump("frame-elevated-banner", banner);
  EXPECT_NE(banner, normal);
  integrity->window.reset();
  desktop->state = {true, "session locked"};
  const std::string placard = pipeline.capture_frame(35, 1);
  dump("frame-secure-desktop-placard", placard);
  EXPECT_NE(placard, normal);
  EXPECT_EQ(pipeline.capture_frame(35, 1), placard);  // unchanged placard: the same bytes

  const auto im = image::decode_image(placard);
  ASSERT_EQ(im.width, 960);
  ASSERT_EQ(im.height, 540);
  desktop->state = {};
  // Back to the real screen: the first picture again (its bytes may differ, the pipeline
  // keeps its coding tables between frames).
  EXPECT_TRUE(image::decode_image(pipeline.capture_frame(35, 1)).pixels ==
              image::decode_image(normal).pixels);
}

// A screen that says what changed, as the duplication capturer does: each change numbers a
// new picture and logs its rectangle; grabs hand out the picture with that log.
class LoggedCapturer : public ScreenCapturer {
 public:
  struct Log : ChangeLog {
    std::vector<FrameRect> rects;  // picture n+2 changed rects[n] from picture n+1
    bool between(std::uint64_t from, std::uint64_t to, std::vector<FrameRect>& out) const override {
      out.clear();
      if (from > to) std::swap(from, to);
      if (from == 0 || to > rects.size() + 1) return false;
      for (std::uint64_t p = from; p < to; ++p) out.push_back(rects[p - 1]);
      return true;
    }
  };
  LoggedCapturer() : screen(flat(1280, 720, {200, 190, 180})) {}
  std::vector<MonitorRect> list_monitors() override { return {{0, 0, 1280, 720}}; }
  void grab(const MonitorRect&, BgrxFrame& out) override {
    out = screen;
    out.changes = log;
    out.picture = log->rects.size() + 1;
  }
  void change(int x0, int y0, int x1, int y1, unsigned seed) {
    std::mt19937 rng(seed);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        std::uint8_t* p =
            screen.pixels.data() + static_cast<std::size_t>(y) * screen.stride + x * 4;
        p[0] = static_cast<std::uint8_t>(rng()), p[1] = static_cast<std::uint8_t>(rng()),
        p[2] = static_cast<std::uint8_t>(rng());
      }
    log->rects.push_back({x0, y0, x1, y1});
  }
  BgrxFrame screen;
  std::shared_ptr<Log> log = std::make_shared<Log>();
};

// The same screen without a log: the pipeline compares it the old way.
class PlainCapturer : public ScreenCapturer {
 public:
  explicit PlainCapturer(const BgrxFrame* s) : s_(s) {}
  std::vector<MonitorRect> list_monitors() override { return {{0, 0, s_->width, s_->height}}; }
  void grab(const MonitorRect&, BgrxFrame& out) override {
    out = *s_;
    out.forget_picture();
  }
  const BgrxFrame* s_;
};

// Frames made from a capturer's logged rectangles (no compare) show what a whole frame of
// the same screen shows; the banner and the placard, drawn over a logged picture, are no
// part of its log and still make new frames (and go again).
TEST(FramePipelineOverlay, LoggedChangesAndMarksMakeTheFramesAWholeFrameWould) {
  auto capturer = std::make_shared<LoggedCapturer>();
  auto desktop = std::make_shared<FakeDesktop>();
  auto integrity = std::make_shared<FakeIntegrity>();
  auto overlay = std::make_shared<FrameOverlay>(FrameOverlaySources{desktop, integrity, nullptr});
  FramePipeline pipeline(capturer, 2);
  pipeline.set_overlay(overlay);
  pipeline.capture(35, 1);
  const struct {
    const char* what;
    std::function<void()> step;
    bool is_new;
  } steps[] = {
      {"nothing", [] {}, false},
      {"a typed character", [&] { capturer->change(300, 200, 308, 216, 1); }, true},
      {"the banner comes",
       [&] {
         integrity->window = ElevatedWindow{7, 8};
       },
       true},
      {"the banner stays", [] {}, false},
      {"a change reaching under the banner", [&] { capturer->change(600, 10, 700, 90, 2); }, true},
      {"the banner goes", [&] { integrity->window.reset(); }, true},
      {"a line of text", [&] { capturer->change(213, 405, 813, 425, 3); }, true},
      {"the placard",
       [&] {
         desktop->state = {true, "session locked"};
       },
       true},
      {"the screen back", [&] { desktop->state = {}; }, true},
      {"the corners",
       [&] {
         capturer->change(0, 0, 5, 5, 4);
         capturer->change(1275, 715, 1280, 720, 5);
       },
       true},
  };
  for (const auto& s : steps) {
    s.step();
    const Frame got = pipeline.capture(35, 1);
    EXPECT_EQ(got.changed, s.is_new) << s.what;
    FramePipeline fresh(std::make_shared<PlainCapturer>(&capturer->screen), 1);
    fresh.set_overlay(
        std::make_shared<FrameOverlay>(FrameOverlaySources{desktop, integrity, nullptr}));
    if (desktop->state.hidden) continue;  // a placard darkens the frame before: not comparable
    EXPECT_TRUE(image::decode_image(got.jpeg.str()).pixels ==
                image::decode_image(fresh.capture_frame(35, 1)).pixels)
        << s.what;
  }
}

}  // namespace
}  // namespace quorvel::session

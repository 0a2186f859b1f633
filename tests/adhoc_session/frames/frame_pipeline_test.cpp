#include "adhoc_session/frames/frame_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/image/image.hpp"

namespace quorvel::session {
namespace {

// Monitors as configured; each grab paints a picture that depends on the area and on a
// version the test bumps to "change the screen".
class FakeCapturer : public ScreenCapturer {
 public:
  std::vector<MonitorRect> list_monitors() override {
    std::lock_guard lock(mutex);
    return monitors;
  }
  void grab(const MonitorRect& area, BgrxFrame& out) override {
    std::lock_guard lock(mutex);
    if (fail_grab) throw std::runtime_error("grab failed");
    grabs.push_back(area);
    out.width = area.width;
    out.height = area.height;
    out.stride = area.width * 4 + padding;
    out.pixels.assign(static_cast<std::size_t>(out.stride) * out.height, 0);
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        std::uint8_t* p = &out.pixels[static_cast<std::size_t>(y) * out.stride + x * 4];
        p[0] = static_cast<std::uint8_t>((x + area.left) * 3 + version * 50);
        p[1] = static_cast<std::uint8_t>((y + area.top) * 5);
        p[2] = static_cast<std::uint8_t>(area.width == 1366 ? 200 : 40);
        p[3] = 0;
      }
    if (changed_pixel)
      out.pixels[static_cast<std::size_t>(out.height - 1) * out.stride + (out.width - 1) * 4 + 1] ^=
          0xFF;
  }

  std::mutex mutex;
  std::vector<MonitorRect> monitors;
  std::vector<MonitorRect> grabs;
  int version = 0;
  int padding = 0;
  bool changed_pixel = false;
  bool fail_grab = false;
};

struct Dims {
  int width, height;
};

Dims jpeg_size(const std::string& jpeg) {
  const auto im = image::decode_image(jpeg);
  return {im.width, im.height};
}

const MonitorRect kFullHd{0, 0, 1920, 1080};
const MonitorRect kLaptop{-1366, 200, 1366, 768};

TEST(FramePipeline, ScalesEachMonitorToThreeQuartersRoundedDown) {
  struct Case {
    MonitorRect rect;
    int w, h;
  } cases[] = {{kFullHd, 1440, 810},
               {kLaptop, 1024, 576},
               {{0, 0, 1023, 767}, 767, 575},
               {{0, 0, 1, 1}, 1, 1},
               {{0, 0, 3, 5}, 2, 3}};
  for (const auto& c : cases) {
    auto cap = std::make_shared<FakeCapturer>();
    cap->monitors = {c.rect};
    cap->padding = 16;
    FramePipeline pipeline(cap, 2);
    const Dims d = jpeg_size(pipeline.capture_frame(35, 1));
    EXPECT_EQ(d.width, c.w) << c.rect.width << "x" << c.rect.height;
    EXPECT_EQ(d.height, c.h) << c.rect.width << "x" << c.rect.height;
  }
}

TEST(FramePipeline, MonitorIndexIsClampedToTheMonitorsThereAre) {
  auto cap = std::make_shared<FakeCapturer>();
  cap->monitors = {kFullHd, kLaptop};
  FramePipeline pipeline(cap, 1);
  struct Case {
    int index;
    MonitorRect expected;
  } cases[] = {{1, kFullHd}, {2, kLaptop}, {5, kLaptop}, {0, kFullHd}, {-3, kFullHd}};
  for (const auto& c : cases) {
    cap->grabs.clear();
    pipeline.capture_frame(35, c.index);
    ASSERT_EQ(cap->grabs.size(), 1u);
    EXPECT_EQ(cap->grabs[0], c.expected) << "index " << c.index;
  }
  cap->monitors.clear();
  EXPECT_THROW(pipeline.capture_frame(35, 1), std::runtime_error);
}

TEST(FramePipeline, UnchangedScreenSendsTheSameBytesAgain) {
  auto cap = std::make_shared<FakeCapturer>();
  cap->monitors = {{0, 0, 640, 360}};
  FramePipeline pipeline(cap, 2);
  const std::string first = pipeline.capture_frame(35, 1);
  EXPECT_EQ(pipeline.capture_frame(35, 1), first);
  EXPECT_EQ(cap->grabs.size(), 2u) << "every call grabs: the screen is looked at each time";

  cap->changed_pixel = true;  // one byte of one pixel
  const std::string changed = pipeline.capture_frame(35, 1);
  EXPECT_NE(changed, first);
  EXPECT_EQ(pipeline.capture_frame(35, 1), changed);
  cap->changed_pixel = false;
  // Back to the first picture: the same picture, though the Huffman tables kept from the
  // frame before may make other (at most 1 % more) bytes.
  const std::string back = pipeline.capture_frame(35, 1);
  EXPECT_TRUE(image::decode_image(back).pixels == image::decode_image(first).pixels)
      << "back to the first picture";
  EXPECT_LE(back.size(), first.size() + first.size() / 100);
}

// Frames share the pipeline's bytes instead of copying them: an unchanged screen hands out
// the same file again, and a frame that is still held keeps its bytes while later frames are
// made, whether or not its bytes were taken out to be sent.
TEST(FramePipeline, FramesShareTheirBytesAndKeepThem) {
  auto cap = std::make_shared<FakeCapturer>();
  cap->monitors = {{0, 0, 640, 360}};
  FramePipeline pipeline(cap, 2);
  const Frame first = pipeline.capture(35, 1);
  const std::string first_bytes = first.jpeg.str();
  Frame again = pipeline.capture(35, 1);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.jpeg.str().data(), first.jpeg.str().data())
      << "unchanged: the same bytes, shared";
  const std::string sent = std::move(again.jpeg);  // as the stream loop sends it
  EXPECT_EQ(sent, first_bytes);
  EXPECT_EQ(first.jpeg.str(), first_bytes) << "taking the bytes out left the others' alone";

  cap->changed_pixel = true;
  const Frame changed = pipeline.capture(35, 1);
  EXPECT_TRUE(changed.changed);
  EXPECT_NE(changed.jpeg.str(), first_bytes);
  EXPECT_EQ(first.jpeg.str(), first_bytes) << "a held frame is never written over";
  const std::string changed_bytes = changed.jpeg.str();
  cap->changed_pixel = false;
  {
    const Frame dropped = pipeline.capture(35, 1);  // made, and let go at once
    EXPECT_TRUE(dropped.changed);
  }
  cap->changed_pixel = true;
  const Frame later = pipeline.capture(35, 1);  // after a frame made and let go
  EXPECT_TRUE(later.changed);
  EXPECT_EQ(changed.jpeg.str(), changed_bytes) << "a held frame is never written over";
  EXPECT_EQ(first.jpeg.str(), first_bytes);
  EXPECT_TRUE(image::decode_image(later.jpeg.str()).pixels ==
              image::decode_image(changed_bytes).pixels);
}

// Lent memory is used in place, never shared by a copy, kept alive by the buffer, and left
// for the buffer's own once a resize outgrows it.
TEST(PixelBuffer, LentMemoryIsUsedInPlaceAndNeverShared) {
  auto segment = std::make_shared<std::vector<std::uint8_t>>(64, 7);
  std::weak_ptr<std::vector<std::uint8_t>> alive = segment;
  PixelBuffer p;
  p.lend(segment, segment->data(), 64, 48);
  segment.reset();
  ASSERT_FALSE(alive.expired()) << "the buffer keeps lent memory alive";
  EXPECT_EQ(p.size(), 48u);
  EXPECT_EQ(p.data(), alive.lock()->data());
  EXPECT_NE(p.lender(), nullptr);

  p[0] = 1;
  EXPECT_EQ((*alive.lock())[0], 1) << "writes land in the lent memory";
  PixelBuffer copy = p;
  EXPECT_EQ(copy.lender(), nullptr);
  EXPECT_NE(copy.data(), p.data());
  EXPECT_TRUE(copy == p);
  copy[1] = 9;
  EXPECT_EQ(p[1], 7) << "a copy has bytes of its own";

  p.resize(60);  // still fits: lent memory, the new bytes zero
  EXPECT_EQ(p.data(), alive.lock()->data());
  EXPECT_EQ(p[59], 0);
  EXPECT_EQ(p[0], 1);
  PixelBuffer moved = std::move(p);
  EXPECT_EQ(moved.data(), alive.lock()->data()) << "a move hands the lent memory on";
  EXPECT_EQ(p.size(), 0u);  // NOLINT(bugprone-use-after-move): left empty on purpose
  moved.resize(100);        // outgrows it: the bytes become the buffer's own
  EXPECT_EQ(moved.lender(), nullptr);
  EXPECT_TRUE(alive.expired());
  ASSERT_EQ(moved.size(), 100u);
  EXPECT_EQ(moved[0], 1);
  EXPECT_EQ(moved[47], 7);
  EXPECT_EQ(moved[99], 0);
}

TEST(FrameBytes, TakingTheLastHolderMovesOtherwiseCopies) {
  FrameBytes alone(std::string(1000, 'x'));
  const char* where = alone.str().data();
  std::string taken = std::move(alone);
  EXPECT_EQ(taken.data(), where) << "the only holder: moved out, not copied";
  EXPECT_TRUE(alone.empty());  // NOLINT(bugprone-use-after-move): left empty on purpose

  auto shared = std::make_shared<std::string>("JPEG");
  FrameBytes a(shared), b = a;
  std::string out = std::move(a);
  EXPECT_EQ(out, "JPEG");
  EXPECT_EQ(b.str(), "JPEG");
  EXPECT_EQ(*shared, "JPEG");
  EXPECT_EQ(FrameBytes().size(), 0u);
  EXPECT_EQ(std::string(FrameBytes()), "");
}

TEST(FramePipeline, QualityMonitorOrSizeChangeReencodes) {
  auto cap = std::make_shared<FakeCapturer>();
  cap->monitors = {{0, 0, 640, 360}, {640, 0, 640, 360}};
  FramePipeline pipeline(cap, 1);
  const std::string q35 = pipeline.capture_frame(35, 1);
  const std::string q80 = pipeline.capture_frame(80, 1);
  EXPECT_NE(q80, q35);
  EXPECT_GT(q80.size(), q35.size());
  EXPECT_EQ(pipeline.capture_frame(35, 1), q35) << "same picture, same quality, same bytes";

  // Monitor 2 paints different pixels; switching must not send monitor 1's frame.
  const std::string second = pipeline.capture_frame(35, 2);
  EXPECT_NE(second, q35);

  // The monitor is resized: a new frame at the new size.
  cap->monitors = {{0, 0, 800, 600}, {800, 0, 640, 360}};
  const Dims d = jpeg_size(pipeline.capture_frame(35, 1));
  EXPECT_EQ(d.width, 600);
  EXPECT_EQ(d.height, 450);
}

TEST(FramePipeline, TellsWhetherThePictureIsNew) {
  auto cap = std::make_shared<FakeCapturer>();
  cap->monitors = {{0, 0, 640, 360}, {640, 0, 640, 360}};
  FramePipeline pipeline(cap, 1);
  const struct {
    const char* what;
    int quality, monitor;
    bool pixel, changed;
  } steps[] = {
      {"the first frame", 35, 1, false, true},  {"the same screen", 35, 1, false, false},
      {"one pixel changed", 35, 1, true, true}, {"unchanged again", 35, 1, true, false},
      {"another quality", 80, 1, true, true},   {"another monitor", 80, 2, true, true},
      {"back to monitor 1", 80, 1, true, true}, {"still the same", 80, 1, true, false},
  };
  for (const auto& s : steps) {
    cap->changed_pixel = s.pixel;
    const auto f = pipeline.capture(s.quality, s.monitor);
    EXPECT_EQ(f.changed, s.changed) << s.what;
    EXPECT_EQ(f.jpeg.substr(0, 2), "\xff\xd8") << s.what;
  }
}

TEST(FramePipeline, OneThreadAndThePoolSendTheSamePicture) {
  // One thread codes one libjpeg stream; the pool codes bands with restart markers. The
  // viewer must see the same picture either way.
  auto cap = std::make_shared<FakeCapturer>();
  cap->monitors = {{0, 0, 1366, 768}};
  FramePipeline one(cap, 1), pool(cap, 4);
  const std::string a = one.capture_frame(35, 1), b = pool.capture_frame(35, 1);
  const auto da = image::decode_image(a), db = image::decode_image(b);
  EXPECT_EQ(db.width, 1024);
  EXPECT_TRUE(da.pixels == db.pixels);
  EXPECT_LE(b.size(), a.size() + 64);
}

// A screen that changes the way screens do: text typed and erased, a line of text, a
// window dragged over, the pointer in a corner. Grabs copy it as it stands.
class ScreenCapturerFake : public ScreenCapturer {
 public:
  ScreenCapturerFake(int w, int h) {
    screen.width = w;
    screen.height = h;
    screen.stride = w * 4 + 8;  // padding a grab must not send
    screen.pixels.assign(static_cast<std::size_t>(screen.stride) * h, 0x5A);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = px(x, y);
        const bool title = y % 97 < 24, edge = x % 211 == 0 || y % 97 == 0;
        p[0] = static_cast<std::uint8_t>(edge ? 40 : title ? 200 : 235 - (x * 7 + y * 3) % 40);
        p[1] = static_cast<std::uint8_t>(edge ? 40 : title ? 120 : 235 - (x * 3 + y * 5) % 30);
        p[2] = static_cast<std::uint8_t>(edge ? 40 : title ? 30 : 230);
        p[3] = 0;
      }
  }
  std::vector<MonitorRect> list_monitors() override {
    return {{left, top, screen.width, screen.height}};
  }
  void grab(const MonitorRect&, BgrxFrame& out) override { out = screen; }

  std::uint8_t* px(int x, int y) {
    return &screen.pixels[static_cast<std::size_t>(y) * screen.stride + x * 4];
  }
  // Glyph-like strokes (dark on light) in a box, clipped to the screen; seed picks the text.
  void text(int x0, int y0, int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    for (int y = std::max(0, y0); y < std::min(screen.height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(screen.width, x0 + w); ++x) {
        const bool ink = ((x - x0) % 8 < 6) && (rng() % 3 == 0);
        std::uint8_t* p = px(x, y);
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(ink ? 20 + rng() % 40 : 250);
      }
  }
  void fill(int x0, int y0, int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (int y = std::max(0, y0); y < std::min(screen.height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(screen.width, x0 + w); ++x) {
        std::uint8_t* p = px(x, y);
        p[0] = b, p[1] = g, p[2] = r;
      }
  }

  BgrxFrame screen;
  int left = 0, top = 0;  // the monitor's place on the desktop
};

// Each frame made from the last one's kept blocks must show exactly the picture a fresh
// pipeline makes of the same screen from scratch, and be about as small. The changes sit
// on block and band edges (a 16-pixel block of the frame is 21.33 screen pixels), at the
// frame's four borders, and grow big enough to make a whole frame.
TEST(FramePipeline, ChangedFramesShowWhatAWholeFrameShows) {
  struct Size {
    int w, h;
  };
  // 1000x701: partial blocks at right and bottom; 40x30: a frame of two blocks, one row.
  for (const Size size : {Size{1366, 768}, Size{1000, 701}, Size{40, 30}}) {
    for (const unsigned threads : {1u, 3u}) {
      auto cap = std::make_shared<ScreenCapturerFake>(size.w, size.h);
      FramePipeline pipeline(cap, threads);
      pipeline.capture_frame(35, 1);
      const int W = size.w, H = size.h;
      const std::function<void()> steps[] = {
          [&] { cap->text(300, 200, 8, 16, 1); },     // one typed character
          [&] { cap->text(308, 200, 8, 16, 2); },     // the next one
          [&] { cap->text(300, 200, 16, 16, 3); },    // both erased and retyped
          [&] { cap->text(213, 405, 600, 20, 4); },   // a line of text over block edges
          [&] { cap->text(0, 0, 5, 5, 5); },          // top-left corner
          [&] { cap->text(W - 3, H - 2, 3, 2, 6); },  // bottom-right corner
          [&] { cap->text(W - 1, 100, 1, 300, 7); },  // the right border, a column
          [&] { cap->text(100, H - 1, 400, 1, 8); },  // the bottom border, a row
          [&] { cap->text(21, 21, 1, 1, 9); },        // one pixel on a block edge
          [&] {
            cap->text(64, 320, 64, 1, 10);
            cap->text(640, 32, 1, 64, 11);
          },                                                        // two at once
          [&] { cap->fill(100, 100, W / 2, H / 2, 200, 60, 60); },  // a window: a whole frame
          [&] { cap->fill(130, 100, W / 2, H / 2, 200, 60, 60); },  // dragged right
          [&] { cap->text(213, 405, 600, 20, 4); },                 // the same text again
          [&] {},                                                   // nothing
      };
      int step = 0;
      for (const auto& change : steps) {
        change();
        const std::string got = pipeline.capture_frame(35, 1);
        FramePipeline fresh(cap, 1);
        const std::string want = fresh.capture_frame(35, 1);
        const auto a = image::decode_image(got), b = image::decode_image(want);
        ASSERT_EQ(a.width, b.width);
        EXPECT_TRUE(a.pixels == b.pixels)
            << size.w << "x" << size.h << ", " << threads << " threads, step " << step;
        EXPECT_LE(got.size(), want.size() + want.size() / 100) << "step " << step;
        ++step;
      }
    }
  }
}

// The client's own pulse label changes every second: alone it makes no frame, and the next
// frame made for a real change shows it as it is then. Quiet areas are desktop coordinates,
// so on a monitor left of and below the primary they land where the monitor shows them.
TEST(FramePipeline, QuietAreasAloneMakeNoFrameAndShowWithTheNextChange) {
  for (const MonitorRect monitor :
       {MonitorRect{0, 0, 800, 450}, MonitorRect{-800, 200, 800, 450}}) {
    auto cap = std::make_shared<ScreenCapturerFake>(monitor.width, monitor.height);
    cap->left = monitor.left;
    cap->top = monitor.top;
    auto quiet = std::make_shared<QuietAreas>();
    // The label at (300, 200) on the monitor, 120x20.
    quiet->set({{monitor.left + 300, monitor.top + 200, 120, 20}});
    FramePipeline pipeline(cap, 2);
    pipeline.set_quiet_areas(quiet);
    std::string last = pipeline.capture(35, 1).jpeg;
    const struct {
      const char* what;
      std::function<void()> change;
      bool is_new;
    } steps[] = {
        {"inside the label", [&] { cap->text(300, 200, 120, 20, 1); }, false},
        {"inside again", [&] { cap->text(310, 204, 40, 10, 2); }, false},
        {"one pixel right of it", [&] { cap->text(420, 205, 1, 1, 3); }, true},
        {"inside once more", [&] { cap->text(300, 200, 120, 20, 4); }, false},
        {"one pixel above it", [&] { cap->text(350, 199, 1, 1, 5); }, true},
        {"across its left edge", [&] { cap->text(290, 205, 20, 5, 6); }, true},
        {"far away", [&] { cap->text(20, 20, 30, 10, 7); }, true},
        {"no areas any more",
         [&] {
           quiet->set({});
           cap->text(300, 200, 120, 20, 8);
         },
         true},
    };
    for (const auto& step : steps) {
      step.change();
      const Frame got = pipeline.capture(35, 1);
      EXPECT_EQ(got.changed, step.is_new) << step.what << " at " << monitor.left;
      if (!step.is_new) {
        EXPECT_EQ(got.jpeg.str(), last) << step.what;
        continue;
      }
      FramePipeline fresh(cap, 1);
      EXPECT_TRUE(image::decode_image(got.jpeg.str()).pixels ==
                  image::decode_image(fresh.capture_frame(35, 1)).pixels)
          << step.what << " at " << monitor.left;
      last = got.jpeg;
    }
  }
}

// A change of quality, or a failed grab in between, must not leave kept blocks of another
// picture behind.
TEST(FramePipeline, KeptBlocksNeverOutliveTheirPicture) {
  auto cap = std::make_shared<ScreenCapturerFake>(640, 360);
  FramePipeline pipeline(cap, 2);
  pipeline.capture_frame(35, 1);
  cap->text(100, 100, 50, 20, 1);
  pipeline.capture_frame(80, 1);  // another quality: whole
  cap->text(200, 100, 50, 20, 2);
  const std::string q35 = pipeline.capture_frame(35, 1);
  FramePipeline fresh(cap, 1);
  EXPECT_TRUE(image::decode_image(q35).pixels ==
              image::decode_image(fresh.capture_frame(35, 1)).pixels);
}

// Grabs the way the XShm capturer makes them: the whole screen written afresh into memory
// lent to the frame (the segment the frame already shows, else one no frame holds), so the
// pipeline's grab and its previous one take turns in two segments.
class LendingCapturer : public ScreenCapturer {
 public:
  explicit LendingCapturer(ScreenCapturerFake& screen) : screen_(screen) {}
  std::vector<MonitorRect> list_monitors() override { return screen_.list_monitors(); }
  void grab(const MonitorRect&, BgrxFrame& out) override {
    const BgrxFrame& s = screen_.screen;
    const std::size_t bytes = static_cast<std::size_t>(s.stride) * s.height;
    std::shared_ptr<std::vector<std::uint8_t>> use;
    for (const auto& seg : segments)
      if (seg.get() == out.pixels.lender()) use = seg;
    for (const auto& seg : segments)
      if (!use && seg.use_count() == 1) use = seg;
    if (!use) use = segments.emplace_back(std::make_shared<std::vector<std::uint8_t>>(bytes));
    std::memcpy(use->data(), s.pixels.data(), bytes);  // every pixel redrawn
    if (out.pixels.lender() != use.get()) out.pixels.lend(use, use->data(), bytes, bytes);
    out.width = s.width;
    out.height = s.height;
    out.stride = s.stride;
  }
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> segments;

 private:
  ScreenCapturerFake& screen_;
};

// A change just after a quiet spell, over a redraw of the whole desktop (every pixel
// written again, only a 240x240 square in the middle different), is a new frame at the
// next grab and shows the square; the panel's pulse ticking in between makes none.
TEST(FramePipeline, AChangeAfterAQuietSpellComesWithTheNextGrab) {
  for (const unsigned threads : {1u, 3u}) {
    ScreenCapturerFake screen(1920, 1080);
    screen.text(1600, 900, 200, 16, 1);  // the pulse label
    auto cap = std::make_shared<LendingCapturer>(screen);
    auto quiet = std::make_shared<QuietAreas>();
    quiet->set({{1600, 900, 200, 16}});
    FramePipeline pipeline(cap, threads);
    pipeline.set_quiet_areas(quiet);
    ASSERT_TRUE(pipeline.capture(35, 1).changed);
    const std::uint8_t colours[][3] = {{0, 0, 255},   {0, 255, 0},   {255, 0, 0},     {255, 255, 0},
                                       {0, 128, 255}, {128, 0, 128}, {255, 255, 255}, {0, 0, 0}};
    unsigned pulse = 2;
    for (const auto& c : colours) {
      // A quiet spell of about a second: ten grabs, the pulse ticking once.
      for (int grab = 0; grab < 10; ++grab) {
        if (grab == 4) screen.text(1600, 900, 200, 16, pulse++);
        ASSERT_FALSE(pipeline.capture(35, 1).changed) << "grab " << grab << " of the quiet spell";
      }
      screen.fill(840, 420, 240, 240, c[0], c[1], c[2]);
      const Frame got = pipeline.capture(35, 1);
      ASSERT_TRUE(got.changed) << threads << " threads, colour " << int(c[2]) << "," << int(c[1])
                               << "," << int(c[0]);
      const auto frame = image::decode_image(got.jpeg.str());
      // A quarter into the square, in the frame's three-quarter scale.
      const std::size_t at =
          (static_cast<std::size_t>(frame.width) * (480 * 3 / 4) + 900 * 3 / 4) * 4;
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(frame.pixels[at + static_cast<std::size_t>(ch)], c[2 - ch], 24)
            << threads << " threads, channel " << ch;
      EXPECT_LE(cap->segments.size(), 3u);
    }
  }
}

TEST(FramePipeline, FailedGrabThrowsAndTheNextCallWorks) {
  auto cap = std::make_shared<FakeCapturer>();
  cap->monitors = {{0, 0, 320, 200}};
  FramePipeline pipeline(cap, 1);
  const std::string a = pipeline.capture_frame(35, 1);
  cap->fail_grab = true;
  EXPECT_THROW(pipeline.capture_frame(35, 1), std::runtime_error);
  cap->fail_grab = false;
  EXPECT_EQ(pipeline.capture_frame(35, 1), a);
}

TEST(FramePipeline, CallsFromSeveralThreadsAreSerialised) {
  auto cap = std::make_shared<FakeCapturer>();
  cap->monitors = {{0, 0, 480, 270}, {480, 0, 320, 240}};
  FramePipeline pipeline(cap, 2);
  const std::string one = pipeline.capture_frame(35, 1);
  const std::string two = pipeline.capture_frame(35, 2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const int m = (t + i) % 2 + 1;
        if (pipeline.capture_frame(35, m) != (m == 1 ? one : two)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorvel::session

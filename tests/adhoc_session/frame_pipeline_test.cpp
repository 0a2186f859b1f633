#include "adhoc_session/frame_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
    if (changed_pixel) out.pixels[static_cast<std::size_t>(out.height - 1) * out.stride + (out.width - 1) * 4 + 1] ^= 0xFF;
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
  struct Case { MonitorRect rect; int w, h; } cases[] = {
      {kFullHd, 1440, 810}, {kLaptop, 1024, 576}, {{0, 0, 1023, 767}, 767, 575}, {{0, 0, 1, 1}, 1, 1}, {{0, 0, 3, 5}, 2, 3}};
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
  struct Case { int index; MonitorRect expected; } cases[] = {
      {1, kFullHd}, {2, kLaptop}, {5, kLaptop}, {0, kFullHd}, {-3, kFullHd}};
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
  EXPECT_EQ(pipeline.capture_frame(35, 1), first) << "back to the first picture";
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
      {"the first frame", 35, 1, false, true},    {"the same screen", 35, 1, false, false},
      {"one pixel changed", 35, 1, true, true},   {"unchanged again", 35, 1, true, false},
      {"another quality", 80, 1, true, true},     {"another monitor", 80, 2, true, true},
      {"back to monitor 1", 80, 1, true, true},   {"still the same", 80, 1, true, false},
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

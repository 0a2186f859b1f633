// The Desktop Duplication capturer under Wine. Wine has no IDXGIOutputDuplication
// (DuplicateOutput answers E_NOTIMPL) but a real D3D11 device: the fake duplication below
// hands out real textures made on it, filled by the test from a "screen" it keeps upright,
// with scripted dirty and move rectangles, timeouts, lost access and mode changes. A fake
// GDI grab shows the same screen (the first picture's check), a fake pointer a square.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "adhoc_session/desktop/screen_capturer.hpp"
#include "adhoc_session/desktop/win/dxgi_duplication.hpp"
#include "adhoc_session/desktop/win/fake_duplication.hpp"
#include "adhoc_session/desktop/win/screen_capturer_dxgi.hpp"
#include "adhoc_session/frames/frame_pipeline.hpp"
#include "core/image/image.hpp"
#include "core/logger/logger.hpp"
#include "core/logger/logger_testing.hpp"

namespace qs = quorvel::session;
namespace dx = quorvel::session::dxgi;
using dx::ComPtr;
using dxgi_fake::answer;
using dxgi_fake::FakeDuplication;
using dxgi_fake::FakeDuplicator;
using dxgi_fake::Step;

namespace {

// An upright BGRX picture of one monitor.
struct Screen {
  int w = 0, h = 0;
  std::vector<std::uint32_t> px;
  Screen(int w_, int h_) : w(w_), h(h_), px(static_cast<std::size_t>(w_) * h_) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        at(x, y) = static_cast<std::uint32_t>((x * 7 + y * 3) % 251) |
                   static_cast<std::uint32_t>((x * 5 + y * 11) % 241) << 8 |
                   static_cast<std::uint32_t>((x ^ y) & 0xFF) << 16;
  }
  std::uint32_t& at(int x, int y) { return px[static_cast<std::size_t>(y) * w + x]; }
  std::uint32_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
  void fill(int x0, int y0, int x1, int y1, std::uint32_t v) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) at(x, y) = v;
  }
  void noise(int x0, int y0, int x1, int y1, unsigned seed) {
    std::mt19937 rng(seed);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) at(x, y) = rng() & 0xFFFFFF;
  }
  void to(qs::BgrxFrame& f) const {
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    f.pixels.resize(px.size() * 4);
    std::memcpy(f.pixels.data(), px.data(), px.size() * 4);
  }
};

// The texture's size and texel for frame pixel (x, y) under a rotation, as the capturer
// reads it (see texture_to_frame there).
struct Texel {
  int x, y;
};
Texel texel_of(int x, int y, int w, int h, DXGI_MODE_ROTATION r) {
  const int tw = (r == DXGI_MODE_ROTATION_ROTATE90 || r == DXGI_MODE_ROTATION_ROTATE270) ? h : w;
  const int th = tw == w ? h : w;
  switch (r) {
    case DXGI_MODE_ROTATION_ROTATE90:
      return {tw - 1 - y, x};
    case DXGI_MODE_ROTATION_ROTATE180:
      return {tw - 1 - x, th - 1 - y};
    case DXGI_MODE_ROTATION_ROTATE270:
      return {y, th - 1 - x};
    default:
      return {x, y};
  }
}
// A frame rectangle in texture coordinates.
RECT texture_rect(int x0, int y0, int x1, int y1, int w, int h, DXGI_MODE_ROTATION r) {
  const Texel a = texel_of(x0, y0, w, h, r), b = texel_of(x1 - 1, y1 - 1, w, h, r);
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1};
}

// GDI as the test sees it: the screen as it stands (or a picture of its own).
class FakeGdi final : public qs::ScreenCapturer {
 public:
  explicit FakeGdi(const Screen* s) : screen(s) {}
  std::vector<qs::MonitorRect> list_monitors() override { return {{0, 0, screen->w, screen->h}}; }
  void grab(const qs::MonitorRect&, qs::BgrxFrame& out) override {
    ++grabs;
    screen->to(out);
    if (pointer && pointer->visible) draw_pointer(*pointer, out);
  }
  static void draw_pointer(const dx::PointerState& p, qs::BgrxFrame& f) {
    for (int y = std::max(0, p.rect.top); y < std::min(f.height, p.rect.top + p.rect.height); ++y)
      for (int x = std::max(0, p.rect.left); x < std::min(f.width, p.rect.left + p.rect.width);
           ++x) {
        std::uint8_t* q = f.pixels.data() + static_cast<std::size_t>(y) * f.stride + x * 4;
        q[0] = 0x10, q[1] = 0xEE, q[2] = static_cast<std::uint8_t>(p.shape);
      }
  }
  const Screen* screen;
  const dx::PointerState* pointer = nullptr;
  int grabs = 0;
};

class FakePointer final : public dx::Pointer {
 public:
  dx::PointerState locate() override { return state; }
  void draw(const dx::PointerState& s, const qs::MonitorRect&, qs::BgrxFrame& f) override {
    FakeGdi::draw_pointer(s, f);
  }
  dx::PointerState state;
};

std::string hr_hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08lX", static_cast<unsigned long>(hr));
  return b;
}

class DxgiCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    const HRESULT hr = dup_->make_device();
    if (FAILED(hr)) GTEST_SKIP() << "no D3D11 device: " << hr_hex(hr);
    quorvel::logger::testing::Options o;
    o.console = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.append(line);
    };
    quorvel::logger::testing::reset(o);
  }
  void TearDown() override {
    quorvel::logger::testing::reset(quorvel::logger::testing::unconfigured());
  }

  // A monitor of w x h shown through a texture turned by rotation.
  void monitor(int w, int h, DXGI_MODE_ROTATION rotation) {
    screen_ = std::make_unique<Screen>(w, h);
    rotation_ = rotation;
    const bool sideways =
        rotation == DXGI_MODE_ROTATION_ROTATE90 || rotation == DXGI_MODE_ROTATION_ROTATE270;
    tw_ = sideways ? h : w;
    th_ = sideways ? w : h;
    dup_->dup.Reset();
    ASSERT_HRESULT_SUCCEEDED(dup_->make_texture(tw_, th_));
    dup_->rotation = rotation;
    upload();
    auto gdi = std::make_unique<FakeGdi>(screen_.get());
    gdi->pointer = &pointer_->state;
    gdi_ = gdi.get();
    dx::Parts parts;
    parts.duplicator = dup_;
    parts.gdi = std::move(gdi);
    parts.pointer = pointer_;
    parts.ruled_out = ruled_out_;
    capturer_ = dx::make_capturer(std::move(parts));
  }

  // The texture shows the screen now (turned as the panel is).
  void upload(const Screen* from = nullptr) {
    const Screen& s = from ? *from : *screen_;
    std::vector<std::uint32_t> tex(static_cast<std::size_t>(tw_) * th_);
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) {
        const Texel t = texel_of(x, y, s.w, s.h, rotation_);
        tex[static_cast<std::size_t>(t.y) * tw_ + t.x] =
            s.px[static_cast<std::size_t>(y) * s.w + x];
      }
    dup_->context->UpdateSubresource(dup_->texture.Get(), 0, nullptr, tex.data(),
                                     static_cast<UINT>(tw_ * 4), 0);
  }

  // The frame must show the screen with the pointer, pixel for pixel (the ignored byte aside).
  ::testing::AssertionResult shows_screen(const qs::BgrxFrame& f) {
    if (f.width != screen_->w || f.height != screen_->h)
      return ::testing::AssertionFailure() << "size " << f.width << "x" << f.height;
    qs::BgrxFrame want;
    screen_->to(want);
    if (pointer_->state.visible) FakeGdi::draw_pointer(pointer_->state, want);
    int bad = 0, fx = -1, fy = -1;
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        const std::uint8_t* a = f.pixels.data() + static_cast<std::size_t>(y) * f.stride + x * 4;
        const std::uint8_t* b =
            want.pixels.data() + static_cast<std::size_t>(y) * want.stride + x * 4;
        if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
          if (!bad++) fx = x, fy = y;
        }
      }
    if (bad)
      return ::testing::AssertionFailure() << bad << " pixels differ, first at " << fx << "," << fy;
    return ::testing::AssertionSuccess();
  }

  // Changes frame rectangle [x0,x1)x[y0,y1) of the screen and scripts its dirty rectangle.
  Step change(int x0, int y0, int x1, int y1, unsigned seed) {
    screen_->noise(x0, y0, x1, y1, seed);
    upload();
    Step s;
    s.dirty.push_back(texture_rect(x0, y0, x1, y1, screen_->w, screen_->h, rotation_));
    return s;
  }

  std::string log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  int count(const std::string& what) {
    const std::string l = log();
    int n = 0;
    for (std::size_t p = l.find(what); p != std::string::npos; p = l.find(what, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<FakeDuplicator> dup_ = std::make_shared<FakeDuplicator>();
  std::shared_ptr<FakePointer> pointer_ = std::make_shared<FakePointer>();
  std::unique_ptr<Screen> screen_;
  DXGI_MODE_ROTATION rotation_ = DXGI_MODE_ROTATION_IDENTITY;
  int tw_ = 0, th_ = 0;
  std::string ruled_out_;
  FakeGdi* gdi_ = nullptr;
  std::unique_ptr<qs::ScreenCapturer> capturer_;
  std::mutex log_mutex_;
  std::string log_;
};

// Pictures made from dirty and moved rectangles, in every rotation, into two frames that
// take turns (as the pipeline's do): each shows the screen exactly, pointer included.
TEST_F(DxgiCapture, PicturesFromChangedRectanglesShowTheScreenInEveryRotation) {
  for (const DXGI_MODE_ROTATION rot :
       {DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90, DXGI_MODE_ROTATION_ROTATE180,
        DXGI_MODE_ROTATION_ROTATE270}) {
    SCOPED_TRACE(::testing::Message() << "rotation " << rot);
    monitor(203, 117, rot);  // odd sizes: a transposed row or column shows
    const qs::MonitorRect area{0, 0, 203, 117};
    qs::BgrxFrame frames[2];
    pointer_->state = {true, 0x40, {150, 90, 12, 19}};  // across the bottom right
    const struct {
      const char* what;
      std::function<Step()> script;
    } steps[] = {
        {"the first picture", [&] { return Step{}; }},
        {"a typed character", [&] { return change(20, 30, 28, 46, 1); }},
        {"nothing: a timeout", [&] { return answer(DXGI_ERROR_WAIT_TIMEOUT); }},
        {"the pointer moved",
         [&] {
           pointer_->state.rect = {5, 3, 12, 19};
           return answer(DXGI_ERROR_WAIT_TIMEOUT);
         }},
        {"a present with no new frame", [&] { return answer(S_OK, 0); }},
        {"two rectangles at the borders",
         [&] {
           Step s = change(0, 0, 203, 2, 2);
           Step t = change(199, 40, 203, 117, 3);
           s.dirty.push_back(t.dirty[0]);
           return s;
         }},
        {"a window dragged (a move)",
         [&] {
           // The block at (40,50)-(100,90) moves 30 right; its old place is dirty.
           Screen before = *screen_;
           for (int y = 50; y < 90; ++y)
             for (int x = 70; x < 130; ++x) screen_->at(x, y) = before.at(x - 30, y);
           screen_->fill(40, 50, 70, 90, 0x202020);
           upload();
           Step s;
           DXGI_OUTDUPL_MOVE_RECT m{};
           m.DestinationRect = texture_rect(70, 50, 130, 90, 203, 117, rot);
           const Texel src = texel_of(40, 50, 203, 117, rot);
           m.SourcePoint = {src.x, src.y};
           s.moves.push_back(m);
           s.dirty.push_back(texture_rect(40, 50, 70, 90, 203, 117, rot));
           return s;
         }},
        {"the pointer hidden",
         [&] {
           pointer_->state = {};
           return answer(DXGI_ERROR_WAIT_TIMEOUT);
         }},
    };
    int i = 0;
    for (const auto& s : steps) {
      dup_->dup ? dup_->dup->steps.push_back(s.script()) : dup_->pending.push_back(s.script());
      qs::BgrxFrame& f = frames[i++ % 2];
      capturer_->grab(area, f);
      EXPECT_TRUE(shows_screen(f)) << s.what;
      EXPECT_FALSE(dup_->dup->held()) << s.what << ": the frame was not released";
    }
    EXPECT_EQ(dup_->dup->misuse, 0);
    EXPECT_EQ(gdi_->grabs, 1) << "GDI grabs only for the first picture's check";
    EXPECT_EQ(count("Screen capture: GDI"), 0) << log();
  }
}

// A change the duplication does not announce is not copied: pictures come from the
// rectangles alone, and an idle screen costs no copy (the frame keeps its picture number).
TEST_F(DxgiCapture, OnlyAnnouncedRectanglesAreCopied) {
  monitor(160, 90, DXGI_MODE_ROTATION_IDENTITY);
  const qs::MonitorRect area{0, 0, 160, 90};
  qs::BgrxFrame f;
  capturer_->grab(area, f);
  ASSERT_TRUE(shows_screen(f));
  const std::uint64_t first = f.picture;
  capturer_->grab(area, f);
  EXPECT_EQ(f.picture, first) << "a timeout is no new picture";
  dup_->dup->steps.push_back(change(10, 10, 20, 20, 4));  // announced
  Screen texture = *screen_;
  texture.noise(30, 30, 160, 90, 9);  // in the texture, not announced
  upload(&texture);
  capturer_->grab(area, f);
  EXPECT_NE(f.picture, first);
  std::vector<qs::FrameRect> rects;
  ASSERT_TRUE(f.changes->between(first, f.picture, rects));
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0], (qs::FrameRect{10, 10, 20, 20}));
  // The announced change is in; outside it the picture is the old one, not the noise.
  EXPECT_TRUE(shows_screen(f));
}

// Lost access (a desktop switch, a mode change) makes the duplication again; that grab is
// GDI's. After a mode change the new size comes through.
TEST_F(DxgiCapture, LostAccessRecreatesTheDuplication) {
  monitor(160, 90, DXGI_MODE_ROTATION_IDENTITY);
  qs::BgrxFrame f;
  capturer_->grab({0, 0, 160, 90}, f);
  ASSERT_TRUE(shows_screen(f));
  EXPECT_EQ(dup_->made, 1);
  dup_->dup->steps.push_back(answer(DXGI_ERROR_ACCESS_LOST));
  screen_->noise(0, 0, 160, 90, 5);  // GDI sees the change at once
  capturer_->grab({0, 0, 160, 90}, f);
  EXPECT_TRUE(shows_screen(f)) << "GDI's picture while the duplication is made again";
  EXPECT_EQ(f.picture, 0u) << "a GDI picture has no change log";
  upload();
  capturer_->grab({0, 0, 160, 90}, f);
  EXPECT_EQ(dup_->made, 2);
  EXPECT_TRUE(shows_screen(f));
  EXPECT_NE(f.picture, 0u) << "from the new duplication";
  EXPECT_EQ(dup_->dup->misuse, 0);
  EXPECT_EQ(count("Screen capture: GDI"), 0) << log();
}

TEST_F(DxgiCapture, ModeChangeOnOneCapturerGivesTheNewSize) {
  monitor(160, 90, DXGI_MODE_ROTATION_IDENTITY);
  qs::BgrxFrame f;
  capturer_->grab({0, 0, 160, 90}, f);
  ASSERT_TRUE(shows_screen(f));
  // The mode changes under the same capturer: lost access, the monitor listed at 120x80
  // from then on, a duplication of that size.
  dup_->dup->steps.push_back(answer(DXGI_ERROR_ACCESS_LOST));
  Screen small(120, 80);
  *screen_ = small;  // FakeGdi shows it
  ASSERT_HRESULT_SUCCEEDED(dup_->make_texture(120, 80));
  tw_ = 120;
  th_ = 80;
  upload();
  const ComPtr<FakeDuplication> old = dup_->dup;
  capturer_->grab({0, 0, 120, 80}, f);
  EXPECT_TRUE(shows_screen(f));
  // The output's old duplication is let go before the new one is made (one process may not
  // duplicate an output twice): only this test holds it now.
  EXPECT_EQ(old->refs(), 1u);
  capturer_->grab({0, 0, 120, 80}, f);
  EXPECT_TRUE(shows_screen(f));
  EXPECT_EQ(dup_->made, 2);
  EXPECT_NE(f.picture, 0u);
  EXPECT_EQ(dup_->dup->misuse, 0);
}

// Where duplication cannot work, GDI for the session, said once.
TEST_F(DxgiCapture, UnavailableDuplicationMeansGdiForTheSessionSaidOnce) {
  const struct {
    HRESULT fail;
    const char* ruled_out;
    const char* said;
  } cases[] = {
      {E_NOTIMPL, "", "DuplicateOutput failed: 0x80004001 E_NOTIMPL"},
      {DXGI_ERROR_UNSUPPORTED, "", "DuplicateOutput failed: 0x887A0004 DXGI_ERROR_UNSUPPORTED"},
      {S_OK, "a Remote Desktop session", "a Remote Desktop session"},
      {S_OK, "Windows older than 8", "Windows older than 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    {
      std::lock_guard lock(log_mutex_);
      log_.clear();
    }
    dup_->fail = c.fail;
    dup_->made = 0;
    ruled_out_ = c.ruled_out;
    monitor(160, 90, DXGI_MODE_ROTATION_IDENTITY);
    qs::BgrxFrame f;
    for (int i = 0; i < 3; ++i) {
      screen_->noise(0, 0, 160, 90, static_cast<unsigned>(i));
      capturer_->grab({0, 0, 160, 90}, f);
      EXPECT_TRUE(shows_screen(f));
      EXPECT_EQ(f.picture, 0u);
    }
    EXPECT_LE(dup_->made, 1) << "not tried again";
    EXPECT_EQ(
        count(std::string("Screen capture: GDI (Desktop Duplication unavailable: ") + c.said + ")"),
        1)
        << log();
  }
}

// The first picture disagrees with GDI's (here: the panel turned the other way than the
// duplication says): the technician gets GDI's picture, and GDI for the session.
TEST_F(DxgiCapture, AFirstPictureUnlikeGdisMeansGdiForTheSession) {
  monitor(203, 117, DXGI_MODE_ROTATION_ROTATE90);
  rotation_ = DXGI_MODE_ROTATION_ROTATE270;  // what the texture really holds
  upload();
  rotation_ = DXGI_MODE_ROTATION_ROTATE90;
  qs::BgrxFrame f;
  capturer_->grab({0, 0, 203, 117}, f);
  EXPECT_TRUE(shows_screen(f));
  EXPECT_EQ(f.picture, 0u);
  EXPECT_EQ(count("Screen capture: GDI (Desktop Duplication unavailable: its picture differs "
                  "from GDI's)"),
            1)
      << log();
  dup_->dup->steps.push_back(change(0, 0, 10, 10, 1));
  capturer_->grab({0, 0, 203, 117}, f);
  EXPECT_TRUE(shows_screen(f));
  EXPECT_EQ(dup_->dup->steps.size(), 1u) << "the duplication is not used again";
}

// Tolerance of the check: a few levels everywhere and a clock's worth of pixels pass; a
// shifted picture does not.
TEST(DxgiPicturesAgree, ToleratesWhatJpegHidesAndNothingMore) {
  Screen s(400, 300);
  s.noise(0, 0, 400, 300, 1);
  qs::BgrxFrame a;
  s.to(a);
  const struct {
    const char* what;
    std::function<void(Screen&)> change;
    bool agree;
  } cases[] = {
      {"the same", [](Screen&) {}, true},
      {"every pixel 20 levels brighter",
       [](Screen& t) {
         for (auto& p : t.px) p = (std::min<std::uint32_t>(p & 0xFF, 235) + 20) | (p & 0xFFFF00);
       },
       true},
      {"a clock's digits changed (100 px)", [](Screen& t) { t.noise(10, 10, 20, 20, 2); }, true},
      {"a window's worth changed", [](Screen& t) { t.noise(10, 10, 60, 60, 3); }, false},
      {"shifted one pixel",
       [](Screen& t) {
         const Screen o = t;
         for (int y = 0; y < t.h; ++y)
           for (int x = 1; x < t.w; ++x) t.at(x, y) = o.at(x - 1, y);
       },
       false},
  };
  for (const auto& c : cases) {
    Screen t = s;
    c.change(t);
    qs::BgrxFrame b;
    t.to(b);
    EXPECT_EQ(dx::pictures_agree(a, b), c.agree) << c.what;
  }
}

// The pipeline over the duplication: frames made from the logged rectangles alone (no
// compare) show what a whole frame of the same screen shows, pixel for pixel.
TEST_F(DxgiCapture, FramesFromDirtyRectanglesMatchAWholeFrame) {
  monitor(640, 360, DXGI_MODE_ROTATION_IDENTITY);
  std::shared_ptr<qs::ScreenCapturer> shared(std::move(capturer_));
  class Truth final : public qs::ScreenCapturer {
   public:
    explicit Truth(const Screen* s) : s_(s) {}
    std::vector<qs::MonitorRect> list_monitors() override { return {{0, 0, s_->w, s_->h}}; }
    void grab(const qs::MonitorRect&, qs::BgrxFrame& out) override { s_->to(out); }
    const Screen* s_;
  };
  class Listed final : public qs::ScreenCapturer {
   public:
    explicit Listed(std::shared_ptr<qs::ScreenCapturer> c) : c_(std::move(c)) {}
    std::vector<qs::MonitorRect> list_monitors() override { return {{0, 0, 640, 360}}; }
    void grab(const qs::MonitorRect& a, qs::BgrxFrame& out) override { c_->grab(a, out); }
    std::shared_ptr<qs::ScreenCapturer> c_;
  };
  qs::FramePipeline pipeline(std::make_shared<Listed>(shared), 2);
  auto truth = std::make_shared<Truth>(screen_.get());
  pipeline.capture_frame(35, 1);
  const struct {
    int x0, y0, x1, y1;
  } changes[] = {{300, 200, 308, 216}, {0, 0, 5, 5},     {635, 355, 640, 360},
                 {213, 100, 600, 120}, {21, 21, 22, 22}, {100, 100, 420, 280}};
  unsigned seed = 1;
  for (const auto& c : changes) {
    dup_->dup->steps.push_back(change(c.x0, c.y0, c.x1, c.y1, seed++));
    const qs::Frame got = pipeline.capture(35, 1);
    EXPECT_TRUE(got.changed);
    qs::FramePipeline fresh(truth, 1);
    const std::string want = fresh.capture_frame(35, 1);
    EXPECT_TRUE(quorvel::image::decode_image(got.jpeg.str()).pixels ==
                quorvel::image::decode_image(want).pixels)
        << c.x0 << "," << c.y0;
  }
  const qs::Frame idle = pipeline.capture(35, 1);
  EXPECT_FALSE(idle.changed) << "a timeout is no new frame";
}

// Under Wine the program's capturer says once why it uses GDI and grabs what the GDI
// capturer grabs; so does one that calls Wine's own DuplicateOutput, which answers E_NOTIMPL.
// Wine workaround: the prefix reports Windows 6.1 (measured: GetVersionEx 6.1 SP1,
// IsWindows8OrGreater false), so the program's capturer never reaches DuplicateOutput; the
// second case builds the capturer without that rule to drive the real call.
TEST(DxgiOnWine, TheSystemsDuplicationFallsBackToGdiSaidOnce) {
  const struct {
    const char* what;
    bool version_rule;
  } cases[] = {{"the program's capturer", true}, {"DuplicateOutput itself", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    std::mutex mutex;
    quorvel::logger::testing::Options o;
    o.console = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      log.append(line);
    };
    quorvel::logger::testing::reset(o);
    std::unique_ptr<qs::ScreenCapturer> capturer;
    try {
      if (c.version_rule) {
        capturer = qs::CreateDuplicationCapturer();
      } else {
        dx::Parts parts;
        parts.gdi = qs::ScreenCapturer::Create();
        parts.duplicator = dx::system_duplicator();
        parts.pointer = dx::system_pointer();
        capturer = dx::make_capturer(std::move(parts));
      }
    } catch (const std::exception& e) {
      quorvel::logger::testing::reset(quorvel::logger::testing::unconfigured());
      GTEST_SKIP() << "no screen: " << e.what();
    }
    const auto monitors = capturer->list_monitors();
    ASSERT_FALSE(monitors.empty());
    const qs::MonitorRect area = monitors[0];
    qs::BgrxFrame a, b;
    capturer->grab(area, a);
    capturer->grab(area, a);
    qs::ScreenCapturer::Create()->grab(area, b);
    EXPECT_EQ(a.picture, 0u);
    EXPECT_TRUE(dx::pictures_agree(a, b));
    {
      std::lock_guard lock(mutex);
      const std::string said = "Screen capture: GDI (Desktop Duplication unavailable: ";
      EXPECT_NE(log.find(said), std::string::npos) << log;
      EXPECT_EQ(log.find(said), log.rfind(said)) << "said once";
      if (!c.version_rule) {
        EXPECT_NE(log.find(said + "DuplicateOutput failed: 0x80004001 E_NOTIMPL)"),
                  std::string::npos)
            << log;
      }
      std::printf("%s: %s", c.what, log.c_str());
    }
    quorvel::logger::testing::reset(quorvel::logger::testing::unconfigured());
  }
}

}  // namespace

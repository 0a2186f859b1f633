// FramePipeline: grab (with the overlay's banner or placard) -> tile compare against the last
// grab -> Lanczos resize and JPEG transform of what changed (or the whole frame) -> entropy
// coding on the shared worker pool. Says whether the picture is new.
#include "adhoc_session/frames/frame_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "adhoc_session/frames/frame_overlay.hpp"
#include "adhoc_session/frames/frame_constants.hpp"
#include "core/image/jpeg_banded.hpp"
#include "core/image/resampler.hpp"
#include "core/image/worker_pool.hpp"

namespace quorvel::session {

namespace {

using image::Rect;

void check_frame(const BgrxFrame& f) {
  if (f.width < 1 || f.height < 1 || f.stride < f.width * 4 ||
      f.pixels.size() < static_cast<std::size_t>(f.stride) * (f.height - 1) +
                            static_cast<std::size_t>(f.width) * 4)
    throw std::runtime_error("capture returned an empty or short frame");
}

// The compare's grain: a change is located to tiles of this many pixels.
constexpr int kTileWidth = 64;
constexpr int kTileHeight = 16;

// The tiles of a that differ from b (same size) in tile rows [band0, band1), as
// rectangles: per band of tile rows, runs of changed tiles. Rows that compare equal as a
// whole (most of them) cost one memcmp.
void changed_tiles(const BgrxFrame& a, const BgrxFrame& b, int band0, int band1,
                   std::vector<Rect>& out) {
  const int tiles_x = (a.width + kTileWidth - 1) / kTileWidth;
  std::vector<std::uint8_t> hit(static_cast<std::size_t>(tiles_x));
  const std::size_t row = static_cast<std::size_t>(a.width) * 4;
  for (int band = band0; band < band1; ++band) {
    const int y0 = band * kTileHeight, y1 = std::min(a.height, y0 + kTileHeight);
    std::fill(hit.begin(), hit.end(), 0);
    bool any = false;
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* pa = a.pixels.data() + static_cast<std::size_t>(y) * a.stride;
      const std::uint8_t* pb = b.pixels.data() + static_cast<std::size_t>(y) * b.stride;
      if (std::memcmp(pa, pb, row) == 0) continue;
      any = true;
      for (int t = 0; t < tiles_x; ++t) {
        if (hit[static_cast<std::size_t>(t)]) continue;
        const std::size_t off = static_cast<std::size_t>(t) * kTileWidth * 4;
        const std::size_t len = std::min<std::size_t>(kTileWidth * 4, row - off);
        if (std::memcmp(pa + off, pb + off, len) != 0) hit[static_cast<std::size_t>(t)] = 1;
      }
    }
    if (!any) continue;
    for (int t = 0; t < tiles_x;) {
      if (!hit[static_cast<std::size_t>(t)]) {
        ++t;
        continue;
      }
      int e = t;
      while (e < tiles_x && hit[static_cast<std::size_t>(e)]) ++e;
      out.push_back({t * kTileWidth, y0, std::min(a.width, e * kTileWidth), y1});
      t = e;
    }
  }
}

// The same over the whole frame, the bands split over the pool.
std::vector<Rect> changed_tiles(const BgrxFrame& a, const BgrxFrame& b, image::WorkerPool& pool) {
  const int bands = (a.height + kTileHeight - 1) / kTileHeight;
  const std::size_t parts = std::min<std::size_t>(pool.size(), static_cast<std::size_t>(bands));
  std::vector<std::vector<Rect>> found(parts);
  pool.run(parts, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p)
      changed_tiles(a, b, static_cast<int>(bands * p / parts),
                    static_cast<int>(bands * (p + 1) / parts), found[p]);
  });
  std::vector<Rect> out;
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

bool rows_differ(const BgrxFrame& a, const BgrxFrame& b, const Rect& r) {
  const std::size_t off = static_cast<std::size_t>(r.x0) * 4;
  const std::size_t len = static_cast<std::size_t>(r.x1 - r.x0) * 4;
  for (int y = r.y0; y < r.y1; ++y)
    if (std::memcmp(a.pixels.data() + static_cast<std::size_t>(y) * a.stride + off,
                    b.pixels.data() + static_cast<std::size_t>(y) * b.stride + off, len) != 0)
      return true;
  return false;
}

// Whether a and b differ anywhere in r outside the quiet rectangles [q, end): r less the
// first of them is up to four strips, each checked against the rest.
bool differs_outside(const BgrxFrame& a, const BgrxFrame& b, const Rect& r, const Rect* q,
                     const Rect* end) {
  if (r.empty()) return false;
  if (q == end) return rows_differ(a, b, r);
  const Rect i{std::max(r.x0, q->x0), std::max(r.y0, q->y0), std::min(r.x1, q->x1),
               std::min(r.y1, q->y1)};
  if (i.empty()) return differs_outside(a, b, r, q + 1, end);
  return differs_outside(a, b, {r.x0, r.y0, r.x1, i.y0}, q + 1, end) ||
         differs_outside(a, b, {r.x0, i.y1, r.x1, r.y1}, q + 1, end) ||
         differs_outside(a, b, {r.x0, i.y0, i.x0, i.y1}, q + 1, end) ||
         differs_outside(a, b, {i.x1, i.y0, r.x1, i.y1}, q + 1, end);
}

// Whether any change lies outside the quiet areas, given in desktop coordinates and
// taken here relative to the monitor grabbed.
bool changed_outside(const BgrxFrame& a, const BgrxFrame& b, const std::vector<Rect>& changes,
                     const std::vector<MonitorRect>& quiet, const MonitorRect& area) {
  std::vector<Rect> local;
  for (const MonitorRect& q : quiet) {
    const Rect r{std::max(0, q.left - area.left), std::max(0, q.top - area.top),
                 std::min(a.width, q.left + q.width - area.left),
                 std::min(a.height, q.top + q.height - area.top)};
    if (!r.empty()) local.push_back(r);
  }
  if (local.empty()) return !changes.empty();
  for (const Rect& c : changes)
    if (differs_outside(a, b, c, local.data(), local.data() + local.size())) return true;
  return false;
}

// What changed between prev and now when the capturer's log says so (no compare needed):
// false when it cannot tell (no log, pictures of two logs, the log has forgotten).
bool logged_changes(const BgrxFrame& now, const BgrxFrame& prev, std::vector<Rect>& out) {
  if (!now.changes || now.changes != prev.changes || !now.picture || !prev.picture) return false;
  std::vector<FrameRect> rects;
  if (!now.changes->between(prev.picture, now.picture, rects)) return false;
  out.clear();
  for (const FrameRect& r : rects) {
    const Rect c{std::max(0, r.x0), std::max(0, r.y0), std::min(now.width, r.x1),
                 std::min(now.height, r.y1)};
    if (!c.empty()) out.push_back(c);
  }
  return true;
}

// Marked MCUs as rectangles: runs within a row of MCUs, merged with the run right above
// when it spans the same columns.
std::vector<Rect> mcu_rects(const std::vector<std::uint8_t>& marked, int mcus_x, int mcu_rows) {
  std::vector<Rect> out;
  std::vector<std::size_t> open;  // rects ending on the row above
  for (int my = 0; my < mcu_rows; ++my) {
    std::vector<std::size_t> now;
    for (int mx = 0; mx < mcus_x;) {
      if (!marked[static_cast<std::size_t>(my) * mcus_x + mx]) {
        ++mx;
        continue;
      }
      int e = mx;
      while (e < mcus_x && marked[static_cast<std::size_t>(my) * mcus_x + e]) ++e;
      bool merged = false;
      for (const std::size_t i : open)
        if (out[i].x0 == mx && out[i].x1 == e) {
          out[i].y1 = my + 1;
          now.push_back(i);
          merged = true;
          break;
        }
      if (!merged) {
        now.push_back(out.size());
        out.push_back({mx, my, e, my + 1});
      }
      mx = e;
    }
    open = std::move(now);
  }
  return out;
}

// A frame that changed in more than this share of its MCUs is made whole: the whole path
// runs on every pool thread, the piecewise one on one.
constexpr double kPiecewiseShare = 0.4;

unsigned pool_threads(unsigned threads) {
  return threads ? threads : image::WorkerPool::default_size();
}

}  // namespace

struct FramePipeline::Impl {
  Impl(std::shared_ptr<ScreenCapturer> c, unsigned threads)
      : capturer(std::move(c)),
        pool(std::make_shared<image::WorkerPool>(pool_threads(threads))),
        resampler(pool),
        encoder(pool) {}

  std::mutex mutex;  // one capture at a time: the buffers below are reused
  std::shared_ptr<ScreenCapturer> capturer;
  std::shared_ptr<image::WorkerPool> pool;  // one pool: resize bands, transform, row coding
  image::Resampler resampler;
  image::BandedJpegEncoder encoder;  // keeps the last frame's quantised blocks
  BgrxFrame grabbed;                 // this call's grab
  BgrxFrame previous;                // the grab the cached JPEG was made from
  std::vector<std::uint8_t> scaled;  // the last frame after the resize, kept for the next
  int scaled_width = 0, scaled_height = 0;
  std::vector<std::uint8_t> marked;        // per MCU: touched by this frame's changes
  std::shared_ptr<std::string> last_jpeg;  // shared with the frames handed out
  MonitorRect last_area{};
  int last_quality = -1;
  bool have_last = false;
  std::shared_ptr<FrameOverlay> overlay;
  std::shared_ptr<const QuietAreas> quiet;

  void encode_whole(const image::ConstPixels& src, const image::Pixels& dst, int quality);
  bool encode_changes(const image::ConstPixels& src, const image::Pixels& dst, int quality,
                      const std::vector<Rect>& changes);
};

FramePipeline::FramePipeline(std::shared_ptr<ScreenCapturer> capturer, unsigned threads)
    : impl_(std::make_unique<Impl>(std::move(capturer), threads)) {
  if (!impl_->capturer) throw std::invalid_argument("FramePipeline needs a screen capturer");
}

FramePipeline::~FramePipeline() = default;

// Every pool thread takes a part of the frame and walks it band by band: resize a band,
// transform it while it is still in cache, on to the next; no stage waits for another
// thread's. Then the rows are coded on the whole pool.
void FramePipeline::Impl::encode_whole(const image::ConstPixels& src, const image::Pixels& dst,
                                       int quality) {
  encoder.begin(dst.width, dst.height, quality);
  // The grab buffers take turns, so this frame's source may sit where an earlier one did:
  // a piece whose first band starts where one of that frame's ended must not go on from
  // its rows.
  resampler.forget_rows();
  const image::ConstPixels out{dst.data, dst.width, dst.height, dst.stride};
  encoder.transform_all(
      out, [&](unsigned slot, int y0, int y1) { resampler.resize_rows(src, dst, y0, y1, slot); });
}

// Only the MCUs the changes reach: resize their pixels, transform their blocks. False when
// the change is too big for that to pay (nothing done).
bool FramePipeline::Impl::encode_changes(const image::ConstPixels& src, const image::Pixels& dst,
                                         int quality, const std::vector<Rect>& changes) {
  const int mcus_x = (dst.width + 15) / 16, mcu_rows = (dst.height + 15) / 16;
  marked.assign(static_cast<std::size_t>(mcus_x) * mcu_rows, 0);
  std::size_t count = 0;
  for (const Rect& c : changes) {
    const Rect r = resampler.reach(src.width, src.height, dst.width, dst.height, c);
    if (r.empty()) continue;
    for (int my = r.y0 / 16; my <= (r.y1 - 1) / 16; ++my)
      for (int mx = r.x0 / 16; mx <= (r.x1 - 1) / 16; ++mx) {
        std::uint8_t& cell = marked[static_cast<std::size_t>(my) * mcus_x + mx];
        count += cell == 0;
        cell = 1;
      }
  }
  if (static_cast<double>(count) > kPiecewiseShare * static_cast<double>(marked.size()))
    return false;
  if (!encoder.begin(dst.width, dst.height, quality)) return false;  // no blocks kept
  const image::ConstPixels out{dst.data, dst.width, dst.height, dst.stride};
  for (const Rect& m : mcu_rects(marked, mcus_x, mcu_rows)) {
    resampler.resize_region(src, dst, {m.x0 * 16, m.y0 * 16, m.x1 * 16, m.y1 * 16});
    encoder.transform(out, m.x0, m.y0, m.x1, m.y1);
  }
  return true;
}

void FramePipeline::set_overlay(std::shared_ptr<FrameOverlay> overlay) {
  std::lock_guard lock(impl_->mutex);
  impl_->overlay = std::move(overlay);
}

void FramePipeline::set_quiet_areas(std::shared_ptr<const QuietAreas> areas) {
  std::lock_guard lock(impl_->mutex);
  impl_->quiet = std::move(areas);
}

Frame FramePipeline::capture(int quality, int monitor_index) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  const std::vector<MonitorRect> monitors = m.capturer->list_monitors();
  if (monitors.empty()) throw std::runtime_error("no monitor to capture");
  const int n = static_cast<int>(monitors.size());
  const MonitorRect area = monitors[static_cast<std::size_t>(std::clamp(monitor_index, 1, n) - 1)];

  // grab. Overlay hook: the capturer draws the pointer; the overlay adds what the technician must
  // know (or shows a placard), so the compare below sees the marks as part of the picture.
  if (m.overlay)
    m.overlay->grab(*m.capturer, area, m.have_last && area == m.last_area ? &m.previous : nullptr,
                    m.grabbed);
  else
    m.capturer->grab(area, m.grabbed);
  check_frame(m.grabbed);

  // compare: with the same monitor and quality, only what changed is made again
  const bool same_setup = m.have_last && quality == m.last_quality && area == m.last_area &&
                          m.grabbed.width == m.previous.width &&
                          m.grabbed.height == m.previous.height;
  std::vector<Rect> changes;
  if (same_setup) {
    if (!logged_changes(m.grabbed, m.previous, changes))
      changes = changed_tiles(m.grabbed, m.previous, *m.pool);
    if (changes.empty()) return {FrameBytes(m.last_jpeg), false};
    // Only quiet parts changed: the frame stays as it was, and so does the grab it was made
    // from, so the next real change brings those parts up to date as well.
    if (m.quiet && !changed_outside(m.grabbed, m.previous, changes, m.quiet->get(), area))
      return {FrameBytes(m.last_jpeg), false};
  }

  // The bands and the coding follow each other closely: the pool's threads stay awake
  // between them, and go to sleep when this frame is done. (Not for the compare: most
  // grabs of a quiet screen end with it, and their threads should sleep at once.)
  const image::WorkerPool::Burst burst(*m.pool);

  // Keep this grab for the next compare; the buffers swap, so nothing is reallocated.
  std::swap(m.grabbed, m.previous);
  m.have_last = false;  // until the new JPEG is made
  const BgrxFrame& f = m.previous;

  // resize + encode
  const image::ConstPixels src{f.pixels.data(), f.width, f.height, f.stride};
  int w = f.width, h = f.height;
  if (SCALE_FACTOR != 1.0) {
    w = std::max(1, static_cast<int>(std::floor(f.width * SCALE_FACTOR)));
    h = std::max(1, static_cast<int>(std::floor(f.height * SCALE_FACTOR)));
  }
  const bool scaled_kept = same_setup && w == m.scaled_width && h == m.scaled_height;
  m.scaled.resize(static_cast<std::size_t>(w) * h * 4);
  m.scaled_width = w;
  m.scaled_height = h;
  const image::Pixels dst{m.scaled.data(), w, h, w * 4};
  try {
    if (!scaled_kept || !m.encode_changes(src, dst, quality, changes))
      m.encode_whole(src, dst, quality);
    // The file is coded straight into new bytes the frames share; bytes once handed out are
    // never written again (a holder on another thread may be reading or taking them).
    auto next = std::make_shared<std::string>();
    next->reserve(m.last_jpeg ? m.last_jpeg->size() + m.last_jpeg->size() / 8 : 0);
    m.encoder.finish(*next);
    m.last_jpeg = std::move(next);
  } catch (...) {
    m.encoder.reset();  // its blocks may be half made: the next frame starts whole
    m.scaled_width = 0;
    throw;
  }
  m.last_area = area;
  m.last_quality = quality;
  m.have_last = true;
  return {FrameBytes(m.last_jpeg), true};
}

}  // namespace quorvel::session

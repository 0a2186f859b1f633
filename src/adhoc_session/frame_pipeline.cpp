/*
 * Turns one monitor's picture into a JPEG, and hands back the cached JPEG when nothing changed. A
 * capture lists the monitors, grabs one, checks the frame, compares it with the grab behind the
 * cached JPEG, and only then scales and encodes. All state sits in Impl under a mutex held for the
 * whole capture. The frame check must come before the compare and the scaling, which read rows by
 * raw pointer.
 */
#include "adhoc_session/frame_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "adhoc_session/session_constants.hpp"
#include "core/image/jpeg_banded.hpp"
#include "core/image/jpeg_encoder.hpp"
#include "core/image/resampler.hpp"

namespace quorvel::session {

namespace {

bool same_pixels(const BgrxFrame& a, const BgrxFrame& b) {
  if (a.width != b.width || a.height != b.height) return false;
  const std::size_t row = static_cast<std::size_t>(a.width) * 4;
  // One memcmp here also covers any row padding, so a difference there counts as a change and
  // costs an encode. The loop below compares only the visible width.
  if (a.stride == b.stride && a.pixels.size() == b.pixels.size())
    return std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0;
  for (int y = 0; y < a.height; ++y)
    if (std::memcmp(a.pixels.data() + static_cast<std::size_t>(y) * a.stride,
                    b.pixels.data() + static_cast<std::size_t>(y) * b.stride, row) != 0)
      return false;
  return true;
}

void check_frame(const BgrxFrame& f) {
  // The last row may lack its padding: 100x2 with a stride of 512 needs 512 + 400 = 912 bytes.
  if (f.width < 1 || f.height < 1 || f.stride < f.width * 4 ||
      f.pixels.size() < static_cast<std::size_t>(f.stride) * (f.height - 1) + static_cast<std::size_t>(f.width) * 4)
    throw std::runtime_error("capture returned an empty or short frame");
}

}  // namespace

struct FramePipeline::Impl {
  Impl(std::shared_ptr<ScreenCapturer> c, unsigned threads) : capturer(std::move(c)), resampler(threads) {
    // The resampler is asked for its count because threads may be 0, meaning its default.
    if (resampler.threads() > 1) banded = std::make_unique<image::BandedJpegEncoder>(resampler.threads());
  }

  std::mutex mutex;  // one capture at a time: the buffers below are reused
  std::shared_ptr<ScreenCapturer> capturer;
  image::Resampler resampler;
  image::JpegEncoder encoder;                        // one thread: libjpeg's own single stream
  std::unique_ptr<image::BandedJpegEncoder> banded;  // several: bands coded in parallel
  BgrxFrame grabbed;   // this call's grab
  BgrxFrame previous;  // the grab the cached JPEG was made from
  std::vector<std::uint8_t> scaled;
  std::string last_jpeg;
  MonitorRect last_area{};
  int last_quality = -1;
  bool have_last = false;
};

FramePipeline::FramePipeline(std::shared_ptr<ScreenCapturer> capturer, unsigned threads)
    : impl_(std::make_unique<Impl>(std::move(capturer), threads)) {
  if (!impl_->capturer) throw std::invalid_argument("FramePipeline needs a screen capturer");
}

FramePipeline::~FramePipeline() = default;

Frame FramePipeline::capture(int quality, int monitor_index) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);

  const std::vector<MonitorRect> monitors = m.capturer->list_monitors();
  if (monitors.empty()) throw std::runtime_error("no monitor to capture");
  const int n = static_cast<int>(monitors.size());
  // With two monitors, index 0 gives the first and 5 the second.
  const MonitorRect area = monitors[static_cast<std::size_t>(std::clamp(monitor_index, 1, n) - 1)];

  m.capturer->grab(area, m.grabbed);
  check_frame(m.grabbed);

  // The full pixel compare comes last, so a new quality or area skips it.
  if (m.have_last && quality == m.last_quality && area == m.last_area && same_pixels(m.grabbed, m.previous))
    return {m.last_jpeg, false};

  // Keep this grab for the next compare; the buffers swap, so nothing is reallocated.
  std::swap(m.grabbed, m.previous);
  // If scaling or encoding throws, previous already holds the new grab while last_jpeg is still
  // the old picture. The cleared flag makes the next capture encode again.
  m.have_last = false;  // until the new JPEG is made
  const BgrxFrame& f = m.previous;

  image::ConstPixels src{f.pixels.data(), f.width, f.height, f.stride};
  if (SCALE_FACTOR != 1.0) {
    // Rounded down but never to zero: at a scale of 0.75, 1366 becomes 1024 and 1 stays 1.
    const int w = std::max(1, static_cast<int>(std::floor(f.width * SCALE_FACTOR)));
    const int h = std::max(1, static_cast<int>(std::floor(f.height * SCALE_FACTOR)));
    m.scaled.resize(static_cast<std::size_t>(w) * h * 4);
    m.resampler.resize(src, {m.scaled.data(), w, h, w * 4});
    src = {m.scaled.data(), w, h, w * 4};
  }
  const auto jpeg = m.banded ? m.banded->encode_bgrx(src, quality) : m.encoder.encode_bgrx(src, quality);
  m.last_jpeg.assign(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  m.last_area = area;
  m.last_quality = quality;
  m.have_last = true;
  return {m.last_jpeg, true};
}

}  // namespace quorvel::session

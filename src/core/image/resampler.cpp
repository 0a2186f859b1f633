#include "core/image/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/image/worker_pool.hpp"

namespace quorvel::image {

namespace {

constexpr int kBits = 14;
constexpr int kOne = 1 << kBits;
constexpr std::int32_t kRound = 1 << (kBits - 1);
constexpr double kSupport = 3.0;  // Lanczos a = 3
constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= kPi;
  return std::sin(x) / x;
}

double lanczos(double x) { return (x >= -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0; }

inline std::uint8_t clamp8(std::int32_t v) {
  v >>= kBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One axis: output i reads taps source samples from start[i] on, weighted by
// coef[i * taps ...]. Every output has the same tap count (zero-padded) so the inner
// loops have a fixed length.
struct Axis {
  int in_size = 0;
  int out_size = 0;
  int taps = 0;
  std::vector<std::int32_t> start;
  std::vector<std::int16_t> coef;
};

Axis make_axis(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kSupport * filter_scale;

  std::vector<int> lo(out_size), count(out_size);
  std::vector<double> weights;
  const int max_taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  weights.assign(static_cast<std::size_t>(out_size) * max_taps, 0.0);
  int taps = 1;
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    const int n = std::max(xmax - xmin, 0);
    double sum = 0.0;
    double* w = &weights[static_cast<std::size_t>(i) * max_taps];
    for (int k = 0; k < n; ++k) {
      w[k] = lanczos((k + xmin - center + 0.5) / filter_scale);
      sum += w[k];
    }
    if (sum != 0.0)
      for (int k = 0; k < n; ++k) w[k] /= sum;
    lo[i] = xmin;
    count[i] = n;
    taps = std::max(taps, n);
  }

  Axis axis;
  axis.in_size = in_size;
  axis.out_size = out_size;
  axis.taps = taps;
  axis.start.resize(out_size);
  axis.coef.assign(static_cast<std::size_t>(out_size) * taps, 0);
  for (int i = 0; i < out_size; ++i) {
    // Slide the window left near the right edge so it stays inside the source.
    const int start = std::min(lo[i], in_size - taps);
    const int offset = lo[i] - start;
    axis.start[i] = start;
    std::int16_t* c = &axis.coef[static_cast<std::size_t>(i) * taps];
    const double* w = &weights[static_cast<std::size_t>(i) * max_taps];
    int total = 0, biggest = offset;
    for (int k = 0; k < count[i]; ++k) {
      const double v = w[k] * kOne;
      c[offset + k] = static_cast<std::int16_t>(v < 0 ? std::trunc(v - 0.5) : std::trunc(v + 0.5));
      total += c[offset + k];
      if (c[offset + k] > c[biggest]) biggest = offset + k;
    }
    // Rounding may leave the sum a little off one; put the rest on the largest weight so
    // flat areas keep their exact value.
    if (count[i] > 0) c[biggest] = static_cast<std::int16_t>(c[biggest] + (kOne - total));
  }
  return axis;
}

// Horizontal pass over one row, fixed tap count: the four channel sums of a pixel are
// independent lanes, which the compiler packs into one vector.
template <int K>
void horizontal_row(const std::uint8_t* src, std::uint8_t* dst, const Axis& ax) {
  const std::int32_t* start = ax.start.data();
  const std::int16_t* coef = ax.coef.data();
  for (int x = 0; x < ax.out_size; ++x) {
    const std::uint8_t* s = src + static_cast<std::size_t>(start[x]) * 4;
    const std::int16_t* w = coef + static_cast<std::size_t>(x) * K;
    std::int32_t a[4] = {kRound, kRound, kRound, kRound};
    for (int k = 0; k < K; ++k) {
      const std::int32_t c = w[k];
      for (int ch = 0; ch < 4; ++ch) a[ch] += static_cast<std::int32_t>(s[k * 4 + ch]) * c;
    }
    for (int ch = 0; ch < 4; ++ch) dst[x * 4 + ch] = clamp8(a[ch]);
  }
}

void horizontal_row_any(const std::uint8_t* src, std::uint8_t* dst, const Axis& ax) {
  const int taps = ax.taps;
  for (int x = 0; x < ax.out_size; ++x) {
    const std::uint8_t* s = src + static_cast<std::size_t>(ax.start[x]) * 4;
    const std::int16_t* w = &ax.coef[static_cast<std::size_t>(x) * taps];
    std::int32_t a[4] = {kRound, kRound, kRound, kRound};
    for (int k = 0; k < taps; ++k)
      for (int ch = 0; ch < 4; ++ch) a[ch] += static_cast<std::int32_t>(s[k * 4 + ch]) * w[k];
    for (int ch = 0; ch < 4; ++ch) dst[x * 4 + ch] = clamp8(a[ch]);
  }
}

using HorizontalFn = void (*)(const std::uint8_t*, std::uint8_t*, const Axis&);

template <int... K>
HorizontalFn pick_horizontal(int taps, std::integer_sequence<int, K...>) {
  HorizontalFn fn = horizontal_row_any;
  ((taps == K + 1 ? (fn = horizontal_row<K + 1>, 0) : 0), ...);
  return fn;
}

// Vertical pass over one output row: a block of sums across the row, one source row
// at a time, so the inner loop runs over contiguous bytes.
void vertical_row(const std::uint8_t* src, int src_stride, std::uint8_t* dst, int row_bytes, int first,
                  int taps, const std::int16_t* w) {
  constexpr int kBlock = 1024;
  alignas(64) std::int32_t acc[kBlock];
  for (int x0 = 0; x0 < row_bytes; x0 += kBlock) {
    const int n = std::min(kBlock, row_bytes - x0);
    for (int i = 0; i < n; ++i) acc[i] = kRound;
    int k = 0;
    for (; k + 1 < taps; k += 2) {
      const std::uint8_t* r0 = src + static_cast<std::size_t>(first + k) * src_stride + x0;
      const std::uint8_t* r1 = r0 + src_stride;
      const std::int32_t c0 = w[k], c1 = w[k + 1];
      for (int i = 0; i < n; ++i) acc[i] += static_cast<std::int32_t>(r0[i]) * c0 + static_cast<std::int32_t>(r1[i]) * c1;
    }
    if (k < taps) {
      const std::uint8_t* r0 = src + static_cast<std::size_t>(first + k) * src_stride + x0;
      const std::int32_t c0 = w[k];
      for (int i = 0; i < n; ++i) acc[i] += static_cast<std::int32_t>(r0[i]) * c0;
    }
    for (int i = 0; i < n; ++i) dst[x0 + i] = clamp8(acc[i]);
  }
}

unsigned default_threads(unsigned wanted) {
  if (wanted) return wanted;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

}  // namespace

struct Resampler::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  WorkerPool pool;
  Axis horizontal, vertical;
  bool have_axes = false;
  std::vector<std::uint8_t> temp;

  void prepare(int sw, int sh, int dw, int dh) {
    if (have_axes && horizontal.in_size == sw && horizontal.out_size == dw && vertical.in_size == sh &&
        vertical.out_size == dh)
      return;
    horizontal = make_axis(sw, dw);
    vertical = make_axis(sh, dh);
    have_axes = true;
  }

  // Splitting only pays once a slice is more than a few rows of work.
  void rows(std::size_t count, std::size_t pixels, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (pool.size() > 1 && pixels >= 64 * 1024) {
      pool.run(count, fn);
    } else if (count) {
      fn(0, count);
    }
  }
};

Resampler::Resampler(unsigned threads) : impl_(std::make_unique<Impl>(default_threads(threads))) {}
Resampler::~Resampler() = default;

unsigned Resampler::threads() const { return impl_->pool.size(); }

void Resampler::resize(const ConstPixels& src, const Pixels& dst) {
  if (!src.data || !dst.data || src.width < 1 || src.height < 1 || dst.width < 1 || dst.height < 1 ||
      src.stride < src.width * 4 || dst.stride < dst.width * 4)
    throw std::invalid_argument("resize: empty image or stride shorter than a row");

  Impl& m = *impl_;
  const bool do_h = src.width != dst.width;
  const bool do_v = src.height != dst.height;
  if (!do_h && !do_v) {
    for (int y = 0; y < src.height; ++y)
      std::memcpy(dst.data + static_cast<std::size_t>(y) * dst.stride,
                  src.data + static_cast<std::size_t>(y) * src.stride, static_cast<std::size_t>(src.width) * 4);
    return;
  }
  m.prepare(src.width, src.height, dst.width, dst.height);

  // Horizontal first into an intermediate of the source rows the vertical pass reads.
  const std::uint8_t* vsrc = src.data;
  int vstride = src.stride;
  int row0 = 0;  // first source row held by vsrc
  if (do_h) {
    const HorizontalFn hfn = pick_horizontal(m.horizontal.taps, std::make_integer_sequence<int, 16>{});
    int first = 0, last = src.height;
    if (do_v) {
      first = m.vertical.start.front();
      last = m.vertical.start.back() + m.vertical.taps;
    }
    std::uint8_t* out = dst.data;
    int out_stride = dst.stride;
    if (do_v) {
      out_stride = dst.width * 4;
      m.temp.resize(static_cast<std::size_t>(last - first) * out_stride);
      out = m.temp.data();
    }
    const Axis& ax = m.horizontal;
    m.rows(static_cast<std::size_t>(last - first), static_cast<std::size_t>(last - first) * dst.width,
           [&](std::size_t b, std::size_t e) {
             for (std::size_t r = b; r < e; ++r)
               hfn(src.data + (first + r) * src.stride, out + r * out_stride, ax);
           });
    if (!do_v) return;
    vsrc = out;
    vstride = out_stride;
    row0 = first;
  }

  const Axis& ax = m.vertical;
  const int row_bytes = dst.width * 4;
  m.rows(static_cast<std::size_t>(dst.height), static_cast<std::size_t>(dst.height) * dst.width,
         [&](std::size_t b, std::size_t e) {
           for (std::size_t y = b; y < e; ++y)
             vertical_row(vsrc, vstride, dst.data + y * dst.stride, row_bytes, ax.start[y] - row0, ax.taps,
                          &ax.coef[y * ax.taps]);
         });
}

}  // namespace quorvel::image

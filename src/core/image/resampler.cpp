// Separable fixed-point Lanczos (a = 3) resampler: cached coefficient tables, SSE2/AVX2 and
// an exact 4:3 horizontal kernel giving the portable loops' bytes, banded rows for the pool,
// and the regions a change can reach for partial frames.
#include "core/image/resampler.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/image/worker_pool.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

double lanczos(double x) {
  return (x >= -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0;
}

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
  // For the AVX2 horizontal kernel: per pair of outputs and pair of taps, 32 bytes:
  // (w[k], w[k+1]) four times for the first output, then four times for the second.
  std::vector<std::int32_t> pairs2;
  // Outputs [per_lo, per_hi) in threes that each read four source pixels on with the same
  // weights (an exact 4:3 resize): output per_lo + 3k + p reads from start[per_lo + p] + 4k
  // with the weights of per_lo + p. per_hi == per_lo: no such run.
  int per_lo = 0, per_hi = 0;
};

// The longest run of outputs where the 4:3 pattern holds in the computed tables (not in
// the arithmetic that made them, so a kernel that relies on it gives the same bytes).
void find_period(Axis& ax) {
  constexpr int P = 3, Q = 4;
  ax.per_lo = ax.per_hi = 0;
  int best = 0, run_lo = 0;
  for (int i = 0; i + P <= ax.out_size; ++i) {
    const bool ok = i + P < ax.out_size && ax.start[i + P] == ax.start[i] + Q &&
                    std::equal(&ax.coef[static_cast<std::size_t>(i) * ax.taps],
                               &ax.coef[static_cast<std::size_t>(i + 1) * ax.taps],
                               &ax.coef[static_cast<std::size_t>(i + P) * ax.taps]);
    if (!ok) {
      // outputs [run_lo, i + P) follow the pattern of their first three
      if (i + P - run_lo > best) best = i + P - run_lo, ax.per_lo = run_lo, ax.per_hi = i + P;
      run_lo = i + 1;
    }
  }
  if (ax.per_hi - ax.per_lo < 8 * P) ax.per_lo = ax.per_hi = 0;  // too short to pay
}

void build_pairs2(Axis& ax) {
  const int pairs = ax.taps / 2, groups = ax.out_size / 2;
  ax.pairs2.assign(static_cast<std::size_t>(groups) * pairs * 8, 0);
  for (int g = 0; g < groups; ++g)
    for (int p = 0; p < pairs; ++p)
      for (int j = 0; j < 2; ++j) {
        const std::int16_t* w = &ax.coef[static_cast<std::size_t>(2 * g + j) * ax.taps + 2 * p];
        const std::int32_t v =
            static_cast<std::uint16_t>(w[0]) | (static_cast<std::int32_t>(w[1]) << 16);
        for (int l = 0; l < 4; ++l)
          ax.pairs2[(static_cast<std::size_t>(g) * pairs + p) * 8 + j * 4 + l] = v;
      }
}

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
    // Truncation is the rounding wanted: xmax's sum is positive, and where xmin's is not it
    // is clamped to 0 right after.
    int xmin = static_cast<int>(center - support + 0.5);  // NOLINT(bugprone-incorrect-roundings)
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);  // NOLINT(bugprone-incorrect-roundings)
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
  // An even tap count lets the vector kernels take taps in pairs; the extra weight is zero.
  if (taps % 2 && taps < in_size) ++taps;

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
void horizontal_row(const std::uint8_t* src, std::uint8_t* dst, const Axis& ax, int x0, int x1) {
  const std::int32_t* start = ax.start.data();
  const std::int16_t* coef = ax.coef.data();
  for (int x = x0; x < x1; ++x) {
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

void horizontal_row_any(const std::uint8_t* src, std::uint8_t* dst, const Axis& ax, int x0,
                        int x1) {
  const int taps = ax.taps;
  for (int x = x0; x < x1; ++x) {
    const std::uint8_t* s = src + static_cast<std::size_t>(ax.start[x]) * 4;
    const std::int16_t* w = &ax.coef[static_cast<std::size_t>(x) * taps];
    std::int32_t a[4] = {kRound, kRound, kRound, kRound};
    for (int k = 0; k < taps; ++k)
      for (int ch = 0; ch < 4; ++ch) a[ch] += static_cast<std::int32_t>(s[k * 4 + ch]) * w[k];
    for (int ch = 0; ch < 4; ++ch) dst[x * 4 + ch] = clamp8(a[ch]);
  }
}

// Working room of a kernel that needs some, one per thread (in its Scratch). Not
// thread_local: MinGW-w64 can free a thread_local's storage before running its destructor
// at thread exit, and the destructor's free() then breaks the heap.
struct KernelRoom {
  std::vector<std::uint32_t> planes;
  std::vector<std::uint8_t> phases;
};

// Outputs [x0, x1) of one row (dst is the row's start); x0 even.
using HorizontalFn = void (*)(const std::uint8_t*, std::uint8_t*, const Axis&, int, int,
                              KernelRoom&);

// A kernel that needs no room, in HorizontalFn's shape.
template <void (*F)(const std::uint8_t*, std::uint8_t*, const Axis&, int, int)>
void without_room(const std::uint8_t* src, std::uint8_t* dst, const Axis& ax, int x0, int x1,
                  KernelRoom&) {
  F(src, dst, ax, x0, x1);
}
using VerticalFn = void (*)(const std::uint8_t* const*, std::size_t, std::uint8_t*, int, int,
                            const std::int16_t*);

template <int... K>
HorizontalFn pick_horizontal(int taps, std::integer_sequence<int, K...>) {
  HorizontalFn fn = without_room<horizontal_row_any>;
  ((taps == K + 1 ? (fn = without_room<horizontal_row<K + 1>>, 0) : 0), ...);
  return fn;
}

// Vertical pass over one output row: rows[k] is the source row of tap k (at the first
// byte wanted), x the byte offset to start at. A block of sums across the row, one source
// row at a time, so the inner loop runs over contiguous bytes.
void vertical_row(const std::uint8_t* const* rows, std::size_t x, std::uint8_t* dst, int row_bytes,
                  int taps, const std::int16_t* w) {
  constexpr int kBlock = 1024;
  alignas(64) std::int32_t acc[kBlock];
  for (int x0 = 0; x0 < row_bytes; x0 += kBlock) {
    const int n = std::min(kBlock, row_bytes - x0);
    for (int i = 0; i < n; ++i) acc[i] = kRound;
    int k = 0;
    for (; k + 1 < taps; k += 2) {
      const std::uint8_t* r0 = rows[k] + x + x0;
      const std::uint8_t* r1 = rows[k + 1] + x + x0;
      const std::int32_t c0 = w[k], c1 = w[k + 1];
      for (int i = 0; i < n; ++i)
        acc[i] += static_cast<std::int32_t>(r0[i]) * c0 + static_cast<std::int32_t>(r1[i]) * c1;
    }
    if (k < taps) {
      const std::uint8_t* r0 = rows[k] + x + x0;
      const std::int32_t c0 = w[k];
      for (int i = 0; i < n; ++i) acc[i] += static_cast<std::int32_t>(r0[i]) * c0;
    }
    for (int i = 0; i < n; ++i) dst[x0 + i] = clamp8(acc[i]);
  }
}

#if defined(__SSE2__)
// Pairs of taps through pmaddwd: two pixels' bytes interleaved channel by channel and
// widened to 16 bits, times (w[k], w[k+1]) pairs, give the four channel sums directly.
void horizontal_row_sse2(const std::uint8_t* src, std::uint8_t* dst, const Axis& ax, int x0,
                         int x1) {
  const int pairs = ax.taps / 2;
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(kRound);
  const std::int16_t* coef = ax.coef.data();
  int x = x0;
  for (; x + 1 < x1; x += 2) {
    __m128i acc[2];
    for (int j = 0; j < 2; ++j) {
      const std::uint8_t* s = src + static_cast<std::size_t>(ax.start[x + j]) * 4;
      const std::int16_t* w = coef + static_cast<std::size_t>(x + j) * ax.taps;
      __m128i a = round;
      for (int p = 0; p < pairs; ++p) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + p * 8));
        v = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), zero);
        std::int32_t pair;
        std::memcpy(&pair, w + p * 2, 4);
        a = _mm_add_epi32(a, _mm_madd_epi16(v, _mm_set1_epi32(pair)));
      }
      acc[j] = _mm_srai_epi32(a, kBits);
    }
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc[0], acc[1]), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x * 4), packed);
  }
  for (; x < x1; ++x) {
    const std::uint8_t* s = src + static_cast<std::size_t>(ax.start[x]) * 4;
    const std::int16_t* w = coef + static_cast<std::size_t>(x) * ax.taps;
    __m128i a = round;
    for (int p = 0; p < pairs; ++p) {
      __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + p * 8));
      v = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), zero);
      std::int32_t pair;
      std::memcpy(&pair, w + p * 2, 4);
      a = _mm_add_epi32(a, _mm_madd_epi16(v, _mm_set1_epi32(pair)));
    }
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(_mm_srai_epi32(a, kBits), zero), zero);
    const std::int32_t out = _mm_cvtsi128_si32(packed);
    std::memcpy(dst + x * 4, &out, 4);
  }
}

// Rows in pairs: bytes of two rows interleaved and widened, times (w[k], w[k+1]).
void vertical_row_sse2(const std::uint8_t* const* rows, std::size_t start, std::uint8_t* dst,
                       int row_bytes, int taps, const std::int16_t* w) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(kRound);
  int x = 0;
  for (; x + 16 <= row_bytes; x += 16) {
    __m128i a0 = round, a1 = round, a2 = round, a3 = round;
    for (int k = 0; k < taps; k += 2) {
      const std::uint8_t* r0 = rows[k] + start + x;
      const bool pair = k + 1 < taps;
      const std::uint8_t* r1 = pair ? rows[k + 1] + start + x : r0;
      const std::int32_t c =
          static_cast<std::uint16_t>(w[k]) | (static_cast<std::int32_t>(pair ? w[k + 1] : 0) << 16);
      const __m128i cc = _mm_set1_epi32(c);
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
      const __m128i lo = _mm_unpacklo_epi8(v0, v1), hi = _mm_unpackhi_epi8(v0, v1);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), cc));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), cc));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), cc));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), cc));
    }
    const __m128i p01 = _mm_packs_epi32(_mm_srai_epi32(a0, kBits), _mm_srai_epi32(a1, kBits));
    const __m128i p23 = _mm_packs_epi32(_mm_srai_epi32(a2, kBits), _mm_srai_epi32(a3, kBits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(p01, p23));
  }
  if (x < row_bytes) vertical_row(rows, start + x, dst + x, row_bytes - x, taps, w);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
#define QUORVEL_HAVE_AVX2_KERNELS 1
// Two outputs at once, one per 128-bit lane; four taps per step: one 16-byte load per
// output, two byte shuffles give tap pairs (k, k+1) widened channel by channel. A last
// pair of taps, if any, takes an 8-byte load.
__attribute__((target("avx2"))) void horizontal_row_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                                         const Axis& ax, int x0, int x1) {
  const int quads = ax.taps / 4, pairs = ax.taps / 2;
  const bool odd_pair = pairs % 2 != 0;
  const __m256i round = _mm256_set1_epi32(kRound);
  // bytes of pixels 0,1 (then 2,3) in channel pairs, zero-extended
  const __m256i shuf01 = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1, 0,
                                          -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
  const __m256i shuf23 =
      _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1, 8, -1, 12, -1,
                       9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
  int x = x0;
  for (; x + 1 < x1; x += 2) {
    const std::uint8_t* sa = src + static_cast<std::size_t>(ax.start[x]) * 4;
    const std::uint8_t* sb = src + static_cast<std::size_t>(ax.start[x + 1]) * 4;
    const __m256i* c =
        reinterpret_cast<const __m256i*>(&ax.pairs2[static_cast<std::size_t>(x / 2) * pairs * 8]);
    __m256i a = round;
    for (int q = 0; q < quads; ++q) {
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sa + q * 16))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + q * 16)), 1);
      a = _mm256_add_epi32(
          a, _mm256_madd_epi16(_mm256_shuffle_epi8(v, shuf01), _mm256_loadu_si256(c + 2 * q)));
      a = _mm256_add_epi32(
          a, _mm256_madd_epi16(_mm256_shuffle_epi8(v, shuf23), _mm256_loadu_si256(c + 2 * q + 1)));
    }
    if (odd_pair) {  // two taps left: 8 bytes per output
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sa + quads * 16))),
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sb + quads * 16)), 1);
      a = _mm256_add_epi32(
          a, _mm256_madd_epi16(_mm256_shuffle_epi8(v, shuf01), _mm256_loadu_si256(c + 2 * quads)));
    }
    a = _mm256_srai_epi32(a, kBits);
    const __m128i both = _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x * 4), _mm_packus_epi16(both, both));
  }
  if (x < x1) {  // odd width: the last output on its own
    const std::uint8_t* s = src + static_cast<std::size_t>(ax.start[x]) * 4;
    const std::int16_t* w = &ax.coef[static_cast<std::size_t>(x) * ax.taps];
    std::int32_t acc[4] = {kRound, kRound, kRound, kRound};
    for (int k = 0; k < ax.taps; ++k)
      for (int ch = 0; ch < 4; ++ch) acc[ch] += static_cast<std::int32_t>(s[k * 4 + ch]) * w[k];
    for (int ch = 0; ch < 4; ++ch) dst[x * 4 + ch] = clamp8(acc[ch]);
  }
}

// a[0..3] += the bytes of two rows (v0, v1), interleaved and widened, times the weight
// pair cc (w[k] | w[k + 1] << 16): 32 bytes' sums in four vectors.
__attribute__((target("avx2"))) inline void madd_row_pair(__m256i v0, __m256i v1, __m256i cc,
                                                          __m256i* a) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_unpacklo_epi8(v0, v1), hi = _mm256_unpackhi_epi8(v0, v1);
  a[0] = _mm256_add_epi32(a[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), cc));
  a[1] = _mm256_add_epi32(a[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), cc));
  a[2] = _mm256_add_epi32(a[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), cc));
  a[3] = _mm256_add_epi32(a[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), cc));
}

// The four vectors of sums back to 32 bytes in their original order (per-lane packing).
__attribute__((target("avx2"))) inline __m256i pack_sums(const __m256i* a) {
  const __m256i p01 =
      _mm256_packs_epi32(_mm256_srai_epi32(a[0], kBits), _mm256_srai_epi32(a[1], kBits));
  const __m256i p23 =
      _mm256_packs_epi32(_mm256_srai_epi32(a[2], kBits), _mm256_srai_epi32(a[3], kBits));
  return _mm256_packus_epi16(p01, p23);
}

__attribute__((target("avx2"))) void vertical_row_avx2(const std::uint8_t* const* rows,
                                                       std::size_t start, std::uint8_t* dst,
                                                       int row_bytes, int taps,
                                                       const std::int16_t* w) {
  const __m256i round = _mm256_set1_epi32(kRound);
  int x = 0;
  for (; x + 32 <= row_bytes; x += 32) {
    __m256i a[4] = {round, round, round, round};
    for (int k = 0; k < taps; k += 2) {
      const std::uint8_t* r0 = rows[k] + start + x;
      const bool pair = k + 1 < taps;
      const std::uint8_t* r1 = pair ? rows[k + 1] + start + x : r0;
      const std::int32_t c =
          static_cast<std::uint16_t>(w[k]) | (static_cast<std::int32_t>(pair ? w[k + 1] : 0) << 16);
      madd_row_pair(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1)), _mm256_set1_epi32(c),
                    a);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), pack_sums(a));
  }
  if (x < row_bytes) vertical_row_sse2(rows, start + x, dst + x, row_bytes - x, taps, w);
}

// The same for a fixed, even tap count: the tap rows and weight pairs stay in registers
// across the row instead of being fetched again for every 32 bytes.
template <int K>
__attribute__((target("avx2"))) void vertical_row_avx2_fixed(const std::uint8_t* const* rows,
                                                             std::size_t start, std::uint8_t* dst,
                                                             int row_bytes, int taps,
                                                             const std::int16_t* w) {
  static_assert(K % 2 == 0);
  const __m256i round = _mm256_set1_epi32(kRound);
  const std::uint8_t* r[K];
  __m256i cc[K / 2];
  for (int k = 0; k < K; ++k) r[k] = rows[k] + start;
  for (int k = 0; k < K; k += 2)
    cc[k / 2] = _mm256_set1_epi32(static_cast<std::uint16_t>(w[k]) |
                                  (static_cast<std::int32_t>(w[k + 1]) << 16));
  int x = 0;
  for (; x + 32 <= row_bytes; x += 32) {
    __m256i a[4] = {round, round, round, round};
#pragma GCC unroll 8
    for (int k = 0; k < K; k += 2)
      madd_row_pair(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[k] + x)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[k + 1] + x)), cc[k / 2],
                    a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), pack_sums(a));
  }
  if (x < row_bytes) vertical_row_sse2(rows, start + x, dst + x, row_bytes - x, taps, w);
}

// The 4:3 horizontal pass as three vertical ones: the source row split into four planes
// of every fourth pixel makes each tap of 8 outputs of one phase a plain 32-byte load, as
// in the vertical pass; the three phases' results interleave back into the row. Outputs
// outside the periodic run (and the last few inside it) go through the paired kernel.
__attribute__((target("avx2"))) void horizontal_row_periodic(const std::uint8_t* src,
                                                             std::uint8_t* dst, const Axis& ax,
                                                             int x0, int x1, KernelRoom& room) {
  constexpr int P = 3;
  // Whole periods of the run inside [x0, x1).
  const int k0 = x0 <= ax.per_lo ? 0 : (x0 - ax.per_lo + P - 1) / P;
  const int k_end = (std::min(x1, ax.per_hi) - ax.per_lo) / P;
  const int blocks = k_end > k0 ? (k_end - k0) / 8 : 0;  // eight periods at a time
  if (blocks == 0) {
    horizontal_row_sse2(src, dst, ax, x0, x1);
    return;
  }
  // The periods left over take one more block, of which only they are kept: the paired
  // kernel, several times slower an output, is left the edges only.
  const int rest = k_end - k0 - 8 * blocks;
  const int a = ax.per_lo + P * k0, b = a + P * (8 * blocks + rest);  // the periodic part
  if (x0 < a) horizontal_row_sse2(src, dst, ax, x0, a);
  if (b < x1) horizontal_row_sse2(src, dst, ax, b, x1);

  // Planes of every fourth pixel: plane j holds pixels 4g + j, g = 0, 1, ...
  std::vector<std::uint32_t>& planes = room.planes;
  // Eight groups past the row for a block's reads, eight more for the block of the rest.
  const int filled = (ax.in_size + 3) / 4 + 8, groups = filled + 8;
  if (planes.size() < static_cast<std::size_t>(groups) * 4)
    planes.resize(static_cast<std::size_t>(groups) * 4);
  std::uint32_t* plane[4];
  for (int j = 0; j < 4; ++j) plane[j] = planes.data() + static_cast<std::size_t>(j) * groups;
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int g = 0;
  for (; 4 * (g + 8) <= ax.in_size; g += 8) {
    const __m256i* s32 = reinterpret_cast<const __m256i*>(src + static_cast<std::size_t>(g) * 16);
    const __m256i v0 = _mm256_loadu_si256(s32), v1 = _mm256_loadu_si256(s32 + 1);
    const __m256i v2 = _mm256_loadu_si256(s32 + 2), v3 = _mm256_loadu_si256(s32 + 3);
    const __m256i t0 = _mm256_unpacklo_epi32(v0, v1), t1 = _mm256_unpackhi_epi32(v0, v1);
    const __m256i t2 = _mm256_unpacklo_epi32(v2, v3), t3 = _mm256_unpackhi_epi32(v2, v3);
    const __m256i r[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                          _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
    for (int j = 0; j < 4; ++j)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(plane[j] + g),
                          _mm256_permutevar8x32_epi32(r[j], order));
  }
  for (; g < filled; ++g)
    for (int j = 0; j < 4; ++j) {
      std::uint32_t v = 0;
      if (4 * g + j < ax.in_size)
        std::memcpy(&v, src + (static_cast<std::size_t>(4) * g + j) * 4, 4);
      plane[j][g] = v;
    }

  // Each phase is a vertical pass over its tap planes (same weights for all of its
  // outputs), made for the whole run at once so its tap pointers and weights stay in
  // registers; the three results interleave below.
  const int taps = ax.taps;
  const int nblk = blocks + (rest > 0);
  std::vector<std::uint8_t>& phases = room.phases;
  const std::size_t phase_bytes = static_cast<std::size_t>(nblk) * 32;
  if (phases.size() < phase_bytes * P) phases.resize(phase_bytes * P);
  VerticalFn pass = vertical_row_avx2;
  if (taps == 8) pass = vertical_row_avx2_fixed<8>;
  if (taps == 6) pass = vertical_row_avx2_fixed<6>;
  for (int p = 0; p < P; ++p) {
    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): a small non-negative index
    const int s0 = ax.start[static_cast<std::size_t>(ax.per_lo + p)] + 4 * k0;
    const std::int16_t* w = &ax.coef[static_cast<std::size_t>(ax.per_lo + p) * taps];
    const std::uint8_t* tap[32];
    for (int t = 0; t < taps; ++t)
      tap[t] = reinterpret_cast<const std::uint8_t*>(plane[(s0 + t) & 3] + ((s0 + t) >> 2));
    pass(tap, 0, phases.data() + phase_bytes * p, static_cast<int>(phase_bytes), taps, w);
  }
  // Per 8 periods: the phases' outputs k = 0..7 back in the row's order.
  const __m256i pick0a = _mm256_setr_epi32(0, 0, 0, 1, 0, 0, 2, 0),
                pick0b = _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 2),
                pick0c = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0);
  const __m256i pick1a = _mm256_setr_epi32(0, 3, 0, 0, 4, 0, 0, 5),
                pick1b = _mm256_setr_epi32(0, 0, 3, 0, 0, 4, 0, 0),
                pick1c = _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0);
  const __m256i pick2a = _mm256_setr_epi32(0, 0, 6, 0, 0, 7, 0, 0),
                pick2b = _mm256_setr_epi32(5, 0, 0, 6, 0, 0, 7, 0),
                pick2c = _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7);
  std::uint8_t* out = dst + static_cast<std::size_t>(a) * 4;
  alignas(32) std::uint8_t spill[96];
  for (int blk = 0; blk < nblk; ++blk) {
    const bool last = blk == blocks;  // the rest: made whole, then the periods wanted kept
    std::uint8_t* to = last ? spill : out;
    __m256i phase[P];
    const std::size_t off = static_cast<std::size_t>(blk) * 32;
    for (int p = 0; p < P; ++p)
      phase[p] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(phases.data() + phase_bytes * p + off));
    // a0 b0 c0 a1 b1 c1 a2 b2 | c2 a3 b3 c3 a4 b4 c4 a5 | b5 c5 a6 b6 c6 a7 b7 c7
    const __m256i A = phase[0], B = phase[1], C = phase[2];
    const __m256i o0 =
        _mm256_blend_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(A, pick0a),
                                              _mm256_permutevar8x32_epi32(B, pick0b), 0x92),
                           _mm256_permutevar8x32_epi32(C, pick0c), 0x24);
    const __m256i o1 =
        _mm256_blend_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(A, pick1a),
                                              _mm256_permutevar8x32_epi32(B, pick1b), 0x24),
                           _mm256_permutevar8x32_epi32(C, pick1c), 0x49);
    const __m256i o2 =
        _mm256_blend_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(A, pick2a),
                                              _mm256_permutevar8x32_epi32(B, pick2b), 0x49),
                           _mm256_permutevar8x32_epi32(C, pick2c), 0x92);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), o0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), o1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 64), o2);
    if (last) std::memcpy(out, spill, static_cast<std::size_t>(rest) * P * 4);
    out += 96;
  }
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

unsigned default_threads(unsigned wanted) { return wanted ? wanted : WorkerPool::default_size(); }

}  // namespace

// One thread's working rows of the horizontal pass: source row r at slot r % rows of a
// small ring (a band's worth, so it stays in cache while the vertical pass reads it), and
// what is in it, so the next band down makes only the rows it does not share.
struct Scratch {
  std::vector<std::uint8_t> ring;
  std::size_t ring_rows = 0, row_bytes = 0;
  std::vector<const std::uint8_t*> taps;
  KernelRoom room;
  const std::uint8_t* src = nullptr;  // valid rows: [first, end) of src, columns [x0, x1)
  int first = 0, end = 0, x0 = 0, x1 = 0, next_y = -1;
  std::uint8_t* row(int r) {
    return ring.data() + static_cast<std::size_t>(r) % ring_rows * row_bytes;
  }
};

struct Resampler::Impl {
  Impl(std::shared_ptr<WorkerPool> p, Kernels k)
      : pool(std::move(p)), kernels(k), scratch(pool->size()) {}
  std::shared_ptr<WorkerPool> pool;
  Kernels kernels;
  Axis horizontal, vertical;
  bool have_axes = false;
  HorizontalFn hfn = without_room<horizontal_row_any>;
  VerticalFn vfn = vertical_row;
  std::vector<Scratch> scratch;  // one per pool thread

  // Bands of one resize may start on several threads at once.
  std::mutex prepare_mutex;
  void prepare(int sw, int sh, int dw, int dh) {
    std::lock_guard lock(prepare_mutex);
    if (have_axes && horizontal.in_size == sw && horizontal.out_size == dw &&
        vertical.in_size == sh && vertical.out_size == dh)
      return;
    for (auto& s : scratch) s.src = nullptr;
    horizontal = make_axis(sw, dw);
    if (horizontal.taps % 2 == 0) build_pairs2(horizontal);
    vertical = make_axis(sh, dh);
    have_axes = true;
    hfn = pick_horizontal(horizontal.taps, std::make_integer_sequence<int, 16>{});
#if defined(__SSE2__)
    if (kernels != Kernels::portable && horizontal.taps % 2 == 0)
      hfn = without_room<horizontal_row_sse2>;
#endif
#if defined(QUORVEL_HAVE_AVX2_KERNELS)
    if (kernels == Kernels::fastest && horizontal.taps % 2 == 0 && cpu_has_avx2()) {
      hfn = without_room<horizontal_row_avx2>;
      find_period(horizontal);
      if (horizontal.per_hi > horizontal.per_lo && horizontal.taps <= 32)
        hfn = horizontal_row_periodic;
    }
#endif
    vfn = vertical_row;
#if defined(__SSE2__)
    if (kernels != Kernels::portable) vfn = vertical_row_sse2;
#endif
#if defined(QUORVEL_HAVE_AVX2_KERNELS)
    if (kernels == Kernels::fastest && cpu_has_avx2()) {
      vfn = vertical_row_avx2;
      switch (vertical.taps) {
        case 6:
          vfn = vertical_row_avx2_fixed<6>;
          break;
        case 8:
          vfn = vertical_row_avx2_fixed<8>;
          break;
        case 10:
          vfn = vertical_row_avx2_fixed<10>;
          break;
        case 12:
          vfn = vertical_row_avx2_fixed<12>;
          break;
        default:
          break;
      }
    }
#endif
  }

  void band(Scratch& s, const ConstPixels& src, const Pixels& dst, int x0, int y0, int x1, int y1);
  void region(Scratch& s, const ConstPixels& src, const Pixels& dst, int x0, int y0, int x1, int y1,
              bool chain);
};

namespace {

void check(const ConstPixels& src, const Pixels& dst) {
  if (!src.data || !dst.data || src.width < 1 || src.height < 1 || dst.width < 1 ||
      dst.height < 1 || src.stride < src.width * 4 || dst.stride < dst.width * 4)
    throw std::invalid_argument("resize: empty image or stride shorter than a row");
}

// Outputs [lo, hi) whose filter window of taps samples from start[i] meets [s0, s1).
std::pair<int, int> outputs_reading(const Axis& ax, int s0, int s1) {
  const auto b = ax.start.begin(), e = ax.start.end();
  const int lo = static_cast<int>(std::upper_bound(b, e, s0 - ax.taps) - b);
  const int hi = static_cast<int>(std::lower_bound(b, e, s1) - b);
  return {lo, std::max(lo, hi)};
}

// Output rows per band: a band's source rows stay in cache between the two passes.
constexpr int kBandRows = 16;

}  // namespace

Resampler::Resampler(unsigned threads, Kernels kernels)
    : Resampler(std::make_shared<WorkerPool>(default_threads(threads)), kernels) {}
Resampler::Resampler(std::shared_ptr<WorkerPool> pool, Kernels kernels)
    : impl_(pool ? std::make_unique<Impl>(std::move(pool), kernels) : nullptr) {
  if (!impl_) throw std::invalid_argument("Resampler needs a worker pool");
}
Resampler::~Resampler() = default;

unsigned Resampler::threads() const { return impl_->pool->size(); }

std::shared_ptr<WorkerPool> Resampler::pool() const { return impl_->pool; }

Rect Resampler::reach(int src_width, int src_height, int dst_width, int dst_height,
                      const Rect& source) {
  if (src_width < 1 || src_height < 1 || dst_width < 1 || dst_height < 1)
    throw std::invalid_argument("resize: empty image");
  Impl& m = *impl_;
  m.prepare(src_width, src_height, dst_width, dst_height);
  const int sx0 = std::max(source.x0, 0), sy0 = std::max(source.y0, 0);
  const int sx1 = std::min(source.x1, src_width), sy1 = std::min(source.y1, src_height);
  if (sx0 >= sx1 || sy0 >= sy1) return {};
  Rect r{sx0, sy0, sx1, sy1};
  if (src_width != dst_width) std::tie(r.x0, r.x1) = outputs_reading(m.horizontal, sx0, sx1);
  if (src_height != dst_height) std::tie(r.y0, r.y1) = outputs_reading(m.vertical, sy0, sy1);
  return r;
}

void Resampler::resize_region(const ConstPixels& src, const Pixels& dst, const Rect& area) {
  check(src, dst);
  Impl& m = *impl_;
  m.region(m.scratch[0], src, dst, std::max(area.x0, 0), std::max(area.y0, 0),
           std::min(area.x1, dst.width), std::min(area.y1, dst.height), false);
}

void Resampler::forget_rows() {
  for (Scratch& s : impl_->scratch) s.src = nullptr;
}

void Resampler::resize_rows(const ConstPixels& src, const Pixels& dst, int y0, int y1,
                            unsigned slot) {
  check(src, dst);
  Impl& m = *impl_;
  if (slot >= m.scratch.size()) throw std::invalid_argument("resize: no such pool thread");
  m.region(m.scratch[slot], src, dst, 0, std::max(y0, 0), dst.width, std::min(y1, dst.height),
           true);
}

void Resampler::Impl::region(Scratch& s, const ConstPixels& src, const Pixels& dst, int x0, int y0,
                             int x1, int y1, bool chain) {
  if (x0 >= x1 || y0 >= y1) return;
  if (src.width == dst.width && src.height == dst.height) {
    for (int y = y0; y < y1; ++y)
      std::memcpy(
          dst.data + static_cast<std::size_t>(y) * dst.stride + static_cast<std::size_t>(x0) * 4,
          src.data + static_cast<std::size_t>(y) * src.stride + static_cast<std::size_t>(x0) * 4,
          static_cast<std::size_t>(x1 - x0) * 4);
    return;
  }
  prepare(src.width, src.height, dst.width, dst.height);
  // A chain goes on from the band above only over the same source and columns.
  if (!chain || s.src != src.data || s.next_y != y0 || s.x0 != x0 || s.x1 != x1) s.src = nullptr;
  for (int b = y0; b < y1; b += kBandRows)
    band(s, src, dst, x0, b, x1, std::min(y1, b + kBandRows));
  if (!chain) s.src = nullptr;
}

// Output rows [y0, y1), columns [x0, x1): the horizontal pass over the source rows the
// band reads that the ring does not hold yet, then the vertical pass from the ring.
void Resampler::Impl::band(Scratch& s, const ConstPixels& src, const Pixels& dst, int x0, int y0,
                           int x1, int y1) {
  const bool do_h = src.width != dst.width, do_v = src.height != dst.height;
  const int hx0 = x0 & ~1;  // the paired kernels start on an even output
  if (!do_v) {              // horizontal only: straight into dst
    for (int y = y0; y < y1; ++y)
      hfn(src.data + static_cast<std::size_t>(y) * src.stride,
          dst.data + static_cast<std::size_t>(y) * dst.stride, horizontal, hx0, x1, s.room);
    return;
  }
  const Axis& ax = vertical;
  const int first = ax.start[static_cast<std::size_t>(y0)];
  const int last = ax.start[static_cast<std::size_t>(y1 - 1)] + ax.taps;
  if (s.taps.size() < static_cast<std::size_t>(ax.taps))
    s.taps.resize(static_cast<std::size_t>(ax.taps));
  const std::uint8_t* const* rows = s.taps.data();
  std::size_t column = static_cast<std::size_t>(x0) * 4;  // byte offset of x0 in a tap row
  if (do_h) {
    const std::size_t row_bytes = static_cast<std::size_t>(dst.width) * 4;
    const std::size_t need = static_cast<std::size_t>(last - first);
    if (s.ring_rows < need || s.row_bytes != row_bytes) {
      s.ring_rows = std::max<std::size_t>(need, 2 * kBandRows + 16);
      s.row_bytes = row_bytes;
      s.ring.resize(s.ring_rows * row_bytes + 64);
      s.src = nullptr;
    }
    int from = first;
    if (s.src == src.data && s.first <= first && s.end > first) from = s.end;
    for (int r = from; r < last; ++r)
      hfn(src.data + static_cast<std::size_t>(r) * src.stride, s.row(r), horizontal, hx0, x1,
          s.room);
    s.src = src.data;
    s.first = first;
    s.end = std::max(last, from);
    s.x0 = x0;
    s.x1 = x1;
    s.next_y = y1;
  } else {
    column = static_cast<std::size_t>(x0) * 4;
  }
  for (int y = y0; y < y1; ++y) {
    const int top = ax.start[static_cast<std::size_t>(y)];
    for (int k = 0; k < ax.taps; ++k)
      s.taps[static_cast<std::size_t>(k)] =
          do_h ? s.row(top + k) : src.data + static_cast<std::size_t>(top + k) * src.stride;
    vfn(rows, column,
        dst.data + static_cast<std::size_t>(y) * dst.stride + static_cast<std::size_t>(x0) * 4,
        (x1 - x0) * 4, ax.taps, &ax.coef[static_cast<std::size_t>(y) * ax.taps]);
  }
}

void Resampler::resize(const ConstPixels& src, const Pixels& dst) {
  check(src, dst);
  Impl& m = *impl_;
  // Splitting only pays once a slice is more than a few bands of work; each thread walks
  // its own part top to bottom.
  const std::size_t pixels = static_cast<std::size_t>(dst.width) * dst.height;
  m.prepare(src.width, src.height, dst.width, dst.height);
  const std::size_t parts =
      pixels >= 64 * 1024
          ? std::min<std::size_t>(
                m.pool->size(), static_cast<std::size_t>((dst.height + kBandRows - 1) / kBandRows))
          : 1;
  auto part = [&](std::size_t i) {
    const int y0 = static_cast<int>(static_cast<std::size_t>(dst.height) * i / parts);
    const int y1 = static_cast<int>(static_cast<std::size_t>(dst.height) * (i + 1) / parts);
    m.region(m.scratch[i], src, dst, 0, y0, dst.width, y1, false);
  };
  if (parts == 1) {
    part(0);
    return;
  }
  m.pool->run(parts, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) part(i);
  });
}

}  // namespace quorvel::image

// Separable Lanczos (a = 3) resampler for 8-bit, 4-channel interleaved pixels (BGRX or
// RGBA; every channel is resampled the same way). For downscaling the kernel is widened
// by 1/scale so it also filters out what the smaller image cannot hold. Fixed point:
// 14-bit coefficients, 32-bit sums, rounded and clamped to 0..255.
#pragma once

#include <cstdint>
#include <memory>

namespace quorvel::image {

class WorkerPool;

struct ConstPixels {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row, >= width * 4
};

struct Pixels {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row, >= width * 4
};

// Which inner loops run. All give the same bytes; the choice exists so each can be tested
// on any machine (fastest picks AVX2 or SSE2 by what the processor has).
enum class Kernels { fastest, sse2, portable };

// A rectangle of pixels [x0, x1) x [y0, y1).
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  bool operator==(const Rect&) const = default;
};

class Resampler {
 public:
  // threads: how many threads share one resize, the caller's included (1 = caller only,
  // 0 = one per core, at most 8).
  explicit Resampler(unsigned threads = 1, Kernels kernels = Kernels::fastest);
  // Shares pool with others (the JPEG encoder, say).
  explicit Resampler(std::shared_ptr<WorkerPool> pool, Kernels kernels = Kernels::fastest);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Resizes src into dst (sizes taken from both; any size >= 1, up or down), rows split
  // over the pool. The coefficient tables of the last size pair are kept for the next call.
  // Throws std::invalid_argument on empty or inconsistent sizes.
  void resize(const ConstPixels& src, const Pixels& dst);

  // Only the pixels of area in dst (clipped to it), on the calling thread; each comes out
  // exactly as resize makes it. Not while another call uses pool thread 0's scratch.
  void resize_region(const ConstPixels& src, const Pixels& dst, const Rect& area);

  // Rows [y0, y1) of dst, whole width, on the calling thread with the scratch rows of pool
  // thread slot: calls with different slots may run at once (on disjoint rows of dst).
  // Called band after band top to bottom (each y0 the last call's y1 on that slot) over
  // the same, unchanged src, a band makes only the rows of the horizontal pass the band
  // above did not.
  void resize_rows(const ConstPixels& src, const Pixels& dst, int y0, int y1, unsigned slot = 0);

  // The source's pixels are new (a new grab in the same buffer): no band made after this
  // goes on from rows the bands before it made. Not while a band is being made.
  void forget_rows();

  // The pixels of a src_width x src_height -> dst_width x dst_height resize that read any
  // source pixel in source: all that a change there can alter.
  Rect reach(int src_width, int src_height, int dst_width, int dst_height, const Rect& source);

  unsigned threads() const;
  std::shared_ptr<WorkerPool> pool() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::image

// Separable Lanczos (a = 3) resampler for 8-bit, 4-channel interleaved pixels (BGRX or
// RGBA; every channel is resampled the same way). For downscaling the kernel is widened
// by 1/scale so it also filters out what the smaller image cannot hold. Fixed point:
// 14-bit coefficients, 32-bit sums, rounded and clamped to 0..255.
#pragma once

#include <cstdint>
#include <functional>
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

class Resampler {
 public:
  // threads: how many threads share one resize, the caller's included (1 = caller only,
  // 0 = one per core, at most 8).
  explicit Resampler(unsigned threads = 1, Kernels kernels = Kernels::fastest);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Resizes src into dst (sizes taken from both; any size >= 1, up or down). The
  // coefficient tables of the last size pair are kept for the next call.
  // Throws std::invalid_argument on empty or inconsistent sizes.
  void resize(const ConstPixels& src, const Pixels& dst);

  // As resize, but calls on_rows(first, end) on the calling thread for consecutive bands
  // of finished output rows, top to bottom, while the other threads make the rest (so the
  // caller can encode what is done). If on_rows throws, the resize stops and it rethrows.
  void resize_streamed(const ConstPixels& src, const Pixels& dst, const std::function<void(int, int)>& on_rows);

  unsigned threads() const;

 private:
  void run(const ConstPixels& src, const Pixels& dst, const std::function<void(int, int)>* on_rows);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::image

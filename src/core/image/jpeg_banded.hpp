// Baseline JPEG (4:2:0, optimised Huffman tables) whose quantised DCT blocks are kept
// between frames, so a frame that changed in a few places re-transforms only the 16x16
// blocks (MCUs) there. libjpeg-turbo makes the blocks (colour conversion, downsampling,
// DCT, quantisation); the entropy coding is our own: every row of MCUs is a restart
// interval coded on its own (in parallel, and kept while its blocks and the tables stay),
// with one set of optimal tables built from all rows' statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/image/resampler.hpp"

namespace quorvel::image {

class WorkerPool;

class BandedJpegEncoder {
 public:
  // threads: rows coded at once, the caller's thread included (0 = one per core, at most 8).
  explicit BandedJpegEncoder(unsigned threads = 0);
  // Shares pool (the resampler's, say) instead of starting threads of its own.
  explicit BandedJpegEncoder(std::shared_ptr<WorkerPool> pool);
  ~BandedJpegEncoder();
  BandedJpegEncoder(const BandedJpegEncoder&) = delete;
  BandedJpegEncoder& operator=(const BandedJpegEncoder&) = delete;

  // The whole image at quality 1..100 (clamped); the bytes stay valid until the next call.
  // Throws std::invalid_argument on an empty or too large image, std::runtime_error on a
  // libjpeg failure; the encoder stays usable.
  std::span<const std::uint8_t> encode_bgrx(const ConstPixels& image, int quality);

  // A frame in steps: begin, transform the MCUs that changed, finish.
  // begin returns true when the blocks of the last finished frame are kept (same size and
  // quality): only the MCUs whose pixels changed need a transform. On false every MCU must
  // be transformed before finish (which throws std::logic_error otherwise).
  bool begin(int width, int height, int quality);
  // Transforms MCUs [mx0, mx1) x [my0, my1) (16 x 16 pixels each, clipped to the image)
  // from image, the whole frame. With wait_rows, the rows are read as they become ready:
  // wait_rows(n) must return (without throwing) once at least rows [0, n) of image are
  // final, and may return a larger count that is ready too. Not thread-safe.
  void transform(const ConstPixels& image, int mx0, int my0, int mx1, int my1,
                 const std::function<int(int)>& wait_rows = {});
  // Transforms every MCU, in pieces of whole MCU rows (a few per pool thread, taken by
  // whichever thread is free). With prepare, the rows are made on the way: prepare(slot,
  // y0, y1) is called on the thread that holds slot (no two threads hold the same slot at
  // once), a piece's bands in order top to bottom, and must make rows [y0, y1) of image
  // final before it returns (so each band is transformed while still in cache). A slot's
  // next piece starts further down, not necessarily where its last one ended.
  void transform_all(const ConstPixels& image,
                     const std::function<void(unsigned, int, int)>& prepare = {});
  // Codes the frame; one complete JPEG file, valid until the next call.
  std::span<const std::uint8_t> finish();
  // The same into out (its capacity reused), so the file needs no copy to be kept.
  void finish(std::string& out);
  // Drops the kept blocks (the next begin returns false).
  void reset();

  unsigned threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::image

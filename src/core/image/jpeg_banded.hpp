// Baseline JPEG (4:2:0, optimised Huffman tables) made in horizontal bands on several
// threads. libjpeg-turbo makes each band's quantised DCT blocks; the entropy coding is our
// own so that one set of optimal tables, built from all bands' statistics, codes every band,
// and the bands join into one file with restart markers between them. libjpeg-turbo itself
// codes one stream on one thread, where the optimising passes take most of the time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/image/resampler.hpp"

namespace quorvel::image {

class BandedJpegEncoder {
 public:
  // threads: bands coded at once, the caller's thread included (0 = the resampler's default).
  explicit BandedJpegEncoder(unsigned threads = 0);
  ~BandedJpegEncoder();
  BandedJpegEncoder(const BandedJpegEncoder&) = delete;
  BandedJpegEncoder& operator=(const BandedJpegEncoder&) = delete;

  // As JpegEncoder::encode_bgrx; the bytes stay valid until the next call.
  std::span<const std::uint8_t> encode_bgrx(const ConstPixels& image, int quality);

  unsigned threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::image

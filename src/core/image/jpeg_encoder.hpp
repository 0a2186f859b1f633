// Baseline JPEG (4:2:0, optimised Huffman tables) from BGRX pixels through libjpeg-turbo.
// One compressor and one output buffer are kept and reused between frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/image/resampler.hpp"

namespace quorvel::image {

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes BGRX pixels (the fourth byte is ignored) at quality 1..100 (clamped).
  // The returned bytes are one complete JPEG file and stay valid until the next call.
  // Throws std::runtime_error with libjpeg's message on failure; the encoder stays usable.
  std::span<const std::uint8_t> encode_bgrx(const ConstPixels& image, int quality);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::image

// Image decoding and fitting for pictures shown in the window (the brand logo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::image {

// 8-bit RGBA, rows packed (stride = width * 4), straight (not premultiplied) alpha.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// A logo is shown at most 160 px wide: 16 Mpx (64 MiB decoded) is far more than any real
// one needs, and a larger picture is a wrong or hostile file.
inline constexpr long long MAX_DECODE_PIXELS = 16LL * 1024 * 1024;

// Decodes PNG, JPEG, GIF (first frame) or BMP bytes to RGBA. A picture of more than
// max_pixels is refused from its header, before anything is allocated for it.
// Throws std::runtime_error with the decoder's reason on bad or unsupported input.
RgbaImage decode_image(std::string_view bytes, long long max_pixels = MAX_DECODE_PIXELS);

// Size that fits within max_width x max_height keeping the aspect ratio, never larger than
// the original (800x200 in 160x52 -> 160x40; 100x30 -> 100x30). Each side is at least 1.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size fit_size(int width, int height, int max_width, int max_height);

// Shrinks image to fit_size(...) with Lanczos resampling; returns it unchanged when it
// already fits. Colour is resampled premultiplied by alpha, so transparent pixels do not
// bleed their (invisible) colour into the edges.
RgbaImage fit_within(const RgbaImage& image, int max_width, int max_height);

// Lanczos resize of all four channels to exactly width x height (both >= 1).
RgbaImage resize_rgba(const RgbaImage& image, int width, int height);

}  // namespace quorvel::image

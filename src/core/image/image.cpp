/*
 * Turns encoded picture bytes into packed RGBA and scales the result down to a bounding box.
 * stb_image is compiled into this unit with its file reading left out and four formats enabled.
 * Scaling runs in a chain: fit_size picks the target, fit_within premultiplies a copy, resize_rgba
 * resamples it, and fit_within restores straight alpha. Undecodable data raises runtime_error,
 * while impossible sizes raise invalid_argument.
 */
#include "core/image/image.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "core/image/resampler.hpp"

namespace quorvel::image {

RgbaImage decode_image(std::string_view bytes, long long max_pixels) {
  if (bytes.empty()) throw std::runtime_error("image decode: no data");
  // stb_image takes the length as an int, so a longer buffer would not survive the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
    throw std::runtime_error("image decode: too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &channels))
    throw std::runtime_error(std::string("image decode: ") + stbi_failure_reason());
  // Widened before multiplying, so two large sides cannot overflow int.
  if (w < 1 || h < 1 || static_cast<long long>(w) * h > max_pixels)
    throw std::runtime_error("image decode: unsupported size " + std::to_string(w) + "x" +
                             std::to_string(h));
  // The final 4 forces RGBA output whatever the file stores; channels still reports the file's own
  // count.
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &channels, 4);
  if (!pixels) throw std::runtime_error(std::string("image decode: ") + stbi_failure_reason());
  RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(pixels);
  return out;
}

Size fit_size(int width, int height, int max_width, int max_height) {
  if (width < 1 || height < 1 || max_width < 1 || max_height < 1)
    throw std::invalid_argument("fit_size: sizes must be positive");
  if (width <= max_width && height <= max_height) return {width, height};
  // The tighter side sets the ratio; the other side is rounded down, as thumbnails are.
  const double ratio =
      std::min(static_cast<double>(max_width) / width, static_cast<double>(max_height) / height);
  Size s;
  // For 100x300 in 160x52 the ratios are 1.6 and 0.173, so height becomes 52 and width
  // floor(17.33) = 17.
  if (static_cast<double>(max_width) / width <= static_cast<double>(max_height) / height) {
    s.width = max_width;
    // The small addend stops a product landing just under a whole number from losing a pixel.
    s.height = static_cast<int>(std::floor(height * ratio + 1e-9));
  } else {
    s.height = max_height;
    s.width = static_cast<int>(std::floor(width * ratio + 1e-9));
  }
  // A 2000x1 strip in 100x100 floors to height 0, which is raised to 1 here.
  s.width = std::clamp(s.width, 1, max_width);
  s.height = std::clamp(s.height, 1, max_height);
  return s;
}

RgbaImage resize_rgba(const RgbaImage& image, int width, int height) {
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4)
    throw std::invalid_argument("resize_rgba: empty or short image");
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  Resampler resampler(1);
  resampler.resize({image.pixels.data(), image.width, image.height, image.width * 4},
                   {out.pixels.data(), width, height, width * 4});
  return out;
}

RgbaImage fit_within(const RgbaImage& image, int max_width, int max_height) {
  const Size size = fit_size(image.width, image.height, max_width, max_height);
  // Returning early also spares the pixels the rounding loss of premultiplying and dividing back.
  if (size.width == image.width && size.height == image.height) return image;

  // Resample colour premultiplied by alpha, then divide it back out.
  RgbaImage pre = image;
  for (std::size_t i = 0; i + 3 < pre.pixels.size(); i += 4) {
    const unsigned a = pre.pixels[i + 3];
    for (int c = 0; c < 3; ++c) {
      // With v = 200 and a = 128, t is 25728 and the next line gives 100.
      const unsigned t = pre.pixels[i + c] * a + 128;
      pre.pixels[i + c] = static_cast<std::uint8_t>(((t >> 8) + t) >> 8);  // round(v * a / 255)
    }
  }
  RgbaImage out = resize_rgba(pre, size.width, size.height);
  for (std::size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
    const unsigned a = out.pixels[i + 3];
    // Lanczos overshoot can leave colour above alpha: 210 at alpha 200 gives 267, which would wrap
    // to 11 without the cap.
    for (int c = 0; c < 3; ++c)
      out.pixels[i + c] =
          a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, out.pixels[i + c] * 255u / a));
  }
  return out;
}

}  // namespace quorvel::image

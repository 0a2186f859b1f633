#include "core/image/image.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/image/test_data.hpp"

namespace quorvel::image {
namespace {

using testing::read_data;

const std::uint8_t* px(const RgbaImage& im, int x, int y) {
  return &im.pixels[(static_cast<std::size_t>(y) * im.width + x) * 4];
}

TEST(DecodeImage, EachLogoFormatGivesRgba) {
  for (const char* name :
       {"tiny_6x4.bmp", "tiny_6x4.gif", "tiny_6x4.jpg", "tiny_6x4_palette.png"}) {
    SCOPED_TRACE(name);
    const RgbaImage im = decode_image(read_data(name));
    ASSERT_EQ(im.width, 6);
    ASSERT_EQ(im.height, 4);
    ASSERT_EQ(im.pixels.size(), 6u * 4 * 4);
    // left half red, right half blue, opaque (the JPEG only roughly)
    EXPECT_NEAR(px(im, 0, 0)[0], 255, 12);
    EXPECT_NEAR(px(im, 0, 0)[2], 0, 12);
    EXPECT_NEAR(px(im, 5, 3)[0], 0, 12);
    EXPECT_NEAR(px(im, 5, 3)[2], 255, 12);
    EXPECT_EQ(px(im, 2, 1)[3], 255);
  }
  const RgbaImage la = decode_image(read_data("tiny_6x4_grey_alpha.png"));
  EXPECT_EQ(px(la, 0, 0)[3], 0);
  EXPECT_EQ(px(la, 1, 0)[0], 200);
  EXPECT_EQ(px(la, 1, 0)[1], 200);
  EXPECT_EQ(px(la, 1, 0)[3], 255);
}

TEST(DecodeImage, BadBytesThrowWithAReason) {
  const std::string png = read_data("noise_37x23.png");
  const std::string cases[] = {"", "not an image at all", png.substr(0, 40), std::string(200, '\0'),
                               "<html><body>404 Not Found</body></html>"};
  for (const auto& bytes : cases) {
    try {
      decode_image(bytes);
      ADD_FAILURE() << "decoded " << bytes.size() << " bad bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("image decode"), std::string::npos);
    }
  }
}

// The header of a 24-bit BMP without its pixels: what the size check reads first.
std::string bmp_header(std::uint32_t w, std::uint32_t h) {
  std::string b = "BM";
  auto u32 = [&b](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&b](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  };
  u32(54 + w * h * 3);  // file size as the header claims it
  u32(0);
  u32(54);  // pixel data offset
  u32(40);  // BITMAPINFOHEADER
  u32(w);
  u32(h);
  u16(1);   // planes
  u16(24);  // bits per pixel
  u32(0);   // no compression
  u32(0);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  b.append(64, '\0');
  return b;
}

// A logo is shown 160 px wide at most: a picture of more than 16 Mpx is refused from its
// header, before 64 MiB and more are spent on it (on the window thread).
TEST(DecodeImage, PicturesOverSixteenMegapixelsAreRefusedFromTheHeader) {
  const struct {
    std::uint32_t w, h;
  } cases[] = {{4097, 4096}, {8192, 8192}, {16777216, 2}, {65536, 257}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    try {
      decode_image(bmp_header(c.w, c.h));
      ADD_FAILURE() << "decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("unsupported size"), std::string::npos) << e.what();
    }
  }
}

TEST(FitSize, KeepsAspectAndNeverEnlarges) {
  struct Case {
    int w, h, out_w, out_h;
  } cases[] = {
      {800, 200, 160, 40}, {100, 30, 100, 30}, {160, 52, 160, 52}, {320, 104, 160, 52},
      {104, 520, 10, 52},  {1000, 10, 160, 1}, {5000, 1, 160, 1},  {161, 52, 160, 51},
      {10, 53, 9, 52},     {1, 1, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_size(c.w, c.h, 160, 52), (Size{c.out_w, c.out_h})) << c.w << "x" << c.h;
  EXPECT_THROW(fit_size(0, 10, 160, 52), std::invalid_argument);
}

TEST(FitWithin, ShrinksLikePillowAndKeepsSmallImagesAsTheyAre) {
  const RgbaImage logo = decode_image(read_data("logo_200x50.png"));
  const RgbaImage fitted = fit_within(logo, 160, 52);
  ASSERT_EQ(fitted.width, 160);
  ASSERT_EQ(fitted.height, 40);

  // Pillow resamples RGBA premultiplied too; compare alpha, and colour weighted by alpha
  // (after the divide, faint pixels amplify rounding).
  const RgbaImage ref = decode_image(read_data("logo_fit_160x40.png"));
  int worst_alpha = 0, worst_colour = 0;
  for (std::size_t i = 0; i < ref.pixels.size(); i += 4) {
    const int a = fitted.pixels[i + 3], ra = ref.pixels[i + 3];
    worst_alpha = std::max(worst_alpha, std::abs(a - ra));
    for (int c = 0; c < 3; ++c)
      worst_colour = std::max(
          worst_colour, std::abs(fitted.pixels[i + c] * a / 255 - ref.pixels[i + c] * ra / 255));
  }
  EXPECT_LE(worst_alpha, 1);
  EXPECT_LE(worst_colour, 2);
  // The fully transparent surround stays transparent, and no dark fringe appears on the
  // white stripes' edge next to it.
  EXPECT_EQ(px(fitted, 0, 0)[3], 0);
  EXPECT_EQ(px(fitted, 80, 20)[3] > 150, true);

  const RgbaImage small = decode_image(read_data("noise_37x23.png"));
  const RgbaImage same = fit_within(small, 160, 52);
  EXPECT_EQ(same.width, 37);
  EXPECT_EQ(same.pixels, small.pixels);
}

}  // namespace
}  // namespace quorvel::image

#include "core/image/jpeg_banded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/image/image.hpp"
#include "core/image/jpeg_encoder.hpp"
#include "core/image/test_data.hpp"

namespace quorvel::image {
namespace {

std::string as_string(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Smooth areas, hard edges and noise: long zero runs (ZRL), big DC steps and all sizes of
// coefficients; the fourth byte is junk that must not matter.
std::vector<std::uint8_t> picture(int w, int h, int stride, std::uint32_t seed) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * h, 0xCD);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>(y) * stride + x * 4];
      const bool noisy = ((x / 37) + (y / 23)) % 3 == 0;
      p[0] = static_cast<std::uint8_t>(noisy ? rng() : x * 255 / std::max(1, w - 1));
      p[1] = static_cast<std::uint8_t>(noisy ? rng() : ((x / 8 + y / 8) % 2) * 255);
      p[2] = static_cast<std::uint8_t>(noisy ? rng() : y * 255 / std::max(1, h - 1));
      p[3] = static_cast<std::uint8_t>(rng());
    }
  return px;
}

int count_restarts(const std::string& jpeg) {
  int n = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (static_cast<std::uint8_t>(jpeg[i]) == 0xFF &&
        (static_cast<std::uint8_t>(jpeg[i + 1]) & 0xF8) == 0xD0)
      ++n;
  return n;
}

struct Case {
  int width, height, quality;
  unsigned threads;
};

// The blocks are libjpeg's own, so the picture decoded from the banded file must be the
// very picture decoded from libjpeg's single-stream file, and about as small, whatever
// the number of threads.
class BandedMatchesLibjpeg : public ::testing::TestWithParam<Case> {};

TEST_P(BandedMatchesLibjpeg, SamePictureAndSize) {
  const Case c = GetParam();
  const int stride = c.width * 4 + 12;
  const auto px =
      picture(c.width, c.height, stride, static_cast<std::uint32_t>(c.width * 7 + c.height));
  JpegEncoder single;
  BandedJpegEncoder banded(c.threads);
  const std::string want =
      as_string(single.encode_bgrx({px.data(), c.width, c.height, stride}, c.quality));
  const std::string got =
      as_string(banded.encode_bgrx({px.data(), c.width, c.height, stride}, c.quality));

  ASSERT_EQ(static_cast<std::uint8_t>(got[0]), 0xFF);
  ASSERT_EQ(static_cast<std::uint8_t>(got[1]), 0xD8);
  ASSERT_EQ(static_cast<std::uint8_t>(got[got.size() - 2]), 0xFF);
  ASSERT_EQ(static_cast<std::uint8_t>(got[got.size() - 1]), 0xD9);
  EXPECT_NE(got.find("\xFF\xC0", 0, 2), std::string::npos) << "baseline SOF0";
  const int mcu_rows = (c.height + 15) / 16;
  EXPECT_EQ(count_restarts(got), mcu_rows - 1) << "every row of MCUs is a restart interval";

  const RgbaImage a = decode_image(want), b = decode_image(got);
  ASSERT_EQ(b.width, c.width);
  ASSERT_EQ(b.height, c.height);
  EXPECT_TRUE(a.pixels == b.pixels) << "decoded pictures differ";
  // Same quality: restart markers and padding cost a few bytes per row, within 1 %.
  EXPECT_LE(got.size(), want.size() + want.size() / 100 + 16);
  EXPECT_GE(got.size() + 64, want.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BandedMatchesLibjpeg,
    ::testing::Values(Case{1440, 810, 35, 4},                         // the frame size
                      Case{1024, 576, 35, 3}, Case{333, 211, 35, 4},  // partial MCUs
                      Case{17, 9, 50, 4},                             // fewer MCU rows than threads
                      Case{1, 1, 35, 4}, Case{640, 16, 35, 4}, Case{7, 100, 90, 2},
                      Case{400, 300, 10, 1}, Case{400, 300, 100, 4}),
    [](const auto& info) {
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "_q" +
             std::to_string(info.param.quality) + "_t" + std::to_string(info.param.threads);
    });

TEST(BandedJpegEncoder, ReusedAcrossSizesAndQualities) {
  BandedJpegEncoder reused(4);
  struct {
    int w, h, q;
  } cases[] = {{640, 360, 35}, {33, 33, 80}, {640, 360, 35}, {1, 40, 35}, {640, 360, 60}};
  for (const auto& c : cases) {
    const auto px = picture(c.w, c.h, c.w * 4, 3);
    BandedJpegEncoder fresh(4);
    EXPECT_EQ(as_string(reused.encode_bgrx({px.data(), c.w, c.h, c.w * 4}, c.q)),
              as_string(fresh.encode_bgrx({px.data(), c.w, c.h, c.w * 4}, c.q)))
        << c.w << "x" << c.h << " q" << c.q;
  }
}

// The file coded into a caller's string is the file finish() hands out, whatever the
// string held before (a bigger or smaller earlier frame).
TEST(BandedJpegEncoder, FinishIntoAStringGivesTheSameFile) {
  const int w = 333, h = 211;
  const auto px = picture(w, h, w * 4, 5);
  const ConstPixels img{px.data(), w, h, w * 4};
  BandedJpegEncoder enc(3);
  const std::string want = as_string(enc.encode_bgrx(img, 35));
  for (std::string out : {std::string(), std::string(1 << 20, 'x'), std::string("\xFF\xD8")}) {
    enc.reset();
    enc.begin(w, h, 35);
    enc.transform_all(img);
    enc.finish(out);
    EXPECT_EQ(out, want);
  }
}

TEST(BandedJpegEncoder, VeryWideImageGetsMoreBandsThanThreads) {
  // 129 x 513 MCUs in one go would be more than a restart interval can count (65535):
  // every row of MCUs is an interval of its own.
  const int w = 8200, h = 2064;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x >> 5);
      p[1] = static_cast<std::uint8_t>(y >> 3);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xC0);
    }
  BandedJpegEncoder banded(1);
  const std::string jpeg = as_string(banded.encode_bgrx({px.data(), w, h, w * 4}, 35));
  const std::size_t dri = jpeg.find("\xFF\xDD\x00\x04", 0, 4);
  ASSERT_NE(dri, std::string::npos);
  const int interval =
      (static_cast<std::uint8_t>(jpeg[dri + 4]) << 8) | static_cast<std::uint8_t>(jpeg[dri + 5]);
  EXPECT_EQ(interval % 513, 0);
  EXPECT_GE(count_restarts(jpeg), 1);
  const RgbaImage back = decode_image(jpeg, static_cast<long long>(w) * h);  // over the logo's cap
  ASSERT_EQ(back.width, w);
  ASSERT_EQ(back.height, h);
  for (auto [x, y] : {std::pair{0, 0}, {4100, 1000}, {8199, 2063}, {3000, 2050}}) {
    const std::uint8_t* got = &back.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
    const std::uint8_t* want = &px[(static_cast<std::size_t>(y) * w + x) * 4];
    EXPECT_NEAR(got[0], want[2], 40) << x << "," << y;  // RGBA back from BGRX
    EXPECT_NEAR(got[1], want[1], 40) << x << "," << y;
    EXPECT_NEAR(got[2], want[0], 40) << x << "," << y;
  }
}

TEST(BandedJpegEncoder, RealDesktopPieceAndBadInput) {
  const RgbaImage crop = decode_image(testing::read_data("desktop_crop_192x108.png"));
  std::vector<std::uint8_t> bgrx(crop.pixels.size());
  for (std::size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = crop.pixels[i + 2];
    bgrx[i + 1] = crop.pixels[i + 1];
    bgrx[i + 2] = crop.pixels[i];
  }
  BandedJpegEncoder banded(4);
  JpegEncoder single;
  const ConstPixels img{bgrx.data(), crop.width, crop.height, crop.width * 4};
  EXPECT_TRUE(decode_image(as_string(banded.encode_bgrx(img, 35))).pixels ==
              decode_image(as_string(single.encode_bgrx(img, 35))).pixels);

  EXPECT_THROW(banded.encode_bgrx({bgrx.data(), 0, 10, 0}, 35), std::invalid_argument);
  EXPECT_THROW(banded.encode_bgrx({bgrx.data(), 10, 10, 20}, 35), std::invalid_argument);
  EXPECT_EQ(decode_image(as_string(banded.encode_bgrx(img, 35))).width, crop.width);
}

}  // namespace
}  // namespace quorvel::image

namespace quorvel::image {
namespace {

// Rows made on the way can fail (the resize behind them throws): the frame fails, and the
// encoder, libjpeg's compressors included, is fine for the next one.
TEST(BandedJpegEncoder, FailingRowsFailTheFrameAndTheEncoderStaysUsable) {
  const int w = 320, h = 200;
  const auto px = picture(w, h, w * 4, 17);
  const ConstPixels img{px.data(), w, h, w * 4};
  BandedJpegEncoder enc(2), fresh(2);
  const std::string want = as_string(fresh.encode_bgrx(img, 35));
  for (int round = 0; round < 2; ++round) {
    enc.reset();
    enc.begin(w, h, 35);
    std::atomic<int> calls{0};  // pieces on different threads make rows at once
    EXPECT_THROW(enc.transform_all(img,
                                   [&](unsigned, int y0, int) {
                                     if (y0 >= 64) throw std::runtime_error("resize failed");
                                     ++calls;
                                   }),
                 std::runtime_error);
    EXPECT_GT(calls.load(), 0);
    EXPECT_THROW(enc.finish(), std::logic_error) << "no frame after a failed transform";
    EXPECT_EQ(as_string(enc.encode_bgrx(img, 35)), want);
  }
}

}  // namespace
}  // namespace quorvel::image

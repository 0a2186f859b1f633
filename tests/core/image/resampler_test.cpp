#include "core/image/resampler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/image/image.hpp"
#include "core/image/test_data.hpp"

namespace quorvel::image {
namespace {

using testing::read_data;

std::vector<std::uint8_t> resize_packed(Resampler& r, const RgbaImage& src, int w, int h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4, 0xAB);
  r.resize({src.pixels.data(), src.width, src.height, src.width * 4}, {out.data(), w, h, w * 4});
  return out;
}

struct ReferenceCase {
  const char* input;
  const char* stem;
  int width, height;
};
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.input << " -> " << c.width << "x" << c.height; }

// Expected outputs were made by Pillow's LANCZOS from the same input (make_reference.py).
class AgainstPillow : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(AgainstPillow, WithinOnePerChannel) {
  const auto& c = GetParam();
  const RgbaImage src = decode_image(read_data(c.input));
  const std::string expected = read_data(std::string(c.stem) + "_" + std::to_string(c.width) + "x" +
                                         std::to_string(c.height) + ".raw");
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.width) * c.height * 4);

  Resampler r(1);
  const auto got = resize_packed(r, src, c.width, c.height);
  int worst = 0, worst_at = -1;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const int d = std::abs(int(got[i]) - int(static_cast<std::uint8_t>(expected[i])));
    if (d > worst) worst = d, worst_at = static_cast<int>(i);
  }
  EXPECT_LE(worst, 1) << "at pixel " << worst_at / 4 << " (x " << (worst_at / 4) % c.width << ", y "
                      << (worst_at / 4) / c.width << ") channel " << worst_at % 4;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AgainstPillow,
    ::testing::Values(ReferenceCase{"noise_37x23.png", "noise", 27, 17},  // x 0.75, floored
                      ReferenceCase{"noise_37x23.png", "noise", 13, 7},
                      ReferenceCase{"noise_37x23.png", "noise", 5, 19},   // down one way, barely the other
                      ReferenceCase{"noise_37x23.png", "noise", 1, 1},
                      ReferenceCase{"noise_37x23.png", "noise", 1, 23},   // width only
                      ReferenceCase{"noise_37x23.png", "noise", 37, 1},   // height only
                      ReferenceCase{"noise_37x23.png", "noise", 37, 11},
                      ReferenceCase{"noise_37x23.png", "noise", 20, 23},
                      ReferenceCase{"noise_37x23.png", "noise", 50, 31},  // enlarging
                      ReferenceCase{"noise_37x23.png", "noise", 74, 46},
                      ReferenceCase{"gradient_64x48.png", "gradient", 48, 36},
                      ReferenceCase{"gradient_64x48.png", "gradient", 17, 13},
                      ReferenceCase{"gradient_64x48.png", "gradient", 63, 47},
                      ReferenceCase{"gradient_64x48.png", "gradient", 1, 48},
                      ReferenceCase{"gradient_64x48.png", "gradient", 64, 12},
                      ReferenceCase{"gradient_64x48.png", "gradient", 96, 72},
                      ReferenceCase{"desktop_crop_192x108.png", "desktop", 144, 81}),
    [](const auto& info) {
      return std::string(info.param.stem) + "_" + std::to_string(info.param.width) + "x" +
             std::to_string(info.param.height);
    });

TEST(Resampler, SameSizeCopiesExactlyAndFlatColourStaysExact) {
  const RgbaImage src = decode_image(read_data("noise_37x23.png"));
  Resampler r(1);
  EXPECT_EQ(resize_packed(r, src, 37, 23), src.pixels);

  // Rounded coefficients must still sum to one, or flat areas drift by a level.
  RgbaImage flat{91, 57, {}};
  for (int i = 0; i < 91 * 57; ++i) flat.pixels.insert(flat.pixels.end(), {255, 0, 129, 7});
  for (auto [w, h] : {std::pair{68, 42}, {13, 5}, {1, 1}, {200, 120}}) {
    const auto out = resize_packed(r, flat, w, h);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 255) << w << "x" << h;
      ASSERT_EQ(out[i + 1], 0) << w << "x" << h;
      ASSERT_EQ(out[i + 2], 129) << w << "x" << h;
      ASSERT_EQ(out[i + 3], 7) << w << "x" << h;
    }
  }
}

TEST(Resampler, HonoursStridesAndLeavesPaddingAlone) {
  const RgbaImage src = decode_image(read_data("noise_37x23.png"));
  Resampler r(1);
  const auto packed = resize_packed(r, src, 27, 17);

  const int sstride = 37 * 4 + 12, dstride = 27 * 4 + 20;
  std::vector<std::uint8_t> padded_src(static_cast<std::size_t>(sstride) * 23, 0xEE);
  for (int y = 0; y < 23; ++y)
    std::copy_n(&src.pixels[static_cast<std::size_t>(y) * 37 * 4], 37 * 4, &padded_src[static_cast<std::size_t>(y) * sstride]);
  std::vector<std::uint8_t> padded_dst(static_cast<std::size_t>(dstride) * 17, 0x5A);
  r.resize({padded_src.data(), 37, 23, sstride}, {padded_dst.data(), 27, 17, dstride});
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 27 * 4; ++x)
      ASSERT_EQ(padded_dst[static_cast<std::size_t>(y) * dstride + x], packed[static_cast<std::size_t>(y) * 27 * 4 + x]);
    for (int x = 27 * 4; x < dstride; ++x) ASSERT_EQ(padded_dst[static_cast<std::size_t>(y) * dstride + x], 0x5A);
  }
}

TEST(Resampler, ThreadsAndCachedTablesGiveTheSameBytes) {
  std::mt19937 rng(7);
  RgbaImage big{641, 359, std::vector<std::uint8_t>(641 * 359 * 4)};
  for (auto& b : big.pixels) b = static_cast<std::uint8_t>(rng());

  Resampler one(1), four(4);
  ASSERT_EQ(four.threads(), 4u);
  const auto a = resize_packed(one, big, 480, 269);
  EXPECT_EQ(resize_packed(four, big, 480, 269), a);
  // A different size pair in between must not leave stale tables behind.
  const auto small = resize_packed(four, big, 33, 17);
  EXPECT_EQ(resize_packed(one, big, 33, 17), small);
  EXPECT_EQ(resize_packed(four, big, 480, 269), a);
}

// The vector kernels must give exactly the portable loops' bytes: every size pair below
// hits a different mix of tap counts, odd widths and row tails.
TEST(Resampler, VectorKernelsMatchThePortableLoopsExactly) {
  std::mt19937 rng(11);
  RgbaImage src{203, 117, std::vector<std::uint8_t>(203 * 117 * 4)};
  for (auto& b : src.pixels) b = static_cast<std::uint8_t>(rng() % 3 ? rng() : (rng() & 1) * 255);
  Resampler portable(1, Kernels::portable), sse2(1, Kernels::sse2), fastest(1, Kernels::fastest);
  const std::pair<int, int> sizes[] = {{152, 87}, {151, 88}, {203, 40}, {17, 117}, {9, 5},   {1, 1},
                                       {2, 117},  {300, 200}, {101, 59}, {40, 116}, {202, 116}, {7, 300}};
  for (auto [w, h] : sizes) {
    const auto want = resize_packed(portable, src, w, h);
    EXPECT_EQ(resize_packed(sse2, src, w, h), want) << "sse2 " << w << "x" << h;
    EXPECT_EQ(resize_packed(fastest, src, w, h), want) << "fastest " << w << "x" << h;
  }
}

TEST(Resampler, StreamedBandsArriveInOrderAndMatchAPlainResize) {
  std::mt19937 rng(5);
  RgbaImage big{800, 600, std::vector<std::uint8_t>(800 * 600 * 4)};
  for (auto& b : big.pixels) b = static_cast<std::uint8_t>(rng());
  Resampler plain(1), streamed(4);
  const auto want = resize_packed(plain, big, 600, 450);

  for (int round = 0; round < 3; ++round) {
    std::vector<std::uint8_t> out(600 * 450 * 4, 0);
    std::vector<std::uint8_t> seen;  // each band copied the moment it is handed over
    int expected_first = 0;
    streamed.resize_streamed({big.pixels.data(), 800, 600, 800 * 4}, {out.data(), 600, 450, 600 * 4},
                             [&](int first, int end) {
                               ASSERT_EQ(first, expected_first);
                               ASSERT_GT(end, first);
                               seen.insert(seen.end(), out.begin() + first * 600 * 4, out.begin() + end * 600 * 4);
                               expected_first = end;
                             });
    EXPECT_EQ(expected_first, 450);
    EXPECT_EQ(seen, want);
  }

  // A failing consumer stops the resize; the resampler is fine afterwards.
  std::vector<std::uint8_t> out(600 * 450 * 4);
  int calls = 0;
  EXPECT_THROW(streamed.resize_streamed({big.pixels.data(), 800, 600, 800 * 4}, {out.data(), 600, 450, 600 * 4},
                                        [&](int, int) {
                                          if (++calls == 2) throw std::runtime_error("encoder failed");
                                        }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(resize_packed(streamed, big, 600, 450), want);
}

TEST(Resampler, RejectsEmptyOrInconsistentImages) {
  std::vector<std::uint8_t> buf(64 * 4);
  Resampler r(1);
  EXPECT_THROW(r.resize({buf.data(), 0, 4, 0}, {buf.data(), 2, 2, 8}), std::invalid_argument);
  EXPECT_THROW(r.resize({buf.data(), 4, 4, 16}, {buf.data(), 2, 0, 8}), std::invalid_argument);
  EXPECT_THROW(r.resize({buf.data(), 4, 4, 12}, {buf.data(), 2, 2, 8}), std::invalid_argument);
  EXPECT_THROW(r.resize({nullptr, 4, 4, 16}, {buf.data(), 2, 2, 8}), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::image

#include "core/image/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.input << " -> " << c.width << "x" << c.height;
}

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
                      ReferenceCase{"noise_37x23.png", "noise", 5,
                                    19},  // down one way, barely the other
                      ReferenceCase{"noise_37x23.png", "noise", 1, 1},
                      ReferenceCase{"noise_37x23.png", "noise", 1, 23},  // width only
                      ReferenceCase{"noise_37x23.png", "noise", 37, 1},  // height only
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
    std::copy_n(&src.pixels[static_cast<std::size_t>(y) * 37 * 4], 37 * 4,
                &padded_src[static_cast<std::size_t>(y) * sstride]);
  std::vector<std::uint8_t> padded_dst(static_cast<std::size_t>(dstride) * 17, 0x5A);
  r.resize({padded_src.data(), 37, 23, sstride}, {padded_dst.data(), 27, 17, dstride});
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 27 * 4; ++x)
      ASSERT_EQ(padded_dst[static_cast<std::size_t>(y) * dstride + x],
                packed[static_cast<std::size_t>(y) * 27 * 4 + x]);
    for (int x = 27 * 4; x < dstride; ++x)
      ASSERT_EQ(padded_dst[static_cast<std::size_t>(y) * dstride + x], 0x5A);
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
  const std::pair<int, int> sizes[] = {{152, 87}, {151, 88}, {203, 40},  {17, 117},
                                       {9, 5},    {1, 1},    {2, 117},   {300, 200},
                                       {101, 59}, {40, 116}, {202, 116}, {7, 300}};
  for (auto [w, h] : sizes) {
    const auto want = resize_packed(portable, src, w, h);
    EXPECT_EQ(resize_packed(sse2, src, w, h), want) << "sse2 " << w << "x" << h;
    EXPECT_EQ(resize_packed(fastest, src, w, h), want) << "fastest " << w << "x" << h;
  }
}

// An exact 4:3 scale (the frame's: 1920 -> 1440) has a kernel of its own; it must give the
// portable loops' bytes too, in whole rows and in regions that start and end anywhere.
TEST(Resampler, FourToThreeKernelMatchesThePortableLoops) {
  std::mt19937 rng(13);
  for (auto [sw, dw] : {std::pair{1920, 1440}, {200, 150}, {2560, 1920}, {96, 72}, {1366, 1024}}) {
    RgbaImage src{sw, 30, std::vector<std::uint8_t>(static_cast<std::size_t>(sw) * 30 * 4)};
    for (auto& b : src.pixels) b = static_cast<std::uint8_t>(rng() % 4 ? rng() : (rng() & 1) * 255);
    Resampler portable(1, Kernels::portable), fastest(1, Kernels::fastest);
    const auto want = resize_packed(portable, src, dw, 22);
    EXPECT_EQ(resize_packed(fastest, src, dw, 22), want) << sw << " -> " << dw;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * 22 * 4, 0);
    const ConstPixels s{src.pixels.data(), sw, 30, sw * 4};
    for (const Rect r :
         {Rect{1, 0, dw - 1, 22}, Rect{5, 3, 5 + 3 * 37, 9}, Rect{dw / 3 + 1, 0, dw / 3 + 80, 22},
          Rect{2, 4, 2 + 3 * 8 * 2 + 7, 5}, Rect{0, 0, 3 * 8 * 3 + 3 * 5, 22}}) {
      std::fill(out.begin(), out.end(), 0xEE);
      fastest.resize_region(s, {out.data(), dw, 22, dw * 4}, r);
      const int x1 = std::min(r.x1, dw);
      for (int y = r.y0; y < r.y1; ++y)
        ASSERT_EQ(0, std::memcmp(&out[(static_cast<std::size_t>(y) * dw + r.x0) * 4],
                                 &want[(static_cast<std::size_t>(y) * dw + r.x0) * 4],
                                 static_cast<std::size_t>(x1 - r.x0) * 4))
            << sw << " -> " << dw << ", region from " << r.x0 << ", row " << y;
      // Nothing outside the region is written, not even by a kernel's last block.
      for (int y = 0; y < 22; ++y)
        for (int x = 0; x < dw; ++x)
          if (y < r.y0 || y >= r.y1 || x < r.x0 || x >= x1) {
            ASSERT_EQ(out[(static_cast<std::size_t>(y) * dw + x) * 4], 0xEE)
                << sw << " -> " << dw << ", pixel " << x << "," << y << " outside the region";
          }
    }
  }
}

// Regions and bands are what a small change and the overlapped whole frame use: every
// pixel they make must be the very pixel a plain resize makes, whatever the kernels, at
// the image's edges, odd columns and with the filter window clipped by the border.
TEST(Resampler, RegionsAndBandsMatchAPlainResize) {
  std::mt19937 rng(5);
  RgbaImage big{803, 601, std::vector<std::uint8_t>(803 * 601 * 4)};
  for (auto& b : big.pixels) b = static_cast<std::uint8_t>(rng());
  const ConstPixels src{big.pixels.data(), 803, 601, 803 * 4};
  for (const Kernels k : {Kernels::portable, Kernels::sse2, Kernels::fastest}) {
    Resampler plain(1, k), parts(1, k);
    for (const auto& size : {std::pair{602, 450}, {803, 450}, {602, 601}, {17, 9}}) {
      // Named copies: clang 14 cannot capture structured bindings in the lambda below.
      const int w = size.first, h = size.second;
      const auto want = resize_packed(plain, big, w, h);
      const int stride = w * 4 + 8;
      std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * h, 0xEE);
      const Pixels dst{out.data(), w, h, stride};
      auto same_as_plain = [&](const Rect& r) {
        for (int y = std::max(r.y0, 0); y < std::min(r.y1, h); ++y)
          for (int x = std::max(r.x0, 0); x < std::min(r.x1, w); ++x)
            for (int c = 0; c < 4; ++c)
              if (out[static_cast<std::size_t>(y) * stride + x * 4 + c] !=
                  want[(static_cast<std::size_t>(y) * w + x) * 4 + c])
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " of " << w << "x" << h;
        return ::testing::AssertionSuccess();
      };
      const Rect regions[] = {{0, 0, 16, 16},
                              {w - 16, h - 16, w, h},
                              {3, 5, 8, 6},
                              {1, 0, 2, h},
                              {w / 2, h / 3, w / 2 + 37, h / 3 + 21},
                              {-5, -5, w + 5, 3},
                              {0, 0, w, h}};
      for (const Rect& r : regions) {
        parts.resize_region(src, dst, r);
        EXPECT_TRUE(same_as_plain(r))
            << "region " << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
      }
      // Bands top to bottom (uneven heights), then again: the chain restarts at row 0.
      for (int round = 0; round < 2; ++round) {
        std::fill(out.begin(), out.end(), 0xEE);
        for (int y = 0, n = 0; y < h; y += n) {
          n = std::min(h - y, y % 3 == 0 ? 16 : 5);
          parts.resize_rows(src, dst, y, y + n);
        }
        EXPECT_TRUE(same_as_plain({0, 0, w, h})) << "bands, round " << round;
      }
    }
  }
}

// A frame's pieces may start where a piece of an earlier frame ended, over a new grab in
// the same buffer: after forget_rows that band is made from the new pixels, not from the
// horizontal rows kept from the old ones.
TEST(Resampler, ABandOverNewPixelsInTheSameBufferIsMadeFromThem) {
  std::mt19937 rng(9);
  const int sw = 1920, sh = 120, dw = 1440, dh = 90;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(sw) * sh * 4);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
  RgbaImage next{sw, sh, std::vector<std::uint8_t>(buffer.size())};
  for (auto& b : next.pixels) b = static_cast<std::uint8_t>(rng());
  Resampler plain(1), banded(1);
  const auto want = resize_packed(plain, next, dw, dh);
  const ConstPixels src{buffer.data(), sw, sh, sw * 4};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
  const Pixels dst{out.data(), dw, dh, dw * 4};
  banded.resize_rows(src, dst, 0, 48);  // the earlier frame's piece, on slot 0
  buffer = next.pixels;                 // the next grab lands in the same buffer
  banded.forget_rows();
  banded.resize_rows(src, dst, 48, dh);  // this frame's slot 0 starts where it ended
  banded.resize_rows(src, dst, 0, 48);
  EXPECT_TRUE(out == want);
}

// What a change can alter: every output pixel whose value depends on the changed source
// pixels lies inside reach.
TEST(Resampler, ReachCoversEveryPixelAChangeAlters) {
  std::mt19937 rng(9);
  RgbaImage a{300, 200, std::vector<std::uint8_t>(300 * 200 * 4)};
  for (auto& b : a.pixels) b = static_cast<std::uint8_t>(rng());
  Resampler r(1);
  const auto before = resize_packed(r, a, 225, 150);
  const Rect changes[] = {
      {0, 0, 1, 1}, {299, 199, 300, 200}, {100, 50, 164, 66}, {150, 0, 151, 200}};
  for (const Rect& c : changes) {
    RgbaImage b = a;
    for (int y = c.y0; y < c.y1; ++y)
      for (int x = c.x0; x < c.x1; ++x)
        b.pixels[(static_cast<std::size_t>(y) * 300 + x) * 4 + 1] ^= 0xFF;
    const auto after = resize_packed(r, b, 225, 150);
    const Rect reach = r.reach(300, 200, 225, 150, c);
    int changed = 0;
    for (int y = 0; y < 150; ++y)
      for (int x = 0; x < 225; ++x)
        if (std::memcmp(&before[(static_cast<std::size_t>(y) * 225 + x) * 4],
                        &after[(static_cast<std::size_t>(y) * 225 + x) * 4], 4) != 0) {
          ++changed;
          EXPECT_TRUE(x >= reach.x0 && x < reach.x1 && y >= reach.y0 && y < reach.y1)
              << x << "," << y;
        }
    EXPECT_GT(changed, 0);
    EXPECT_LE((reach.x1 - reach.x0) * (reach.y1 - reach.y0),
              (c.x1 - c.x0 + 12) * (c.y1 - c.y0 + 12))
        << "reach stays near the change";
  }
  EXPECT_TRUE(r.reach(300, 200, 225, 150, {400, 0, 500, 10}).empty());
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

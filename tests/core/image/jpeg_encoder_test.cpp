/*
 * Encodes synthetic BGRX pictures with JpegEncoder and checks the resulting files both as bytes
 * and as decoded pictures. The pictures come from a seeded generator, so two calls with the same
 * arguments give identical pixels and whole files can be compared for equality. One helper splits
 * a file into its header segments for the format checks, while decode_image turns it back into
 * RGBA for the size and colour checks. Several tests keep one encoder across calls, since sizes,
 * qualities and rejected input must leave no trace in later output.
 */
#include "core/image/jpeg_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/image/image.hpp"

namespace quorvel::image {
namespace {

// BGRX picture: four coloured quadrants with a little noise, so the entropy coder has work.
std::vector<std::uint8_t> quadrants(int w, int h, int stride, std::uint32_t seed = 1) {
  // Bytes past w * 4 in each row keep this fill value, so a stride wider than the row leaves
  // recognisable padding.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * h, 0x77);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>(y) * stride + x * 4];
      // Integer halves: for w = 161 the left part has 80 columns and the right 81. A 1x1 picture
      // has both halves at 0, so its single pixel is white.
      const bool right = x >= w / 2, bottom = y >= h / 2;
      // red, green, blue, white (as B, G, R)
      const std::uint8_t rgb[4][3] = {{220, 30, 30}, {30, 200, 40}, {20, 40, 230}, {240, 240, 240}};
      const auto& c = rgb[(bottom ? 2 : 0) + (right ? 1 : 0)];
      // One draw from -4 to 4 shifts all three channels together, so the noise is mostly
      // brightness.
      const int n = static_cast<int>(rng() % 9) - 4;
      p[0] = static_cast<std::uint8_t>(std::clamp(c[2] + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(c[1] + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(c[0] + n, 0, 255));
      p[3] = static_cast<std::uint8_t>(rng());  // ignored byte: must not matter
    }
  return px;
}

struct Segment {
  std::uint8_t marker;
  std::string body;
};

// Marker segments up to the start of scan, then checks the file ends with EOI.
std::vector<Segment> segments(const std::string& jpeg) {
  std::vector<Segment> out;
  EXPECT_GE(jpeg.size(), 4u);
  EXPECT_EQ(static_cast<std::uint8_t>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<std::uint8_t>(jpeg[1]), 0xD8);  // SOI
  EXPECT_EQ(static_cast<std::uint8_t>(jpeg[jpeg.size() - 2]), 0xFF);
  EXPECT_EQ(static_cast<std::uint8_t>(jpeg[jpeg.size() - 1]), 0xD9);  // EOI
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[i]) == 0xFF) {
    const std::uint8_t m = static_cast<std::uint8_t>(jpeg[i + 1]);
    // The big-endian length counts its own two bytes but not the marker. A three-component SOF0
    // has length 17: its body is 15 bytes and the next marker starts 19 bytes on.
    const std::size_t len =
        (static_cast<std::uint8_t>(jpeg[i + 2]) << 8) | static_cast<std::uint8_t>(jpeg[i + 3]);
    out.push_back({m, jpeg.substr(i + 4, len - 2)});
    if (m == 0xDA) break;  // SOS: entropy-coded data follows
    i += 2 + len;
  }
  return out;
}

std::string encode(JpegEncoder& enc, const std::vector<std::uint8_t>& px, int w, int h, int stride,
                   int q) {
  const auto bytes = enc.encode_bgrx({px.data(), w, h, stride}, q);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(JpegEncoder, WritesBaseline420WithOptimisedTablesThatDecodesBack) {
  // Neither side is a multiple of the 16-pixel MCU (161 = 10 * 16 + 1, 93 = 5 * 16 + 13), so both
  // edges need padding, and the stride adds 8 bytes that must not reach the picture.
  const int w = 161, h = 93, stride = w * 4 + 8;
  const auto px = quadrants(w, h, stride);
  JpegEncoder enc;
  const std::string jpeg = encode(enc, px, w, h, stride, 35);
  const auto segs = segments(jpeg);

  const Segment* sof = nullptr;
  // Starts above any possible symbol count, so a file without an AC table fails the check below.
  std::size_t ac_symbols_min = 1000;
  for (const auto& s : segs) {
    EXPECT_NE(s.marker, 0xC2) << "progressive";
    EXPECT_NE(s.marker, 0xC1) << "extended sequential";
    if (s.marker == 0xC0) sof = &s;
    if (s.marker == 0xC4) {  // DHT: class/id, 16 counts, symbols; may hold several tables
      std::size_t p = 0;
      while (p + 17 <= s.body.size()) {
        std::size_t n = 0;
        // The 16 counts give the number of codes of each length; their sum is the number of symbol
        // bytes that follow, and so the distance to the next table.
        for (int k = 0; k < 16; ++k) n += static_cast<std::uint8_t>(s.body[p + 1 + k]);
        // The high half of the first byte is the table class: 0 for DC, 1 for AC.
        if ((static_cast<std::uint8_t>(s.body[p]) >> 4) == 1)
          ac_symbols_min = std::min(ac_symbols_min, n);
        p += 17 + n;
      }
    }
  }
  ASSERT_NE(sof, nullptr) << "no baseline SOF0";
  const std::string& b = sof->body;
  EXPECT_EQ(static_cast<std::uint8_t>(b[0]), 8);
  EXPECT_EQ((static_cast<std::uint8_t>(b[1]) << 8) | static_cast<std::uint8_t>(b[2]), h);
  EXPECT_EQ((static_cast<std::uint8_t>(b[3]) << 8) | static_cast<std::uint8_t>(b[4]), w);
  ASSERT_EQ(static_cast<std::uint8_t>(b[5]), 3);
  // Component entries are three bytes each from offset 6: id, sampling factors, quantisation
  // table. The + 1 picks the sampling byte.
  EXPECT_EQ(static_cast<std::uint8_t>(b[6 + 1]), 0x22);   // Y 2x2
  EXPECT_EQ(static_cast<std::uint8_t>(b[9 + 1]), 0x11);   // Cb
  EXPECT_EQ(static_cast<std::uint8_t>(b[12 + 1]), 0x11);  // Cr
  // The stock AC tables list 162 symbols; tables fitted to this picture list far fewer.
  EXPECT_LT(ac_symbols_min, 162u);

  const RgbaImage back = decode_image(jpeg);
  ASSERT_EQ(back.width, w);
  ASSERT_EQ(back.height, h);
  auto at = [&](int x, int y) { return &back.pixels[(static_cast<std::size_t>(y) * w + x) * 4]; };
  // Quadrant centres, well away from the borders where halved chroma and block quantisation mix
  // neighbouring colours.
  const int probes[4][2] = {
      {w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
  const int rgb[4][3] = {{220, 30, 30}, {30, 200, 40}, {20, 40, 230}, {240, 240, 240}};
  for (int q = 0; q < 4; ++q)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(at(probes[q][0], probes[q][1])[c], rgb[q][c], 24) << "quadrant " << q;
}

TEST(JpegEncoder, LowerQualityGivesFewerBytes) {
  const int w = 320, h = 200;
  const auto px = quadrants(w, h, w * 4, 3);
  JpegEncoder enc;
  const auto q90 = encode(enc, px, w, h, w * 4, 90).size();
  const auto q35 = encode(enc, px, w, h, w * 4, 35).size();
  const auto q10 = encode(enc, px, w, h, w * 4, 10).size();
  EXPECT_LT(q35, q90);
  EXPECT_LT(q10, q35);
}

TEST(JpegEncoder, ReusedAcrossSizesMatchesAFreshEncoder) {
  struct Case {
    // The first size returns at the end, after smaller and narrower ones, so leftovers from any of
    // them would show.
    int w, h;
  } cases[] = {{320, 200}, {1, 1}, {17, 9}, {641, 3}, {320, 200}};
  JpegEncoder reused;
  for (const auto& c : cases) {
    const auto px = quadrants(c.w, c.h, c.w * 4, static_cast<std::uint32_t>(c.w * 31 + c.h));
    JpegEncoder fresh;
    const auto a = encode(reused, px, c.w, c.h, c.w * 4, 35);
    EXPECT_EQ(a, encode(fresh, px, c.w, c.h, c.w * 4, 35)) << c.w << "x" << c.h;
    const RgbaImage back = decode_image(a);
    EXPECT_EQ(back.width, c.w);
    EXPECT_EQ(back.height, c.h);
  }
}

TEST(JpegEncoder, IgnoredByteDoesNotChangeTheFile) {
  const int w = 64, h = 48;
  auto px = quadrants(w, h, w * 4, 9);
  JpegEncoder enc;
  const auto a = encode(enc, px, w, h, w * 4, 35);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 0;
  EXPECT_EQ(encode(enc, px, w, h, w * 4, 35), a);
}

TEST(JpegEncoder, BadInputThrowsAndTheEncoderStaysUsable) {
  std::vector<std::uint8_t> px(16 * 16 * 4, 100);
  JpegEncoder enc;
  // In turn: no width, a stride of 32 where 16 pixels need 64, and a width beyond the 65535 that a
  // JPEG header can hold. The last claims far more pixels than the 1024-byte buffer has, so it
  // must be refused before any are read.
  EXPECT_THROW(enc.encode_bgrx({px.data(), 0, 16, 64}, 35), std::invalid_argument);
  EXPECT_THROW(enc.encode_bgrx({px.data(), 16, 16, 32}, 35), std::invalid_argument);
  EXPECT_THROW(enc.encode_bgrx({px.data(), 70000, 1, 70000 * 4}, 35), std::invalid_argument);
  const auto ok = encode(enc, px, 16, 16, 64, 35);
  EXPECT_EQ(decode_image(ok).width, 16);
}

}  // namespace
}  // namespace quorvel::image

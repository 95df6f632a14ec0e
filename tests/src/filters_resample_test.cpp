/*
 * Checks the four-channel float resamplers in three ways: against values worked out by hand,
 * against a slow double-precision reference, and against each other bit for bit. The averaging and
 * bilinear functions are checked by themselves first, and DownsampleArgb4 is then compared with
 * direct calls to them to show which one it picked for a given pair of sizes. Source images come
 * from a seeded generator, so a failure repeats exactly. Destinations prefilled with a value
 * outside the image range reveal writes that should not have happened.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "src/image_filters.h"
#include "tests/src/filters_test_util.h"

namespace {

using filters_test::BitIdentical;
using filters_test::RandomImage;

// Bilinear sampling with aligned pixel centres and clamped edges, in double.
std::vector<double> BruteForceBilinear(const std::vector<float>& src, int sw, int sh, int dw, int dh) {
  std::vector<double> out(static_cast<size_t>(dw) * dh * 4);
  // The ratio is divided in float and only then widened, so the reference steps by the rounded
  // float ratio. For 7 to 3 that is the float nearest 7/3, and the difference from a double ratio
  // grows with x.
  const double sx = static_cast<double>(static_cast<float>(sw) / static_cast<float>(dw));
  const double sy = static_cast<double>(static_cast<float>(sh) / static_cast<float>(dh));
  auto at = [&](int x, int y, int c) {
    // Clamping here lets the loop ask for x0 + 1 or y0 + 1 past the last pixel and get the edge
    // pixel back.
    return static_cast<double>(src[(std::clamp(y, 0, sh - 1) * sw + std::clamp(x, 0, sw - 1)) * 4 + c]);
  };
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      // For a width of 2 enlarged to 4, sx is 0.5 and fx runs -0.25, 0.25, 0.75, 1.25.
      const double fx = (x + 0.5) * sx - 0.5, fy = (y + 0.5) * sy - 0.5;
      const int x0 = std::max(0, static_cast<int>(std::floor(fx)));
      const int y0 = std::max(0, static_cast<int>(std::floor(fy)));
      // At fx = -0.25 the floor of -1 was raised to 0, so the weight would be -0.25 and
      // extrapolate beyond the edge. Holding it at 0 gives the plain edge pixel.
      const double tx = std::max(fx - x0, 0.0), ty = std::max(fy - y0, 0.0);
      for (int c = 0; c < 4; ++c) {
        const double top = (1 - tx) * at(x0, y0, c) + tx * at(x0 + 1, y0, c);
        const double bot = (1 - tx) * at(x0, y0 + 1, c) + tx * at(x0 + 1, y0 + 1, c);
        out[(y * dw + x) * 4 + c] = (1 - ty) * top + ty * bot;
      }
    }
  return out;
}

TEST(Downsample2x4, OddSizesDropLastColumnAndRow) {
  const int w = 5, h = 3;
  const auto src = RandomImage(w, h, 3);
  // The four floats after the 2 x 1 result are a guard against writing a third pixel.
  std::vector<float> dst(2 * 1 * 4 + 4, -7.f);
  hostweave::Downsample2x4(dst.data(), src.data(), w, h);
  for (int x = 0; x < 2; ++x)
    for (int c = 0; c < 4; ++c) {
      // Output pixel 1 averages columns 2 and 3 of rows 0 and 1, so column 4 and row 2 have no
      // part in the result.
      const float want = 0.25f * (src[(2 * x) * 4 + c] + src[(2 * x + 1) * 4 + c] + src[(w + 2 * x) * 4 + c] +
                                  src[(w + 2 * x + 1) * 4 + c]);
      EXPECT_FLOAT_EQ(dst[x * 4 + c], want);
    }
  for (int i = 8; i < 12; ++i) EXPECT_EQ(dst[i], -7.f);  // nothing beyond 2 x 1
}

TEST(Downsample2x4, TooSmallProducesNothing) {
  const auto src = RandomImage(1, 6, 3);
  std::vector<float> dst(16, -7.f);
  // Halving a side of 1 gives 0, so there is no output pixel, whichever side is the short one.
  hostweave::Downsample2x4(dst.data(), src.data(), 1, 6);
  hostweave::Downsample2x4(dst.data(), src.data(), 6, 1);
  for (float v : dst) EXPECT_EQ(v, -7.f);
}

TEST(Upsample2x4, KnownRow) {
  const std::vector<float> src = {0.f, 0.2f, 0.4f, 0.6f, 1.f, 0.6f, 0.f, 0.2f};  // a, b
  std::vector<float> dst(16);
  // The four samples fall at -0.25, 0.25, 0.75 and 1.25. The outer two clamp to a and b, and the
  // inner two mix them 3:1 and 1:3.
  hostweave::Upsample2x4(dst.data(), src.data(), 2, 1, 4, 1);
  for (int c = 0; c < 4; ++c) {
    const float a = src[c], b = src[4 + c];
    EXPECT_FLOAT_EQ(dst[c], a);
    EXPECT_FLOAT_EQ(dst[4 + c], 0.75f * a + 0.25f * b);
    EXPECT_FLOAT_EQ(dst[8 + c], 0.25f * a + 0.75f * b);
    EXPECT_FLOAT_EQ(dst[12 + c], b);
  }
}

TEST(Upsample2x4, MatchesBruteForceBilinear) {
  struct Case {
    int sw, sh, dw, dh;
  };
  // The sizes cover enlarging, shrinking, shrinking one side while the other grows (7x5 to 3x11),
  // and a single pixel as source or as destination.
  const Case cases[] = {{2, 1, 4, 1},  {8, 6, 16, 12}, {9, 6, 4, 3},  {7, 5, 3, 11},
                        {1, 1, 5, 4},  {5, 4, 1, 1},   {13, 3, 29, 7}, {100, 80, 37, 91}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    const auto src = RandomImage(c.sw, c.sh, 100 + c.sw);
    std::vector<float> dst(static_cast<size_t>(c.dw) * c.dh * 4);
    hostweave::Upsample2x4(dst.data(), src.data(), c.sw, c.sh, c.dw, c.dh);
    const auto ref = BruteForceBilinear(src, c.sw, c.sh, c.dw, c.dh);
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_NEAR(dst[i], ref[i], 5e-6) << i;
  }
}

TEST(Resampling, ConstantImageStaysConstant) {
  for (int dw : {1, 3, 8, 17})
    for (int dh : {1, 4, 9}) {
      // No size here equals 8 x 6 or its half 4 x 3. A flat image shows weights that do not add up
      // to 1 as a change of level.
      std::vector<float> src(8 * 6 * 4, 0.63f), dst(static_cast<size_t>(dw) * dh * 4);
      hostweave::DownsampleArgb4(dst.data(), src.data(), 8, 6, dw, dh);
      for (float v : dst) ASSERT_NEAR(v, 0.63f, 1e-6f);
    }
}

TEST(DownsampleArgb4, ChoosesCopyBoxOrBilinear) {
  const auto src86 = RandomImage(8, 6, 4);
  const auto src96 = RandomImage(9, 6, 5);
  // Both buffers fit the largest case, 16 x 12; the smaller cases compare just the floats they
  // wrote.
  std::vector<float> got(16 * 12 * 4), want(16 * 12 * 4);

  hostweave::DownsampleArgb4(got.data(), src86.data(), 8, 6, 8, 6);
  EXPECT_TRUE(BitIdentical(got.data(), src86.data(), src86.size()));

  hostweave::DownsampleArgb4(got.data(), src86.data(), 8, 6, 4, 3);
  hostweave::Downsample2x4(want.data(), src86.data(), 8, 6);
  EXPECT_TRUE(BitIdentical(got.data(), want.data(), 4 * 3 * 4));

  // 9 / 2 is also 4 in integers, but averaging pairs would ignore the ninth column, so an odd
  // width has to take the bilinear path.
  hostweave::DownsampleArgb4(got.data(), src96.data(), 9, 6, 4, 3);
  hostweave::Upsample2x4(want.data(), src96.data(), 9, 6, 4, 3);
  EXPECT_TRUE(BitIdentical(got.data(), want.data(), 4 * 3 * 4));

  hostweave::DownsampleArgb4(got.data(), src86.data(), 8, 6, 16, 12);
  hostweave::Upsample2x4(want.data(), src86.data(), 8, 6, 16, 12);
  EXPECT_TRUE(BitIdentical(got.data(), want.data(), got.size()));
}

TEST(DownsampleArgb4, NullOrZeroSizeDoesNothing) {
  const auto src = RandomImage(8, 6, 4);
  // RandomImage stays within 0 to 1, so a single stray write would replace a -1 visibly.
  std::vector<float> dst(8 * 6 * 4, -1.f);
  hostweave::DownsampleArgb4(nullptr, src.data(), 8, 6, 4, 3);
  hostweave::DownsampleArgb4(dst.data(), nullptr, 8, 6, 4, 3);
  hostweave::DownsampleArgb4(dst.data(), src.data(), 0, 6, 4, 3);
  hostweave::DownsampleArgb4(dst.data(), src.data(), 8, 6, 4, 0);
  hostweave::DownsampleArgb4(dst.data(), src.data(), 8, -6, 4, 3);
  hostweave::Upsample2x4(dst.data(), src.data(), 8, 6, 0, 3);
  for (float v : dst) ASSERT_EQ(v, -1.f);
}

}  // namespace

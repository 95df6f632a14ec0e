/*
 * Checks the colour conversions and the masks built on them: keying between two HSL colours,
 * removal around one colour, and choking of a finished mask. Hue is measured in turns from 0 to 1
 * and wraps, which is why several cases sit around red. Pixels are made from known HSL values
 * through HSLtoRGB, so the mask tests also depend on the conversions tested first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "src/image_filters.h"
#include "tests/src/filters_test_util.h"

namespace {

using hostweave::HSL;

// The smooth step curve used for expected mask values: 0, 0.5 and 1 map to themselves, and the
// slope is zero at both ends.
float Smooth(float k) { return k * k * (3.f - 2.f * k); }

// A four-channel image of the given colours (alpha 1), one pixel each.
std::vector<float> Pixels(const std::vector<std::array<float, 3>>& colours) {
  std::vector<float> img;
  // Alpha is stored first in each pixel, before red, green and blue.
  for (const auto& c : colours) img.insert(img.end(), {1.f, c[0], c[1], c[2]});
  return img;
}

TEST(RGBtoHSL, KnownColours) {
  struct Case {
    float r, g, b, h, s, l;
  };
  // For the last case max is 0.8 and min 0.2, so lightness is 0.5 and saturation 0.6; blue is
  // largest, so hue is (4 + (0.2 - 0.4) / 0.6) / 6 = 0.6111.
  const Case cases[] = {
      {1, 0, 0, 0.f, 1.f, 0.5f},       {0, 1, 0, 1.f / 3, 1.f, 0.5f}, {0, 0, 1, 2.f / 3, 1.f, 0.5f},
      {1, 0, 1, 5.f / 6, 1.f, 0.5f},   {0.5f, 0.5f, 0.5f, 0, 0, 0.5f}, {1, 1, 0, 1.f / 6, 1.f, 0.5f},
      {0.2f, 0.4f, 0.8f, 0.6111111f, 0.6f, 0.5f},
  };
  for (const Case& c : cases) {
    const HSL got = hostweave::RGBtoHSL(c.r, c.g, c.b);
    EXPECT_NEAR(got.hue, c.h, 1e-6f) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(got.saturation, c.s, 1e-6f);
    EXPECT_NEAR(got.lightness, c.l, 1e-6f);
  }
}

TEST(HSLtoRGB, GreyAndRoundTrip) {
  float r, g, b;
  // With saturation 0 each channel must equal the lightness exactly, whatever the hue.
  hostweave::HSLtoRGB(0.3f, 0.f, 0.42f, r, g, b);
  EXPECT_EQ(r, 0.42f);
  EXPECT_EQ(g, 0.42f);
  EXPECT_EQ(b, 0.42f);
  // 0.125 is exact in binary, so each loop reaches 1 and the grid has 9 * 9 * 9 = 729 colours.
  for (float rr = 0; rr <= 1.f; rr += 0.125f)
    for (float gg = 0; gg <= 1.f; gg += 0.125f)
      for (float bb = 0; bb <= 1.f; bb += 0.125f) {
        const HSL hsl = hostweave::RGBtoHSL(rr, gg, bb);
        hostweave::HSLtoRGB(hsl.hue, hsl.saturation, hsl.lightness, r, g, b);
        ASSERT_NEAR(r, rr, 2e-6f);
        ASSERT_NEAR(g, gg, 2e-6f);
        ASSERT_NEAR(b, bb, 2e-6f);
      }
}

TEST(HueDistance, WrapsIntoHalfTurn) {
  // The result is first minus second, taken the short way round: 0.8 becomes -0.2.
  EXPECT_NEAR(hostweave::HueDistance(0.9f, 0.1f), -0.2f, 1e-6f);
  EXPECT_NEAR(hostweave::HueDistance(0.1f, 0.9f), 0.2f, 1e-6f);
  // Exactly half a turn could go either way; the positive sign is the one expected.
  EXPECT_EQ(hostweave::HueDistance(0.75f, 0.25f), 0.5f);
  EXPECT_NEAR(hostweave::HueDistance(0.3f, 0.1f), 0.2f, 1e-6f);
}

TEST(ComputeKeyerMask, KeysShortArcThroughRed) {
  // Key hues 0.95 and 0.05: the range is the arc through 0, not through 0.5.
  const HSL a{0.95f, 0.4f, 0.3f}, b{0.05f, 0.8f, 0.6f};
  float r, g, bl;
  std::vector<std::array<float, 3>> colours;
  // The first three hues lie on the arc. 0.2 is 0.15 away from the nearer key, more than any
  // softness passed below, so it gets 0, as does 0.5.
  for (float hue : {0.0f, 0.97f, 0.03f, 0.5f, 0.2f}) {
    hostweave::HSLtoRGB(hue, 0.6f, 0.45f, r, g, bl);
    colours.push_back({r, g, bl});
  }
  const auto img = Pixels(colours);
  std::vector<float> mask(colours.size());
  hostweave::ComputeKeyerMask(mask.data(), img.data(), 5, 1, a, b, 0.05f, 0.1f, 0.1f);
  EXPECT_EQ(mask[0], 1.f);  // inside all three ranges: exactly 1
  EXPECT_EQ(mask[1], 1.f);
  EXPECT_EQ(mask[2], 1.f);
  EXPECT_EQ(mask[3], 0.f);
  EXPECT_EQ(mask[4], 0.f);
}

TEST(ComputeKeyerMask, FallsOffOverOneSoftness) {
  const HSL a{0.1f, 0.5f, 0.5f}, b{0.1f, 0.5f, 0.5f};
  // Lightness 0.55 with lightness softness 0.1: e = 0.5 on that axis.
  float r, g, bl;
  hostweave::HSLtoRGB(0.1f, 0.5f, 0.55f, r, g, bl);
  const auto img = Pixels({{r, g, bl}});
  float m = -1;
  hostweave::ComputeKeyerMask(&m, img.data(), 1, 1, a, b, 0.5f, 0.5f, 0.1f);
  const HSL px = hostweave::RGBtoHSL(r, g, bl);
  // The lightness is measured again from the RGB pixel, because the conversion there and back may
  // shift it slightly from 0.55.
  EXPECT_NEAR(m, Smooth(1.f - std::fabs(px.lightness - 0.5f) / 0.1f), 1e-5f);
  EXPECT_NEAR(m, 0.5f, 1e-3f);
}

TEST(ComputeKeyerMask, LargeSoftnessSelectsEverything) {
  const auto img = filters_test::RandomImage(16, 16, 8);
  std::vector<float> mask(256);
  hostweave::ComputeKeyerMask(mask.data(), img.data(), 16, 16, HSL{0.1f, 0.2f, 0.3f}, HSL{0.12f, 0.3f, 0.35f},
                              0.99f, 1.5f, 0.995f);
  // Smooth(0.99) = 0.9801 * 1.02, about 0.9997, so even random pixels far from the narrow key
  // range must be almost fully selected.
  for (float v : mask) EXPECT_GE(v, Smooth(0.99f) - 1e-6f);
}

TEST(ComputeRemoveMask, ZeroSoftnessUsesOneThousandth) {
  const HSL key{0.3f, 0.5f, 0.5f};
  float r, g, b, r2, g2, b2;
  hostweave::HSLtoRGB(0.3f, 0.5f, 0.5f, r, g, b);
  // Only lightness differs, by 0.01. That is ten times the 0.001 used in place of a zero softness,
  // so this pixel drops to 0 while the first, off by rounding at most, stays near 1.
  hostweave::HSLtoRGB(0.3f, 0.5f, 0.51f, r2, g2, b2);
  const auto img = Pixels({{r, g, b}, {r2, g2, b2}});
  float mask[2];
  hostweave::ComputeRemoveMask(mask, img.data(), 2, 1, key, 0.f, 0.f, 0.f);
  EXPECT_GT(mask[0], 0.99f);
  EXPECT_EQ(mask[1], 0.f);
}

TEST(ChokeMask, ThresholdBands) {
  const int w = 40, h = 30;
  const auto src = filters_test::RandomPlane(w, h, 21);
  struct Case {
    float amount, sigma, low, high;
  };
  // The expected figures fit sigma = 0.15 * |amount| but at least 0.5, and low = 0.35 + 0.005 *
  // amount up to 0.84, with high 0.3 above low but at most 1. Amount 20 gives 3, 0.45 and 0.75.
  const Case cases[] = {{20.f, 3.f, 0.45f, 0.75f}, {-20.f, 3.f, 0.25f, 0.55f}, {300.f, 45.f, 0.84f, 1.f},
                        {1.f, 0.5f, 0.355f, 0.655f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    auto mask = src;
    hostweave::ChokeMask(mask.data(), w, h, c.amount);
    auto blurred = src;
    hostweave::GaussianBlur(blurred.data(), w, h, c.sigma);
    for (size_t i = 0; i < mask.size(); ++i) {
      const float v = blurred[i];
      // Between the bounds the blurred value follows the smooth curve: in the first case 0.6 is
      // halfway from 0.45 to 0.75 and becomes 0.5.
      float want = v <= c.low ? 0.f : v >= c.high ? 1.f : Smooth((v - c.low) / (c.high - c.low));
      ASSERT_NEAR(mask[i], want, 2e-5f) << i;
    }
  }
}

TEST(ChokeMask, SmallOrNaNAmountChangesNothing) {
  // Amounts of magnitude below 0.5, and NaN, must leave the mask bit for bit as it was, so not
  // even the blur may run.
  for (float amount : {0.4f, -0.49f, 0.f, std::numeric_limits<float>::quiet_NaN()}) {
    auto mask = filters_test::RandomPlane(10, 10, 1);
    const auto before = mask;
    hostweave::ChokeMask(mask.data(), 10, 10, amount);
    EXPECT_TRUE(filters_test::BitIdentical(mask.data(), before.data(), mask.size())) << amount;
  }
}

}  // namespace

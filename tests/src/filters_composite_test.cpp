/*
 * Runs the image filters on small generated images of four floats per pixel, where channel 0 has
 * to come through unchanged and channels 1 to 3 carry the colour. Most tests work out the expected
 * result in plain code from an untouched copy of the input, then compare within a float tolerance
 * or bit for bit. The thread tests make one reference per input and repeat the filter under
 * several ThreadLimit values, so the bytes may not depend on how the work is split. The log test
 * passes lines through the global g_lines, which has to be set before logging starts and cleared
 * after it stops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <cmath>
#include <limits>
#include <vector>

#include "src/image_filters.h"
#include "src/parallel_range.h"
#include "tests/src/filters_test_util.h"

namespace {

using filters_test::BitIdentical;
using filters_test::RandomImage;
using filters_test::RandomPlane;

// NaN makes every ordered comparison false, so it shows which way a threshold test falls when its
// input is not a number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GrainPreserve, TinyNegativeOrNaNAmountChangesNothing) {
  const auto src = RandomImage(12, 9, 1);
  for (float amount : {-5.f, 0.0005f, kNaN}) {
    // Values outside [0, 1] make a stray clamp visible: when the amount is refused, even those
    // have to stay as they are.
    auto dst = RandomImage(12, 9, 2, -0.5f, 1.5f);
    const auto before = dst;
    hostweave::GrainPreserve(dst.data(), src.data(), 12, 9, 2.f, amount);
    EXPECT_TRUE(BitIdentical(dst.data(), before.data(), dst.size())) << amount;
  }
}

TEST(GrainPreserve, AddsDetailAndLimits) {
  const int w = 30, h = 20;
  const auto src = RandomImage(w, h, 3);
  // GaussianBlur4 works in place, so it gets a copy; src stays sharp, and src minus blurred is the
  // detail to be added.
  auto blurred = src;
  hostweave::GaussianBlur4(blurred.data(), w, h, 2.f);
  for (float amount : {100.f, 40.f}) {
    auto dst = RandomImage(w, h, 4, -0.3f, 1.3f);
    const auto before = dst;
    hostweave::GrainPreserve(dst.data(), src.data(), w, h, 2.f, amount);
    for (int i = 0; i < w * h; ++i) {
      EXPECT_EQ(dst[4 * i], before[4 * i]);
      for (int c = 1; c <= 3; ++c) {
        const size_t j = 4 * i + c;
        // With before 0.9 and detail 0.2, amount 40 gives 0.9 + 0.4 * 0.2 = 0.98, while amount 100
        // gives 1.1, which is limited to 1.
        const float want = std::clamp(before[j] + amount / 100.f * (src[j] - blurred[j]), 0.f, 1.f);
        ASSERT_FLOAT_EQ(dst[j], want);
      }
    }
  }
  // Sigma below 0.5: no detail, colour channels only limited to [0, 1].
  auto dst = RandomImage(w, h, 5, -0.3f, 1.3f);
  const auto before = dst;
  hostweave::GrainPreserve(dst.data(), src.data(), w, h, 0.3f, 100.f);
  for (size_t j = 0; j < dst.size(); ++j)
    EXPECT_EQ(dst[j], j % 4 == 0 ? before[j] : std::clamp(before[j], 0.f, 1.f));
}

// Restores the row workers' thread limit when a test ends.
struct ThreadLimit {
  // The destructor sets 0 and not the limit that held before, so these guards must not be nested:
  // the inner one would also end the outer one's limit.
  explicit ThreadLimit(unsigned n) { hostweave::SetParallelRangeLimit(n); }
  ~ThreadLimit() { hostweave::SetParallelRangeLimit(0); }
};

// GrainPreserve as copy, GaussianBlur4 and blend, one after another.
void GrainPreserveByCopy(float* dst, const float* src, int w, int h, float sigma, float amount) {
  // The cast comes before the multiplication by h, so the product is formed in size_t and cannot
  // overflow an int on large images.
  std::vector<float> blurred(src, src + 4 * static_cast<size_t>(w) * h);
  hostweave::GaussianBlur4(blurred.data(), w, h, sigma);
  const float k = amount / 100.f;
  // The index runs over floats, not pixels, so j % 4 == 0 is channel 0, which keeps what dst held.
  for (size_t j = 0; j < blurred.size(); ++j)
    if (j % 4 != 0) dst[j] = std::clamp(dst[j] + k * (src[j] - blurred[j]), 0.f, 1.f);
}

TEST(GrainPreserve, SameBytesAsBlurringACopyOnAnyThreadCount) {
  // Large enough for the rows and the column strips to be split over threads.
  const int w = 517, h = 211;
  auto src = RandomImage(w, h, 21, -0.2f, 1.2f);
  // The NaN sits in row 1, column 483 and the infinity in row 9, column 347; both paths have to
  // spread them over their neighbours in exactly the same way.
  src[4 * 1000 + 2] = kNaN;
  src[4 * 5000 + 1] = std::numeric_limits<float>::infinity();
  const auto start = RandomImage(w, h, 22, -0.3f, 1.3f);
  // Of these, 0.3 lies below the 0.5 limit for taking detail and 0.5 lies right on it; the larger
  // ones widen the reach of the blur.
  for (float sigma : {0.3f, 0.5f, 1.f, 2.5f, 7.f, 40.f}) {
    for (float amount : {35.f, 100.f}) {
      auto want = start;
      {
        // The inner scope ends this guard before the loop below sets its own limits, and the
        // reference is made on a single thread.
        ThreadLimit one(1);
        GrainPreserveByCopy(want.data(), src.data(), w, h, sigma, amount);
      }
      for (unsigned threads : {1u, 2u, 3u, 8u}) {
        ThreadLimit limit(threads);
        auto got = start;
        hostweave::GrainPreserve(got.data(), src.data(), w, h, sigma, amount);
        EXPECT_TRUE(BitIdentical(got.data(), want.data(), got.size()))
            << "sigma " << sigma << " amount " << amount << " threads " << threads;
      }
    }
  }
}

// Shifts of up to 0.009 in size, of either sign, and NaN count as no shift. The comparison is by
// bits because converting a colour and back could already change its last digits.
TEST(ColorCorrect, BelowThresholdIsBitIdentical) {
  for (auto shifts : std::vector<std::array<float, 3>>{{0.005f, 0, 0}, {0, -0.009f, 0.009f}, {kNaN, kNaN, 0}}) {
    auto img = RandomImage(8, 8, 6);
    const auto before = img;
    hostweave::ColorCorrect(img.data(), 8, 8, shifts[0], shifts[1], shifts[2]);
    EXPECT_TRUE(BitIdentical(img.data(), before.data(), img.size()));
  }
}

TEST(ColorCorrect, FullTurnAndWhite) {
  auto img = RandomImage(8, 8, 7);
  const auto before = img;
  // A full turn is large enough to be carried out, so the colours go through the arithmetic and
  // return only to within rounding.
  hostweave::ColorCorrect(img.data(), 8, 8, 360.f, 0.f, 0.f);
  for (size_t j = 0; j < img.size(); ++j) ASSERT_NEAR(img[j], before[j], 3e-6f);
  // This call works on the already turned image. Channel 0 is still compared with the first copy,
  // so neither call may have touched it.
  hostweave::ColorCorrect(img.data(), 8, 8, 0.f, 0.f, 100.f);
  for (size_t j = 0; j < img.size(); ++j) {
    if (j % 4 == 0)
      EXPECT_EQ(img[j], before[j]);
    else
      EXPECT_FLOAT_EQ(img[j], 1.f);
  }
}

TEST(ColorCorrect, HueShiftMovesRedToGreen) {
  // The colour follows channel 0, so this is pure red with 0.5 in front. Red has hue 0, and 0 +
  // 120 degrees is pure green.
  std::vector<float> img = {0.5f, 1.f, 0.f, 0.f};
  hostweave::ColorCorrect(img.data(), 1, 1, 120.f, 0.f, 0.f);
  EXPECT_EQ(img[0], 0.5f);
  EXPECT_NEAR(img[1], 0.f, 1e-6f);
  EXPECT_NEAR(img[2], 1.f, 1e-6f);
  EXPECT_NEAR(img[3], 0.f, 1e-6f);
}

TEST(MaskedComposite, BlendsAndSkipsWeakMask) {
  const int w = 10, h = 10;
  const auto src = RandomImage(w, h, 8);
  auto dst = RandomImage(w, h, 9);
  const auto before = dst;
  auto mask = RandomPlane(w, h, 10);
  // Every third pixel, 34 of the 100, goes just under the 0.001 cut, so both branches of the check
  // below are sure to run.
  for (int i = 0; i < w * h; i += 3) mask[i] = 0.0009f;
  hostweave::MaskedComposite(dst.data(), src.data(), mask.data(), w, h);
  for (int i = 0; i < w * h; ++i) {
    EXPECT_EQ(dst[4 * i], before[4 * i]);
    for (int c = 1; c <= 3; ++c) {
      const size_t j = 4 * i + c;
      // Below the cut the old value must stay exactly, since even a weight of 0.0009 could move
      // it. Above it, mask 0.25 with src 0.8 and before 0.4 gives 0.2 + 0.3 = 0.5.
      if (mask[i] < 0.001f)
        ASSERT_EQ(dst[j], before[j]);
      else
        ASSERT_FLOAT_EQ(dst[j], mask[i] * src[j] + (1 - mask[i]) * before[j]);
    }
  }
}

TEST(MaskExtendSource4, EmptyOrLightMaskCopies) {
  const auto src = RandomImage(6, 6, 11);
  // The fill with -1 makes a float that the call failed to write stand out.
  std::vector<float> dst(src.size(), -1.f);
  std::vector<float> mask(36, 0.f);
  hostweave::MaskExtendSource4(dst.data(), src.data(), mask.data(), 6, 6, 3.f);
  EXPECT_TRUE(BitIdentical(dst.data(), src.data(), src.size()));
  mask[3] = 0.9f;  // total weight 0.9 < 1
  // The first call left a copy of src here, so without this reset a second call that wrote nothing
  // would still pass.
  std::fill(dst.begin(), dst.end(), -1.f);
  hostweave::MaskExtendSource4(dst.data(), src.data(), mask.data(), 6, 6, 3.f);
  EXPECT_TRUE(BitIdentical(dst.data(), src.data(), src.size()));
}

TEST(MaskExtendSource4, PullsWeakPixelsTowardMaskedMean) {
  // Every pixel with a mask above 0.01 weighs into the mean colour.
  std::vector<float> src = {1, 0.2f, 0.4f, 0.6f, 1, 0.4f, 0.6f, 0.8f, 0.5f, 1.f, 0.f, 0.f, 0.7f, 0.f, 1.f, 0.f};
  const std::vector<float> mask = {1.f, 1.f, 0.25f, 0.f};
  std::vector<float> dst(16);
  hostweave::MaskExtendSource4(dst.data(), src.data(), mask.data(), 4, 1, 0.f);
  // For the first colour channel this is (0.2 + 0.4 + 0.25 * 1) / 2.25 = 0.3778. The fourth pixel
  // has mask 0 and adds nothing.
  float mean[3];
  for (int c = 0; c < 3; ++c)
    mean[c] = (src[1 + c] + src[5 + c] + 0.25f * src[9 + c]) / 2.25f;
  // A pixel keeps min(1, 2 * mask) of its own colour and takes the rest from the mean. Mask 1
  // therefore keeps it whole, 0.25 gives half of each (0.5 + 0.1889 = 0.6889 in the first
  // channel), and 0 gives the mean alone.
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(dst[1 + c], src[1 + c]);
    EXPECT_FLOAT_EQ(dst[5 + c], src[5 + c]);
    EXPECT_NEAR(dst[9 + c], 0.5f * src[9 + c] + 0.5f * mean[c], 1e-6f);  // mask 0.25
    EXPECT_NEAR(dst[13 + c], mean[c], 1e-6f);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dst[4 * i], src[4 * i]);
}

TEST(MaskExtendSource4, SameBytesAsSummingEveryPixelInOrder) {
  // A mask mostly zero with scattered and clustered weights, values at the
  // 0.01 cut and NaN, over sizes that do and do not fill whole blocks.
  struct Case {
    int w, h;
  };
  for (const Case size : {Case{1, 1}, Case{7, 3}, Case{16, 1}, Case{33, 17}, Case{640, 97}}) {
    const int w = size.w, h = size.h;
    const size_t n = static_cast<size_t>(w) * h;
    const auto src = RandomImage(w, h, 31);
    const auto weights = RandomPlane(w, h, 32);
    std::vector<float> mask(n, 0.f);
    for (size_t i = 0; i < n; ++i) {
      // Adding 0.005 puts the weights on both sides of the 0.01 cut. For 33x17 the cluster covers
      // pixels 188 to 298 of 561; the lines after this one overwrite some of the weights set here.
      if (i % 97 == 5 || (i > n / 3 && i < n / 3 + n / 5)) mask[i] = 0.005f + weights[i];
      if (i % 211 == 7) mask[i] = 0.01f;
      // The smallest float above 0.01 has to count while 0.01 itself must not, which pins the
      // comparison to a strict one.
      if (i % 389 == 11) mask[i] = std::nextafter(0.01f, 1.f);
      if (i % 443 == 13) mask[i] = kNaN;
    }
    // Set after the loop so that no special value replaces it: the last pixel alone brings the
    // total weight to 1, and it also makes the tail of the image count.
    mask[n - 1] = 1.f;
    mask[0] = std::max(mask[0], 0.5f);
    // The mean as the plain loop over every pixel in turn makes it.
    double wsum = 0.0, sums[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < n; ++i) {
      // Written as a negation so that a NaN mask is skipped too; mask[i] <= 0.01f would let it
      // into the sums.
      if (!(mask[i] > 0.01f)) continue;
      wsum += mask[i];
      // The product is rounded to float before it is widened and added in double. Multiplying in
      // double would give other low bits and break the byte comparison.
      for (int c = 0; c < 3; ++c) sums[c] += static_cast<double>(mask[i] * src[4 * i + 1 + c]);
    }
    // Under a total weight of 1 the filter copies its source, and the mean worked out here would
    // be the wrong reference.
    ASSERT_GE(wsum, 1.0);
    std::vector<float> want(src.size());
    for (size_t i = 0; i < n; ++i) {
      // The order of the arguments matters for a NaN mask: std::min returns its first argument
      // when the comparison is false, so a becomes 1 and the pixel keeps its own colour.
      const float a = std::min(1.f, 2.f * mask[i]);
      want[4 * i] = src[4 * i];
      for (int c = 0; c < 3; ++c)
        want[4 * i + 1 + c] = a * src[4 * i + 1 + c] + (1.f - a) * static_cast<float>(sums[c] / wsum);
    }
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      ThreadLimit limit(threads);
      std::vector<float> got(src.size(), -1.f);
      hostweave::MaskExtendSource4(got.data(), src.data(), mask.data(), w, h, 0.f);
      EXPECT_TRUE(BitIdentical(got.data(), want.data(), got.size())) << w << "x" << h << " threads " << threads;
    }
  }
}

// MaskExtendSource4 as the plain loop over every pixel in turn makes it.
std::vector<float> MaskExtendInPixelOrder(const std::vector<float>& src, const std::vector<float>& mask) {
  const size_t n = mask.size();
  double wsum = 0.0, sums[3] = {0.0, 0.0, 0.0};
  for (size_t i = 0; i < n; ++i) {
    if (!(mask[i] > 0.01f)) continue;
    wsum += mask[i];
    for (int c = 0; c < 3; ++c) sums[c] += static_cast<double>(mask[i] * src[4 * i + 1 + c]);
  }
  // Too little weight gives no usable mean, so the source comes back whole; this also avoids
  // dividing by zero for an empty mask.
  if (wsum < 1.0) return src;
  std::vector<float> out(src.size());
  for (size_t i = 0; i < n; ++i) {
    const float a = std::min(1.f, 2.f * mask[i]);
    out[4 * i] = src[4 * i];
    // With an infinite mean, a pixel at a = 1 computes 0 times infinity and becomes NaN, while one
    // below 1 becomes infinite. The filter has to reproduce both and may not skip the mean where
    // its share is zero.
    for (int c = 0; c < 3; ++c)
      out[4 * i + 1 + c] = a * src[4 * i + 1 + c] + (1.f - a) * static_cast<float>(sums[c] / wsum);
  }
  return out;
}

TEST(MaskExtendSource4, BandSumsGiveThePixelOrderBytes) {
  // The rows' bands add their terms at the same time and their sums stand
  // for the pixel-order ones only when every addition is exact. Skin-like
  // values (eight-bit colours from 0.2 up, soft masks) take that road; dark
  // colours, values of very different sizes, an infinite colour and a NaN
  // one must come out as the pixel-order loop makes them all the same, on
  // frames of many bands.
  enum class Values { EightBit, Dark, TinyAmongLarge, Infinite, NotANumber };
  struct Case {
    const char* name;
    int w, h;
    Values values;
  };
  const Case cases[] = {
      {"eight-bit 1x1", 1, 1, Values::EightBit},          {"eight-bit 37x29", 37, 29, Values::EightBit},
      {"eight-bit 1920x301", 1920, 301, Values::EightBit}, {"eight-bit 601x577", 601, 577, Values::EightBit},
      {"dark", 1920, 301, Values::Dark},                    {"tiny among large", 613, 211, Values::TinyAmongLarge},
      {"infinite", 517, 203, Values::Infinite},
      {"not a number", 401, 99, Values::NotANumber},
  };
  for (const Case& c : cases) {
    const size_t n = static_cast<size_t>(c.w) * c.h;
    const auto colours = RandomImage(c.w, c.h, 41);
    const auto weights = RandomPlane(c.w, c.h, 42);
    std::vector<float> src(colours.size()), mask(n, 0.f);
    for (size_t i = 0; i < n; ++i) {
      // 51 / 255 is 0.2. A random 0.5 becomes (51 + 102) / 255 = 0.6 here, and 127 / 255 in the
      // dark case, which reaches down to 0.
      const float darkest = c.values == Values::Dark ? 0.f : 51.f;
      for (int k = 0; k < 4; ++k)
        src[4 * i + k] = (darkest + std::floor(colours[4 * i + k] * (255.f - darkest))) / 255.f;
      // A soft blob over the middle rows and a few scattered pixels.
      const size_t y = i / static_cast<size_t>(c.w);
      // For 29 rows the blob covers rows 8 to 20. Weights become multiples of 1/256, which a float
      // holds exactly; 2/256 falls below the 0.01 cut and 3/256 lies above it.
      if ((y > static_cast<size_t>(c.h) / 4 && y < static_cast<size_t>(c.h) * 3 / 4) || i % 89 == 3)
        mask[i] = std::floor(weights[i] * 256.f) / 256.f;
    }
    mask[0] = 1.f;
    const size_t mid = n / 2;
    // Full weight in the middle makes sure that the special value placed there below enters the
    // sums. For 1x1 this is the same pixel as mask[0].
    mask[mid] = 1.f;
    // Next to terms of ordinary size, 1e-30 is lost in a double's rounding, so the result can
    // depend on the order of the additions.
    if (c.values == Values::TinyAmongLarge)
      for (size_t i = mid; i < n; i += 7) src[4 * i + 2] = 1e-30f, src[4 * i + 3] = 3e4f;
    if (c.values == Values::Infinite) src[4 * mid + 1] = std::numeric_limits<float>::infinity();
    if (c.values == Values::NotANumber) src[4 * mid + 3] = kNaN;
    const std::vector<float> want = MaskExtendInPixelOrder(src, mask);
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      ThreadLimit limit(threads);
      std::vector<float> got(src.size(), -1.f);
      hostweave::MaskExtendSource4(got.data(), src.data(), mask.data(), c.w, c.h, 0.f);
      EXPECT_TRUE(BitIdentical(got.data(), want.data(), got.size())) << c.name << " on " << threads << " threads";
    }
    // The two-step fill from sums a caller took itself: runs of pixels of
    // a few lengths (whole rows or not), handed over last run first.
    for (size_t run : {size_t{1000}, static_cast<size_t>(3 * c.w), n}) {
      std::vector<hostweave::MaskFillSums> bands;
      // Each run covers [first, min(n, first + run)), so the last may be short: 37x29 has 1073
      // pixels, which gives 1000 + 73, or ten runs of at most 111, or one of all.
      for (size_t first = 0; first < n; first += run) {
        // The new element is filled through back() straight away, as a later emplace_back may move
        // the vector's storage.
        bands.emplace_back();
        hostweave::AddMaskFillSums(bands.back(), src.data(), mask.data(), first, std::min(n, first + run));
      }
      // With the runs reversed, the fill cannot pass by relying on the array being in pixel order.
      std::reverse(bands.begin(), bands.end());
      ThreadLimit limit(3);
      std::vector<float> got(src.size(), -1.f);
      hostweave::MaskExtendSource4FromSums(got.data(), src.data(), mask.data(), c.w, c.h, bands.data(), bands.size());
      EXPECT_TRUE(BitIdentical(got.data(), want.data(), got.size())) << c.name << " from runs of " << run;
    }
  }
}

// A second argument of 0.5 is neutral. The other two fit the usual overlay formula: 2 * 0.25 * 1 =
// 0.5 in the lower half, and 1 - 2 * 0.25 * 1 = 0.5 in the upper.
TEST(OverlayBlend, KnownValues) {
  for (float a : {0.f, 0.1f, 0.3f, 0.5f, 0.77f, 1.f}) EXPECT_NEAR(hostweave::OverlayBlend(a, 0.5f), a, 1e-7f);
  EXPECT_FLOAT_EQ(hostweave::OverlayBlend(0.25f, 1.f), 0.5f);
  EXPECT_FLOAT_EQ(hostweave::OverlayBlend(0.75f, 0.f), 0.5f);
}

TEST(FreqSeparation, SmallOrNaNRadiusCopies) {
  const auto src = RandomImage(9, 7, 12);
  // Both have to take the copying path: 0.4 is under the 0.5 limit, and NaN must be treated as too
  // small, not as large enough.
  for (float radius : {0.4f, kNaN}) {
    std::vector<float> dst(src.size(), -1.f);
    hostweave::FreqSeparation(dst.data(), src.data(), 9, 7, radius, 50.f, 3.f);
    EXPECT_TRUE(BitIdentical(dst.data(), src.data(), src.size()));
  }
}

TEST(FreqSeparation, FullAmountGivesTheLowLayer) {
  const int w = 24, h = 18;
  const auto src = RandomImage(w, h, 13);
  std::vector<float> low(src.size()), dst(src.size());
  // The low layer is the median followed by a blur of the same radius. The order counts, because
  // the blur works in place on what the median wrote.
  hostweave::MedianFilter4(low.data(), src.data(), w, h, 2.f);
  hostweave::GaussianBlur4(low.data(), w, h, 2.f);
  hostweave::FreqSeparation(dst.data(), src.data(), w, h, 2.f, 100.f, 4.f);
  for (int i = 0; i < w * h; ++i) {
    EXPECT_EQ(dst[4 * i], src[4 * i]);
    for (int c = 1; c <= 3; ++c) ASSERT_NEAR(dst[4 * i + c], low[4 * i + c], 1e-6f);
  }
}

TEST(FreqSeparation, ZeroAmountRestoresDetailRatio) {
  const int w = 24, h = 18;
  // The narrow range keeps the divisor below well away from zero and leaves many values within the
  // limits that the check sets.
  const auto src = RandomImage(w, h, 14, 0.2f, 0.6f);
  std::vector<float> low(src.size()), ext = src, dst(src.size());
  hostweave::MedianFilter4(low.data(), src.data(), w, h, 1.f);
  hostweave::GaussianBlur4(low.data(), w, h, 1.f);
  hostweave::GaussianBlur4(ext.data(), w, h, 3.f);
  hostweave::FreqSeparation(dst.data(), src.data(), w, h, 1.f, 0.f, 3.f);
  int checked = 0;
  for (size_t j = 0; j < src.size(); ++j) {
    if (j % 4 == 0) continue;
    // At amount 0 the output is the low layer times source over its own blur: low 0.4, source 0.5
    // and ext 0.4 give 0.5. Brighter low values and ratios above 2 are left out of the comparison.
    if (low[j] < 0.5f && src[j] / ext[j] <= 2.f) {
      ASSERT_NEAR(dst[j], low[j] * src[j] / ext[j], 1e-5f);
      ++checked;
    }
  }
  // The image has 1296 colour values; this keeps the test from passing because the condition above
  // let hardly any through.
  EXPECT_GT(checked, 100);
}

TEST(FreqSeparation, NaNAmountActsAsZero) {
  const int w = 10, h = 10;
  const auto src = RandomImage(w, h, 15);
  std::vector<float> a(src.size()), b(src.size());
  hostweave::FreqSeparation(a.data(), src.data(), w, h, 1.f, kNaN, 2.f);
  hostweave::FreqSeparation(b.data(), src.data(), w, h, 1.f, 0.f, 2.f);
  EXPECT_TRUE(BitIdentical(a.data(), b.data(), a.size()));
}

std::vector<std::string>* g_lines = nullptr;
// A plain function has no state of its own, so the target comes from g_lines. The text is copied
// into a string and line need not outlive the call.
void Capture(const char* line) {
  if (g_lines) g_lines->push_back(line);
}

TEST(FreqSeparation, DebugLinesTellTheSteps) {
  std::vector<std::string> lines;
  g_lines = &lines;
  hostweave::SetFilterLogSink(Capture);
  hostweave::g_debug_mask = 2;
  const auto src = RandomImage(4, 3, 16);
  std::vector<float> dst(src.size());
  // This radius only passes the image through and logs two lines, which is why the second call's
  // output starts at lines[2].
  hostweave::FreqSeparation(dst.data(), src.data(), 4, 3, 0.25f, 10.f, 1.f);
  hostweave::FreqSeparation(dst.data(), src.data(), 4, 3, 1.f, 50.f, 1.f);
  // Logging is undone in reverse order and before the first ASSERT, which would leave the function
  // early and let the sink keep a pointer to a dead vector.
  hostweave::g_debug_mask = 0;
  hostweave::SetFilterLogSink(nullptr);
  g_lines = nullptr;
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "FreqSeparation: 4x3 blur_radius=0.250000 beauty_amount=10.000000");
  EXPECT_EQ(lines[1], "FreqSeparation: PASSTHROUGH (blur_radius < 0.5)");
  EXPECT_EQ(lines[2], "FreqSeparation: 4x3 blur_radius=1.000000 beauty_amount=50.000000");
  EXPECT_EQ(lines[3], "FreqSeparation: Step 1a \xE2\x80\x94 extractLow blur sigma=1.000000");
  // rfind with position 0 can match only at the start of the line. Prefixes are enough because the
  // averages that follow depend on the image.
  auto has_prefix = [&](const std::string& p) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
  };
  EXPECT_TRUE(has_prefix("FreqSeparation: Step 1b \xE2\x80\x94 median(r=1.000000) + Gaussian(sigma=1.000000)"));
  // Amount 50 becomes 50 / 100 = 0.5, and the retained detail of 0.125 is 0.5 cubed.
  EXPECT_TRUE(has_prefix("FreqSeparation: amt=0.500000 detailRetain=0.125000"));
  EXPECT_TRUE(has_prefix("FreqSeparation: source  avg="));
  EXPECT_TRUE(has_prefix("FreqSeparation: extractLow avg="));
  EXPECT_TRUE(has_prefix("FreqSeparation: low     avg="));
  EXPECT_TRUE(has_prefix("FreqSeparation: output  avg="));
  EXPECT_EQ(lines.back(), "FreqSeparation: DONE");
}

}  // namespace

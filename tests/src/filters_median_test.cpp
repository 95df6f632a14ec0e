/*
 * Checks a median filter on four-channel float images against a slow reference that sorts every
 * window. Colours are reduced to 4096 levels before the median is taken, while the first channel,
 * alpha, passes through unchanged. The reference and the filter must agree exactly, so Level and
 * the edge rules of BruteForceMedian define the expected behaviour. The last test routes the
 * filter's debug output through a global log sink and must restore that state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/image_filters.h"
#include "tests/src/filters_test_util.h"

namespace {

using filters_test::RandomImage;

// Rounds to the nearest of the levels 0 to 4095: 0.5 gives 2047.5 + 0.5 = 2048. The negated
// comparison also catches NaN, which must not reach the conversion to int.
int Level(float v) {
  const float t = v * 4095.f + 0.5f;
  if (!(t >= 0.f)) return 0;
  return std::min(4095, static_cast<int>(t));
}

// Sorts each window: rows clipped to the image, columns clamped (repeated).
std::vector<float> BruteForceMedian(const std::vector<float>& src, int w, int h, int r) {
  // Starting from a copy brings alpha along, since the loops below write only channels 1 to 3.
  std::vector<float> dst = src;
  std::vector<int> window;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 1; c <= 3; ++c) {
        window.clear();
        // Rows outside the image are dropped, while columns outside repeat the edge pixel. The
        // window shrinks only vertically: with r = 1 a top-row pixel has 2 * 3 = 6 samples.
        for (int yy = std::max(y - r, 0); yy <= std::min(y + r, h - 1); ++yy)
          for (int k = -r; k <= r; ++k) window.push_back(Level(src[(yy * w + std::clamp(x + k, 0, w - 1)) * 4 + c]));
        std::sort(window.begin(), window.end());
        // For an even number of samples this takes the lower of the two middle ones: index 2 of 6.
        dst[(y * w + x) * 4 + c] = static_cast<float>(window[(window.size() - 1) / 2]) / 4095.f;
      }
  return dst;
}

TEST(MedianFilter4, MatchesBruteForce) {
  struct Case {
    int w, h;
    float radius;
    int r;
  };
  // The last number is the whole radius expected from the float one: rounded to nearest, at least
  // 1, so 0.3 and 0 give 1, 1.4 gives 1 and 1.5 gives 2. In the 4x4 case the window is larger than
  // the image.
  const Case cases[] = {
      {1, 1, 1.f, 1},  {5, 3, 0.3f, 1}, {5, 3, 0.f, 1},   {7, 9, 1.4f, 1}, {7, 9, 1.5f, 2},
      {3, 20, 4.f, 4}, {20, 3, 6.f, 6}, {33, 31, 2.6f, 3}, {40, 150, 3.f, 3}, {4, 4, 9.f, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " radius=" << c.radius);
    // Inputs outside [0, 1] exercise the clamping of the levels.
    const auto src = RandomImage(c.w, c.h, 17 + c.w, -0.2f, 1.2f);
    std::vector<float> dst(src.size(), -1.f);
    hostweave::MedianFilter4(dst.data(), src.data(), c.w, c.h, c.radius);
    const auto ref = BruteForceMedian(src, c.w, c.h, c.r);
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], ref[i]) << "index " << i;
  }
}

TEST(MedianFilter4, ConstantHalfQuantisesAndAlphaIsCopied) {
  const int w = 12, h = 8;
  std::vector<float> src(w * h * 4, 0.5f);
  // Alpha differs in every pixel and soon exceeds 1, so filtering, clamping or quantising it would
  // show.
  for (int i = 0; i < w * h; ++i) src[4 * i] = 0.123f + i;
  std::vector<float> dst(src.size());
  hostweave::MedianFilter4(dst.data(), src.data(), w, h, 2.f);
  for (int i = 0; i < w * h; ++i) {
    EXPECT_EQ(dst[4 * i], src[4 * i]);
    for (int c = 1; c <= 3; ++c) EXPECT_FLOAT_EQ(dst[4 * i + c], 2048.f / 4095.f);
  }
  EXPECT_NEAR(dst[1], 0.500122f, 1e-6f);
}

TEST(MedianFilter4, OutOfRangeAndNaNInputs) {
  const int w = 6, h = 5;
  for (float v : {-3.f, 7.f, std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<float> src(w * h * 4, v), dst(src.size());
    hostweave::MedianFilter4(dst.data(), src.data(), w, h, 1.f);
    // NaN fails the comparison and so expects 0, the same as the negative input.
    const float want = v > 1.f ? 1.f : 0.f;
    for (int i = 0; i < w * h; ++i)
      for (int c = 1; c <= 3; ++c) ASSERT_EQ(dst[4 * i + c], want);
  }
}

TEST(MedianFilter4, TopRowWindowAndFirstColumnRepeats) {
  // Column 0 bright, everything else dark: with r = 1 the first column's
  // window counts column 0 twice, so in rows with 3 rows of window, 6 of 9
  // samples are bright; in the top row only rows 0..1 count, 4 of 6.
  const int w = 5, h = 4;
  std::vector<float> src(w * h * 4, 0.f);
  for (int y = 0; y < h; ++y) src[(y * w) * 4 + 1] = 1.f;
  std::vector<float> dst(src.size());
  hostweave::MedianFilter4(dst.data(), src.data(), w, h, 1.f);
  for (int y = 0; y < h; ++y) {
    // In the top row 4 of 6 samples are bright; sorted, the two dark ones come first and index 2
    // is bright. One column further only a third of the window is bright, so the median is dark.
    EXPECT_EQ(dst[(y * w) * 4 + 1], 1.f) << y;
    EXPECT_EQ(dst[(y * w + 1) * 4 + 1], 0.f) << y;
  }
}

TEST(MedianFilter4, NaNRadiusCopiesAndHugeRadiusStaysSafe) {
  const int w = 9, h = 7;
  const auto src = RandomImage(w, h, 5);
  std::vector<float> dst(src.size());
  hostweave::MedianFilter4(dst.data(), src.data(), w, h, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(filters_test::BitIdentical(dst.data(), src.data(), src.size()));
  // No particular median is expected for these radii, only finite output for finite input.
  for (float r : {1e9f, std::numeric_limits<float>::infinity(), -1e9f}) {
    hostweave::MedianFilter4(dst.data(), src.data(), w, h, r);
    for (float v : dst) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace

namespace {

// The sink receives nothing but the text, so this pointer tells it where to store the line; while
// it is null, lines are dropped.
std::vector<std::string>* g_median_lines = nullptr;
void CaptureMedianLine(const char* line) {
  if (g_median_lines) g_median_lines->push_back(line);
}

TEST(MedianFilter4, DebugLineNamesBothRadii) {
  std::vector<std::string> lines;
  g_median_lines = &lines;
  hostweave::SetFilterLogSink(CaptureMedianLine);
  hostweave::g_debug_mask = 2;
  const auto src = filters_test::RandomImage(5, 3, 1);
  std::vector<float> dst(src.size());
  hostweave::MedianFilter4(dst.data(), src.data(), 5, 3, 0.3f);
  // The global settings are restored before the assertions, because a failing ASSERT returns at
  // once and would leave a pointer to the destroyed vector.
  hostweave::g_debug_mask = 0;
  hostweave::SetFilterLogSink(nullptr);
  g_median_lines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "MedianFilter4: 5x3 radius_f=0.300000 radius_i=1");
}

}  // namespace

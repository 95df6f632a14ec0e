/*
 * Checks the plane and four-channel blurs against a slow double-precision reference, against
 * separate box passes, and against their own single-threaded result. The filters work in place, so
 * each test keeps a copy or computes its reference before calling them. Comparisons with other
 * arithmetic allow a small tolerance, while those across thread counts or channels demand equal
 * bytes. The debug mask, log sink and thread limit are shared by the whole process, so a test that
 * changes them has to put them back before the next one runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "src/filters_box.h"
#include "src/image_filters.h"
#include "src/parallel_range.h"
#include "tests/src/filters_test_util.h"

namespace {

using filters_test::BitIdentical;
using filters_test::RandomImage;
using filters_test::RandomPlane;

// CaptureLine has no state of its own, so it finds the current test's list here; null drops the
// line. Nothing locks the list, so lines must arrive from one thread at a time.
std::vector<std::string>* g_lines = nullptr;
void CaptureLine(const char* line) {
  if (g_lines) g_lines->push_back(line);
}

// Turns the filters' debug lines on and collects them for one scope.
struct DebugCapture {
  // g_lines points into this object, so it must not be copied or nested: an inner capture would
  // switch the outer one off when it ends.
  std::vector<std::string> lines;
  DebugCapture() {
    g_lines = &lines;
    hostweave::SetFilterLogSink(CaptureLine);
    hostweave::g_debug_mask = 2;
  }
  // Undoes the constructor in reverse, so logging stops before the list it writes to goes away.
  ~DebugCapture() {
    hostweave::g_debug_mask = 0;
    hostweave::SetFilterLogSink(nullptr);
    g_lines = nullptr;
  }
};

// Three passes of an exact box of radius r (clamp to edge), each horizontal
// then vertical, in double precision.
std::vector<double> BruteForceBox3(const std::vector<float>& in, int w, int h, int r) {
  // t takes the horizontal result and a the vertical one, so no pass reads samples it has already
  // replaced.
  std::vector<double> a(in.begin(), in.end()), t(a.size());
  const double inv = 1.0 / (2 * r + 1);
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double s = 0;
        // Positions beyond the edge repeat the edge sample, so the box always has 2r + 1 terms.
        // With r = 2 at x = 0, sample 0 counts three times, then samples 1 and 2 once each, given
        // a width of at least 3.
        for (int k = -r; k <= r; ++k) s += a[y * w + std::clamp(x + k, 0, w - 1)];
        t[y * w + x] = s * inv;
      }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double s = 0;
        for (int k = -r; k <= r; ++k) s += t[std::clamp(y + k, 0, h - 1) * w + x];
        a[y * w + x] = s * inv;
      }
  }
  return a;
}

// Rounds to the nearest whole number with halves going up: 2.4 gives 2 and 2.5 gives 3. The cap
// comes after the conversion, so sigma must already fit an int.
int ExpectedRadius(float sigma) { return std::min(127, static_cast<int>(sigma + 0.5f)); }

struct Size {
  int w, h;
};

// Single samples, single rows and columns, images narrower than the box, and images much larger
// than it.
const std::vector<Size> kSizes = {{1, 1}, {1, 7}, {7, 1}, {5, 3}, {4, 4}, {17, 9}, {150, 70}, {64, 200}};
// 0.5 is the smallest sigma that blurs and gives radius 1. The pairs 2.4 and 2.5, and 12.4 and 13,
// lie on either side of a change of radius.
const std::vector<float> kSigmas = {0.5f, 1.f, 2.4f, 2.5f, 4.f, 10.f, 12.4f, 13.f};

TEST(GaussianBlur, MatchesBruteForceBoxPasses) {
  for (const Size& s : kSizes) {
    for (float sigma : kSigmas) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " sigma=" << sigma);
      auto plane = RandomPlane(s.w, s.h, 7 + s.w * 31 + s.h);
      // Has to come before the blur, which overwrites plane.
      const auto ref = BruteForceBox3(plane, s.w, s.h, ExpectedRadius(sigma));
      hostweave::GaussianBlur(plane.data(), s.w, s.h, sigma);
      double worst = 0;
      for (size_t i = 0; i < plane.size(); ++i) worst = std::max(worst, std::fabs(plane[i] - ref[i]));
      EXPECT_LT(worst, 2e-5);
    }
  }
}

// Compares the full blur with the building block it should equal, called three times in sequence.
// The orders of summation may differ, so the match is close rather than exact.
TEST(GaussianBlur, AgreesWithPlainPassByPassOrder) {
  // Horizontal, vertical, three times over, each pass over the whole plane.
  using hostweave::filters_detail::BoxBlurPass;
  for (const Size& s : std::vector<Size>{{150, 70}, {64, 200}, {5, 3}, {300, 129}, {2100, 5}}) {
    // Sigma 127 gives a box of 255 samples, far wider than the 5x3 plane, so nearly all of its
    // terms come from repeated edges.
    for (float sigma : {1.f, 6.f, 40.f, 127.f}) {
      auto fused = RandomPlane(s.w, s.h, 41);
      auto plain = fused;
      std::vector<float> scratch(plain.size());
      const int r = ExpectedRadius(sigma);
      for (int i = 0; i < 3; ++i) BoxBlurPass(plain.data(), scratch.data(), s.w, s.h, r);
      hostweave::GaussianBlur(fused.data(), s.w, s.h, sigma);
      for (size_t i = 0; i < fused.size(); ++i) ASSERT_NEAR(fused[i], plain[i], 2e-5f) << s.w << "x" << s.h << " " << sigma;
    }
  }
}

// Restores the row workers' thread limit when a test ends.
struct ThreadLimit {
  explicit ThreadLimit(unsigned n) { hostweave::SetParallelRangeLimit(n); }
  // Zero lifts the limit and does not bring back an earlier one, so an outer ThreadLimit no longer
  // holds once an inner one has ended.
  ~ThreadLimit() { hostweave::SetParallelRangeLimit(0); }
};

TEST(GaussianBlur, SameBytesOnAnyThreadCount) {
  // The rows' horizontal passes and the columns' vertical passes share one
  // team, the columns following the rows down: shapes with many bands and
  // strips, reaches shorter and longer than a band, one plane and three.
  struct Case {
    int w, h;
    float sigma;
  };
  const std::vector<Case> cases = {{517, 211, 1.f},  {517, 211, 9.f}, {1920, 97, 3.f}, {64, 900, 2.f},
                                   {300, 129, 60.f}, {2100, 5, 6.f},  {40, 30, 2.f}};
  for (const Case& c : cases) {
    const auto plane_in = RandomPlane(c.w, c.h, 51);
    const auto image_in = RandomImage(c.w, c.h, 52);
    std::vector<float> plane_want = plane_in, image_want = image_in;
    {
      // The inner scope ends the one-thread limit as soon as the reference results are ready.
      ThreadLimit one(1);
      hostweave::GaussianBlur(plane_want.data(), c.w, c.h, c.sigma);
      hostweave::GaussianBlur4(image_want.data(), c.w, c.h, c.sigma);
    }
    for (unsigned threads : {2u, 3u, 8u}) {
      ThreadLimit limit(threads);
      // Thread timing differs from run to run, so one matching result would prove little.
      for (int run = 0; run < 3; ++run) {
        auto plane = plane_in;
        auto image = image_in;
        hostweave::GaussianBlur(plane.data(), c.w, c.h, c.sigma);
        hostweave::GaussianBlur4(image.data(), c.w, c.h, c.sigma);
        // Bitwise equality is stricter than a tolerance: how the work is split must not change the
        // order in which samples are added.
        ASSERT_TRUE(BitIdentical(plane.data(), plane_want.data(), plane.size()))
            << c.w << "x" << c.h << " sigma " << c.sigma << " threads " << threads;
        ASSERT_TRUE(BitIdentical(image.data(), image_want.data(), image.size()))
            << c.w << "x" << c.h << " sigma " << c.sigma << " threads " << threads;
      }
    }
  }
}

TEST(GaussianBlur, ManyBlursOnEightThreadsAllFinish) {
  // Strips that wait for rows other threads are still passing, over and
  // over: a strip that slept through its band's end would hang here.
  ThreadLimit limit(8);
  const int w = 640, h = 120;
  const auto start = RandomPlane(w, h, 61);
  auto want = start;
  {
    ThreadLimit one(1);
    hostweave::GaussianBlur(want.data(), w, h, 12.f);
  }
  // The inner limit above reset the count to zero when it ended, so eight has to be set again for
  // the loop.
  hostweave::SetParallelRangeLimit(8);
  auto plane = start;
  for (int run = 0; run < 3000; ++run) {
    // The blur works in place, so each run needs the original samples again; otherwise the final
    // comparison would see thousands of blurs stacked up.
    std::copy(start.begin(), start.end(), plane.begin());
    hostweave::GaussianBlur(plane.data(), w, h, 12.f);
  }
  EXPECT_TRUE(BitIdentical(plane.data(), want.data(), plane.size()));
}

// Sigma 200 must act like radius 127. The plane is only three rows high, so the vertical passes
// consist almost wholly of repeated edge rows.
TEST(GaussianBlur, LargeRadiusIsCappedAt127) {
  const int w = 300, h = 3;
  auto plane = RandomPlane(w, h, 99);
  auto ref = BruteForceBox3(plane, w, h, 127);
  hostweave::GaussianBlur(plane.data(), w, h, 200.f);
  for (size_t i = 0; i < plane.size(); ++i) ASSERT_NEAR(plane[i], ref[i], 5e-5) << i;
}

// The radius is only visible through the debug line, so the exact text is compared. Infinity has
// to meet the cap before any conversion to int, since that conversion has no defined result for
// it.
TEST(GaussianBlur, BoxRadiusFollowsSigma) {
  struct Case {
    float sigma;
    const char* line;
  };
  const Case cases[] = {
      {0.5f, "BoxSizesForGauss: sigma=0.500000 \xE2\x86\x92 r=1 w=3"},
      {2.4f, "BoxSizesForGauss: sigma=2.400000 \xE2\x86\x92 r=2 w=5"},
      {2.5f, "BoxSizesForGauss: sigma=2.500000 \xE2\x86\x92 r=3 w=7"},
      {200.f, "BoxSizesForGauss: sigma=200.000000 \xE2\x86\x92 r=127 w=255"},
      {std::numeric_limits<float>::infinity(), "BoxSizesForGauss: sigma=inf \xE2\x86\x92 r=127 w=255"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the count below covers this one call.
    DebugCapture cap;
    std::vector<float> plane(6, 0.5f);
    hostweave::GaussianBlur(plane.data(), 3, 2, c.sigma);
    // ASSERT, because the next line reads element 0. One line for the whole blur shows that the
    // radius is reported once, not once per pass.
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], c.line);
  }
}

// NaN compares false with everything, so a plain sigma < 0.5 test would let it through. The blur
// and the mask blur run on the same plane, so one comparison covers both.
TEST(GaussianBlur, TooSmallOrNaNSigmaLeavesPlaneUnchanged) {
  for (float sigma : {0.4f, 0.f, -3.f, std::numeric_limits<float>::quiet_NaN()}) {
    auto plane = RandomPlane(20, 10, 3);
    const auto before = plane;
    hostweave::GaussianBlur(plane.data(), 20, 10, sigma);
    hostweave::BlurMask(plane.data(), 20, 10, sigma);
    EXPECT_TRUE(BitIdentical(plane.data(), before.data(), plane.size())) << sigma;
  }
}

// The weights of each box add up to 1 even where edge samples repeat, so a flat image may change
// only by rounding.
TEST(GaussianBlur, ConstantStaysConstantEvenWhenBoxIsWiderThanImage) {
  for (const Size& s : std::vector<Size>{{4, 4}, {4, 1}, {1, 4}, {33, 17}, {130, 5}}) {
    for (float sigma : {0.5f, 3.f, 10.f, 127.f}) {
      std::vector<float> plane(static_cast<size_t>(s.w) * s.h, 0.37f);
      hostweave::GaussianBlur(plane.data(), s.w, s.h, sigma);
      for (float v : plane) ASSERT_NEAR(v, 0.37f, 1e-5f) << s.w << "x" << s.h << " " << sigma;
      auto img = std::vector<float>(plane.size() * 4, 0.81f);
      hostweave::GaussianBlur4(img.data(), s.w, s.h, sigma);
      for (float v : img) ASSERT_NEAR(v, 0.81f, 1e-5f);
    }
  }
}

TEST(GaussianBlur, MatchesGaussianVarianceOfThreeBoxes) {
  // Three boxes of radius r give a kernel of variance r (r + 1) per axis.
  const int n = 101, c = 50;
  for (float sigma : {2.f, 4.f, 6.f}) {
    const int r = ExpectedRadius(sigma);
    std::vector<float> plane(n * n, 0.f);
    // Blurring a single lit sample returns the kernel itself, so its sum and spread can be
    // measured directly. The widest case, radius 6, reaches 18 samples from the centre at 50, so
    // nothing meets an edge.
    plane[c * n + c] = 1.f;
    hostweave::GaussianBlur(plane.data(), n, n, sigma);
    double sum = 0, var_x = 0, var_y = 0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double v = plane[y * n + x];
        sum += v;
        var_x += v * (x - c) * (x - c);
        var_y += v * (y - c) * (y - c);
      }
    EXPECT_NEAR(sum, 1.0, 1e-4);
    // For sigma 4 the radius is 4 and the expected variance 4 * 5 = 20. Measuring each axis
    // separately catches a pass that is missing or doubled in one direction.
    EXPECT_NEAR(var_x, r * (r + 1.0), 1e-2);
    EXPECT_NEAR(var_y, r * (r + 1.0), 1e-2);
  }
}

// With one sample in the blurred direction, all 2r + 1 terms are that same sample, and their mean
// returns it apart from rounding.
TEST(BoxPasses, OneSampleWideOrHighIsUnchangedByThatDirection) {
  using hostweave::filters_detail::BoxBlurH;
  using hostweave::filters_detail::BoxBlurV;
  for (int r : {1, 5, 127}) {
    const auto col = RandomPlane(1, 40, 5);
    std::vector<float> out(col.size());
    BoxBlurH(out.data(), col.data(), 1, 40, r);
    for (size_t i = 0; i < col.size(); ++i) EXPECT_NEAR(out[i], col[i], 1e-5f);
    const auto row = RandomPlane(40, 1, 6);
    // Cleared so that results left by the horizontal pass cannot pass for vertical ones.
    out.assign(row.size(), 0.f);
    BoxBlurV(out.data(), row.data(), 40, 1, r);
    for (size_t i = 0; i < row.size(); ++i) EXPECT_NEAR(out[i], row[i], 1e-5f);
  }
}

TEST(GaussianBlur, EmptyImagesAreLeftAlone) {
  std::vector<float> buf(16, 0.25f);
  const auto before = buf;
  for (Size s : std::vector<Size>{{0, 4}, {4, 0}, {0, 0}, {-3, 4}, {4, -1}}) {
    hostweave::GaussianBlur(buf.data(), s.w, s.h, 3.f);
    hostweave::GaussianBlur4(buf.data(), s.w, s.h, 3.f);
    hostweave::MedianFilter4(buf.data() + 8, buf.data(), s.w, s.h, 1.f);
  }
  EXPECT_TRUE(BitIdentical(buf.data(), before.data(), buf.size()));
  // A null image must return before any access; the test passes by not crashing.
  hostweave::GaussianBlur(nullptr, 4, 4, 3.f);
  hostweave::GaussianBlur4(nullptr, 4, 4, 3.f);
}

TEST(GaussianBlur4, AlphaUntouchedAndChannelsIndependent) {
  for (const Size& s : std::vector<Size>{{5, 3}, {150, 140}, {3, 300}}) {
    auto img = RandomImage(s.w, s.h, 11);
    const auto before = img;
    hostweave::GaussianBlur4(img.data(), s.w, s.h, 3.3f);
    const size_t n = static_cast<size_t>(s.w) * s.h;
    // The first of the four floats in a pixel is alpha, and its bytes must survive unchanged.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(std::memcmp(&img[4 * i], &before[4 * i], 4), 0);
    for (int c = 1; c <= 3; ++c) {
      std::vector<float> plane(n);
      for (size_t i = 0; i < n; ++i) plane[i] = before[4 * i + c];
      hostweave::GaussianBlur(plane.data(), s.w, s.h, 3.3f);
      // Each colour channel must equal, exactly, the same samples blurred as a plane on their own,
      // so nothing leaks between channels.
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(plane[i], img[4 * i + c]) << "channel " << c;
    }
  }
}

// Four callers blur at once, each on its own copy; anything the calls share internally must not
// mix their images. All copies exist before the first thread starts, so the captured references
// stay valid.
TEST(GaussianBlur4, ConcurrentCallsOnSeparateImages) {
  const int w = 300, h = 200;
  const auto src = RandomImage(w, h, 31);
  auto want = src;
  hostweave::GaussianBlur4(want.data(), w, h, 5.f);
  std::vector<std::vector<float>> copies(4, src);
  std::vector<std::thread> threads;
  for (auto& c : copies) threads.emplace_back([&c] { hostweave::GaussianBlur4(c.data(), w, h, 5.f); });
  for (auto& t : threads) t.join();
  for (const auto& c : copies) EXPECT_TRUE(BitIdentical(c.data(), want.data(), c.size()));
}

TEST(GaussianBlur4, SkipsBelowHalfAndNaN) {
  for (float sigma : {0.49f, std::numeric_limits<float>::quiet_NaN(), -1.f}) {
    auto img = RandomImage(9, 9, 2);
    const auto before = img;
    hostweave::GaussianBlur4(img.data(), 9, 9, sigma);
    EXPECT_TRUE(BitIdentical(img.data(), before.data(), img.size()));
  }
}

// The skipped call logs its reason and nothing else; the second logs the radius first and its
// summary after that.
TEST(GaussianBlur4, DebugLines) {
  DebugCapture cap;
  auto img = RandomImage(5, 3, 1);
  hostweave::GaussianBlur4(img.data(), 5, 3, 0.25f);
  hostweave::GaussianBlur4(img.data(), 5, 3, 2.5f);
  const std::vector<std::string> expected = {
      "GaussianBlur4: SKIPPED sigma=0.250000 < 0.5",
      "BoxSizesForGauss: sigma=2.500000 \xE2\x86\x92 r=3 w=7",
      "GaussianBlur4: 5x3 sigma=2.500000 radii=[3,3,3]",
  };
  EXPECT_EQ(cap.lines, expected);
}

// Sets the globals by hand because DebugCapture would turn on the very bit this test leaves clear.
// They are put back before the check, so a failure cannot affect later tests.
TEST(GaussianBlur4, NoDebugLinesWithoutTheBit) {
  std::vector<std::string> lines;
  g_lines = &lines;
  hostweave::SetFilterLogSink(CaptureLine);
  hostweave::g_debug_mask = 1 | 4;  // other bits mean nothing here
  auto img = RandomImage(5, 3, 1);
  hostweave::GaussianBlur4(img.data(), 5, 3, 2.5f);
  hostweave::g_debug_mask = 0;
  hostweave::SetFilterLogSink(nullptr);
  g_lines = nullptr;
  EXPECT_TRUE(lines.empty());
}

}  // namespace

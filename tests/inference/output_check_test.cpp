// Network outputs are outside data: the checks that run before decoding, and
// the decoders' own refusals of values beyond any image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "inference/aux_prep.h"
#include "inference/network_output_check.h"
#include "tracking/kadrix_decode.h"

namespace kx2 {
namespace {

// Messages are compared whole, and an empty one means the output is usable. The length is tested
// first: two values against a need of 3 give the size message without looking at either. More
// values than needed pass, and the limit itself, with either sign, still counts as in range.
TEST(NetworkOutputCheck, NamesTheNetworkAndTheOutput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> values;
        size_t need;
        std::string message;  // empty: usable
    };
    const Case cases[] = {
        {{1.f, -2.f, 3.f}, 3, ""},
        {{1.f, -2.f, 3.f}, 2, ""},
        {{kNetworkOutputLimit, -kNetworkOutputLimit}, 2, ""},
        {{}, 0, ""},
        {{1.f, 2.f}, 3, "RTMDet output dets holds 2 values (expected 3)"},
        {{1.f, nan}, 2, "RTMDet output dets holds the value nan at index 1"},
        {{-inf}, 1, "RTMDet output dets holds the value -inf at index 0"},
        {{0.f, 0.f, -9.8e20f}, 3, "RTMDet output dets holds the out-of-range value -9.8e+20 at index 2"},
        {{0.f, nan}, 1, ""},  // only the values the decoder reads are checked
    };
    for (const Case& c : cases)
        EXPECT_EQ(network_output_error("RTMDet", "dets", c.values, c.need), c.message) << c.message;
}

// Long outputs: the first failing value found wherever it lies (first and
// last of a block, across block ends, in a short last block, several
// failures), the same message as a plain scan value by value, for bounds
// below, at and above the largest float and a NaN bound.
TEST(NetworkOutputCheck, LongOutputsReportTheFirstFailingValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    // Reference for the expected text: one value at a time, stopping at the first failure, so the
    // index it names is the lowest one.
    auto plain = [](const std::vector<float>& v, size_t need, float limit) {
        for (size_t i = 0; i < need; ++i) {
            const float x = v[i];
            // Both tests are needed. With an infinite limit, inf <= inf holds, so only isfinite
            // refuses infinity. With a NaN limit the comparison is false for any x, so the scan
            // already stops at index 0, as it does for a limit of -1.
            if (std::isfinite(x) && std::fabs(x) <= limit) continue;
            char text[64];
            std::snprintf(text, sizeof text, "%g", static_cast<double>(x));
            return std::string("A1 output seg holds ") +
                   (std::isfinite(x) ? "the out-of-range value " : "the value ") + text + " at index " +
                   std::to_string(i);
        }
        return std::string();
    };
    // 1317 values: five full blocks of 256 and a short one of 37. Indices 255 and 256 lie on
    // either side of the first block end, and n - 1 is the end of the short block.
    const size_t n = 256 * 5 + 37;
    std::vector<float> base(n);
    // The background stays within 900 in size, so a limit of 900 lets all of it through. A limit
    // of 899 does not: sin(11) is about -0.99999, which gives about -899.99, so index 11 is
    // reported before the value put at 513.
    for (size_t i = 0; i < n; ++i) base[i] = std::sin(static_cast<float>(i)) * 900.f;
    const struct {
        std::vector<std::pair<size_t, float>> put;  // index, value
        float limit;
        size_t need;
    } cases[] = {
        {{}, kNetworkOutputLimit, n},
        {{{0, nan}}, kNetworkOutputLimit, n},
        {{{255, inf}}, kNetworkOutputLimit, n},
        {{{256, -inf}}, kNetworkOutputLimit, n},
        {{{n - 1, 2e6f}}, kNetworkOutputLimit, n},
        {{{n - 1, 2e6f}}, kNetworkOutputLimit, n - 1},
        {{{700, -3e6f}, {300, nan}, {900, inf}}, kNetworkOutputLimit, n},
        {{{513, 899.f}}, 899.f, n},
        {{{513, 900.5f}}, 900.f, n},
        {{{1000, big}}, inf, n},
        {{{1000, inf}}, inf, n},
        {{{1000, -big}}, big, n},
        {{{1001, nan}}, big, n},
        {{}, nan, n},
        {{}, -1.f, n},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that values put in by one case do not reach the next.
        std::vector<float> v = base;
        for (const auto& [i, x] : c.put) v[i] = x;
        const std::string want = plain(v, c.need, c.limit);
        EXPECT_EQ(network_output_error("A1", "seg", v, c.need, c.limit), want) << want;
    }
}

TEST(NetworkOutputCheck, BodyCropRefusesABoxBeyondAnyImage) {
    RtmposeCrop crop;
    // -9.8e20 is a finite float, so a test for NaN and infinity alone would let this box through.
    // The ordinary box at the end shows that the refusal is not a blanket one.
    const float huge[4] = {-9.8e20f, -9.8e20f, 12.f, 40.f};
    EXPECT_FALSE(rtmpose_crop(huge, crop));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float not_finite[4] = {0.f, 0.f, nan, 40.f};
    EXPECT_FALSE(rtmpose_crop(not_finite, crop));
    const float fine[4] = {10.f, 20.f, 50.f, 120.f};
    EXPECT_TRUE(rtmpose_crop(fine, crop));
}

TEST(NetworkOutputCheck, BodyCropFarOutsideTheFrameReadsNothing) {
    // A crop anywhere outside the frame, however far, samples no pixel: every
    // value is the normalised black of the padding.
    const std::vector<uint8_t> frame(8 * 6 * 3, 200);
    std::vector<float> near_tensor, far_tensor;
    // At step 1 the near crop covers 288 x 384 pixels from (-2000, -2000) and ends well before the
    // frame starts. The far offsets are beyond the range of a 64-bit integer, so they cannot be
    // turned into pixel indices directly.
    RtmposeCrop near_crop{-2000.0, -2000.0, 1.0}, far_crop{-9.8e20, 9.8e20, 1e18};
    rtmpose_preprocess(frame.data(), 8, 6, near_crop, near_tensor);
    rtmpose_preprocess(frame.data(), 8, 6, far_crop, far_tensor);
    ASSERT_EQ(near_tensor.size(), far_tensor.size());
    EXPECT_EQ(near_tensor, far_tensor);
    EXPECT_FLOAT_EQ(near_tensor[0], static_cast<float>(-123.675 / 58.395));
}

TEST(NetworkOutputCheck, DetectionCoreRefusesBoxesAndScoresThatAreNotUsable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // All parameters are zero and therefore finite, which leaves the boxes and scores as the only
    // source of an error here.
    const std::vector<float> params(2 * kFlameParamCount, 0.f);
    const std::vector<int64_t> bs{1, 2, 4}, ss{1, 2, 1}, ps{1, 2, kFlameParamCount};
    struct Case {
        std::vector<float> boxes, scores;
        std::string error;
    };
    // The index in a message counts through the flat array: index 7 is the fourth coordinate of
    // the second box. In the usable case the two boxes do not overlap and both scores are above
    // 0.3, so both detections are returned.
    const Case cases[] = {
        {{10, 10, 50, 50, 60, 60, 90, 90}, {0.9f, 0.8f}, ""},
        {{10, 10, 50, nan, 60, 60, 90, 90}, {0.9f, 0.8f}, "detection core output boxes holds the value nan at index 3"},
        {{10, 10, 50, 50, 60, 60, 90, 4e20f}, {0.9f, 0.8f},
         "detection core output boxes holds the out-of-range value 4e+20 at index 7"},
        {{10, 10, 50, 50, 60, 60, 90, 90}, {0.9f, nan}, "detection core output scores holds the value nan at index 1"},
    };
    for (const Case& c : cases) {
        std::vector<KadrixResult> results;
        std::string error;
        // One unusable value refuses the whole output: the count is 0 even when the other
        // detection is fine.
        const int n = KadrixPostprocessAll(c.boxes, bs, c.scores, ss, params, ps, 0.3f, results, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(n, c.error.empty() ? 2 : 0) << c.error;
    }
}

}  // namespace
}  // namespace kx2

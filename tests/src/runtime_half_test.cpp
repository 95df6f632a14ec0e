// Half-precision conversions: truncation on the way in, exact widening out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "src/half_float.h"
#include "src/onnx_session.h"

using hostweave::float_to_half_truncate;
using hostweave::half_to_float;

// The table probes the edges of the format: the last finite half, the first float past it, the
// subnormal range and both zeros. Comparing bits rather than values lets it tell 0x8000 from
// 0x0000.
TEST(HalfFloat, KnownBitPatterns) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        uint16_t bits;
    };
    // 2^-15 is half the smallest normal 2^-14, so it becomes the subnormal 512 * 2^-24, bits
    // 0x0200. The next half above 1.0 is 1 + 2^-10; the input just below it must fall to 0x3C00,
    // where rounding to nearest would give 0x3C01.
    const Case cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},  // truncated, not rounded up to infinity
        {65536.0f, 0x7C00},
        {1e30f, 0x7C00},
        {-1e30f, 0xFC00},
        {inf, 0x7C00},
        {-inf, 0xFC00},
        {1e-8f, 0x0000},
        {-1e-8f, 0x8000},
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -14), 0x0400},
        {std::ldexp(1.0f, -15), 0x0200},
        {1.0f + std::ldexp(1.0f, -10) - std::ldexp(1.0f, -20), 0x3C00},
        {-0.0f, 0x8000},
    };
    for (const Case& c : cases) EXPECT_EQ(float_to_half_truncate(c.in), c.bits) << c.in;
    // The mask drops the sign, so either sign of NaN passes.
    EXPECT_EQ(float_to_half_truncate(std::numeric_limits<float>::quiet_NaN()) & 0x7FFF, 0x7E00);
}

TEST(HalfFloat, WideningIsExactForEveryPattern) {
    // The counter is wider than the 16-bit pattern; a uint16_t would wrap after 0xFFFF and the
    // loop would never end.
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        const float f = half_to_float(static_cast<uint16_t>(h));
        const uint32_t exponent = (h >> 10) & 0x1F;
        const uint32_t fraction = h & 0x3FF;
        if (exponent == 31 && fraction != 0) {
            ASSERT_TRUE(std::isnan(f));
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            // The ten fraction bits of a half land at the top of the float's 23, hence the shift
            // by 13. Bits are compared because a NaN equals nothing, itself included.
            ASSERT_EQ((bits >> 13) & 0x3FF, fraction);  // payload kept
            ASSERT_EQ(bits >> 31, h >> 15);
            continue;
        }
        // Reference value from the definition of binary16.
        double ref = exponent == 0 ? std::ldexp(double(fraction), -24)
                                   : std::ldexp(1.0 + fraction / 1024.0, int(exponent) - 15);
        // For exponent 31 with a zero fraction the formula above gives 2^16 = 65536, so infinity
        // replaces it.
        if (exponent == 31) ref = std::numeric_limits<double>::infinity();
        if (h & 0x8000) ref = -ref;
        ASSERT_EQ(double(f), ref) << h;
        // -0.0 == 0.0 holds, so the comparison above would miss a lost sign at h = 0x8000.
        ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
        // Every finite half survives the round trip.
        ASSERT_EQ(float_to_half_truncate(f), static_cast<uint16_t>(h)) << h;
    }
}

TEST(HalfFloat, OutputConversionTable) {
    using hostweave::OnnxSession;
    const int64_t i64[2] = {3, -2};
    float out[2] = {9, 9};
    EXPECT_TRUE(OnnxSession::copy_output_as_float(i64, 7, 2, out));
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], -2.0f);
    // 1e300 is beyond the range of float and must arrive as infinity; -0.25 is exact in both
    // types.
    const double d[2] = {1e300, -0.25};
    EXPECT_TRUE(OnnxSession::copy_output_as_float(d, 11, 2, out));
    EXPECT_TRUE(std::isinf(out[0]));
    EXPECT_EQ(out[1], -0.25f);
    const uint8_t b[2] = {1, 0};
    EXPECT_TRUE(OnnxSession::copy_output_as_float(b, 9, 2, out));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 0.0f);
    // The fives show that the refused call itself writes the zeros: an element type it cannot
    // convert gives false and a cleared output.
    out[0] = out[1] = 5;
    EXPECT_FALSE(OnnxSession::copy_output_as_float(b, 8, 2, out));
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
}

namespace {
// The truncating conversion written out case by case.
uint16_t reference_half(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t fraction = bits & 0x7FFFFFu;
    // A NaN keeps its sign but loses its payload: each one becomes 0x7E00 or 0xFE00.
    if (exponent == 255) return static_cast<uint16_t>(sign | (fraction == 0 ? 0x7C00u : 0x7E00u));
    // Exponent 143 means 2^(143 - 127) = 65536, already past the largest finite half, 65504.
    if (exponent >= 143) return static_cast<uint16_t>(sign | 0x7C00u);
    // 112 is the difference of the two biases, 127 - 15. For 1.0 the exponent is 127, giving 15 <<
    // 10 = 0x3C00. Shifting out 13 fraction bits is the truncation.
    if (exponent >= 113) return static_cast<uint16_t>(sign | ((exponent - 112) << 10) | (fraction >> 13));
    // Subnormal halves have no implied leading one, so it is put in before the shift. For 2^-15
    // the exponent is 112 and 0x800000 >> 14 gives 0x0200. At 102 the shift is 24 and the result
    // is zero.
    if (exponent >= 102) return static_cast<uint16_t>(sign | ((fraction | 0x800000u) >> (126 - exponent)));
    return sign;
}
}  // namespace

TEST(HalfFloat, ArrayConversionMatchesTheCaseByCaseReference) {
    std::vector<float> src;
    // The 64-bit counter can pass 0xFFFFFFFF and end the loop. A step of 997 gives about 4.3
    // million samples, many in each of the 256 exponents.
    for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 997) {
        uint32_t bits = static_cast<uint32_t>(b);
        float f;
        std::memcpy(&f, &bits, 4);
        src.push_back(f);
    }
    std::vector<uint16_t> dst(src.size());
    float_to_half_truncate(src.data(), dst.data(), src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        const uint16_t want = reference_half(src[i]);
        if (std::isnan(src[i])) {
            // A positive NaN may come out with either sign, since the result's own sign bit is
            // merged into the expectation; a negative one has to stay negative.
            ASSERT_EQ(dst[i], want | (dst[i] & 0x8000)) << i;
        } else {
            ASSERT_EQ(dst[i], want) << src[i];
        }
    }
}

TEST(HalfFloat, ProcessorAndPortableConversionsAgree) {
    // Every pattern class in every lane of the eight-wide blocks, with blocks
    // made special (overflow, infinity, NaN with payload) at each position.
    const float nan_payload = [] {
        // All exponent bits are set and the top fraction bit is clear, which makes this a
        // signalling NaN.
        const uint32_t bits = 0x7FA12345u;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }();
    // 65519.9 and 65520 lie around the midpoint of 65504 and 65536, where rounding to nearest
    // would switch to infinity. 6.0e-8 and -5.9e-8 lie around 2^-24, the smallest half.
    const float specials[] = {65536.0f, -65536.0f, 65519.9f, 65520.0f, 1e30f, -INFINITY, INFINITY, NAN, -NAN,
                              nan_payload, 65504.0f, 6.0e-8f, -5.9e-8f, 1e-40f, -0.0f};
    std::vector<float> src;
    // 65537 is 0x10001, so sample k holds k in both its upper and its lower 16 bits, for k from 0
    // to 0xFFFF.
    for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 65537) {
        uint32_t bits = static_cast<uint32_t>(b);
        float f;
        std::memcpy(&f, &bits, 4);
        src.push_back(f);
    }
    for (float s : specials)
        for (int lane = 0; lane < 9; ++lane) {
            // The other values run from -1 to 1 in quarters and are exact halves. Groups of nine
            // shift by one lane against blocks of eight.
            for (int k = 0; k < 9; ++k) src.push_back(k == lane ? s : 0.25f * k - 1.0f);
        }
    // The lengths leave a remainder of seven and of six after the blocks of eight, then give no
    // full block, then nothing at all.
    for (size_t count : {src.size(), src.size() - 1, size_t(7), size_t(0)}) {
        // The extra element is a guard: the comparison runs to i == count, so one version writing
        // past the end shows as a difference.
        std::vector<uint16_t> fast(count + 1, 0xABCD), portable(count + 1, 0xABCD);
        hostweave::float_to_half_truncate(src.data(), fast.data(), count);
        hostweave::float_to_half_truncate_portable(src.data(), portable.data(), count);
        for (size_t i = 0; i <= count; ++i) ASSERT_EQ(fast[i], portable[i]) << i << " of " << count;
    }
}

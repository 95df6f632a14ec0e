// Head masks as a run keeps them between passes: one bit a pixel when every
// value is 0 or 1, the floats otherwise; either way they come back bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "effect/analysis/packed_mask.h"

namespace {

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

TEST(PackedMask, RoundTripsBitForBit) {
    std::vector<float> zero_one(518 * 7);
    for (size_t i = 0; i < zero_one.size(); ++i) zero_one[i] = (i * 7919) % 5 < 2 ? 1.f : 0.f;
    std::vector<float> soft = zero_one;
    soft[100] = 0.5f;
    std::vector<float> negative_zero = zero_one;
    negative_zero[3] = -0.f;
    std::vector<float> nan = zero_one;
    nan[64] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const std::vector<float>* values;
        bool packed;
    };
    const std::vector<float> empty, ones(65, 1.f);
    for (const Case& c : {Case{&zero_one, true}, Case{&ones, true}, Case{&soft, false}, Case{&negative_zero, false},
                          Case{&nan, false}, Case{&empty, false}}) {
        const kx2::PackedMask m = *c.values;
        EXPECT_EQ(m.size(), c.values->size());
        EXPECT_EQ(m.packed(), c.packed);
        EXPECT_TRUE(same_bits(m.unpack(), *c.values));
        if (c.packed) {
            EXPECT_LE(m.held_bytes(), c.values->size() / 8 + 8);
        }
    }
    kx2::PackedMask m = zero_one;
    m = soft;  // a second assignment replaces the first
    EXPECT_TRUE(same_bits(m.unpack(), soft));
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.unpack().empty());
}


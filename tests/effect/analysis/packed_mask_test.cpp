// What a run keeps between passes: head masks one bit a pixel when every value
// is 0 or 1 (the floats otherwise), depth maps in a file-mapped spill; either
// way they come back bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "effect/analysis/float_map_spill.h"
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


// Forty frames' maps, each its own, stored and read back in another order;
// a map of another size, a frame outside the clip and an empty map are
// refused; a frame never stored is not found.
TEST(FloatMapSpill, LongClipReadsBackEveryFrame) {
    const int frames = 40;
    const size_t floats = 518 * 3 + 1;  // slots that do not end on a page
    auto map_of = [&](int f) {
        std::vector<float> v(floats);
        for (size_t i = 0; i < floats; ++i) v[i] = float(f) * 1000.f + float(i) * 0.25f;
        v[floats - 1] = std::numeric_limits<float>::quiet_NaN();
        return v;
    };
    kx2::FloatMapSpill spill(frames);
    for (int f = 0; f < frames; ++f) {
        if (f == 17) continue;
        ASSERT_TRUE(spill.store(f, map_of(f))) << f;
    }
    EXPECT_FALSE(spill.store(3, std::vector<float>(floats + 1, 1.f)));
    EXPECT_FALSE(spill.store(frames, map_of(0)));
    EXPECT_FALSE(spill.store(-1, map_of(0)));
    EXPECT_FALSE(spill.store(5, {}));
    for (int f = frames - 1; f >= 0; --f) {
        std::vector<float> out;
        if (f == 17) {
            EXPECT_FALSE(spill.load(f, out));
            continue;
        }
        ASSERT_TRUE(spill.load(f, out)) << f;
        EXPECT_TRUE(same_bits(out, map_of(f))) << f;
    }
    kx2::FloatMapSpill none(0);
    EXPECT_FALSE(none.store(0, map_of(0)));
}

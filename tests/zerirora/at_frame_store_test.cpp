/*
 * Exercises storage for equal-sized frame slots, which lives in a file mapping or, if the caller
 * allows it, falls back to the heap. Create picks the backing from the free disk and memory,
 * frame() gives a slot's address or null when out of range, and WriteFrame fills a slot from
 * consecutive parts. Two guard types replace the measured free space and memory, so each backing
 * and each failure can be brought about at will. The last test covers the wrapper that counts in
 * floats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zerirora/at_atlas_store.h"
#include "zerirora/at_frame_store.h"

namespace {

// Overrides the free disk space for one scope; -1 restores the real measurement. Doing so in the
// destructor matters because a failed ASSERT leaves the test early, and the override would
// otherwise reach later tests.
struct FreeSpace {
    explicit FreeSpace(int64_t bytes) { at::detail::set_free_space_override(bytes); }
    ~FreeSpace() { at::detail::set_free_space_override(-1); }
};

TEST(AtFrameStore, InvalidDimensions) {
    const struct {
        uint64_t n, b;
    } cases[] = {{0, 16}, {4, 0}, {uint64_t(1) << 33, uint64_t(1) << 32}, {std::numeric_limits<uint64_t>::max(), 2}};
    for (const auto& c : cases) {
        at::MappedFrameStore s;
        std::string err;
        EXPECT_FALSE(s.Create(c.n, c.b, true, &err));
        EXPECT_EQ(err, "invalid atlas storage dimensions");
        EXPECT_EQ(s.frame(0), nullptr);
        EXPECT_EQ(s.frame_count(), 0u);
    }
}

TEST(AtFrameStore, MappedSlotsAreZeroAndDistinct) {
    at::MappedFrameStore s;
    ASSERT_TRUE(s.Create(3, 1000, false));
    ASSERT_NE(s.mapped_base(), nullptr);
    for (uint64_t i = 0; i < 3; ++i) {
        uint8_t* p = s.frame(i);
        ASSERT_NE(p, nullptr);
        // Earlier slots are already marked at this point, so finding zeros also shows that the
        // slots do not overlap.
        for (int k = 0; k < 1000; ++k) ASSERT_EQ(p[k], 0);
        p[0] = static_cast<uint8_t>(i + 1);
    }
    EXPECT_EQ(s.frame(1) - s.frame(0), 1000);
    EXPECT_EQ(s.frame(3), nullptr);
    // A second Create replaces everything.
    ASSERT_TRUE(s.Create(2, 500, false));
    EXPECT_EQ(s.frame(0)[0], 0);
    EXPECT_EQ(s.frame(2), nullptr);
    s.Release();
    EXPECT_EQ(s.frame(0), nullptr);
    EXPECT_EQ(s.frame_count(), 0u);
}

// Slots written in parts, on the file mapping and on the heap fallback: each
// slot reads back through frame() as the parts laid end to end (zeros for a
// part without bytes, longer than the shared block of zeros too), the rest of
// the slot and the other slots keep their bytes, a second write over a slot
// leaves nothing of the first within its parts, and parts longer than a slot
// or an index out of range are refused.
TEST(AtFrameStore, SlotsWrittenInPartsReadBack) {
    constexpr uint64_t kSlot = 200000;  // more than the zero block of 64 KiB
    auto pattern = [](size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        // i * 7 alone repeats after 256 bytes. The i >> 9 term changes the sequence from one
        // 512-byte stretch to the next, so a block copied to the wrong place is noticed.
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
        return v;
    };
    for (const bool mapped : {true, false}) {
        // Three slots need 600000 bytes, so a limit of 100 forces the heap, while -1 leaves the
        // real disk in use.
        FreeSpace space(mapped ? -1 : 100);
        at::MappedFrameStore s;
        ASSERT_TRUE(s.Create(3, kSlot, true));
        ASSERT_EQ(s.mapped_base() != nullptr, mapped);
        // A non-zero fill makes written zeros and untouched bytes distinguishable.
        for (uint64_t i = 0; i < 3; ++i) std::fill(s.frame(i), s.frame(i) + kSlot, uint8_t(0xEE));

        const std::vector<uint8_t> a = pattern(40, 1), b = pattern(70001, 2), c = pattern(3, 3);
        // The parts add up to 40 + 90000 + 70001 + 3 = 160044 bytes, leaving 39956 of the fill.
        // The zero part exceeds one 65536-byte block, and the odd length of b puts c at an odd
        // offset.
        const at::MappedFrameStore::Part first[] = {{a.data(), a.size()}, {nullptr, 90000}, {b.data(), b.size()},
                                                    {c.data(), c.size()}};
        ASSERT_TRUE(s.WriteFrame(1, first, 4)) << "mapped " << mapped;
        std::vector<uint8_t> want(kSlot, 0xEE);
        size_t at = 0;
        for (const auto& p : first) {
            for (size_t k = 0; k < p.size; ++k)
                want[at + k] = p.bytes ? static_cast<const uint8_t*>(p.bytes)[k] : 0;
            at += p.size;
        }
        EXPECT_EQ(std::vector<uint8_t>(s.frame(1), s.frame(1) + kSlot), want) << "mapped " << mapped;

        // The same slot again, other bytes where the first had zeros and
        // zeros where it had bytes.
        const std::vector<uint8_t> d = pattern(90040, 9);
        // This write ends at 40 + 90040 = 90080, within b of the first write, so the rest of b
        // must survive from there on.
        const at::MappedFrameStore::Part second[] = {{nullptr, 40}, {d.data(), d.size()}};
        ASSERT_TRUE(s.WriteFrame(1, second, 2));
        for (size_t k = 0; k < 40; ++k) want[k] = 0;
        for (size_t k = 0; k < d.size(); ++k) want[40 + k] = d[k];
        EXPECT_EQ(std::vector<uint8_t>(s.frame(1), s.frame(1) + kSlot), want) << "mapped " << mapped;

        // A whole slot, and the slots beside it untouched.
        const std::vector<uint8_t> whole = pattern(kSlot, 5);
        const at::MappedFrameStore::Part all{whole.data(), whole.size()};
        ASSERT_TRUE(s.WriteFrame(2, &all, 1));
        EXPECT_EQ(std::vector<uint8_t>(s.frame(2), s.frame(2) + kSlot), whole);
        EXPECT_EQ(std::vector<uint8_t>(s.frame(0), s.frame(0) + kSlot), std::vector<uint8_t>(kSlot, 0xEE));

        const at::MappedFrameStore::Part too_long[] = {{whole.data(), whole.size()}, {nullptr, 1}};
        EXPECT_FALSE(s.WriteFrame(0, too_long, 2));
        EXPECT_FALSE(s.WriteFrame(3, &all, 1));
        // Zero parts is a valid write that changes nothing, so a null list is accepted.
        EXPECT_TRUE(s.WriteFrame(0, nullptr, 0));
    }
}

TEST(AtFrameStore, TooLittleDiskFallsBackOrFails) {
    FreeSpace tiny(100);
    at::MappedFrameStore s;
    // The 256 bytes needed exceed the 100 reported free. The fallback succeeds, and a null
    // mapped_base() is how callers recognise it.
    ASSERT_TRUE(s.Create(4, 64, true));
    EXPECT_EQ(s.mapped_base(), nullptr);
    ASSERT_NE(s.frame(3), nullptr);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(s.frame(3)[k], 0);

    std::string err;
    EXPECT_FALSE(s.Create(4, 64, false, &err));
    EXPECT_EQ(err.rfind("could not create mapped frame storage", 0), 0u) << err;
    // A failed Create does not keep the earlier contents: the heap slots made above are gone.
    EXPECT_EQ(s.frame(0), nullptr);
}

struct FreeMemory {
    explicit FreeMemory(int64_t bytes) { at::detail::set_free_memory_override(bytes); }
    ~FreeMemory() { at::detail::set_free_memory_override(-1); }
};

TEST(AtFrameStore, StoresLeaveTheirReserves) {
    const uint64_t total = 4 * 1024;
    struct Case {
        int64_t disk, memory;
        bool fallback, ok, mapped;
        const char* message;
    };
    const int64_t D = static_cast<int64_t>(at::kDiskReserveBytes), M = static_cast<int64_t>(at::kMemoryReserveBytes);
    // Free space must exceed size plus reserve strictly: one byte over passes, an exact match
    // fails. Message sizes are rounded up to whole MiB, so 4096 bytes read as 1 MiB and 2048 MiB
    // plus 4 KiB as 2049. A memory value of -1 means no override.
    const Case cases[] = {
        {D + static_cast<int64_t>(total) + 1, -1, false, true, true, ""},
        {D + static_cast<int64_t>(total), -1, false, false, false,
         "could not create mapped frame storage: 1 MiB needed, 2049 MiB free on the temporary volume and 2048 MiB kept free"},
        {D, M + static_cast<int64_t>(total) + 1, true, true, false, ""},
        {D, M + static_cast<int64_t>(total), true, false, false,
         "could not allocate atlas storage: 1 MiB needed, 1025 MiB of memory available and 1024 MiB kept free"},
    };
    for (const Case& c : cases) {
        FreeSpace disk(c.disk);
        FreeMemory mem(c.memory);
        at::MappedFrameStore s;
        std::string err;
        EXPECT_EQ(s.Create(4, 1024, c.fallback, &err), c.ok) << c.disk << " " << c.memory;
        EXPECT_EQ(s.mapped_base() != nullptr, c.mapped) << c.disk << " " << c.memory;
        if (!c.ok) {
            EXPECT_EQ(err, c.message);
            EXPECT_EQ(s.frame(0), nullptr);
        }
    }
}

TEST(AtFrameStore, FloatAtlasStore) {
    at::FloatAtlasStore a;
    std::string err;
    // 2^62 floats of four bytes make 2^64 bytes, which wraps to 0 in 64 bits, so the count must be
    // checked before it is multiplied.
    EXPECT_FALSE(a.Create(1, uint64_t(1) << 62, &err));
    EXPECT_EQ(err, "invalid atlas storage dimensions");
    ASSERT_TRUE(a.Create(2, 3145728));
    EXPECT_EQ(a.bytes().frame_bytes(), 12582912u);
    ASSERT_NE(a.frame(1), nullptr);
    // The last float of the last slot, where a size mistaken for bytes would fall short: 3145728 *
    // 4 = 12582912.
    a.frame(1)[3145727] = 2.5f;
    EXPECT_EQ(a.frame(1)[3145727], 2.5f);
    EXPECT_EQ(a.frame(2), nullptr);
    // A rejected Create leaves the earlier store intact.
    EXPECT_FALSE(a.Create(1, uint64_t(1) << 62));
    EXPECT_EQ(a.frame(1)[3145727], 2.5f);

    at::set_scratch_dir("/x/y");
    EXPECT_EQ(at::scratch_dir(), "/x/y");
    // The directory is a process-wide setting, so it is reset to keep later tests from seeing this
    // path.
    at::set_scratch_dir("");
}

}  // namespace

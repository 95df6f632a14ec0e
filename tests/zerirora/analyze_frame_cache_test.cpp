#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/huge_pages.h"
#include "src/spent_buffers.h"
#include "zerirora/analyze_frame_cache.h"
#include "zerirora/argb_to_bgr.h"

namespace {

using Key = hostweave::SourceColorTransform;
constexpr Key kKey = Key::DisplayReferred;

struct FreeSpace {
    explicit FreeSpace(int64_t bytes) { at::detail::set_free_space_override(bytes); }
    ~FreeSpace() { at::detail::set_free_space_override(-1); }
};

std::vector<uint8_t> argb(int w, int h, uint8_t seed) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    for (size_t i = 0; i < v.size(); i += 4) v[i] = 255;
    return v;
}

// B, G, R of every A, R, G, B pixel, one pixel after another.
void argb_bgr_reference(const std::vector<uint8_t>& argb, std::vector<uint8_t>& bgr) {
    const size_t n = argb.size() / 4;
    bgr.resize(3 * n);
    for (size_t i = 0; i < n; ++i) {
        bgr[3 * i] = argb[4 * i + 3];
        bgr[3 * i + 1] = argb[4 * i + 2];
        bgr[3 * i + 2] = argb[4 * i + 1];
    }
}

TEST(AnalyzeFrameCache, EmptyClipRefusesEverything) {
    kx2::AnalyzeFrameCache c(0);
    const auto f = argb(2, 2, 1);
    const float crop[4] = {0, 0, 1, 1};
    const uint8_t plane[4] = {1, 2, 3, 4};
    kx2::A1DebugMaps m;
    m.width = m.height = 1;
    EXPECT_FALSE(c.StoreArgb(0, 2, 2, kKey, f.data(), f.size(), true));
    EXPECT_FALSE(c.StoreModal(0, 2, 2, 4, 4, kKey, crop, plane, 4));
    EXPECT_FALSE(c.StoreA1Debug(0, m));
    EXPECT_FALSE(c.has_data());
    EXPECT_EQ(kx2::AnalyzeFrameCache(-3).frame_count(), 0);
}

TEST(AnalyzeFrameCache, SourceFramesSizeMismatchAndHash) {
    kx2::AnalyzeFrameCache c(2);
    const auto a = argb(8, 4, 3);
    const auto b = argb(6, 3, 5);
    ASSERT_TRUE(c.StoreArgb(0, 8, 4, kKey, a.data(), a.size(), true));
    EXPECT_FALSE(c.StoreArgb(1, 6, 3, kKey, b.data(), b.size(), true));
    EXPECT_TRUE(c.compatible(8, 4, kKey));
    EXPECT_FALSE(c.compatible(8, 4, Key::LogC3));
    EXPECT_FALSE(c.StoreArgb(1, 8, 4, kKey, a.data(), a.size() - 1, true));
    EXPECT_FALSE(c.StoreArgb(2, 8, 4, kKey, a.data(), a.size(), true));
    EXPECT_FALSE(c.StoreArgb(1, 8, 4, kKey, nullptr, a.size(), true));
    EXPECT_EQ(c.source_content_hash(8, 4, kKey, false), 0u);  // frame 1 missing

    // Frame 1 not opaque: BGR yes, ARGB no; opaque-required hash 0.
    auto a1 = argb(8, 4, 9);
    a1[0] = 255, a1[1] = 10, a1[2] = 20, a1[3] = 30;
    ASSERT_TRUE(c.StoreArgb(1, 8, 4, kKey, a1.data(), a1.size(), false));
    std::vector<uint8_t> out;
    int w = 0, h = 0;
    EXPECT_FALSE(c.CopyArgb(1, kKey, out, w, h));
    ASSERT_TRUE(c.CopyBgr(1, kKey, out, w, h));
    ASSERT_EQ(out.size(), 8u * 4 * 3);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[1], 20);
    EXPECT_EQ(out[2], 10);
    ASSERT_TRUE(c.CopyArgb(0, kKey, out, w, h));
    EXPECT_EQ(out, a);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);
    EXPECT_FALSE(c.CopyArgb(0, Key::SceneLinear, out, w, h));

    EXPECT_EQ(c.source_content_hash(8, 4, kKey, true), 0u);
    const uint64_t hash = c.source_content_hash(8, 4, kKey, false);
    EXPECT_NE(hash, 0u);
    // Known answer: FNV-1a over the two frame hashes, least significant byte first.
    uint8_t words[16];
    const uint64_t hs[2] = {kx2::frame_content_hash(a.data(), a.size()),
                            kx2::frame_content_hash(a1.data(), a1.size())};
    for (int f = 0; f < 2; ++f)
        for (int k = 0; k < 8; ++k) words[8 * f + k] = static_cast<uint8_t>(hs[f] >> (8 * k));
    EXPECT_EQ(hash, kx2::fnv1a64(words, 16));
    EXPECT_TRUE(c.complete_source_coverage(8, 4, kKey, false));
    EXPECT_FALSE(c.complete_source_coverage(8, 4, kKey, true));
    EXPECT_EQ(c.valid_frames(), 2);
    EXPECT_EQ(kx2::fnv1a64(nullptr, 0), 0xCBF29CE484222325ull);
}

// Stores queued for the cache's writer read back as the same stores made
// in place: every reader (frames, coverage, content hash, size) sees a frame
// queued just before it, a wrong-sized frame is refused as before, and a
// cache dropped with stores still queued keeps them and ends cleanly.
TEST(AnalyzeFrameCache, QueuedStoresReadAsStoresMadeInPlace) {
    const int w = 64, h = 16, n = 12;
    kx2::AnalyzeFrameCache now(n), later(n);
    for (int f = 0; f < n; ++f) {
        const auto px = argb(w, h, static_cast<uint8_t>(f * 13));
        ASSERT_TRUE(now.StoreArgb(f, w, h, kKey, px.data(), px.size(), f % 3 != 0));
        later.StoreArgbLater(f, w, h, kKey, px, f % 3 != 0);
        std::vector<uint8_t> a, b;
        int aw = 0, ah = 0, bw = 0, bh = 0;
        ASSERT_TRUE(later.CopyBgr(f, kKey, b, bw, bh)) << f;
        ASSERT_TRUE(now.CopyBgr(f, kKey, a, aw, ah));
        EXPECT_EQ(a, b) << f;
        EXPECT_EQ(bw, w);
        EXPECT_EQ(bh, h);
        EXPECT_EQ(now.CopyArgb(f, kKey, a, aw, ah), later.CopyArgb(f, kKey, b, bw, bh)) << f;
        EXPECT_EQ(a, b) << f;
    }
    const auto small = argb(w / 2, h, 1);
    later.StoreArgbLater(0, w / 2, h, kKey, small, true);
    EXPECT_EQ(later.valid_frames(), n);
    EXPECT_TRUE(later.compatible(w, h, kKey));
    EXPECT_EQ(later.width(), w);
    EXPECT_TRUE(later.complete_source_coverage(w, h, kKey, false));
    EXPECT_EQ(later.source_content_hash(w, h, kKey, false), now.source_content_hash(w, h, kKey, false));
    EXPECT_NE(later.source_content_hash(w, h, kKey, false), 0u);

    auto dropped = std::make_unique<kx2::AnalyzeFrameCache>(n);
    for (int f = 0; f < n; ++f) dropped->StoreArgbLater(f, w, h, kKey, argb(w, h, 7), true);
    dropped.reset();
}

// With a pool of spent buffers, a queued frame's bytes go to the pool once
// stored, and a copy into an output without room takes the pool's memory:
// every frame still reads back as stored, whatever the output held before.
// Without the pool nothing is handed on.
TEST(AnalyzeFrameCache, StoredFramesHandTheirBuffersOnToCopies) {
    const int w = 64, h = 16, n = 6;
    kx2::AnalyzeFrameCache c(n);
    auto pool = std::make_shared<hostweave::SpentBuffers>(4);
    c.SetSpentBuffers(pool);
    for (int f = 0; f < n; ++f) c.StoreArgbLater(f, w, h, kKey, argb(w, h, static_cast<uint8_t>(9 * f)), true);
    c.FinishStores();
    EXPECT_EQ(pool->kept.size(), 4u);
    for (int f = 0; f < n; ++f) {
        std::vector<uint8_t> bgr, want;
        argb_bgr_reference(argb(w, h, static_cast<uint8_t>(9 * f)), want);
        int bw = 0, bh = 0;
        ASSERT_TRUE(c.CopyBgr(f, kKey, bgr, bw, bh)) << f;
        EXPECT_EQ(bgr, want) << f;
        EXPECT_EQ(pool->kept.size(), f < 4 ? 3u - static_cast<size_t>(f) : 0u) << f;
    }
    c.SetSpentBuffers(nullptr);
    c.StoreArgbLater(0, w, h, kKey, argb(w, h, 1), true);
    c.FinishStores();
    EXPECT_TRUE(pool->kept.empty());
}

// Queued frames bound for memory are copied into the cache's own memory
// (frames of two huge pages or more take the huge-page path: 1920 x 1080 is
// rounded up to whole huge pages, 1024 x 2100 is not, 1280 x 720 stays on small
// pages): each reads back as the same frame stored in place, a frame queued
// again over one in memory replaces it, frames past the memory share land in
// the store, and the content hash and the move out of memory see the same
// bytes.
TEST(AnalyzeFrameCache, QueuedFramesCopiedIntoMemoryReadAsStoredInPlace) {
    struct Size {
        int w, h;
    };
    for (const Size size : {Size{1024, 2100}, Size{1920, 1080}, Size{1280, 720}}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        const int w = size.w, h = size.h, n = 4;
        const uint64_t b = uint64_t(w) * h * 4;
        kx2::AnalyzeFrameCache now(n, kx2::AnalyzeFrameCache::kDefaultBudget, 3 * b);
        kx2::AnalyzeFrameCache later(n, kx2::AnalyzeFrameCache::kDefaultBudget, 3 * b);
        auto frame = [&](int f) { return argb(w, h, static_cast<uint8_t>(f * 29 + 3)); };
        for (int f = 0; f < n; ++f) {
            const auto px = frame(f);
            ASSERT_TRUE(now.StoreArgb(f, w, h, kKey, px.data(), px.size(), f != 1));
        }
        // Frame 1 first in place with other bytes, then queued over them.
        const auto stale = argb(w, h, 200);
        ASSERT_TRUE(later.StoreArgb(1, w, h, kKey, stale.data(), stale.size(), true));
        for (int f = 0; f < n; ++f) later.StoreArgbLater(f, w, h, kKey, frame(f), f != 1);
        EXPECT_EQ(later.resident_frames(), 3);
        EXPECT_EQ(later.frames_in_memory(), 3);
        for (int round = 0; round < 2; ++round) {
            for (int f = 0; f < n; ++f) {
                std::vector<uint8_t> got, want;
                int gw = 0, gh = 0, ww = 0, wh = 0;
                ASSERT_TRUE(later.CopyBgr(f, kKey, got, gw, gh)) << f;
                ASSERT_TRUE(now.CopyBgr(f, kKey, want, ww, wh)) << f;
                EXPECT_TRUE(got == want) << f;
                EXPECT_EQ(later.CopyArgb(f, kKey, got, gw, gh), f != 1) << f;
                if (f != 1) {
                    EXPECT_TRUE(got == frame(f)) << f;
                }
            }
            EXPECT_EQ(later.source_content_hash(w, h, kKey, false), now.source_content_hash(w, h, kKey, false));
            EXPECT_NE(later.source_content_hash(w, h, kKey, false), 0u);
            later.MoveFramesOutOfMemory();  // the second round reads the moved frames
        }
        EXPECT_EQ(later.frames_in_memory(), 0);
    }
}

// How much memory a frame kept on huge pages takes: whole huge pages when
// that adds at most an eighth, else the frame's own bytes.
TEST(AnalyzeFrameCache, FrameMemoryRoundedToWholeHugePagesWhenCheap) {
    const size_t mib = size_t(1) << 20;
    struct Case {
        size_t bytes, allocated;
    };
    for (const Case c : {Case{1920u * 1080u * 4u, 8 * mib},             // 7.9 MiB: four huge pages
                         Case{3840u * 2160u * 4u, 32 * mib},            // 31.6 MiB
                         Case{8 * mib, 8 * mib},                        // already whole
                         Case{1024u * 2100u * 4u, 1024u * 2100u * 4u},  // 8.2 MiB: 10 MiB would add 22 %
                         Case{2048u * 1080u * 4u, 2048u * 1080u * 4u},  // 8.4 MiB: 10 MiB would add 18 %
                         Case{7 * mib + mib / 2, 8 * mib},              // adds a fifteenth
                         Case{7 * mib, 7 * mib},                        // would add a seventh
                         Case{4 * mib + 1, 4 * mib + 1},                // 2 MiB more would double it
                         Case{0, 0}})
        EXPECT_EQ(kx2::huge_page_allocation_bytes(c.bytes), c.allocated) << c.bytes;
}

// ARGB to BGR over rows shared by the worker pool gives, for every size from
// one pixel to a 1920 x 1080 frame and a single long row, what one pass over
// the pixels in order gives, and writes nothing past the frame.
TEST(AnalyzeFrameCache, ArgbToBgrMatchesOnePassInOrder) {
    struct Size {
        int w, h;
    };
    for (const Size size : {Size{1, 1}, Size{7, 3}, Size{5000, 1}, Size{1, 777}, Size{1920, 1080}}) {
        const size_t n = size_t(size.w) * size_t(size.h);
        std::vector<uint8_t> argb(4 * n);
        for (size_t i = 0; i < argb.size(); ++i) argb[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        std::vector<uint8_t> want;
        argb_bgr_reference(argb, want);
        std::vector<uint8_t> got(3 * n + 16, 0xA5);
        kx2::argb_pixels_to_bgr(argb.data(), size.w, size.h, got.data());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << size.w << "x" << size.h;
        for (size_t i = 3 * n; i < got.size(); ++i) EXPECT_EQ(got[i], 0xA5) << size.w << "x" << size.h;
    }
    std::vector<uint8_t> untouched(3, 7);
    kx2::argb_pixels_to_bgr(nullptr, 0, 5, untouched.data());
    EXPECT_EQ(untouched, std::vector<uint8_t>(3, 7));
}

// Room made ahead of a fill: a vector with room enough keeps its memory and
// bytes; one with too little is replaced by an empty one with room, a huge
// page more than asked from two huge pages up; either way a frame read into
// it afterwards holds that frame's bytes alone.
TEST(AnalyzeFrameCache, RoomOnHugePagesThenReadsCarryNothingOver) {
    const size_t huge = kx2::kHugePageBytes;
    struct Case {
        size_t held, asked, min_room;
        bool replaced;
    };
    for (const Case c : {Case{0, 100, 100, true}, Case{0, 1920u * 1080u * 3u, 1920u * 1080u * 3u + huge, true},
                         Case{50, 2 * huge, 3 * huge, true}, Case{6 * huge, 1920u * 1080u * 3u, 6 * huge, false},
                         Case{100, 100, 100, false}, Case{0, 0, 0, false}}) {
        std::vector<uint8_t> v(c.held, 0x5C);
        const uint8_t* before = v.data();
        kx2::reserve_on_huge_pages(v, c.asked);
        EXPECT_GE(v.capacity(), c.min_room) << c.held << " " << c.asked;
        if (c.replaced) {
            EXPECT_TRUE(v.empty()) << c.held << " " << c.asked;
        } else {
            EXPECT_EQ(v.data(), before) << c.held << " " << c.asked;
            EXPECT_EQ(v, std::vector<uint8_t>(c.held, 0x5C)) << c.held << " " << c.asked;
        }
    }

    const int w = 1920, h = 1080;
    kx2::AnalyzeFrameCache cache(3);
    for (int f = 0; f < 3; ++f) {
        const auto px = argb(w, h, static_cast<uint8_t>(40 * f + 9));
        ASSERT_TRUE(cache.StoreArgb(f, w, h, kKey, px.data(), px.size(), true));
    }
    std::vector<uint8_t> want;
    int ww = 0, wh = 0;
    // A buffer holding frame 0, one larger than a frame, and an empty one.
    std::vector<uint8_t> same, larger(size_t(w) * h * 4, 0xEE), empty;
    ASSERT_TRUE(cache.CopyBgr(0, kKey, same, ww, wh));
    for (int f : {1, 2}) {
        ASSERT_TRUE(cache.CopyBgr(f, kKey, want, ww, wh));
        for (std::vector<uint8_t>* buffer : {&same, &larger, &empty}) {
            int bw = 0, bh = 0;
            ASSERT_TRUE(cache.CopyBgr(f, kKey, *buffer, bw, bh));
            EXPECT_TRUE(*buffer == want) << f;
        }
        std::vector<uint8_t> fresh;
        argb_bgr_reference(argb(w, h, static_cast<uint8_t>(40 * f + 9)), fresh);
        EXPECT_TRUE(fresh == want) << f;
    }
}

// Several threads copying frames out at once, into buffers that held other
// frames, while the frames kept in memory move to their file a frame at a
// time: every copy is its frame's, whole, on 1, 2, 3 and 8 threads.
TEST(AnalyzeFrameCache, CopiesOnManyThreadsWhileFramesMoveOut) {
    const int w = 333, h = 41, n = 12;
    const uint64_t b = uint64_t(w) * h * 4;
    std::vector<std::vector<uint8_t>> want(n);
    for (int f = 0; f < n; ++f) argb_bgr_reference(argb(w, h, static_cast<uint8_t>(f * 19 + 3)), want[size_t(f)]);
    for (int threads : {1, 2, 3, 8}) {
        kx2::AnalyzeFrameCache c(n, kx2::AnalyzeFrameCache::kDefaultBudget, 8 * b);  // 8 in memory, 4 in the store
        for (int f = 0; f < n; ++f) c.StoreArgbLater(f, w, h, kKey, argb(w, h, static_cast<uint8_t>(f * 19 + 3)), true);
        std::atomic<int> bad{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < threads; ++t)
            readers.emplace_back([&, t] {
                std::vector<uint8_t> buffer;
                for (int round = 0; round < 6; ++round)
                    for (int k = 0; k < n; ++k) {
                        const int f = (k * 5 + t + round) % n;
                        int bw = 0, bh = 0;
                        if (!c.CopyBgr(f, kKey, buffer, bw, bh) || bw != w || bh != h || buffer != want[size_t(f)])
                            ++bad;
                    }
            });
        c.MoveFramesOutOfMemoryLater();
        for (std::thread& r : readers) r.join();
        EXPECT_EQ(bad.load(), 0) << threads;
        // The move runs on the writer thread and may outlast the readers (on
        // two cores it often does): it is awaited, not assumed done.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (c.frames_in_memory() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(c.frames_in_memory(), 0) << threads;
    }
}

// The frame hash over lengths that cover the four word lanes, the single-word
// loop and the tail: every one-bit change anywhere, a swap of two words and a
// change of length give another value; never 0.
TEST(AnalyzeFrameCache, FrameHashSeesEveryBit) {
    for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(31), size_t(32), size_t(45), size_t(67)}) {
        std::vector<uint8_t> v(len);
        for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
        const uint64_t h = kx2::frame_content_hash(v.data(), len);
        EXPECT_NE(h, 0u);
        EXPECT_EQ(h, kx2::frame_content_hash(v.data(), len));
        for (size_t i = 0; i < len; ++i)
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> w = v;
                w[i] ^= static_cast<uint8_t>(1u << bit);
                EXPECT_NE(kx2::frame_content_hash(w.data(), len), h) << "len " << len << " byte " << i << " bit " << bit;
            }
        if (len >= 16) {
            std::vector<uint8_t> w = v;
            std::swap_ranges(w.begin(), w.begin() + 8, w.begin() + 8);
            EXPECT_NE(kx2::frame_content_hash(w.data(), len), h) << "len " << len;
        }
        if (len > 0) {
            EXPECT_NE(kx2::frame_content_hash(v.data(), len - 1), h) << "len " << len;
        }
    }
    const std::vector<uint8_t> zeros(64, 0);
    EXPECT_NE(kx2::frame_content_hash(zeros.data(), 64), kx2::frame_content_hash(zeros.data(), 56));
}

// Slots larger than a page and not a whole number of pages leave the resident
// set after every store and read; what comes back is what went in, again and
// again, for the frames, the modal planes and the debug maps.
TEST(AnalyzeFrameCache, SlotsReadBackAfterLeavingResidentMemory) {
    const int w = 1001, h = 3, frames = 5;  // 12012-byte frames
    kx2::AnalyzeFrameCache c(frames);
    std::vector<std::vector<uint8_t>> in;
    for (int f = 0; f < frames; ++f) {
        in.push_back(argb(w, h, f + 1));
        ASSERT_TRUE(c.StoreArgb(f, w, h, kKey, in.back().data(), in.back().size(), true));
        std::vector<uint8_t> plane(size_t(77) * 61);
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>((i + f) % 8);
        const float crop[4] = {1.f, 2.f, 3.f, float(f)};
        ASSERT_TRUE(c.StoreModal(f, 77, 61, w, h, kKey, crop, plane.data(), plane.size()));
        kx2::A1DebugMaps maps;
        maps.width = 77;
        maps.height = 61;
        maps.seg = plane;
        maps.conf.assign(plane.size(), 0.25f * float(f));
        maps.canonical.assign(3 * plane.size(), -1.5f * float(f));
        ASSERT_TRUE(c.StoreA1Debug(f, maps));
    }
    for (int round = 0; round < 2; ++round)
        for (int f = 0; f < frames; ++f) {
            std::vector<uint8_t> out, bgr;
            int ow = 0, oh = 0;
            ASSERT_TRUE(c.CopyArgb(f, kKey, out, ow, oh));
            EXPECT_EQ(out, in[size_t(f)]) << "frame " << f;
            ASSERT_TRUE(c.CopyBgr(f, kKey, bgr, ow, oh));
            ASSERT_EQ(bgr.size(), size_t(w) * h * 3);
            for (size_t i = 0; i < size_t(w) * h; i += 97)
                EXPECT_EQ(bgr[3 * i], in[size_t(f)][4 * i + 3]) << "frame " << f << " pixel " << i;
            std::vector<uint8_t> plane;
            int pw = 0, ph = 0;
            float crop[4] = {};
            ASSERT_TRUE(c.CopyModal(f, w, h, kKey, plane, pw, ph, crop));
            EXPECT_EQ(plane[100], static_cast<uint8_t>((100 + f) % 8));
            EXPECT_EQ(crop[3], float(f));
            kx2::A1DebugMaps maps;
            ASSERT_TRUE(c.CopyA1Debug(f, maps));
            EXPECT_EQ(maps.seg, plane);
            ASSERT_EQ(maps.canonical.size(), 3u * 77 * 61);
            EXPECT_EQ(maps.canonical.back(), -1.5f * float(f));
            EXPECT_EQ(maps.conf.front(), 0.25f * float(f));
        }
}

TEST(AnalyzeFrameCache, CapacityHalvesUntilTheDiskHoldsIt) {
    const int w = 16, h = 16;
    const uint64_t b = w * h * 4;
    // Room for 40 frames beside the volume's reserve.
    FreeSpace room(static_cast<int64_t>(40 * b + at::kDiskReserveBytes));
    kx2::AnalyzeFrameCache c(100);
    const auto f = argb(w, h, 1);
    ASSERT_TRUE(c.StoreArgb(0, w, h, kKey, f.data(), f.size(), true));
    EXPECT_EQ(c.capacity(), 25);
    EXPECT_TRUE(c.StoreArgb(24, w, h, kKey, f.data(), f.size(), true));
    EXPECT_FALSE(c.StoreArgb(25, w, h, kKey, f.data(), f.size(), true));
    EXPECT_FALSE(c.StoreArgb(99, w, h, kKey, f.data(), f.size(), true));
    EXPECT_EQ(c.source_content_hash(w, h, kKey, false), 0u);
}

// Frames kept in memory up to the given bytes and the rest in the mapped
// store read back as a cache with every frame in the store reads them, and
// hash the same; the split is in whole frames from the clip's start, within
// the budget, and a disk too short for the store keeps the memory's frames.
TEST(AnalyzeFrameCache, FramesInMemoryReadAsFramesInTheStore) {
    const int w = 40, h = 8, n = 9;
    const uint64_t b = uint64_t(w) * h * 4;
    struct Case {
        uint64_t resident_bytes;
        uint64_t budget;
        int64_t disk_free;  // < 0: the real figure
        int resident, capacity;
    };
    const Case cases[] = {
        {0, kx2::AnalyzeFrameCache::kDefaultBudget, -1, 0, n},  // every frame in the store
        {4 * b + b / 2, kx2::AnalyzeFrameCache::kDefaultBudget, -1, 4, n},
        {100 * b, kx2::AnalyzeFrameCache::kDefaultBudget, -1, n, n},  // no store at all
        {4 * b, 6 * b, -1, 4, 6},                                     // the budget holds six
        {100 * b, 3 * b, -1, 3, 3},                                   // memory within the budget
        {4 * b, kx2::AnalyzeFrameCache::kDefaultBudget, int64_t(at::kDiskReserveBytes), 4, 4},
    };
    kx2::AnalyzeFrameCache stored(n);
    for (int f = 0; f < n; ++f) {
        const auto px = argb(w, h, static_cast<uint8_t>(f * 11 + 1));
        ASSERT_TRUE(stored.StoreArgb(f, w, h, kKey, px.data(), px.size(), f != 2));
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "resident bytes " << k.resident_bytes << " budget " << k.budget);
        at::detail::set_free_space_override(k.disk_free);
        kx2::AnalyzeFrameCache c(n, k.budget, k.resident_bytes);
        for (int f = n - 1; f >= 0; --f) {  // the last frames first: the split is by index
            const auto px = argb(w, h, static_cast<uint8_t>(f * 11 + 1));
            if (f % 2)
                c.StoreArgbLater(f, w, h, kKey, px, f != 2);
            else
                EXPECT_EQ(c.StoreArgb(f, w, h, kKey, px.data(), px.size(), f != 2), f < k.capacity) << f;
        }
        at::detail::set_free_space_override(-1);
        EXPECT_EQ(c.resident_frames(), k.resident);
        EXPECT_EQ(c.capacity(), k.capacity);
        for (int round = 0; round < 2; ++round)
            for (int f = 0; f < n; ++f) {
                std::vector<uint8_t> got, want;
                int gw = 0, gh = 0, ww = 0, wh = 0;
                ASSERT_EQ(c.CopyBgr(f, kKey, got, gw, gh), f < k.capacity) << f;
                if (f >= k.capacity) continue;
                ASSERT_TRUE(stored.CopyBgr(f, kKey, want, ww, wh));
                EXPECT_EQ(got, want) << f;
                EXPECT_EQ(gw, w);
                EXPECT_EQ(gh, h);
                EXPECT_EQ(c.CopyArgb(f, kKey, got, gw, gh), f != 2) << f;
                if (f != 2) {
                    ASSERT_TRUE(stored.CopyArgb(f, kKey, want, ww, wh));
                    EXPECT_EQ(got, want) << f;
                }
            }
        if (k.capacity == n) {
            EXPECT_EQ(c.source_content_hash(w, h, kKey, false), stored.source_content_hash(w, h, kKey, false));
            EXPECT_NE(c.source_content_hash(w, h, kKey, false), 0u);
        }
    }
}

// Frames moved out of memory once a run is over read back as they were
// stored, frames stored after the move land beside them, and a move asked
// for on the writer thread neither holds up the readers nor outlives the
// cache.
TEST(AnalyzeFrameCache, FramesMovedOutOfMemoryReadTheSame) {
    const int w = 1001, h = 3, n = 6;  // slots not a whole number of pages
    const uint64_t b = uint64_t(w) * h * 4;
    kx2::AnalyzeFrameCache c(n, kx2::AnalyzeFrameCache::kDefaultBudget, 4 * b);
    for (int f = 0; f < n; ++f) {
        if (f == 2) continue;
        const auto px = argb(w, h, static_cast<uint8_t>(f + 40));
        ASSERT_TRUE(c.StoreArgb(f, w, h, kKey, px.data(), px.size(), true));
    }
    const uint64_t hash = c.source_content_hash(w, h, kKey, false);
    EXPECT_EQ(c.frames_in_memory(), 3);
    c.MoveFramesOutOfMemory();
    EXPECT_EQ(c.frames_in_memory(), 0);
    EXPECT_EQ(c.resident_frames(), 4);
    const auto late = argb(w, h, 42);
    ASSERT_TRUE(c.StoreArgb(2, w, h, kKey, late.data(), late.size(), true));
    EXPECT_EQ(c.frames_in_memory(), 0);
    for (int round = 0; round < 2; ++round)
        for (int f = 0; f < n; ++f) {
            std::vector<uint8_t> got;
            int gw = 0, gh = 0;
            ASSERT_TRUE(c.CopyArgb(f, kKey, got, gw, gh)) << f;
            EXPECT_EQ(got, argb(w, h, static_cast<uint8_t>(f + 40))) << f;
        }
    EXPECT_NE(hash, c.source_content_hash(w, h, kKey, false));  // frame 2 came in since

    for (int keep = 0; keep < 2; ++keep) {
        auto later = std::make_unique<kx2::AnalyzeFrameCache>(n, kx2::AnalyzeFrameCache::kDefaultBudget, 100 * b);
        for (int f = 0; f < n; ++f) later->StoreArgbLater(f, w, h, kKey, argb(w, h, static_cast<uint8_t>(f)), true);
        later->MoveFramesOutOfMemoryLater();
        if (!keep) {
            later.reset();  // goes without waiting for the move
            continue;
        }
        for (int f = 0; f < n; ++f) {
            std::vector<uint8_t> got;
            int gw = 0, gh = 0;
            ASSERT_TRUE(later->CopyArgb(f, kKey, got, gw, gh)) << f;
            EXPECT_EQ(got, argb(w, h, static_cast<uint8_t>(f))) << f;
        }
    }
}

TEST(AnalyzeFrameCache, NothingKeptWithinTheDiskReserve) {
    FreeSpace room(static_cast<int64_t>(at::kDiskReserveBytes));
    kx2::AnalyzeFrameCache c(4);
    const auto f = argb(4, 4, 1);
    EXPECT_FALSE(c.StoreArgb(0, 4, 4, kKey, f.data(), f.size(), true));
    EXPECT_EQ(c.capacity(), 0);
    EXPECT_FALSE(c.has_data());
}

TEST(AnalyzeFrameCache, BudgetBelowOneFrameFailsForGood) {
    kx2::AnalyzeFrameCache c(3, 10);
    const auto f = argb(2, 2, 1);
    EXPECT_FALSE(c.StoreArgb(0, 2, 2, kKey, f.data(), f.size(), true));
    EXPECT_FALSE(c.compatible(2, 2, kKey));
    EXPECT_EQ(c.capacity(), 0);
    // Planes are a separate kind of data and are unaffected.
    const float crop[4] = {1, 2, 3, 4};
    const uint8_t plane[2] = {1, 2};
    EXPECT_TRUE(c.StoreModal(0, 2, 1, 4, 4, kKey, crop, plane, 2));
}

TEST(AnalyzeFrameCache, Planes) {
    kx2::AnalyzeFrameCache c(2);
    const float crop[4] = {1.5f, 2, 30, 40};
    const std::vector<uint8_t> plane = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(c.StoreModal(0, 3, 2, 64, 48, kKey, crop, plane.data(), 5));
    EXPECT_FALSE(c.StoreModal(-1, 3, 2, 64, 48, kKey, crop, plane.data(), 6));
    EXPECT_FALSE(c.StoreModal(0, 3, 2, 64, 48, kKey, nullptr, plane.data(), 6));
    ASSERT_TRUE(c.StoreModal(0, 3, 2, 64, 48, kKey, crop, plane.data(), 6));
    EXPECT_FALSE(c.StoreModal(1, 2, 3, 64, 48, kKey, crop, plane.data(), 6));
    EXPECT_FALSE(c.StoreModal(1, 3, 2, 64, 48, Key::LogC3, crop, plane.data(), 6));
    EXPECT_FALSE(c.complete_modal_coverage(64, 48, kKey));
    ASSERT_TRUE(c.StoreModal(1, 3, 2, 64, 48, kKey, crop, plane.data(), 6));
    EXPECT_TRUE(c.complete_modal_coverage(64, 48, kKey));
    EXPECT_FALSE(c.complete_modal_coverage(64, 40, kKey));

    std::vector<uint8_t> out;
    int pw = 0, ph = 0, sw = 0, sh = 0;
    float got[4] = {};
    EXPECT_FALSE(c.CopyModal(0, 60, 48, kKey, out, pw, ph, got));
    EXPECT_FALSE(c.CopyModal(0, 64, 48, kKey, out, pw, ph, nullptr));
    ASSERT_TRUE(c.CopyModal(0, 64, 48, kKey, out, pw, ph, got));
    EXPECT_EQ(out, plane);
    ASSERT_TRUE(c.CopyModalFrame(0, kKey, out, pw, ph, sw, sh, got));
    EXPECT_EQ(pw, 3);
    EXPECT_EQ(ph, 2);
    EXPECT_EQ(sw, 64);
    EXPECT_EQ(sh, 48);
    EXPECT_EQ(got[0], 1.5f);
    EXPECT_EQ(got[3], 40.f);
    EXPECT_EQ(c.valid_modal_frames(), 2);
}

TEST(AnalyzeFrameCache, FailedPlaneStoreStaysFailed) {
    kx2::AnalyzeFrameCache c(2, 4 * 2 * 4);  // budget: two 4x4 frames
    const float crop[4] = {0, 0, 1, 1};
    const std::vector<uint8_t> plane(100, 1);  // 10x10 x 2 frames > budget
    EXPECT_FALSE(c.StoreModal(0, 10, 10, 20, 20, kKey, crop, plane.data(), 100));
    EXPECT_FALSE(c.StoreModal(0, 2, 2, 20, 20, kKey, crop, plane.data(), 4));
    const auto f = argb(2, 2, 4);
    EXPECT_TRUE(c.StoreArgb(0, 2, 2, kKey, f.data(), f.size(), true));
}

TEST(AnalyzeFrameCache, DebugMaps) {
    kx2::AnalyzeFrameCache c(3);
    kx2::A1DebugMaps m;
    m.width = 3;
    m.height = 3;  // n = 9, n mod 4 = 1: floats follow a pad byte
    m.plate_width = 1920;
    m.plate_height = 1080;
    m.crop = {{10, 20, 300, 400}};
    m.conf_scale = 2.5f;
    for (int i = 0; i < 9; ++i) {
        m.seg.push_back(static_cast<uint8_t>(i % 6));
        m.occseg.push_back(static_cast<uint8_t>(i % 8));
        m.gate.push_back(static_cast<uint8_t>(100 + i));
        m.conf.push_back(0.1f * i);
    }
    ASSERT_TRUE(c.StoreA1Debug(1, m));
    kx2::A1DebugMaps back;
    back.canonical = {1, 2, 3};
    ASSERT_TRUE(c.CopyA1Debug(1, back));
    EXPECT_EQ(back.seg, m.seg);
    EXPECT_EQ(back.occseg, m.occseg);
    EXPECT_EQ(back.gate, m.gate);
    EXPECT_EQ(back.conf, m.conf);
    EXPECT_TRUE(back.canonical.empty());
    EXPECT_EQ(back.crop, m.crop);
    EXPECT_EQ(back.conf_scale, 2.5f);
    EXPECT_EQ(back.plate_width, 1920);
    EXPECT_FALSE(c.CopyA1Debug(0, back));

    kx2::A1DebugMaps wrong = m;
    wrong.conf.pop_back();
    EXPECT_FALSE(c.StoreA1Debug(2, wrong));
    wrong = m;
    wrong.width = 4;
    wrong.seg.clear(), wrong.occseg.clear(), wrong.gate.clear(), wrong.conf.clear();
    EXPECT_FALSE(c.StoreA1Debug(2, wrong));  // size differs from the recorded one
    m.canonical.assign(27, 0.5f);
    m.seg.clear();
    ASSERT_TRUE(c.StoreA1Debug(2, m));
    ASSERT_TRUE(c.CopyA1Debug(2, back));
    EXPECT_TRUE(back.seg.empty());
    EXPECT_EQ(back.canonical, m.canonical);
    EXPECT_TRUE(c.has_data());
}

// The instance block swaps caches with atomic shared-pointer operations while
// readers keep their own counted reference for a whole call.
TEST(AnalyzeFrameCache, AtomicReplaceWhileReadersWork) {
    std::shared_ptr<kx2::AnalyzeFrameCache> slot = std::make_shared<kx2::AnalyzeFrameCache>(4);
    const auto f = argb(4, 4, 2);
    std::atomic<bool> stop{false};
    std::atomic<int> copies{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            std::vector<uint8_t> out;
            while (!stop.load()) {
                std::shared_ptr<kx2::AnalyzeFrameCache> c = std::atomic_load(&slot);
                c->StoreArgb(r, 4, 4, kKey, f.data(), f.size(), true);
                int w = 0, h = 0;
                if (c->CopyArgb(r, kKey, out, w, h)) {
                    EXPECT_EQ(out, f);
                    copies.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) std::atomic_store(&slot, std::make_shared<kx2::AnalyzeFrameCache>(4));
    while (copies.load() < 100) std::this_thread::yield();
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_GE(copies.load(), 100);
}

}  // namespace

// How Pass 1 reads ahead: frames read on a thread of their own arrive once,
// in order, never more than the depth ahead, and a frame the read-ahead
// cannot give is left to the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "effect/analysis/analysis_frame_source.h"
#include "zerirora/analyze_frame_cache.h"

namespace {

// A frame whose bytes say which frame it is.
std::vector<uint8_t> frame_bytes(int f, size_t size) {
    std::vector<uint8_t> px(size);
    for (size_t i = 0; i < size; ++i) px[i] = static_cast<uint8_t>((f * 37 + i * 11 + i / 251) & 0xFF);
    return px;
}

}  // namespace

// Frames read ahead arrive in order with their own bytes; the reader is never
// more than the depth ahead of the taker; failed reads and frames outside
// the range are false; a frame taken twice is false the second time.
TEST(FrameReadAhead, InOrderBoundedAndFailedReadsLeftToTheCaller) {
    for (int depth : {1, 3, 8}) {
        std::mutex mu;
        int reads = 0, taken = 0, most_ahead = 0;
        kx2::AnalysisFrameFetch read = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
            {
                std::lock_guard<std::mutex> lock(mu);
                ++reads;
                most_ahead = std::max(most_ahead, reads - taken);
            }
            if (f % 5 == 3) return false;
            px = frame_bytes(f, 48);
            w = 4;
            h = 4;
            return true;
        };
        kx2::FrameReadAhead ahead(read, 2, 20, depth);
        for (int f = 2; f < 20; ++f) {
            std::vector<uint8_t> px;
            int w = 0, h = 0;
            double waited = 0.0;
            const bool got = ahead.take(f, px, w, h, &waited);
            {
                std::lock_guard<std::mutex> lock(mu);
                ++taken;
            }
            EXPECT_EQ(got, f % 5 != 3) << f;
            if (got) {
                EXPECT_EQ(px, frame_bytes(f, 48)) << f;
                EXPECT_EQ(w, 4);
            }
            EXPECT_GE(waited, 0.0);
        }
        std::vector<uint8_t> px;
        int w = 0, h = 0;
        EXPECT_FALSE(ahead.take(19, px, w, h));  // already taken
        EXPECT_FALSE(ahead.take(20, px, w, h));  // past the range
        EXPECT_EQ(reads, 18);
        // `depth` waiting, one being read, one taken but not yet counted here.
        EXPECT_LE(most_ahead, depth + 2) << depth;
    }
}

// Frames passed over are dropped; a reader stopped half way (its owner gone)
// does not hang.
TEST(FrameReadAhead, SkippedFramesAndEarlyEnd) {
    std::atomic<int> reads{0};
    kx2::AnalysisFrameFetch read = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
        ++reads;
        px.assign(3, static_cast<uint8_t>(f));
        w = h = 1;
        return true;
    };
    {
        kx2::FrameReadAhead ahead(read, 0, 10, 2);
        std::vector<uint8_t> px;
        int w = 0, h = 0;
        ASSERT_TRUE(ahead.take(4, px, w, h));
        EXPECT_EQ(px[0], 4);
        EXPECT_FALSE(ahead.take(2, px, w, h));
        ASSERT_TRUE(ahead.take(5, px, w, h));
        EXPECT_EQ(px[0], 5);
    }
    EXPECT_LE(reads.load(), 10);
    kx2::FrameReadAhead none(kx2::AnalysisFrameFetch(), 0, 10, 2);
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    EXPECT_FALSE(none.take(0, px, w, h));
}

// A long clip read back through the cache-only fetch: every frame is its own
// (the cache's slots leave the resident set after each store and read), in
// BGR order, with stores from other threads going on meanwhile.
TEST(FrameReadAhead, CachedLongClipReadsBackEveryFrame) {
    const int n = 120, w = 16, h = 8;
    auto cache = std::make_shared<kx2::AnalyzeFrameCache>(n);
    const auto key = hostweave::SourceColorTransform::DisplayReferred;
    for (int f = 0; f < n; ++f) {
        const std::vector<uint8_t> argb = frame_bytes(f, size_t(w) * h * 4);
        ASSERT_TRUE(cache->StoreArgb(f, w, h, key, argb.data(), argb.size(), false));
    }
    kx2::FrameStoreTarget target;
    target.width = w;
    target.height = h;
    target.cache = cache;
    target.transform = key;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        kx2::A1DebugMaps maps;
        maps.width = 64;
        maps.height = 64;
        maps.conf.assign(64 * 64, 0.5f);
        for (int i = 0; !done.load(); i = (i + 1) % n) cache->StoreA1Debug(i, maps);
    });
    kx2::FrameReadAhead ahead(kx2::make_cache_only_fetch(target), 0, n, 4);
    for (int f = 0; f < n; ++f) {
        std::vector<uint8_t> bgr;
        int bw = 0, bh = 0;
        ASSERT_TRUE(ahead.take(f, bgr, bw, bh)) << f;
        ASSERT_EQ(bw, w);
        ASSERT_EQ(bgr.size(), size_t(w) * h * 3);
        const std::vector<uint8_t> argb = frame_bytes(f, size_t(w) * h * 4);
        for (size_t p = 0; p < size_t(w) * h; ++p) {
            ASSERT_EQ(bgr[3 * p], argb[4 * p + 3]) << f;
            ASSERT_EQ(bgr[3 * p + 1], argb[4 * p + 2]) << f;
            ASSERT_EQ(bgr[3 * p + 2], argb[4 * p + 1]) << f;
        }
    }
    done = true;
    writer.join();
    kx2::FrameStoreTarget other = target;
    other.width = w + 1;  // a cache of another size gives nothing
    std::vector<uint8_t> bgr;
    int bw = 0, bh = 0;
    EXPECT_FALSE(kx2::make_cache_only_fetch(other)(0, bgr, bw, bh));
}

// How Pass 1 reads ahead: frames read on threads of their own arrive once,
// in order, never more than the depth ahead, and a frame the read-ahead
// cannot give is left to the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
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

// Frame f's read takes a while that does not grow with f, so that with several
// threads later frames often finish first.
void uneven_pause(int f) { std::this_thread::sleep_for(std::chrono::microseconds(((f * 7919) % 5) * 300)); }

}  // namespace

// The same frames, bytes and failures on 1, 2, 3 and 8 threads and several
// depths, with reads finishing out of order: each frame handed out once, in
// order, none lost, and never more than the depth claimed ahead of the taker.
// Buffers handed back are read into again; a failed read that scribbled on
// its buffer hands nothing out, and no result holds another frame's bytes.
TEST(FrameReadAhead, ManyThreadsGiveTheFramesOfOne) {
    struct Case {
        int threads, depth;
    };
    for (const Case c : {Case{1, 1}, Case{1, 8}, Case{2, 2}, Case{2, 8}, Case{3, 3}, Case{3, 8}, Case{8, 8},
                         Case{8, 3}}) {
        std::mutex mu;
        int reads = 0, taken = 0, most_claimed = 0, in_flight = 0, most_in_flight = 0;
        std::condition_variable cv;
        std::vector<int> read_count(40, 0);
        kx2::AnalysisFrameFetch read = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
            {
                std::unique_lock<std::mutex> lock(mu);
                ++reads;
                ++read_count[size_t(f)];
                most_claimed = std::max(most_claimed, reads - taken);
                most_in_flight = std::max(most_in_flight, ++in_flight);
                cv.notify_all();
                // Frame 0's read lasts until another read has started (or
                // two seconds), so reads on two threads or more must overlap.
                if (f == 0 && c.threads >= 2 && c.depth >= 2) cv.wait_for(lock, std::chrono::seconds(2), [&] { return in_flight >= 2; });
            }
            uneven_pause(f);
            const bool ok = f % 7 != 4;
            // Sizes differ from frame to frame, so a buffer read into again
            // holds a longer earlier frame's bytes past the new one's end
            // unless the read sizes it.
            const size_t size = size_t(3 * (10 + (f * 13) % 17));
            if (ok) {
                px = frame_bytes(f, size);
                w = int(size / 3);
                h = 1;
            } else {
                px.assign(px.size() + 5, 0xAB);  // a failed read may leave anything behind
            }
            std::lock_guard<std::mutex> lock(mu);
            --in_flight;
            return ok;
        };
        kx2::FrameReadAhead ahead(read, 0, 40, c.depth, c.threads);
        std::vector<uint8_t> px;
        for (int f = 0; f < 40; ++f) {
            int w = 0, h = 0;
            const std::vector<uint8_t> before = px;
            const bool got = ahead.take(f, px, w, h);
            {
                std::lock_guard<std::mutex> lock(mu);
                ++taken;
            }
            const size_t size = size_t(3 * (10 + (f * 13) % 17));
            ASSERT_EQ(got, f % 7 != 4) << c.threads << "/" << c.depth << " frame " << f;
            if (got) {
                ASSERT_EQ(px, frame_bytes(f, size)) << c.threads << "/" << c.depth << " frame " << f;
                EXPECT_EQ(w, int(size / 3));
            } else {
                EXPECT_EQ(px, before) << "a failed take leaves the caller's buffer alone";
            }
        }
        EXPECT_EQ(reads, 40);
        for (int f = 0; f < 40; ++f) EXPECT_EQ(read_count[size_t(f)], 1) << f;
        EXPECT_LE(most_claimed, c.depth + 1) << c.threads << "/" << c.depth;
        EXPECT_LE(most_in_flight, std::min(c.threads, c.depth));
        if (c.threads >= 2 && c.depth >= 2) EXPECT_GE(most_in_flight, 2) << c.threads << "/" << c.depth;
    }
}

// A taker that jumps ahead drops the frames between, read or under way, and
// those not yet claimed are never read; the frames after the jump still come
// in order on every thread count.
TEST(FrameReadAhead, JumpsAheadDropFramesBetween) {
    for (int threads : {1, 2, 3, 8}) {
        std::mutex mu;
        std::vector<int> read_count(60, 0);
        kx2::AnalysisFrameFetch read = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
            {
                std::lock_guard<std::mutex> lock(mu);
                ++read_count[size_t(f)];
            }
            uneven_pause(f);
            px = frame_bytes(f, 30);
            w = 10;
            h = 1;
            return true;
        };
        kx2::FrameReadAhead ahead(read, 0, 60, 4, threads);
        std::vector<uint8_t> px;
        int w = 0, h = 0;
        for (int f : {0, 1, 2, 30, 31, 45, 59}) {
            ASSERT_TRUE(ahead.take(f, px, w, h)) << threads << " " << f;
            ASSERT_EQ(px, frame_bytes(f, 30)) << threads << " " << f;
        }
        EXPECT_FALSE(ahead.take(40, px, w, h));
        std::lock_guard<std::mutex> lock(mu);
        for (int f = 0; f < 60; ++f) EXPECT_LE(read_count[size_t(f)], 1) << f;
        // Past the first frames the threads stay within the depth of the
        // frames asked for: frames 10 to 25 are never claimed.
        for (int f = 10; f < 26; ++f) EXPECT_EQ(read_count[size_t(f)], 0) << threads << " " << f;
    }
}

// Cancel with reads under way: the read-ahead's owner goes while every thread
// is inside a read that has not finished; it waits for those reads, starts
// no more, and a read that throws is a failed read, not the end of the
// process.
TEST(FrameReadAhead, GoesWithReadsUnderWay) {
    for (int threads : {1, 2, 3, 8}) {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int started = 0, finished = 0;
        kx2::AnalysisFrameFetch read = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
            std::unique_lock<std::mutex> lock(mu);
            ++started;
            cv.notify_all();
            if (f >= 1) cv.wait(lock, [&] { return open; });
            ++finished;
            if (f == 0) throw std::runtime_error("read failed");
            px.assign(3, uint8_t(f));
            w = h = 1;
            return true;
        };
        auto ahead = std::make_unique<kx2::FrameReadAhead>(read, 0, 100, 8, threads);
        std::vector<uint8_t> px;
        int w = 0, h = 0;
        EXPECT_FALSE(ahead->take(0, px, w, h));  // it threw: the caller reads it itself
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return started >= 1 + std::min(threads, 8); });
        }
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::lock_guard<std::mutex> lock(mu);
            open = true;
            cv.notify_all();
        });
        ahead.reset();
        opener.join();
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(started, finished) << threads;
        EXPECT_LE(started, 1 + 8) << threads;  // frame 0, then at most the depth claimed
    }
}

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

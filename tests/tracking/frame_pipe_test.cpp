// The pre-pass's hand-over of fetched frames to the tracking thread: order
// kept, never more than its depth waiting, failed fetches carried through,
// frames pushed before the close still taken, an abort drops them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tracking/frame_pipe.h"

namespace {

kx2::PipedFrame piped(int f, bool ok) {
    kx2::PipedFrame p;
    p.frame = f;
    p.ok = ok;
    p.pixels.assign(3, static_cast<uint8_t>(f));
    return p;
}

TEST(FramePipe, KeepsTheOrderAndItsDepthAndCarriesFailures) {
    for (size_t depth : {size_t(1), size_t(2), size_t(5)}) {
        kx2::FramePipe pipe(depth);
        const int n = 200;
        std::thread producer([&] {
            for (int f = 0; f < n; ++f) {
                kx2::PipedFrame p = piped(f, f % 7 != 3);
                std::vector<uint8_t> reused = pipe.take_buffer();
                if (!reused.empty()) EXPECT_EQ(reused.size(), 3u);
                ASSERT_TRUE(pipe.push(std::move(p)));
            }
            pipe.close();
        });
        std::vector<int> seen;
        kx2::PipedFrame in;
        while (pipe.pop(in)) {
            seen.push_back(in.frame);
            EXPECT_EQ(in.ok, in.frame % 7 != 3) << in.frame;
            EXPECT_EQ(in.pixels, std::vector<uint8_t>(3, static_cast<uint8_t>(in.frame)));
            pipe.give_back(std::move(in.pixels));
            if (in.frame % 5 == 0) std::this_thread::yield();
        }
        producer.join();
        ASSERT_EQ(seen.size(), size_t(n)) << "depth " << depth;
        for (int f = 0; f < n; ++f) EXPECT_EQ(seen[size_t(f)], f);
        EXPECT_LE(pipe.most_waiting(), depth);
        EXPECT_GE(pipe.most_waiting(), 1u);
    }
}

TEST(FramePipe, CloseKeepsWhatWasPushedAndAbortDropsIt) {
    kx2::FramePipe closed(3);
    ASSERT_TRUE(closed.push(piped(0, true)));
    ASSERT_TRUE(closed.push(piped(1, false)));
    closed.close();
    EXPECT_FALSE(closed.push(piped(2, true)));
    kx2::PipedFrame in;
    ASSERT_TRUE(closed.pop(in));
    EXPECT_EQ(in.frame, 0);
    ASSERT_TRUE(closed.pop(in));
    EXPECT_EQ(in.frame, 1);
    EXPECT_FALSE(in.ok);
    EXPECT_FALSE(closed.pop(in));

    kx2::FramePipe aborted(1);
    ASSERT_TRUE(aborted.push(piped(0, true)));
    // A producer waiting for room is let go by the abort, its frame refused.
    std::thread blocked([&] { EXPECT_FALSE(aborted.push(piped(1, true))); });
    aborted.abort();
    blocked.join();
    EXPECT_FALSE(aborted.pop(in));
}

}  // namespace

// Frames handed from the thread that fetches them to the thread that tracks
// them, in the order they were fetched, with at most `depth` waiting, so that
// the fetch of one frame overlaps the tracking of the one before. The
// fetching side stays on its own thread (a host's images may only be asked
// for there); the tracking side hands each buffer back for a later fetch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace kx2 {

struct PipedFrame {
    int frame = -1;
    bool ok = false;  // false: the fetch failed (the frame is skipped as if never fetched)
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
    double fetch_ms = 0.0;  // the fetch's own time, for the frame's log line
};

class FramePipe {
public:
    explicit FramePipe(size_t depth);

    // Fetching side: waits while `depth` frames wait; false (the frame not
    // taken) once the pipe is closed.
    bool push(PipedFrame&& f);
    // Tracking side: the next frame in push order, waiting for it; false once
    // the pipe is closed and every frame pushed before has been taken.
    bool pop(PipedFrame& f);
    // No more frames: frames already pushed are still taken.
    void close();
    // Closes and drops the frames waiting (the tracking side gave up).
    void abort();

    // A used buffer back to the fetching side, and one for its next fetch
    // (empty when none came back).
    void give_back(std::vector<uint8_t>&& buffer);
    std::vector<uint8_t> take_buffer();

    // The most frames that ever waited at once.
    size_t most_waiting() const;

private:
    const size_t depth_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<PipedFrame> waiting_;
    std::vector<std::vector<uint8_t>> spare_;
    size_t most_waiting_ = 0;
    bool closed_ = false;
};

}  // namespace kx2

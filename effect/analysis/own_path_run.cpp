/*
 * Resets an Analyze run's per-frame storage and reads Pass 1's depth maps back from wherever the
 * worker left them, in memory or in the spill.
 */
#include "effect/analysis/own_path_run.h"

namespace kx2 {

// A negative frame count gives empty arrays; calling it again discards earlier results.
void OwnPathRun::size_arrays() {
    const size_t n = static_cast<size_t>(frame_count > 0 ? frame_count : 0);
    head_boxes.assign(n, HeadBox{});
    head_resolved.assign(n, 0);
    frames.assign(n, Pass1Frame{});
    frame_valid.assign(n, 0);
    lock_reacquired.assign(n, 0);
    lock_similarity.assign(n, 0.f);
    shelf_captures.assign(n, ShelfFrameCapture{});
    subject_boxes.assign(n, PersonBox{});
    subject_tracked.assign(n, 0);
    results.assign(n, FrameResult{});
    depth_spill = std::make_shared<FloatMapSpill>(static_cast<int>(n));
}

bool pass1_depth(const OwnPathRun& run, int frame, std::vector<float>& out) {
    if (frame < 0 || static_cast<size_t>(frame) >= run.frames.size()) return false;
    const Pass1Frame& p1 = run.frames[static_cast<size_t>(frame)];
    // An in-memory map that is empty counts as no map.
    if (!p1.depth_spilled) {
        out = p1.depth;
        return !out.empty();
    }
    return run.depth_spill && run.depth_spill->load(frame, out);
}

}  // namespace kx2

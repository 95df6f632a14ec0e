#include "effect/analysis/own_path_run.h"

namespace kx2 {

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
}

}  // namespace kx2

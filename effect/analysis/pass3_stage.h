// Pass 3 of the run's own path: the shoulder-shelf pre-pass, the depth seed
// and the per-frame fits with the identity held fixed.
#pragma once

#include <vector>

namespace kx2 {

struct OwnPathRun;
struct SolveVertexSets;

// Expression weight of the facial-movement choice (Full 0, Normal 1, Less 5,
// Barely 10, None 25; anything else 1).
double facial_movement_factor(int choice);

// Which identity keyframe a frame starts from: its own when it is one, else
// the nearest by frame distance (the earlier in the list on a tie); -1 when
// there is none.
int start_keyframe(const std::vector<int>& keyframe_frames, int frame);

// The head model's vertex sets, derived once per run.
const SolveVertexSets& run_vertex_sets(OwnPathRun& run);

}  // namespace kx2

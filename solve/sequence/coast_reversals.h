// After smoothing, a single frame whose head offset steps out and comes
// straight back is replaced by the halfway pose between its neighbours.
#pragma once

#include "solve/sequence/sequence_records.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kx2 {

// Weak-perspective frames. filled: one byte per frame (may be empty), 1 for
// frames an earlier pass replaced; set here for every frame replaced.
// Returns the number of frames replaced.
int32_t coast_reversals_after_smooth(std::vector<SolveFrame>& frames, std::vector<uint8_t>& filled,
                                     const std::vector<std::array<double, 4>>& boxes,
                                     const std::vector<uint8_t>& box_valid, const SequenceLog& log);

}  // namespace kx2

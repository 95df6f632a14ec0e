// Makes the per-frame body key points follow the head pose fill: kept frames
// lose implausible shoulders, filled frames copy the points of the keep their
// pose came from or lose theirs.
#pragma once

#include "solve/sequence/sequence_records.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kx2 {

// body[i]: COCO-17 points as x, y pairs in plate pixels (shoulders at 10..13).
// filled / source: the reject report's flags and hold sources. Returns the
// total number of changes.
int32_t conform_body_to_pose_fill(const std::vector<SolveFrame>& frames,
                                  std::vector<std::vector<float>>& body, std::vector<uint8_t>& body_ok,
                                  const std::vector<uint8_t>& filled, const std::vector<int32_t>& source,
                                  const std::vector<std::array<double, 4>>& boxes,
                                  const std::vector<uint8_t>& box_valid, const SequenceLog& log);

}  // namespace kx2

// Rewrites the head model's working skinning weights so the head follows
// joint 1 rigidly and the neck hands over smoothly to joint 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

struct VezModel;

// Returns the number of vertices whose joint-1 weight changed. A shelf
// vector with one byte per vertex selects the geodesic neck ramp, anything
// else the hop feathering over `hops` rings.
int32_t apply_head_joint_weight_override(VezModel& model, const std::vector<int32_t>& core, int32_t hops,
                                         std::string* message, const std::vector<uint8_t>* shelf);

}  // namespace kx2

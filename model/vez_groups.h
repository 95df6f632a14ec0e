#pragma once
// Vertex-group queries over the head model's named group weights.
#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

struct VezModel;

// The N weights of the first group with exactly this name, or null. Valid
// while the model stays loaded.
const float* vez_group_weights(const VezModel& model, const char* name);

// One byte per vertex: 1 where the weight is above 0.5 in at least one of the
// named groups. Names the model lacks are ignored.
std::vector<uint8_t> grp(const VezModel& model, const std::vector<std::string>& names);

// True when the weights exist and vertex v's weight reaches the threshold.
bool vez_vert_in_group(const float* weights, int v, float threshold);
// True when the weights exist and all three vertices reach the threshold.
bool vez_tri_fully_in_group(const float* weights, int a, int b, int c, float threshold);

}  // namespace kx2

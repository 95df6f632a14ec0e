// Per-frame trust (0..1) in a solved expression: low when the frame's fit
// error is large, when its correspondences barely cover the lips, or when its
// expression jumps for one frame and back.
#pragma once

#include "solve/sequence/sequence_records.h"

#include <cstdint>
#include <vector>

namespace kx2 {

struct VezModel;

// One value per frame of expressions (empty vector: no expression, trust 1).
// inputs may be shorter; missing entries act as unknown.
std::vector<float> compute_expression_trust(const std::vector<std::vector<double>>& expressions,
                                            const std::vector<ExprTrustInput>& inputs);

// Share of the lip-region vertices that the given correspondence vertices
// cover (each distinct vertex once), 0..1; 0 without lip groups.
double mouth_correspondence_coverage(const VezModel& model, const int32_t* vertex_indices, int count);

// Scales the values towards zero by strength x (1 - trust).
void subdue_expression(double* values, int count, float trust, float strength);

}  // namespace kx2

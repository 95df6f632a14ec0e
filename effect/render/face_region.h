// The head's front-facing face vertices, computed once per process from the
// template mesh: the stabilisation guard averages the face centre over them.
#pragma once

#include <cstdint>
#include <vector>

namespace kx2 {

struct VezModel;

// One byte per vertex: 1 where the vertex's mean template normal points
// forward (+z above 0.1).
std::vector<uint8_t> build_vez_face_region(const VezModel& model);

// The process-wide mask of the shared head model, built on the first call
// (empty when the model had not loaded by then).
const std::vector<uint8_t>& vez_face_region();

}  // namespace kx2

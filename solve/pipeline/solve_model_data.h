// The head model as the clip solves use it, with the per-vertex sets they
// derive from its named vertex groups, and the two routines that pose a
// solved frame back into vertices.
#pragma once

#include "model/vez_model.h"
#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

// Per-vertex sets derived from the model's named vertex groups.
struct SolveVertexSets {
  std::vector<int32_t> skin_vertices;  // skin_exterior > 0.5, increasing
  std::vector<int32_t> corr_vertices;  // skin or either eye, increasing
  std::vector<uint8_t> rigid_mask;     // 1 where no deforming group reaches
  std::vector<uint8_t> shelf_mask;     // skin strictly below the face mask
  std::vector<uint8_t> cranium_mask;   // skin above it, outside the face mask
};

struct SolveModelData : SolveVertexSets {
  VezModel model;
  bool loaded = false;

  SolveModelData() = default;
  SolveModelData(SolveModelData&&) = default;
  SolveModelData& operator=(SolveModelData&&) = default;
  SolveModelData(const SolveModelData&) = delete;
  SolveModelData& operator=(const SolveModelData&) = delete;
};

// Loads vez_head.npz and derives the vertex sets. On failure `out` is an
// empty, unloaded bundle and *error (when given) says why.
bool load_solve_model(const std::string& path, SolveModelData& out, std::string* error);

// The vertex sets of a loaded model; false (sets empty) when the skin group
// is missing.
bool derive_solve_vertex_sets(const VezModel& model, SolveVertexSets& out, std::string* error);

// Derives the vertex sets of an already loaded model held in `data.model`;
// false (and `loaded` false) when the skin group is missing.
bool build_solve_vertex_sets(SolveModelData& data, std::string* error);

// Model-space vertices of a solved frame (expression, joints, neck offset).
VezModel::MatX3d head_verts(const VezModel& model, const FrameResult& frame, const std::vector<double>& identity);

// Camera-space vertices: teeth pushed back, rotated, and translated unless
// rotation_only (weak-perspective callers apply their own scale and offset).
VezModel::MatX3d camera_verts(const VezModel& model, const FrameResult& frame, const std::vector<double>& identity,
                             bool rotation_only);

}  // namespace kx2

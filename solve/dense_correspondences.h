// Model-vertex correspondences from the dense canonical maps of a head crop.
#pragma once

#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

// Gate code per examined pixel (debug view of the correspondence gate).
enum CorrGateCode : uint8_t {
  kGateNotExamined = 0,
  kGateLowConfidence = 1,
  kGateNotForeground = 2,
  kGateOccluder = 3,
  kGateHair = 4,
  kGateSampled = 5,
  kGateOutsideSubject = 6,
};

// Maps are planar floats over rows x cols (plane c of pixel p at
// c*rows*cols + p). crop_rect = x0, y0, x1, y1 in plate pixels.
std::vector<Correspondence> build_correspondences(
    const float* canonical, const float* confidence, const float* foreground, int32_t rows, int32_t cols,
    const Eigen::MatrixXd& canonical_vertices, const double* crop_rect, int32_t crop_size,
    const SolverConfig& config, const std::vector<int32_t>* vertex_subset = nullptr,
    const float* occlusion_seg = nullptr, std::vector<uint8_t>* gate_codes = nullptr,
    const uint8_t* subject_mask = nullptr);

// List to the solvers' three parallel arrays. Rows whose target or weight is
// not finite, or whose weight is negative, are left out.
void pack_correspondences(const std::vector<Correspondence>& rows, std::vector<int32_t>& vertex_ids,
                          Eigen::MatrixXd& targets, std::vector<double>& weights);

// Compacts the three arrays in place, keeping row order: drops rows whose
// vertex lies outside [0, vertex_count), whose target is not finite, or whose
// weight (when weights are present) is not finite or negative. Returns the
// number of rows kept.
int32_t drop_unusable_rows(std::vector<int32_t>& vertex_ids, Eigen::MatrixXd& targets, std::vector<double>& weights,
                           int32_t vertex_count);

}  // namespace kx2

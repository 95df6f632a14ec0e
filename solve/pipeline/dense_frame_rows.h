// Correspondence rows of one dense head prediction, and the weight cut of
// rows on the cranium and shoulder shelf.
#pragma once

#include "inference/head_crop.h"
#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

// Rows from the prediction's canonical map (with its confidence, foreground
// and, when present, occlusion planes) over crop_rect, in the units of
// crop_rect. subject_map also hands in the prediction's byte map when it has
// the map's size. False (outputs untouched) without usable maps or rows.
bool dense_prediction_rows(const DensePrediction& dp, const Eigen::MatrixXd& canonical_vertices,
                           const double* crop_rect, const SolverConfig& config,
                           const std::vector<int32_t>* vertex_subset, bool subject_map,
                           std::vector<int32_t>& vertices, Eigen::MatrixXd& targets, std::vector<double>& weights);

// Below an off-face factor of 1, rows on cranium or shelf vertices have their
// weight multiplied by max(factor, 0).
void scale_off_face_rows(const std::vector<int32_t>& vertices, std::vector<double>& weights, double off_face_factor,
                         const std::vector<uint8_t>& cranium, const std::vector<uint8_t>& shelf);

}  // namespace kx2

// Lip-seam fit: moves the lower-face expression components of one solved
// frame so that the model's lips part or meet where the lip segmentation
// sees them part or meet. Weak-perspective frames only.
#pragma once

#include "model/vez_model.h"
#include "solve/solver_records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

// One frame's lip label map: 25 upper lip, 24 lower lip, anything else ignored.
struct LipSeamLabels {
  int32_t origin_x = 0;  // image x of column 0
  int32_t origin_y = 0;  // image y of row 0
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> labels;  // row-major, width x height
};

struct LipSeamConfig {
  int32_t bins = 9;
  double span = 0.7;
  int32_t min_columns = 2;
  double anchor_weight = 0.15;
  double damping = 0.02;
  int32_t iterations = 4;
  double closed_overlap_mm = 0.6;
};

struct LipSeamStats {
  int32_t seam_bins = 0;
  int32_t moves = 0;
  double cost_before = -1.0;
  double cost_after = -1.0;
  std::vector<double> upper_target;
  std::vector<double> lower_target;
  std::vector<double> upper_residual;
  std::vector<double> lower_residual;
};

// Never fails; the statistics say how far the fit got. Only the frame's
// expression entries listed in the rig's lf can change.
LipSeamStats fit_lip_seam_frame(const VezModel& model, const std::vector<double>& identity, FrameResult& frame,
                                const LipSeamLabels& labels, const LipSeamConfig& config);

// Developer harness: runs the fit over the cases of an archive and writes the
// results as text to output_path (and the per-bin values to output_path +
// ".bins").
bool lip_seam_parity(const VezModel& model, const std::string& archive_path, const std::string& output_path,
                     std::string& error);

namespace lip_seam_detail {

// The model's seam edge per bin: the lowest visible upper-lip vertex and the
// highest visible lower-lip vertex near the bin's x (crop pixels).
struct Edge {
  int32_t upper_vertex = -1;
  double upper_y = 0.0;
  int32_t lower_vertex = -1;
  double lower_y = 0.0;
};

// Edges of posed model-space vertices under (R row-major, t = tx, ty, s),
// crop origin (ox, oy), for bins centred at bin_x.
std::vector<Edge> model_edges(const VezModel& model, const VezModel::MatX3d& vertices, const double R[9],
                              const double t[3], double ox, double oy, const std::vector<double>& bin_x);

}  // namespace lip_seam_detail

}  // namespace kx2

// Pin-kind gate: drops ear and body landmark rows of one frame that fail
// geometric tests against the head box, an optional segmentation check,
// and a floor on the surviving rows.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx2 {

struct PinKindGateConfig {
  bool enabled = true;
  bool closeup_trust = true;
  bool ear_seg = false;
  bool ear_seg_drop_class0 = false;
  bool ear_order_check = true;
  double ear_out = 0.2;
  double body_below = 0.05;
  double body_side = 0.3;
  double box_margin = 0.05;
  double small_face = 0.1;
  double ear_min_separation = 0.15;
  double outlier_dist = 2.0;
  int32_t min_rows = 20;
};

struct PinKindGateStats {
  int32_t rows_in = 0;
  int32_t rows_out = 0;
  // The eight drop counters stay together so callers can sum them over frames.
  int32_t drop_ear_out = 0;
  int32_t drop_body_below = 0;
  int32_t drop_body_side = 0;
  int32_t drop_ear_pair = 0;
  int32_t drop_outlier = 0;
  int32_t drop_small = 0;
  int32_t drop_ear_seg = 0;
  int32_t rescued = 0;
  int32_t kept_ear = 0;
  int32_t kept_body = 0;
  bool is_small_face = false;
  double face_frac = 0.0;
};

// Which rows are ear or body pins, by vertex. pin_kind_lookup_loaded() reads
// the loaded pin landmark data.
struct PinKindLookup {
  bool flags_ready = false;
  std::function<bool(int32_t)> is_ear;
  std::function<bool(int32_t)> is_body;
  std::function<int(int32_t)> ear_side;  // 0 none, 1 or 2
};
PinKindLookup pin_kind_lookup_loaded();

// Body vertices that count as body pins without kind data, and that the
// occluded-pin drop always keeps.
extern const int32_t kFixedBodyPinVertices[5];

int32_t apply_pin_kind_gate(std::vector<int32_t>& vertices, Eigen::MatrixXd& targets, std::vector<double>& weights,
                            const double* head_box, int32_t frame_width, int32_t frame_height,
                            const PinKindGateConfig& config, PinKindGateStats* stats, const float* seg6,
                            const float* occseg8, int32_t map_rows, int32_t map_cols, const double* crop_rect);

int32_t apply_pin_kind_gate_with(const PinKindLookup& kinds, std::vector<int32_t>& vertices, Eigen::MatrixXd& targets,
                                 std::vector<double>& weights, const double* head_box, int32_t frame_width,
                                 int32_t frame_height, const PinKindGateConfig& config, PinKindGateStats* stats,
                                 const float* seg6, const float* occseg8, int32_t map_rows, int32_t map_cols,
                                 const double* crop_rect);

std::string pin_kind_gate_summary_line(const PinKindGateStats& totals, int32_t frames, int32_t frames_touched,
                                       int32_t rows_dropped);

// Removes rows whose target lies on a hand or held-object pixel of the
// 8-class occlusion segmentation; fixed body pins always stay.
int32_t drop_occluded_pins(std::vector<int32_t>& vertices, Eigen::MatrixXd& targets, std::vector<double>& weights,
                           const float* occseg8, int32_t map_rows, int32_t map_cols, const double* crop_rect);

}  // namespace kx2

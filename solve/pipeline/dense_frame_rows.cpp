// Correspondence rows of one dense head prediction.
#include "solve/pipeline/dense_frame_rows.h"

#include "solve/dense_correspondences.h"

#include <algorithm>

namespace kx2 {
namespace {

// Turns a head prediction into three parallel row arrays and lowers the weight of chosen rows.
// Plane sizes are checked before raw pointers go to build_correspondences. The weight cut works in
// place, so running it twice on the same rows applies the factor twice.
constexpr int kCrop = 518;

bool plane_ok(const std::vector<float>& v, size_t planes, size_t px) { return px > 0 && v.size() == planes * px; }

}  // namespace

bool dense_prediction_rows(const DensePrediction& dp, const Eigen::MatrixXd& canon, const double* crop_rect,
                           const SolverConfig& config, const std::vector<int32_t>* subset, bool subject_map,
                           std::vector<int32_t>& vertices, Eigen::MatrixXd& targets, std::vector<double>& weights) {
  // Negative sizes count as zero, and plane_ok refuses an empty map.
  const size_t P = size_t(std::max(0, dp.map_width)) * size_t(std::max(0, dp.map_height));
  if (!plane_ok(dp.canonical, 3, P) || !plane_ok(dp.confidence, 1, P)) return false;
  // Foreground, occlusion and subject planes are optional: one of the wrong size is passed as
  // null, and the rows are built without it.
  const float* fg = plane_ok(dp.mask, 1, P) ? dp.mask.data() : nullptr;
  const float* occ = plane_ok(dp.occseg, 8, P) ? dp.occseg.data() : nullptr;
  const uint8_t* subject = subject_map && dp.in_frame.size() == P ? dp.in_frame.data() : nullptr;
  const std::vector<Correspondence> rows =
      build_correspondences(dp.canonical.data(), dp.confidence.data(), fg, dp.map_height, dp.map_width, canon,
                            crop_rect, kCrop, config, subset, occ, nullptr, subject);
  if (rows.empty()) return false;
  pack_correspondences(rows, vertices, targets, weights);
  return true;
}

void scale_off_face_rows(const std::vector<int32_t>& vertices, std::vector<double>& weights, double off,
                         const std::vector<uint8_t>& cranium, const std::vector<uint8_t>& shelf) {
  // The negated test also leaves the weights alone for a NaN factor.
  if (!(off < 1.0) || (cranium.empty() && shelf.empty())) return;
  const double f = std::max(off, 0.0);
  for (size_t r = 0; r < vertices.size() && r < weights.size(); ++r) {
    const int32_t v = vertices[r];
    // A negative index would turn into a huge unsigned one.
    if (v < 0) continue;
    const bool cr = size_t(v) < cranium.size() && cranium[size_t(v)];
    const bool sh = size_t(v) < shelf.size() && shelf[size_t(v)];
    // A vertex in both masks is cut once: weight 0.8 with factor 0.1 becomes 0.08, not 0.008.
    if (cr || sh) weights[r] *= f;
  }
}

}  // namespace kx2

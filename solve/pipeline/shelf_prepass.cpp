// Shoulder-shelf prepass.
#include "solve/pipeline/shelf_prepass.h"

#include "inference/engine.h"
#include "inference/sapiens_lm.h"
#include "model/shelf_geometry.h"
#include "model/vez_model.h"
#include "model/rotation.h"

#include <cmath>

namespace kx2 {

// Recovers a smoothed head-model rotation series for a clip from three body anchors. Each frame
// first has its anchors' plate positions stored in a ShelfFrameCapture; the clip pass then takes
// all captures at once, indexed by the same frame number it hands to the fetch callback. For a
// complete capture it fetches the pixels, samples a point map around each anchor with a radius
// taken from the smoothed head box, and fits the model anchors to the sampled points. Rotations
// are smoothed together only after the last frame, and frames that gave no fit stay marked
// invalid.
void shelf_capture_frame(const std::vector<double>& points, const std::vector<double>& confidences, double ox,
                         double oy, double scale, int32_t crop, const double* crop_rect,
                         const std::array<double, 4>& head_box, ShelfFrameCapture& capture) {
  capture.captured = true;
  capture.head_box = head_box;
  // Cleared before the early returns, so a frame without usable landmarks still lends its head box
  // to the box smoothing but is skipped for fitting.
  capture.complete = false;
  const std::vector<int32_t> anchors = sapiens_lm_body_anchor_vertices();
  if (anchors.size() < 3 || !crop_rect) return;
  SapiensLMRows rows;
  if (!sapiens_lm_rows(points, confidences, ox, oy, scale, crop, rows, true)) return;
  std::vector<int32_t> ids;
  std::vector<double> xy, w;
  sapiens_lm_to_plate(ids, xy, w, rows, crop_rect, crop);
  int found = 0;
  for (int a = 0; a < 3; ++a) {
    // The first row with the anchor's id wins. The break also keeps a repeated id from raising
    // found twice, so 3 means that each anchor was matched.
    for (size_t r = 0; r < ids.size() && 2 * r + 1 < xy.size(); ++r) {
      if (ids[r] != anchors[static_cast<size_t>(a)]) continue;
      capture.anchor_px[static_cast<size_t>(a)] = {xy[2 * r], xy[2 * r + 1]};
      ++found;
      break;
    }
  }
  capture.complete = found == 3;
}

ShelfClipResult shelf_run_clip_prepass_with(const ShelfPointMap& pointmap, const std::vector<int32_t>& anchors,
                                            const VezModel& model, const std::vector<double>& identity,
                                            const std::vector<ShelfFrameCapture>& captures, const ShelfFetch& fetch,
                                            int32_t box_window, int32_t rot_window, double box_fraction,
                                            int32_t min_samples, const ShelfCancel& cancel) {
  ShelfClipResult out;
  const int n = static_cast<int>(captures.size());
  if (anchors.size() < 3 || n == 0) return out;
  const std::vector<int32_t> ids(anchors.begin(), anchors.begin() + 3);
  Eigen::VectorXd id = Eigen::VectorXd::Zero(kVezIdentity);
  // A short identity leaves the remaining coefficients at zero, and entries past kVezIdentity are
  // ignored.
  for (size_t i = 0; i < identity.size() && i < size_t(kVezIdentity); ++i) id(Eigen::Index(i)) = identity[i];
  const MeshPoints A = model.posed_vertices_at(ids, id, Eigen::VectorXd::Zero(kVezExpression));
  const Eigen::RowVector3d centroid = A.colwise().mean();

  std::vector<Eigen::Vector4d> boxes(static_cast<size_t>(n));
  std::vector<uint8_t> flags(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const ShelfFrameCapture& c = captures[static_cast<size_t>(k)];
    // Uncaptured frames keep their slot with flag 0, so that an index into boxes or smooth remains
    // a frame number.
    flags[size_t(k)] = c.captured ? 1 : 0;
    boxes[size_t(k)] = Eigen::Vector4d(c.head_box[0], c.head_box[1], c.head_box[2], c.head_box[3]);
  }
  const std::vector<Eigen::Vector4d> smooth = smooth_boxes(boxes, flags, box_window, 3);

  std::vector<Eigen::Vector3d> rotvecs(static_cast<size_t>(n), Eigen::Vector3d::Zero());
  std::vector<uint8_t> marked(static_cast<size_t>(n), 0);
  std::vector<uint8_t> pixels;
  std::vector<float> points;
  for (int k = 0; k < n; ++k) {
    // The callback returns true to go on. False discards the rotations fitted so far and returns a
    // default result with ok false.
    if (cancel && !cancel(k, n)) return ShelfClipResult();
    const ShelfFrameCapture& c = captures[size_t(k)];
    if (!c.captured || !c.complete) continue;
    const double bw = size_t(k) < smooth.size() ? smooth[size_t(k)](2) - smooth[size_t(k)](0) : 0.0;
    const double rr = box_fraction * bw;
    // With box_fraction 0.02, a 400 pixel wide box gives radius 8, while a 60 pixel one gives 1.2,
    // rounds to 1 and is raised to 2. A non-finite width also ends at 2, and the 1e6 cap limits
    // large values before the integer cast.
    const int radius = std::isfinite(rr) ? std::max(2, static_cast<int>(std::lround(std::min(rr, 1e6)))) : 2;
    int w = 0, h = 0;
    pixels.clear();
    if (!fetch || !fetch(k, pixels, w, h) || pixels.empty() || w < 1 || h < 1 ||
        pixels.size() < size_t(w) * size_t(h) * 3)
      continue;
    points.clear();
    if (!pointmap || !pointmap(pixels.data(), w, h, points) || points.size() < size_t(w) * size_t(h) * 3) continue;
    MeshPoints P(3, 3);
    bool ok = true;
    for (int a = 0; a < 3 && ok; ++a) {
      Eigen::Vector3d xyz;
      const auto& px = c.anchor_px[size_t(a)];
      ok = std::isfinite(px[0]) && std::isfinite(px[1]) &&
           sample_pointmap_xyz(points.data(), h, w, px[0], px[1], radius, min_samples, xyz);
      if (ok) P.row(a) = xyz.transpose();
    }
    if (!ok) continue;
    Eigen::Matrix3d R;
    double scale = 1.0;
    Eigen::Vector3d t;
    // Row a of A and row a of P are the same anchor. Only the rotation is kept; scale and
    // translation are dropped.
    fit_similarity_3d(A, P, nullptr, R, scale, t);
    if (!R.allFinite()) continue;
    rotvecs[size_t(k)] = logmap(R);
    marked[size_t(k)] = 1;
  }
  // Set before the count check, so the centroid is filled even when too few frames were fitted and
  // ok stays false.
  out.anchor_centroid = {centroid(0), centroid(1), centroid(2)};
  int count = 0;
  for (uint8_t m : marked) count += m;
  // At least five fitted frames are needed; with four, rotations and valid are left empty.
  if (count <= 4) return out;
  const std::vector<Eigen::Vector3d> sm = smooth_rotvec_series(rotvecs, marked, rot_window, 3, SavGolEdge::PolyFit);
  out.rotations.assign(size_t(n), Eigen::Matrix3d::Identity());
  out.valid.assign(size_t(n), 0);
  for (int k = 0; k < n; ++k) {
    // Gaps are not filled: an unmarked frame keeps the identity and valid 0, so readers must check
    // valid before using a rotation.
    if (!marked[size_t(k)] || size_t(k) >= sm.size()) continue;
    out.rotations[size_t(k)] = rodrigues(sm[size_t(k)]);
    out.valid[size_t(k)] = 1;
  }
  out.ok = true;
  return out;
}

ShelfClipResult shelf_run_clip_prepass(Kx2Engine& engine, const VezModel& model, const std::vector<double>& identity,
                                       const std::vector<ShelfFrameCapture>& captures, const ShelfFetch& fetch,
                                       int32_t box_window, int32_t rot_window, double box_fraction,
                                       int32_t min_samples, const ShelfCancel& cancel) {
  const ShelfPointMap pm = [&engine](const uint8_t* px, int w, int h, std::vector<float>& pts) {
    return engine.run_pointmap(px, w, h, pts);
  };
  return shelf_run_clip_prepass_with(pm, sapiens_lm_body_anchor_vertices(), model, identity, captures, fetch,
                                     box_window, rot_window, box_fraction, min_samples, cancel);
}

}  // namespace kx2

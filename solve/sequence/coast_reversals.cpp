/*
 * Finds frames whose head offset leaves the path between both neighbours and returns, and
 * overwrites them with the halfway pose. Frames are changed in place from front to back. The
 * filled flags therefore also stop a frame from being judged against a neighbour replaced a step
 * earlier, provided the vector is long enough to hold the mark.
 */
#include "solve/sequence/coast_reversals.h"

#include "solve/sequence/frame_snap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace kx2 {

int32_t coast_reversals_after_smooth(std::vector<SolveFrame>& frames, std::vector<uint8_t>& filled,
                                     const std::vector<std::array<double, 4>>& boxes,
                                     const std::vector<uint8_t>& box_valid, const SequenceLog& log) {
  const size_t n = frames.size();
  const std::string head = "[reject] reversal after smooth  ";
  if (n < 3) {
    if (log) log(head + "none");
    return 0;
  }
  auto is_filled = [&](size_t i) { return i < filled.size() && filled[i] != 0; };
  int32_t replaced = 0;
  std::string pieces;
  for (size_t i = 1; i + 1 < n; ++i) {
    if (is_filled(i - 1) || is_filled(i) || is_filled(i + 1)) continue;
    if (!frames[i - 1].solved || !frames[i].solved || !frames[i + 1].solved) continue;
    const auto off = [&](size_t k) { return Eigen::Vector2d(frames[k].result.t[0], frames[k].result.t[1]); };
    const Eigen::Vector2d p = off(i - 1), c = off(i), q = off(i + 1);
    // The detour through this frame compared with the direct way. Steady motion along a line gives
    // 0; a 3 px step out and back gives 3 + 3 - 0 = 6.
    const double D = (c - p).norm() + (q - c).norm() - (q - p).norm();
    double threshold = 2.5;
    if (i < box_valid.size() && box_valid[i] && i < boxes.size()) {
      const auto& b = boxes[i];
      const double diag = std::hypot(b[2] - b[0], b[3] - b[1]);
      // The limit grows with the box: a 1000 px diagonal allows 4 px, and up to 625 px the floor
      // of 2.5 applies.
      if (std::isfinite(diag)) threshold = std::max(0.004 * std::max(1.0, diag), 2.5);
    }
    if (!(D > threshold)) continue;
    const fill::Snap P = fill::take_snap(frames[i - 1]);
    const fill::Snap Q = fill::take_snap(frames[i + 1]);
    if (!P.solved || !Q.solved) continue;
    // Joints are blended only when both neighbours have them; otherwise the earlier frame's are
    // used, as its expression is in either case.
    const std::vector<double> joints =
        (!P.joints.empty() && !Q.joints.empty()) ? fill::slerp_jrot(P.joints, Q.joints, 0.5) : P.joints;
    fill::install_snap(frames[i], P, fill::slerp_matrix(P.rotation, Q.rotation, 0.5),
                       0.5 * (P.translation.head<2>() + Q.translation.head<2>()),
                       0.5 * (P.translation.z() + Q.translation.z()), P.expression, joints);
    if (i < filled.size()) filled[i] = 1;
    ++replaced;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu:%g", i, D);
    if (!pieces.empty()) pieces += " ";
    pieces += std::string("f") + buf + "px";
  }
  if (log) log(head + (replaced > 0 ? pieces : std::string("none")));
  return replaced;
}

}  // namespace kx2

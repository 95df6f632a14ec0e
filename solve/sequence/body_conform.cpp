/*
 * Makes the per-frame body points agree with the decisions already taken for the frames. Kept
 * frames are first checked for implausible shoulders and lose their body flag if they fail; filled
 * frames then copy the body of a surviving kept frame or are cleared. The order matters, since a
 * copy made before the checks could spread a bad body.
 */
#include "solve/sequence/body_conform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kx2 {
namespace {

// Box of one frame. Without a valid box, the tests that need one are skipped and the others use
// fixed pixel limits.
struct Box {
  bool valid = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double diag = 1.0;
};

struct P2 {
  double x = 0, y = 0;
};

double dist(P2 a, P2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool inside(P2 p, double x0, double y0, double x1, double y1) {
  return x0 <= p.x && p.x <= x1 && y0 <= p.y && p.y <= y1;
}

}  // namespace

// Changes body and body_ok in place and returns the number of frames it acted on. Nothing happens
// when filled is shorter than the frames in play.
int32_t conform_body_to_pose_fill(const std::vector<SolveFrame>& frames,
                                  std::vector<std::vector<float>>& body, std::vector<uint8_t>& body_ok,
                                  const std::vector<uint8_t>& filled, const std::vector<int32_t>& source,
                                  const std::vector<std::array<double, 4>>& boxes,
                                  const std::vector<uint8_t>& box_valid, const SequenceLog& log) {
  const size_t n = std::min(frames.size(), body_ok.size());
  if (n < 1 || filled.size() < n) return 0;

  // The shoulders occupy floats 10 to 13 as two x, y pairs, hence the minimum of 14.
  auto has_points = [&](size_t i) { return i < body.size() && body[i].size() >= 14; };
  auto shoulder = [&](size_t i, int which) {
    const size_t b = which == 0 ? 10 : 12;
    return P2{body[i][b], body[i][b + 1]};
  };
  auto midpoint = [&](size_t i) {
    const std::vector<float>& v = body[i];
    return P2{static_cast<double>((v[10] + v[12]) / 2.0f), static_cast<double>((v[11] + v[13]) / 2.0f)};
  };
  auto box_of = [&](size_t i) {
    Box b;
    if (i < box_valid.size() && box_valid[i] && i < boxes.size()) {
      b.valid = true;
      b.x0 = boxes[i][0];
      b.y0 = boxes[i][1];
      b.x1 = boxes[i][2];
      b.y1 = boxes[i][3];
      const double d = std::hypot(b.x1 - b.x0, b.y1 - b.y0);
      // At least 1, and 1 for a non-finite diagonal, so the limits derived from it remain finite.
      b.diag = std::isfinite(d) ? std::max(1.0, d) : 1.0;
    }
    return b;
  };

  std::vector<uint8_t> cand(n, 0);
  for (size_t i = 0; i < n; ++i) cand[i] = !filled[i] && body_ok[i] && has_points(i);

  int jumps = 0, in_head = 0, outside = 0, coasts_cleared = 0, holds_copied = 0, nearest_copied = 0,
      nothing = 0;
  std::vector<uint8_t> bad(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (!cand[i]) continue;
    const Box b = box_of(i);
    if (b.valid) {
      const P2 l = shoulder(i, 0), r = shoulder(i, 1);
      // Both shoulders must lie in the box to fail here; one alone is tolerated.
      if (inside(l, b.x0, b.y0, b.x1, b.y1) && inside(r, b.x0, b.y0, b.x1, b.y1)) {
        bad[i] = 1;
        ++in_head;
        continue;
      }
      const double cx = (b.x0 + b.x1) / 2.0, w = b.x1 - b.x0, h = b.y1 - b.y0;
      // The window is 3.2 box widths wide and reaches 1.8 heights below the box. A box from (100,
      // 100) to (200, 200) allows x from -10 to 310 and y from 100 to 380.
      const double wx0 = cx - 1.6 * w, wx1 = cx + 1.6 * w, wy0 = b.y0, wy1 = b.y1 + 1.8 * h;
      // A coordinate that is not finite lies outside every window.
      if (!inside(l, wx0, wy0, wx1, wy1) || !inside(r, wx0, wy0, wx1, wy1)) {
        bad[i] = 1;
        ++outside;
        continue;
      }
    }
    // Nearest candidates on either side. cand is not changed during this loop, so the verdict on
    // one frame does not depend on those reached before it.
    long p = -1, q = -1;
    for (long k = static_cast<long>(i) - 1; k >= 0; --k)
      if (cand[static_cast<size_t>(k)]) { p = k; break; }
    for (size_t k = i + 1; k < n; ++k)
      if (cand[k]) { q = static_cast<long>(k); break; }
    if (p < 0) continue;
    const double detour_limit = b.valid ? std::max(20.0, 0.06 * b.diag) : 20.0;
    const P2 m = midpoint(i), mp = midpoint(static_cast<size_t>(p));
    if (q >= 0) {
      const P2 mq = midpoint(static_cast<size_t>(q));
      // Extra path length caused by passing through this frame. Steady motion along a line gives
      // 0; a spike 40 px away from two coinciding neighbours gives 80, over a limit of 20 for
      // small or missing boxes.
      const double detour = dist(m, mp) + dist(mq, m) - dist(mq, mp);
      if (detour > detour_limit) {
        bad[i] = 1;
        ++jumps;
        continue;
      }
    }
    const SolveFrame& fi = frames[i];
    const SolveFrame& fp = frames[static_cast<size_t>(p)];
    if (fi.solved && fp.solved) {
      const double g = std::max(1.0, static_cast<double>(static_cast<long>(i) - p));
      const double T = b.valid ? 0.35 * b.diag : 84.0;
      const double L = std::max(T, 70.0);
      // Compares the shoulder shift with the shift of the solved pose, so a body that moves along
      // with it passes. The limit grows with the root of the gap: a diagonal of 300 gives 105 px,
      // and a gap of 4 frames doubles it to 210.
      const double dx = (m.x - mp.x) - (fi.result.t[0] - fp.result.t[0]);
      const double dy = (m.y - mp.y) - (fi.result.t[1] - fp.result.t[1]);
      if (std::hypot(dx, dy) > std::sqrt(g) * L) {
        bad[i] = 1;
        ++jumps;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!bad[i]) continue;
    cand[i] = 0;
    body_ok[i] = 0;
  }

  // Evaluated after the rejects are cleared. Filled frames never qualify, so a copy cannot be the
  // source of another copy.
  auto usable = [&](size_t j) { return !filled[j] && body_ok[j] && has_points(j); };
  for (size_t i = 0; i < n; ++i) {
    if (!filled[i]) continue;
    const int32_t src = i < source.size() ? source[i] : -1;
    if (src >= 0) {
      const size_t s = static_cast<size_t>(src);
      if (s < n && usable(s)) {
        // Resizing comes before the element access because it may move the storage.
        if (i >= body.size()) body.resize(i + 1);
        body[i] = body[s];
        body_ok[i] = 1;
        ++holds_copied;
        continue;
      }
      long best = -1;
      long best_d = 0;
      for (size_t j = 0; j < n; ++j) {
        if (!usable(j)) continue;
        // Distance is measured from the wanted source, not from the filled frame. Ties go to the
        // earlier frame: for source 10, frame 8 wins over frame 12.
        const long d = std::labs(static_cast<long>(j) - src);
        if (best < 0 || d < best_d) {
          best = static_cast<long>(j);
          best_d = d;
        }
      }
      if (best >= 0) {
        if (i >= body.size()) body.resize(i + 1);
        body[i] = body[static_cast<size_t>(best)];
        body_ok[i] = 1;
        ++nearest_copied;
      } else {
        body_ok[i] = 0;
        ++nothing;
      }
    } else if (body_ok[i]) {
      // A filled frame without a source has no body to borrow, so its own points are marked
      // unusable.
      body_ok[i] = 0;
      ++coasts_cleared;
    }
  }

  if (log) {
    char buf[420];
    std::snprintf(buf, sizeof buf,
                  "[reject] body: dropped %d jumps, %d in-head, %d outside the torso window on keeps; %d coasts "
                  "cleared; %d holds copied their keep, %d copied the nearest keep, %d had nothing to copy",
                  jumps, in_head, outside, coasts_cleared, holds_copied, nearest_copied, nothing);
    log(buf);
  }
  // Each frame adds at most one to this sum, and 0 means that body and body_ok are unchanged.
  return jumps + in_head + outside + coasts_cleared + holds_copied + nearest_copied + nothing;
}

}  // namespace kx2

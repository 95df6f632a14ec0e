/*
 * Fits expression coefficients to lip labels with a damped Gauss-Newton loop. The label map is
 * reduced to one pair of target heights per horizontal bin, the posed mesh supplies the matching
 * lip vertices through model_edges, and each step solves for the rig's lf coefficients, poses the
 * mesh again and measures it again. A step is kept only if lip_cost falls, and the frame is
 * written once, after the loop. The rig is shared by reference, so its skull template is filled
 * under a lock before the loop reads it. lip_seam_parity runs the same fit with default settings
 * over stored cases and prints the results.
 */
#include "solve/sequence/lip_seam_fit.h"

#include "model/npz.h"
#include "solve/lip_seam_rig.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>

namespace kx2 {
namespace {

// Marks a bin side that has no target, edge or residual. Sums and equations test with isfinite, so
// such a side drops out instead of counting as zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Bin {
  double x = 0.0;
  double upper = kNaN;
  double lower = kNaN;
};

// Integer part of a finite double, kept inside the int range.
long trunc_long(double v) { return static_cast<long>(std::trunc(std::clamp(v, -2.0e9, 2.0e9))); }
// The clamp comes before the cast because converting an out-of-range double is undefined. It lets
// NaN through, so callers must test for finite values first, as the bin loop does.
long ceil_long(double v) { return static_cast<long>(std::ceil(std::clamp(v, -2.0e9, 2.0e9))); }

// Needs a non-empty list. It sorts its own copy, so the caller's order survives. An even count
// averages the middle two: 3.5, 4.5, 5.5, 7.5 gives 5.0.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// 3 x |lf| block of the expression basis at one vertex.
Eigen::MatrixXd basis_lf(const VezModel& model, int32_t vertex, const std::vector<int32_t>& lf) {
  // The model's basis has one row per coefficient and three consecutive columns per vertex, so
  // vertex 10 reads columns 30 to 32.
  Eigen::MatrixXd B(3, static_cast<Eigen::Index>(lf.size()));
  for (int c = 0; c < 3; ++c)
    for (size_t j = 0; j < lf.size(); ++j)
      B(c, static_cast<Eigen::Index>(j)) = model.expr_basis(lf[j], static_cast<Eigen::Index>(vertex) * 3 + c);
  return B;
}

VezModel::MatX3d pose(const VezModel& model, const Eigen::VectorXd& id, const Eigen::VectorXd& e,
                      const Eigen::MatrixXd& J) {
  // With joints at practically zero the cheaper call without joints is used. Translation stays
  // zero in the other branch because the crop projection adds the frame's own shift.
  if (J.squaredNorm() <= 1e-24) return model.posed_vertices(id, e);
  return model.forward(id, e, J, Eigen::Vector3d::Zero());
}

// Seam cost: the mean square of the finite residuals of both sides.
double lip_cost(const std::vector<lip_seam_detail::Edge>& edges, const std::vector<Bin>& bins, std::vector<double>& ru,
                std::vector<double>& rl) {
  ru.assign(bins.size(), kNaN);
  rl.assign(bins.size(), kNaN);
  double sum = 0.0;
  int n = 0;
  for (size_t i = 0; i < bins.size(); ++i) {
    // Residuals are model minus target, so a positive value means the model's edge sits too low in
    // the image. An edge without a vertex carries NaN, which makes its residual NaN as well.
    if (std::isfinite(bins[i].upper)) ru[i] = edges[i].upper_y - bins[i].upper;
    if (std::isfinite(bins[i].lower)) rl[i] = edges[i].lower_y - bins[i].lower;
    for (double r : {ru[i], rl[i]})
      if (std::isfinite(r)) {
        sum += r * r;
        ++n;
      }
  }
  // Dividing by the number of measured sides keeps costs comparable when a step changes which bins
  // have a visible vertex. NaN means nothing was measured.
  return n ? sum / n : kNaN;
}

// Fills the rig's skull template once per load; the lock keeps two first
// fits on different threads from building it at the same time.
void ensure_skull_template(const VezModel& model, LipSeamRig& rig) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // The row count doubles as the "already built" flag, so it is read under the lock and the
  // finished matrix is moved in last.
  if (rig.skull_template.rows() == static_cast<Eigen::Index>(rig.skull.size())) return;
  Eigen::Matrix<double, Eigen::Dynamic, 3> T(static_cast<Eigen::Index>(rig.skull.size()), 3);
  for (size_t i = 0; i < rig.skull.size(); ++i)
    for (int c = 0; c < 3; ++c)
      T(static_cast<Eigen::Index>(i), c) = static_cast<double>(static_cast<float>(model.template_verts(rig.skull[i], c)));
  rig.skull_template = std::move(T);
}

// Every vertex list of the rig indexes this model.
bool rig_fits_model(const VezModel& model, const LipSeamRig& rig) {
  for (const std::vector<int32_t>* l : {&rig.upper, &rig.lower, &rig.anchors, &rig.lips_all, &rig.skull})
    for (int32_t v : *l)
      if (!model.on_mesh(v)) return false;
  for (int32_t k : rig.lf)
    if (k < 0 || k >= model.expr_basis.rows()) return false;
  // basis_lf and the visibility test index without bounds checks; these two sizes are what makes
  // their indices valid.
  return model.expr_basis.cols() == 3 * model.template_verts.rows() && rig.lips_mask.size() >= static_cast<size_t>(kVezVerts);
}

}  // namespace

namespace lip_seam_detail {

std::vector<Edge> model_edges(const VezModel& model, const VezModel::MatX3d& P, const double R9[9], const double t[3],
                              double ox, double oy, const std::vector<double>& bin_x) {
  const LipSeamRig& rig = lip_seam_rig();
  Eigen::Matrix3d R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R(r, c) = R9[3 * r + c];
  const double s = t[2];
  // Depth of a vertex after the camera rotation. Scale and shift are left out because only signs
  // and comparisons of depth matter here.
  auto zc = [&](int32_t v) { return R.row(2).dot(P.row(v)); };
  double zl = 0.0, zs = 0.0;
  for (int32_t v : rig.lips_all) zl += zc(v);
  for (int32_t v : rig.skull) zs += zc(v);
  zl /= std::max<size_t>(1, rig.lips_all.size());
  zs /= std::max<size_t>(1, rig.skull.size());
  // Finds which depth direction faces the viewer by taking the lips to lie in front of the skull.
  // Mean depths of 0.08 for the lips and 0.01 for the skull give +1, so visible normals need
  // positive z; with both negated, f is -1 and they need negative z.
  const double f = zl > zs ? 1.0 : -1.0;

  std::vector<Eigen::Vector3f> normal(static_cast<size_t>(kVezVerts), Eigen::Vector3f::Zero());
  const Eigen::MatrixXi& tri = model.triangles;
  for (Eigen::Index k = 0; k < tri.rows() && tri.cols() == 3; ++k) {
    const int a = tri(k, 0), b = tri(k, 1), c = tri(k, 2);
    if (!model.on_mesh(a) || !model.on_mesh(b) || !model.on_mesh(c)) continue;
    // One lip corner is enough to keep a triangle, so a lip vertex on the border still gets the
    // normals of its neighbours outside the lips.
    if (!rig.lips_mask[static_cast<size_t>(a)] && !rig.lips_mask[static_cast<size_t>(b)] &&
        !rig.lips_mask[static_cast<size_t>(c)])
      continue;
    const Eigen::Vector3f p0 = P.row(a).cast<float>(), p1 = P.row(b).cast<float>(), p2 = P.row(c).cast<float>();
    // The cross product is left unnormalised: its length is twice the triangle's area, so larger
    // triangles weigh more in the vertex normal.
    const Eigen::Vector3f n = (p1 - p0).cross(p2 - p0);
    normal[static_cast<size_t>(a)] += n;
    normal[static_cast<size_t>(b)] += n;
    normal[static_cast<size_t>(c)] += n;
  }
  auto visible = [&](int32_t v) {
    if (!rig.lips_mask[static_cast<size_t>(v)]) return false;
    const Eigen::Vector3d n = normal[static_cast<size_t>(v)].cast<double>();
    // The floor avoids a division by zero. A vertex with no usable triangle keeps a zero normal,
    // and its dot product of 0 counts as not visible.
    const Eigen::Vector3d nh = n / std::max(n.norm(), 1e-8);
    return f * R.row(2).dot(nh) > 0.0;
  };
  auto crop = [&](int32_t v, double& x, double& y) {
    // Weak perspective: rotate, scale, shift, then move to the crop's origin. With s = 1000,
    // rotated x = 0.02, tx = 300 and ox = 250 the result is 70.
    x = s * R.row(0).dot(P.row(v)) + t[0] - ox;
    y = s * R.row(1).dot(P.row(v)) + t[1] - oy;
  };
  // Half the bin spacing, or 5 pixels when a single bin gives no spacing. The test below includes
  // both ends, so with centres 10 and 16 a vertex at x = 13 serves both bins.
  const double h = bin_x.size() < 2 ? 5.0 : 0.5 * std::abs(bin_x[1] - bin_x[0]);
  std::vector<Edge> edges(bin_x.size());
  // Edge defaults its heights to 0.0, which would pass for a real position; NaN keeps bins without
  // a vertex out of the cost.
  for (Edge& e : edges) e.upper_y = e.lower_y = kNaN;
  // Visibility and positions per candidate once, then the bins.
  struct Cand {
    int32_t v;
    double x, y;
  };
  std::vector<Cand> up, lo;
  for (int32_t v : rig.upper)
    if (visible(v)) {
      Cand c{v, 0, 0};
      crop(v, c.x, c.y);
      up.push_back(c);
    }
  for (int32_t v : rig.lower)
    if (visible(v)) {
      Cand c{v, 0, 0};
      crop(v, c.x, c.y);
      lo.push_back(c);
    }
  for (size_t i = 0; i < bin_x.size(); ++i) {
    // Image y grows downward, so the upper lip's seam edge is the candidate with the largest y,
    // and the lower lip's is the one with the smallest.
    for (const Cand& c : up)
      if (std::abs(c.x - bin_x[i]) <= h && (edges[i].upper_vertex < 0 || c.y > edges[i].upper_y)) {
        edges[i].upper_vertex = c.v;
        edges[i].upper_y = c.y;
      }
    for (const Cand& c : lo)
      if (std::abs(c.x - bin_x[i]) <= h && (edges[i].lower_vertex < 0 || c.y < edges[i].lower_y)) {
        edges[i].lower_vertex = c.v;
        edges[i].lower_y = c.y;
      }
  }
  return edges;
}

}  // namespace lip_seam_detail

LipSeamStats fit_lip_seam_frame(const VezModel& model, const std::vector<double>& identity, FrameResult& frame,
                                const LipSeamLabels& labels, const LipSeamConfig& config) {
  using lip_seam_detail::Edge;
  LipSeamStats st;
  LipSeamRig& rig = lip_seam_rig();
  if (!rig.ready || labels.width <= 0 || labels.height <= 0 || labels.labels.empty()) return st;
  const size_t W = static_cast<size_t>(labels.width), H = static_cast<size_t>(labels.height);
  // Dividing instead of multiplying W by H cannot overflow. Seven labels for a 3 x 3 map give 7 /
  // 3 = 2, less than 3, and are refused.
  if (labels.labels.size() / W < H) return st;  // shorter than width x height: treated as empty
  if (config.bins <= 0 || !rig_fits_model(model, rig)) return st;
  // Has to follow rig_fits_model, since it reads the template at every skull index.
  ensure_skull_template(model, rig);

  const double s = frame.t[2];
  Eigen::Matrix3d R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R(r, c) = frame.R[static_cast<size_t>(3 * r + c)];
  Eigen::VectorXd e0 = Eigen::VectorXd::Zero(kVezExpression);
  // Missing coefficients count as zero and surplus ones are ignored; the write-back at the end
  // respects the frame's own length again.
  for (size_t k = 0; k < std::min<size_t>(frame.expression.size(), kVezExpression); ++k)
    e0(static_cast<Eigen::Index>(k)) = frame.expression[k];
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(kVezJoints, 3);
  for (size_t k = 0; k < std::min<size_t>(frame.joints.size(), 3 * kVezJoints); ++k)
    J(static_cast<Eigen::Index>(k / 3), static_cast<Eigen::Index>(k % 3)) = frame.joints[k];
  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), static_cast<Eigen::Index>(identity.size()));
  // One NaN here would spread through the pose into all residuals, so the frame is left untouched
  // and the costs stay at -1.
  if (!R.allFinite() || !std::isfinite(s) || !std::isfinite(frame.t[0]) || !std::isfinite(frame.t[1]) ||
      !e0.allFinite() || !J.allFinite() || !id.allFinite())
    return st;
  VezModel::MatX3d verts = pose(model, id, e0, J);
  if (verts.rows() < kVezVerts) return st;

  const double ox = labels.origin_x, oy = labels.origin_y;
  auto crop_x = [&](const VezModel::MatX3d& P, int32_t v) { return s * R.row(0).dot(P.row(v)) + frame.t[0] - ox; };
  auto crop_y = [&](const VezModel::MatX3d& P, int32_t v) { return s * R.row(1).dot(P.row(v)) + frame.t[1] - oy; };

  double xmin = 1e30, xmax = -1e30;
  for (int32_t v : rig.lips_all) {
    const double x = crop_x(verts, v);
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
  }
  // Only the central part of the mouth is used. Lips from x = 100 to 200 with span 0.7 give half =
  // 35 and a range of 115 to 185; nine bins are then about 7.78 pixels wide, and the first covers
  // columns 115 to 122.
  const double half = (xmax - xmin) * config.span * 0.5, centre = (xmax + xmin) * 0.5;
  const double lo = centre - half, span_w = 2.0 * half;
  const int nb = config.bins;
  std::vector<Bin> bins(static_cast<size_t>(nb));
  std::vector<double> bin_x(bins.size());
  for (int i = 0; i < nb; ++i) {
    const double xs = lo + span_w * i / nb, xe = lo + span_w * (i + 1) / nb;
    Bin& b = bins[static_cast<size_t>(i)];
    b.x = bin_x[static_cast<size_t>(i)] = 0.5 * (xs + xe);
    if (!std::isfinite(xs) || !std::isfinite(xe)) continue;
    std::vector<double> ya, yb;
    const long c0 = std::max(trunc_long(xs), 0L), c1 = std::min(ceil_long(xe), static_cast<long>(W));
    for (long c = c0; c < c1; ++c) {
      long r25 = -1;
      // Searches upward for the lowest upper-lip row, then downward from there for the first
      // lower-lip row, so whatever lies between the two is the mouth opening.
      for (long r = static_cast<long>(H) - 1; r >= 0; --r)
        if (labels.labels[static_cast<size_t>(r) * W + static_cast<size_t>(c)] == 25) {
          r25 = r;
          break;
        }
      if (r25 < 0) continue;
      long r24 = -1;
      for (long r = r25; r < static_cast<long>(H); ++r)
        if (labels.labels[static_cast<size_t>(r) * W + static_cast<size_t>(c)] == 24) {
          r24 = r;
          break;
        }
      // A column needs both lips. Skipping it before either push keeps ya and yb the same length.
      if (r24 < 0) continue;
      // The targets are the facing borders of the two label rows, with row centres at whole
      // numbers. Rows 40 and 41 touch and both give 40.5; rows 40 and 46 give 40.5 and 45.5, an
      // opening of 5.
      ya.push_back(r25 + 0.5);
      yb.push_back(r24 - 0.5);
    }
    // The empty test still matters when min_columns is zero or less, because median_of cannot take
    // an empty list.
    if (static_cast<int>(ya.size()) >= config.min_columns && !ya.empty()) {
      b.upper = median_of(ya);
      b.lower = median_of(yb);
    }
  }
  // Half the overlap in pixels, with the scale taken per metre. At s = 2000 and 0.6 mm the overlap
  // is 1.2 pixels, so each lip gets 0.6.
  const double o = s * config.closed_overlap_mm / 1000.0 * 0.5;
  // Where the labels show closed lips, the targets are made to cross: 40.5 for both becomes 41.1
  // for the upper and 39.9 for the lower, so the fit presses the lips together rather than just
  // touching.
  for (Bin& b : bins)
    if (std::isfinite(b.upper) && std::isfinite(b.lower) && b.lower - b.upper <= 0.5) {
      b.upper += o;
      b.lower -= o;
    }
  for (const Bin& b : bins) {
    if (std::isfinite(b.upper)) ++st.seam_bins;
    st.upper_target.push_back(b.upper);
    st.lower_target.push_back(b.lower);
  }
  // Returns with the targets filled in, but with costs at -1 and empty residual lists.
  if (st.seam_bins < 3) return st;

  const std::vector<int32_t>& lf = rig.lf;
  const Eigen::Index L = static_cast<Eigen::Index>(lf.size());
  std::vector<Eigen::Vector2d> q0(rig.anchors.size());
  std::vector<Eigen::MatrixXd> B(rig.anchors.size());
  for (size_t i = 0; i < rig.anchors.size(); ++i) {
    // Anchor positions before any step; later drift is measured from here, not from the previous
    // iteration.
    q0[i] = Eigen::Vector2d(crop_x(verts, rig.anchors[i]), crop_y(verts, rig.anchors[i]));
    B[i] = basis_lf(model, rig.anchors[i], lf);
  }
  const double t3[3] = {frame.t[0], frame.t[1], s};
  std::vector<Edge> edges = lip_seam_detail::model_edges(model, verts, frame.R.data(), t3, ox, oy, bin_x);
  std::vector<double> ru, rl;
  double cost = lip_cost(edges, bins, ru, rl);
  st.cost_before = st.cost_after = cost;

  Eigen::VectorXd e = e0;
  double lambda = -1.0;
  const Eigen::Matrix<double, Eigen::Dynamic, 3>& T = rig.skull_template;
  for (int k = 0; k < config.iterations; ++k) {
    // The rotation that carries the template skull onto the posed one: the
    // lip basis displacements turn with the head joint.
    const Eigen::Index ns = static_cast<Eigen::Index>(rig.skull.size());
    Eigen::Matrix<double, Eigen::Dynamic, 3> S(ns, 3);
    for (Eigen::Index i = 0; i < ns; ++i) S.row(i) = verts.row(rig.skull[static_cast<size_t>(i)]);
    const Eigen::RowVector3d cS = S.colwise().mean(), cT = T.colwise().mean();
    // Covariance of the centred skulls, template against posed. Its SVD yields the best-fitting
    // rotation without needing the joint chain.
    const Eigen::Matrix3d Hm = (T.rowwise() - cT).transpose() * (S.rowwise() - cS);
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(Hm, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // Flips the last axis when the plain product would be a reflection, so M is a proper rotation.
    const double d = (svd.matrixV() * svd.matrixU().transpose()).determinant() >= 0.0 ? 1.0 : -1.0;
    const Eigen::Matrix3d M = svd.matrixV() * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * svd.matrixU().transpose();
    // Maps a basis displacement to crop pixels: head turn, camera rotation, scale. Row 0 is the
    // change in x, row 1 the change in y.
    const Eigen::Matrix3d Pm = s * R * M;

    std::vector<Eigen::RowVectorXd> rows;
    std::vector<double> res, wts;
    for (size_t i = 0; i < bins.size(); ++i) {
      if (std::isfinite(bins[i].upper) && edges[i].upper_vertex >= 0 && std::isfinite(ru[i])) {
        // Derivative of this edge's height by each lf coefficient. The chosen vertex is held fixed
        // within the step; model_edges picks again after it.
        rows.push_back(Pm.row(1) * basis_lf(model, edges[i].upper_vertex, lf));
        res.push_back(ru[i]);
        wts.push_back(1.0);
      }
      if (std::isfinite(bins[i].lower) && edges[i].lower_vertex >= 0 && std::isfinite(rl[i])) {
        rows.push_back(Pm.row(1) * basis_lf(model, edges[i].lower_vertex, lf));
        res.push_back(rl[i]);
        wts.push_back(1.0);
      }
    }
    if (rows.empty()) break;
    // Anchors resist movement in x and y so that the seam is not matched by dragging the
    // surrounding face. They shape the step only; lip_cost, which decides acceptance, does not
    // include them.
    for (size_t i = 0; i < rig.anchors.size(); ++i) {
      const Eigen::Vector2d q(crop_x(verts, rig.anchors[i]), crop_y(verts, rig.anchors[i]));
      const Eigen::MatrixXd JB = Pm.topRows(2) * B[i];
      for (int c = 0; c < 2; ++c) {
        rows.push_back(JB.row(c));
        res.push_back(q(c) - q0[i](c));
        wts.push_back(config.anchor_weight);
      }
    }
    Eigen::MatrixXd N = Eigen::MatrixXd::Zero(L, L);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(L);
    for (size_t i = 0; i < rows.size(); ++i) {
      N.noalias() += wts[i] * rows[i].transpose() * rows[i];
      g.noalias() += wts[i] * res[i] * rows[i].transpose();
    }
    // Set from the first iteration's matrix and then kept, so the pull towards the start stays
    // equally strong. A mean diagonal of 50 with damping 0.02 gives about 1; the tiny constant
    // keeps it above zero.
    if (lambda < 0.0) lambda = config.damping * N.diagonal().mean() + 1e-12;
    // Makes the damping act on the total change from e0, not just on this step. The term is zero
    // in the first iteration.
    for (Eigen::Index j = 0; j < L; ++j) g(j) += lambda * (e(lf[static_cast<size_t>(j)]) - e0(lf[static_cast<size_t>(j)]));
    Eigen::MatrixXd A = N;
    A.diagonal().array() += lambda;
    const Eigen::VectorXd delta = -A.ldlt().solve(g);
    if (!delta.allFinite()) break;
    Eigen::VectorXd et = e;
    for (Eigen::Index j = 0; j < L; ++j) et(lf[static_cast<size_t>(j)]) += delta(j);
    VezModel::MatX3d vt = pose(model, id, et, J);
    std::vector<Edge> et_edges = lip_seam_detail::model_edges(model, vt, frame.R.data(), t3, ox, oy, bin_x);
    std::vector<double> rut, rlt;
    const double ct = lip_cost(et_edges, bins, rut, rlt);
    // Written as a negation so that a NaN cost also ends the loop, as an equal one does. The
    // rejected trial is dropped whole.
    if (!(ct < cost)) break;
    // Coefficients, vertices, edges and residuals advance together; the next iteration would
    // otherwise mix two poses.
    e = std::move(et);
    verts = std::move(vt);
    edges = std::move(et_edges);
    ru = std::move(rut);
    rl = std::move(rlt);
    cost = ct;
    ++st.moves;
  }
  st.cost_after = cost;
  st.upper_residual = ru;
  st.lower_residual = rl;
  // Without an accepted step the frame's expression is not written at all.
  if (st.moves > 0)
    for (int32_t k : lf)
      if (static_cast<size_t>(k) < frame.expression.size()) frame.expression[static_cast<size_t>(k)] = e(k);
  return st;
}

bool lip_seam_parity(const VezModel& model, const std::string& archive_path, const std::string& output_path,
                     std::string& error) {
  Npz z;
  switch (z.open(archive_path)) {
    case NpzStatus::ok: break;
    case NpzStatus::cannot_open: error = "cannot open " + archive_path; return false;
    default: error = "not a valid npz (zip) file: " + archive_path; return false;
  }
  const std::vector<int32_t> nc = npz_int_list(z, "n_cases");
  if (nc.size() != 1 || nc[0] < 0) {
    error = "parity npz: no n_cases";
    return false;
  }
  // Both outputs are written under temporary names and renamed only after both streams have closed
  // without error.
  const std::string tmp = output_path + ".tmp", tmp_bins = output_path + ".bins.tmp";
  std::ofstream out(tmp), bins(tmp_bins);
  if (!out || !bins) {
    std::remove(tmp.c_str());
    std::remove(tmp_bins.c_str());
    error = "cannot write " + output_path;
    return false;
  }
  auto fail = [&](const std::string& msg) {
    out.close();
    bins.close();
    std::remove(tmp.c_str());
    std::remove(tmp_bins.c_str());
    error = msg;
    return false;
  };
  char line[256];
  for (int32_t k = 0; k < nc[0]; ++k) {
    const std::string p = "c" + std::to_string(k) + "_";
    std::vector<int32_t> seg_shape;
    const std::vector<double> ident = z.doubles(p + "identity"), ex = z.doubles(p + "expr"), rot = z.doubles(p + "rot"),
                              Rv = z.doubles(p + "R"), tv = z.doubles(p + "t");
    const std::vector<int32_t> off = z.ints(p + "off"), seg = z.ints(p + "seg", &seg_shape);
    // The copies into the fixed R and t below rely on these sizes, and the label loop relies on a
    // complete map.
    if (ex.size() != 383 || Rv.size() != 9 || tv.size() != 3 || off.size() != 2 || seg_shape.size() != 2 ||
        seg_shape[0] <= 0 || seg_shape[1] <= 0 ||
        seg.size() != static_cast<size_t>(seg_shape[0]) * static_cast<size_t>(seg_shape[1]))
      return fail("parity npz: case " + std::to_string(k) + " malformed");
    FrameResult fr;
    std::copy(Rv.begin(), Rv.end(), fr.R.begin());
    std::copy(tv.begin(), tv.end(), fr.t.begin());
    fr.expression = ex;
    fr.joints = rot;
    LipSeamLabels lab;
    lab.origin_x = off[0];
    lab.origin_y = off[1];
    lab.width = seg_shape[0];
    lab.height = seg_shape[1];
    lab.labels.resize(seg.size());
    for (size_t i = 0; i < seg.size(); ++i) lab.labels[i] = static_cast<uint8_t>(seg[i]);
    const LipSeamStats st = fit_lip_seam_frame(model, ident, fr, lab, LipSeamConfig{});
    std::snprintf(line, sizeof line, "%d %d %d %.9g %.9g", k, st.seam_bins, st.moves, st.cost_before, st.cost_after);
    out << line;
    for (double v : fr.expression) {
      std::snprintf(line, sizeof line, " %.12g", v);
      out << line;
    }
    out << "\n";
    for (size_t b = 0; b < st.upper_target.size(); ++b) {
      // Residual lists are empty when the fit stopped for too few bins although targets exist, so
      // a missing entry prints as NaN.
      auto at = [](const std::vector<double>& v, size_t i) { return i < v.size() ? v[i] : kNaN; };
      std::snprintf(line, sizeof line, "%d %zu %.9g %.9g %.9g %.9g\n", k, b, st.upper_target[b], st.lower_target[b],
                    at(st.upper_residual, b), at(st.lower_residual, b));
      bins << line;
    }
  }
  out.close();
  bins.close();
  // Tested after closing, because buffered output may fail only when it is flushed.
  if (!out || !bins) return fail("cannot write " + output_path);
  if (std::rename(tmp.c_str(), output_path.c_str()) != 0 ||
      std::rename(tmp_bins.c_str(), (output_path + ".bins").c_str()) != 0)
    return fail("cannot write " + output_path);
  return true;
}

}  // namespace kx2

/*
 * Stateless numeric helpers in two groups. The series smoothers copy their frames into a matrix,
 * fill the invalid rows, filter each column on its own and write back only the valid frames, so
 * gaps support the filter without being altered themselves. The geometry helpers sample a point
 * map, fit a similarity and turn points by a per-point share of one rotation; the shoulder
 * functions build on that partial turn. Short or missing mask, weight and factor entries count as
 * invalid or zero.
 */
#include "model/shelf_geometry.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

#include "model/rotation.h"

namespace kx2 {
namespace shelf_detail {

// Fills gaps by holding the previous valid row; rows before the first valid one copy that one.
// With frames 2, 3, 5, 6 and 7 valid out of 0 to 8, frames 0 and 1 take row 2, frame 4 takes row 3
// and frame 8 takes row 7. Fewer than five valid frames returns false with out untouched.
bool densify(const Eigen::MatrixXd& in, const std::vector<uint8_t>& valid, Eigen::MatrixXd& out) {
    const Eigen::Index T = in.rows();
    if (T <= 0) return false;
    auto ok = [&](Eigen::Index i) { return static_cast<size_t>(i) < valid.size() && valid[static_cast<size_t>(i)]; };
    Eigen::Index first = -1, count = 0;
    for (Eigen::Index i = 0; i < T; ++i)
        if (ok(i)) {
            if (first < 0) first = i;
            ++count;
        }
    if (count < 5) return false;
    out = in;
    Eigen::Index last = first;
    for (Eigen::Index i = 0; i < T; ++i) {
        if (ok(i)) last = i;
        else out.row(i) = in.row(i < first ? first : last);
    }
    return true;
}

// Least-squares fit in which sample i sits at position i, so positions are counted in samples from
// the start of the given segment. No samples or a negative degree gives zeros.
Eigen::VectorXd polyfit_eval(const Eigen::VectorXd& samples, int degree, const Eigen::VectorXd& positions) {
    Eigen::VectorXd out = Eigen::VectorXd::Zero(positions.size());
    const Eigen::Index m = samples.size();
    if (degree < 0 || m == 0) return out;
    Eigen::MatrixXd V(m, degree + 1);
    for (Eigen::Index i = 0; i < m; ++i)
        for (int k = 0; k <= degree; ++k) V(i, k) = std::pow(static_cast<double>(i), k);
    const Eigen::VectorXd coef = V.colPivHouseholderQr().solve(samples);
    for (Eigen::Index e = 0; e < positions.size(); ++e) {
        double s = 0.0;
        for (int k = 0; k <= degree; ++k) s += coef(k) * std::pow(positions(e), k);
        out(e) = s;
    }
    return out;
}

// An even window grows by one (8 becomes 9), and one longer than the series shrinks to the largest
// odd length that fits (11 over 10 samples becomes 9). The input comes back unchanged if fewer
// than three samples exist or the order is not below the final window.
Eigen::VectorXd savgol_1d(const Eigen::VectorXd& x, int window, int order, SavGolEdge edge) {
    const Eigen::Index N = x.size();
    Eigen::Index W = window | 1;
    if (W > N) W = (N % 2 == 1) ? N : N - 1;
    if (order < 0 || order >= W || N < 3 || W < 3) return x;
    const Eigen::Index h = (W - 1) / 2;
    Eigen::MatrixXd A(W, order + 1);
    for (Eigen::Index j = -h; j <= h; ++j)
        for (int k = 0; k <= order; ++k) A(j + h, k) = std::pow(static_cast<double>(j), k);
    // Solves the polynomial fit once for all windows. Row 0 gives the constant term, which is the
    // fitted value at the centre j = 0, so it serves directly as the filter weights. Window 5 with
    // order 2 gives (-3, 12, 17, 12, -3) / 35.
    const Eigen::MatrixXd AtA = A.transpose() * A;
    const Eigen::MatrixXd X = AtA.colPivHouseholderQr().solve(A.transpose());
    const Eigen::VectorXd c = X.row(0).transpose();

    // Results go to y while the filter and edge fits read x, so no output feeds a later one.
    Eigen::VectorXd y = x;
    auto filtered = [&](Eigen::Index i) {
        double s = 0.0;
        for (Eigen::Index m = 0; m < W; ++m) {
            // The clamp repeats the end samples outside the series; it has no effect for the
            // interior indices.
            const Eigen::Index k = std::min<Eigen::Index>(N - 1, std::max<Eigen::Index>(0, i - h + m));
            s += c(m) * x(k);
        }
        return s;
    };
    for (Eigen::Index i = h; i <= N - 1 - h; ++i) y(i) = filtered(i);
    if (edge == SavGolEdge::Replicate) {
        for (Eigen::Index i = 0; i < h; ++i) y(i) = filtered(i);
        for (Eigen::Index i = N - h; i < N; ++i) y(i) = filtered(i);
    } else {
        // Positions are local to each end window. For window 5, h is 2: the head is evaluated at 0
        // and 1, the tail at 3 and 4, and the centre 2 already has its filtered value.
        Eigen::VectorXd head_pos(h), tail_pos(h);
        for (Eigen::Index i = 0; i < h; ++i) {
            head_pos(i) = static_cast<double>(i);
            tail_pos(i) = static_cast<double>(h + 1 + i);
        }
        const Eigen::VectorXd head = polyfit_eval(x.head(W), order, head_pos);
        const Eigen::VectorXd tail = polyfit_eval(x.tail(W), order, tail_pos);
        y.head(h) = head;
        y.tail(h) = tail;
    }
    return y;
}

}  // namespace shelf_detail

using namespace shelf_detail;

// If densify refuses the series, the boxes are returned as given.
std::vector<Eigen::Vector4d> smooth_boxes(const std::vector<Eigen::Vector4d>& boxes,
                                          const std::vector<uint8_t>& valid, int window, int order) {
    const Eigen::Index T = static_cast<Eigen::Index>(boxes.size());
    Eigen::MatrixXd M(T, 4), F;
    for (Eigen::Index i = 0; i < T; ++i) M.row(i) = boxes[static_cast<size_t>(i)].transpose();
    if (!densify(M, valid, F)) return boxes;
    for (int c = 0; c < 4; ++c) F.col(c) = savgol_1d(F.col(c), window, order, SavGolEdge::Replicate);
    std::vector<Eigen::Vector4d> out = boxes;
    for (Eigen::Index i = 0; i < T; ++i)
        if (static_cast<size_t>(i) < valid.size() && valid[static_cast<size_t>(i)])
            out[static_cast<size_t>(i)] = F.row(i).transpose();
    return out;
}

// Rotation vectors jump near half a turn although the rotation barely changes, so the series is
// made continuous before filtering. The smoothed vectors are not wrapped back and may be longer
// than pi.
std::vector<Eigen::Vector3d> smooth_rotvec_series(const std::vector<Eigen::Vector3d>& rotvecs,
                                                  const std::vector<uint8_t>& valid, int window, int order,
                                                  SavGolEdge edge) {
    const Eigen::Index T = static_cast<Eigen::Index>(rotvecs.size());
    Eigen::MatrixXd M(T, 3), F;
    for (Eigen::Index i = 0; i < T; ++i) M.row(i) = rotvecs[static_cast<size_t>(i)].transpose();
    if (!densify(M, valid, F)) return rotvecs;
    if (T >= 2) {
        // The frame with the smallest angle anchors the unwrapping, being the least ambiguous
        // choice of representation.
        Eigen::Index k = 0;
        for (Eigen::Index i = 1; i < T; ++i)
            if (F.row(i).norm() < F.row(k).norm()) k = i;
        auto unwrap = [&](Eigen::Index i, Eigen::Index ref) {
            const Eigen::Vector3d v = F.row(i).transpose();
            const double th = v.norm();
            if (th < 1e-12) return;
            // The same rotation taken the other way round its axis. After 3.1 about z, a value of
            // -3.1 is 6.2 away, but its alternative, about 3.18, is only 0.08 away and replaces
            // it.
            const Eigen::Vector3d alt = v * (1.0 - 2.0 * M_PI / th);
            const Eigen::Vector3d prev = F.row(ref).transpose();
            if ((v - prev).norm() > (alt - prev).norm()) F.row(i) = alt.transpose();
        };
        // Both passes walk outwards from the anchor, so each frame is compared with a neighbour
        // that is already settled.
        for (Eigen::Index i = k + 1; i < T; ++i) unwrap(i, i - 1);
        for (Eigen::Index i = k - 1; i >= 0; --i) unwrap(i, i + 1);
    }
    for (int c = 0; c < 3; ++c) F.col(c) = savgol_1d(F.col(c), window, order, edge);
    std::vector<Eigen::Vector3d> out = rotvecs;
    for (Eigen::Index i = 0; i < T; ++i)
        if (static_cast<size_t>(i) < valid.size() && valid[static_cast<size_t>(i)])
            out[static_cast<size_t>(i)] = F.row(i).transpose();
    return out;
}

bool sample_pointmap_xyz(const float* points, int height, int width, double x, double y, int radius,
                         int min_count, Eigen::Vector3d& xyz) {
    if (!points || height <= 0 || width <= 0 || radius < 0) return false;
    // Rejected before lround, whose result is unspecified for values that do not fit its return
    // type.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e9 || std::fabs(y) > 1e9) return false;
    const long cx = std::lround(x), cy = std::lround(y);
    // Half-open bounds clipped to the image: radius 1 around column 0 covers columns 0 and 1. A
    // window wholly outside fails the next test.
    const long c0 = std::max(0L, cx - radius), c1 = std::min(cx + radius + 1, static_cast<long>(width));
    const long r0 = std::max(0L, cy - radius), r1 = std::min(cy + radius + 1, static_cast<long>(height));
    if (c0 >= c1 || r0 >= r1) return false;
    std::vector<double> px, py, pz;
    for (long r = r0; r < r1; ++r)
        for (long c = c0; c < c1; ++c) {
            const float* p = points + (static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c)) * 3;
            if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) && p[2] > 0.f)) continue;
            px.push_back(p[0]);
            py.push_back(p[1]);
            pz.push_back(p[2]);
        }
    // At least one usable pixel is needed even when min_count is zero or negative. On every
    // failure xyz keeps its old value.
    if (px.empty() || static_cast<long>(px.size()) < min_count) return false;
    // Each axis takes its own median, which resists outliers, but the result need not be a real
    // pixel's point.
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    };
    xyz = Eigen::Vector3d(median(px), median(py), median(pz));
    return true;
}

// Only the rows both sets share are fitted, paired by index. Weights are normalised to sum to 1,
// so only their ratios matter.
void fit_similarity_3d(const MeshPoints& source, const MeshPoints& target, const std::vector<double>* weights,
                       Eigen::Matrix3d& R, double& scale, Eigen::Vector3d& t) {
    const Eigen::Index n = std::min(source.rows(), target.rows());
    Eigen::VectorXd w = Eigen::VectorXd::Ones(n);
    if (weights)
        for (Eigen::Index i = 0; i < n; ++i)
            w(i) = static_cast<size_t>(i) < weights->size() ? (*weights)[static_cast<size_t>(i)] : 0.0;
    const double sum = w.sum();
    // Written as a negation so that a NaN sum is caught too.
    if (n == 0 || !(sum > 0.0) || !std::isfinite(sum)) {
        // Nothing to fit against: leave points where they are.
        R.setIdentity();
        scale = 1.0;
        t.setZero();
        return;
    }
    w /= sum;
    Eigen::Vector3d mu_s = Eigen::Vector3d::Zero(), mu_t = Eigen::Vector3d::Zero();
    for (Eigen::Index i = 0; i < n; ++i) {
        mu_s += w(i) * source.row(i).transpose();
        mu_t += w(i) * target.row(i).transpose();
    }
    Eigen::Matrix3d S = Eigen::Matrix3d::Zero();
    double var = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3d xs = source.row(i).transpose() - mu_s;
        const Eigen::Vector3d xt = target.row(i).transpose() - mu_t;
        // Target times source transposed, so that the rotation taken from the SVD carries source
        // onto target.
        S += w(i) * xt * xs.transpose();
        var += w(i) * xs.squaredNorm();
    }
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(S, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d U = svd.matrixU(), V = svd.matrixV();
    Eigen::Vector3d sdiag(1.0, 1.0, 1.0);
    // Opposite determinants would make R a reflection. Singular values are sorted in descending
    // order, so flipping the last axis costs the least fit.
    if (U.determinant() * V.determinant() < 0.0) sdiag(2) = -1.0;
    R = U * sdiag.asDiagonal() * V.transpose();
    const Eigen::Vector3d d = svd.singularValues();
    // Coincident source points have no spread to measure a scale from, so it stays 1.
    scale = var > 1e-12 ? d.dot(sdiag) / var : 1.0;
    t = mu_t - scale * R * mu_s;
}

// Turns each point about the origin by its factor times the length of r: with a length of 0.4 rad,
// factor 0.25 turns it by 0.1. Factor 0 leaves a point in place. A zero or NaN rotation returns
// the points unchanged.
MeshPoints rotate_by_scaled_axis_angle(const MeshPoints& points, const Eigen::Vector3d& r,
                                       const std::vector<double>& factors) {
    const double th = r.norm();
    if (!(th >= 1e-12)) return points;
    const Eigen::Vector3d k = r / th;
    MeshPoints out = points;
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const double s = static_cast<size_t>(i) < factors.size() ? factors[static_cast<size_t>(i)] : 0.0;
        const double phi = th * s;
        const Eigen::Vector3d p = points.row(i).transpose();
        const Eigen::Vector3d q = p * std::cos(phi) + k.cross(p) * std::sin(phi) + k * k.dot(p) * (1.0 - std::cos(phi));
        out.row(i) = q.transpose();
    }
    return out;
}

// Weight 1 applies the full relative rotation transpose(A) * B about the pivot, so a later turn by
// A amounts to B; weight 0 leaves A alone. This relies on A being orthonormal. logmap yields at
// most half a turn, so partial weights follow the shorter way round.
MeshPoints apply_shoulder_feather(const MeshPoints& verts, const Eigen::Matrix3d& A, const Eigen::Matrix3d& B,
                                  const Eigen::Vector3d& pivot, const std::vector<double>& weights) {
    const Eigen::Vector3d omega = logmap(A.transpose() * B);
    MeshPoints centred = verts.rowwise() - pivot.transpose();
    MeshPoints moved = rotate_by_scaled_axis_angle(centred, omega, weights);
    return moved.rowwise() + pivot.transpose();
}

std::vector<double> shoulder_feather_weight(const MeshPoints& verts, const std::vector<uint8_t>& shelf,
                                            const MeshEdgeGraph& graph, int hops) {
    // The seeds are the shelf vertices strictly below this height, and the feathering over the
    // mesh graph starts from them.
    const double threshold = shelf_height_threshold(verts, shelf);
    std::vector<uint8_t> seed(static_cast<size_t>(verts.rows()), 0);
    for (Eigen::Index i = 0; i < verts.rows(); ++i)
        seed[static_cast<size_t>(i)] =
            static_cast<size_t>(i) < shelf.size() && shelf[static_cast<size_t>(i)] && verts(i, 1) < threshold;
    return feathered(seed, graph, hops);
}

}  // namespace kx2

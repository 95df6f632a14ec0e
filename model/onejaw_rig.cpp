/*
 * Poses a copy of the input mesh in fixed stages, each working on the positions the one before
 * left. A rigid fit to the upper teeth first places the rig's axes and pivots on this mesh; then
 * come the bend, the jaw rotation, the teeth shift and the weighted skin rotation. Last,
 * socket_pass runs up to three times to push listed points behind nearby faces. Angles are radians
 * and positions metres, while the teeth offsets arrive in millimetres. Vertex numbers from the
 * tables are checked with on() before they index the mesh.
 */
#include "model/onejaw_rig.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kx2 {
namespace {

// The input mesh must have exactly this many rows; on() checks table indices against the same
// number.
constexpr int kVerts = 17821;

// Rig frame constants (metres).
const Eigen::Vector3d kHingeAxis(0.9994715554978553, 0.02340090020261094, -0.022561196873708892);
const Eigen::Vector3d kHingePivot(-0.003015880853169179, 0.2654503889045606, 0.03947521984564071);
const Eigen::Vector3d kBendAxis(0.0, 1.0, 0.0);
const Eigen::Vector3d kBendPivot(0.0, 0.22823603557688849, 0.059856081753969184);

// Socket pass constants.
constexpr int kSocketRefVertex = 12287;
// Least cosine between a face normal and the reference direction, about 78 degrees at most.
constexpr double kFacing = 0.2;
constexpr int kNearestFaces = 24;
// Share of a point's distance to its face that must lie along the normal, so points off to the
// side are left alone.
constexpr double kAccept = 0.9;
constexpr double kMargin = 0.0005;
// Limit on one push, 6 mm; over three passes a point can move further than this.
constexpr double kCap = 0.006;
constexpr int kMaxPasses = 3;

inline bool on(int32_t v) { return v >= 0 && v < kVerts; }

Eigen::Vector3d row(const OneJawVerts& m, int32_t v) { return m.row(v).transpose(); }

// Rotation of v by phi about unit axis k through p (right-handed).
Eigen::Vector3d rotate_about(const Eigen::Vector3d& v, const Eigen::Vector3d& k, const Eigen::Vector3d& p,
                             double phi) {
    // Rodrigues' formula, which holds only for a unit k. With k along z, an offset of (1,0,0) and
    // a quarter turn, the cross term gives (0,1,0).
    const Eigen::Vector3d d = v - p;
    return p + d * std::cos(phi) + k.cross(d) * std::sin(phi) + k * k.dot(d) * (1.0 - std::cos(phi));
}

// Rigid transform carrying the rig frame onto the current upper teeth.
void skull(const OneJawTables& t, const OneJawVerts& X, Eigen::Matrix3d& R, Eigen::Vector3d& tr) {
    // The two tables are read as pairs, so the longer one is cut to the shorter.
    const Eigen::Index n = std::min<Eigen::Index>(static_cast<Eigen::Index>(t.upper.size()), t.upper_ref.rows());
    Eigen::Vector3d cP = Eigen::Vector3d::Zero(), cQ = Eigen::Vector3d::Zero();
    Eigen::Index used = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!on(t.upper[static_cast<size_t>(i)])) continue;
        cP += t.upper_ref.row(i).transpose();
        cQ += row(X, t.upper[static_cast<size_t>(i)]);
        ++used;
    }
    // With no usable pair the rig constants are applied as they stand.
    if (used == 0) {
        R.setIdentity();
        tr.setZero();
        return;
    }
    cP /= static_cast<double>(used);
    cQ /= static_cast<double>(used);
    // Least-squares rotation (Kabsch) from the covariance of the centred pairs. This loop must
    // skip the same pairs as the one above, or the centroids would not match the sum.
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!on(t.upper[static_cast<size_t>(i)])) continue;
        H += (t.upper_ref.row(i).transpose() - cP) * (row(X, t.upper[static_cast<size_t>(i)]) - cQ).transpose();
    }
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d U = svd.matrixU(), V = svd.matrixV();
    // When the determinants of U and V differ in sign, the plain product would be a reflection.
    // Flipping the direction of the smallest singular value turns it into a proper rotation.
    const double d = (U.determinant() * V.determinant() >= 0.0) ? 1.0 : -1.0;
    R = V * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * U.transpose();
    tr = cQ - R * cP;
}

Eigen::Vector3d closest_on_triangle(const Eigen::Vector3d& P, const Eigen::Vector3d& A, const Eigen::Vector3d& B,
                                    const Eigen::Vector3d& C) {
    const Eigen::Vector3d e1 = B - A, e2 = C - A;
    const double d1 = e1.dot(P - A), d2 = e2.dot(P - A);
    const double d3 = e1.dot(P - B), d4 = e2.dot(P - B);
    const double d5 = e1.dot(P - C), d6 = e2.dot(P - C);
    // The three terms are the unnormalised barycentric weights of A, B and C, and their sum is the
    // squared length of the face's cross product. The floor keeps the divisions below finite for a
    // sliver.
    double D = (d3 * d6 - d5 * d4) + (d5 * d2 - d1 * d6) + (d1 * d4 - d3 * d2);
    if (std::fabs(D) < 1e-20) D = 1e-20;
    double v = std::min(1.0, std::max(0.0, (d5 * d2 - d1 * d6) / D));
    double w = std::min(1.0, std::max(0.0, (d1 * d4 - d3 * d2) / D));
    // Scales the weights back onto edge BC, so 0.9 and 0.6 become 0.6 and 0.4 and the result stays
    // on the triangle.
    if (v + w > 1.0) {
        const double s = v + w;
        v /= s;
        w /= s;
    }
    Eigen::Vector3d X = A + v * e1 + w * e2;
    // Points lying beyond a corner take that corner itself, overriding the clamped weights.
    if (d1 <= 0.0 && d2 <= 0.0) X = A;
    if (d3 >= 0.0 && d4 <= d3) X = B;
    if (d6 >= 0.0 && d5 <= d6) X = C;
    return X;
}

// One socket pass over the positions at its start; returns the pushes made.
int socket_pass(const OneJawTables& t, OneJawVerts& X, double& largest) {
    struct Face {
        Eigen::Vector3d a, b, c, n, centroid;
    };
    const Eigen::Vector3d centroid_all = X.colwise().mean().transpose();
    // Faces are judged against the direction from the mesh centroid to one reference vertex, so
    // the test turns with the head. The z axis stands in if the two coincide.
    Eigen::Vector3d ref = row(X, kSocketRefVertex) - centroid_all;
    ref = ref.norm() > 1e-12 ? Eigen::Vector3d(ref.normalized()) : Eigen::Vector3d(0.0, 0.0, 1.0);
    std::vector<Face> faces;
    for (Eigen::Index f = 0; f < t.sock_tris.rows(); ++f) {
        const int32_t ia = t.sock_tris(f, 0), ib = t.sock_tris(f, 1), ic = t.sock_tris(f, 2);
        if (!on(ia) || !on(ib) || !on(ic)) continue;
        Face F{row(X, ia), row(X, ib), row(X, ic), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
        const Eigen::Vector3d n = (F.b - F.a).cross(F.c - F.a);
        const double L = n.norm();
        F.n = L > 0.0 ? Eigen::Vector3d(n / L) : n;
        // Drops faces with almost no area, whose normal means nothing, and faces turned away from
        // the reference direction.
        if (!(L > 1e-12) || !(F.n.dot(ref) > kFacing)) continue;
        F.centroid = (F.a + F.b + F.c) / 3.0;
        faces.push_back(F);
    }
    if (faces.empty()) return 0;
    const size_t K = std::min<size_t>(faces.size(), kNearestFaces);

    struct Push {
        int32_t v;
        double amount;
        Eigen::Vector3d n;
    };
    std::vector<Push> pushes;
    std::vector<std::pair<double, size_t>> order(faces.size());
    for (int32_t v : t.sock_pts) {
        if (!on(v)) continue;
        const Eigen::Vector3d P = row(X, v);
        // Ranking by centroid distance is a cheap first cut; only the K nearest faces get the
        // triangle test. K never exceeds the face count, which partial_sort relies on.
        for (size_t f = 0; f < faces.size(); ++f) order[f] = {(P - faces[f].centroid).squaredNorm(), f};
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(K), order.end());
        double best = 0.0;
        size_t best_f = SIZE_MAX;
        Eigen::Vector3d best_x = P;
        for (size_t k = 0; k < K; ++k) {
            const Face& F = faces[order[k].second];
            const Eigen::Vector3d Xc = closest_on_triangle(P, F.a, F.b, F.c);
            const double dist = (P - Xc).norm();
            if (best_f == SIZE_MAX || dist < best) {
                best = dist;
                best_f = order[k].second;
                best_x = Xc;
            }
        }
        const Face& F = faces[best_f];
        const double s = (P - best_x).dot(F.n);
        // s is the height above the face along its normal. A point 2 mm straight out has s =
        // 0.002, above 0.9 * 0.002, and is pushed 2.5 mm, ending 0.5 mm behind the face. At 8 mm
        // the cap limits the push to 6 mm.
        if (s > 0.0 && s > kAccept * std::max(1e-12, best)) pushes.push_back({v, std::min(kCap, s + kMargin), F.n});
    }
    // Pushes are applied only after every point has been measured, so the order of sock_pts does
    // not affect the measurements.
    for (const Push& p : pushes) {
        X.row(p.v) -= p.amount * p.n.transpose();
        largest = std::max(largest, p.amount);
    }
    return static_cast<int>(pushes.size());
}

}  // namespace

int onejaw_vertex_count() { return kVerts; }

OneJawVerts onejaw_posed(const OneJawVerts& vertices, double jaw, double offset_mm, double bend, OneJawInfo* info,
                         double teeth_back_mm) {
    return onejaw_posed_with(onejaw_tables(), vertices, jaw, offset_mm, bend, info, teeth_back_mm);
}

OneJawVerts onejaw_posed_with(const OneJawTables& t, const OneJawVerts& vertices, double jaw, double offset_mm,
                              double bend, OneJawInfo* info, double teeth_back_mm) {
    // A mesh of the wrong size yields an empty result and leaves info untouched.
    if (vertices.rows() != kVerts || vertices.cols() != 3) return OneJawVerts();
    OneJawVerts X = vertices;

    Eigen::Matrix3d Rs;
    Eigen::Vector3d ts;
    // The fit is taken before any stage moves a vertex, so all stages share one frame. Axes need
    // only the rotation; pivots are points and need the translation too.
    skull(t, X, Rs, ts);
    const Eigen::Vector3d axis_j = (Rs * kHingeAxis).normalized();
    const Eigen::Vector3d pivot_j = Rs * kHingePivot + ts;

    if (bend != 0.0) {
        const Eigen::Vector3d axis_b = (Rs * kBendAxis).normalized();
        const Eigen::Vector3d pivot_b = Rs * kBendPivot + ts;
        const size_t n = std::min(t.bend_idx.size(), t.bend_w.size());
        for (size_t i = 0; i < n; ++i) {
            const int32_t v = t.bend_idx[i];
            // The weight scales the angle, not the displacement, so vertices swing along arcs: a
            // bend of 0.2 with weight 0.5 turns by 0.1.
            if (on(v)) X.row(v) = rotate_about(row(X, v), axis_b, pivot_b, bend * t.bend_w[i]).transpose();
        }
    }
    if (jaw != 0.0) {
        Eigen::Matrix3d K;
        // K times a vector equals axis_j crossed with it. All moving vertices share one angle, so
        // a single matrix replaces a rotate_about call for each.
        K << 0.0, -axis_j.z(), axis_j.y(), axis_j.z(), 0.0, -axis_j.x(), -axis_j.y(), axis_j.x(), 0.0;
        const Eigen::Matrix3d Rj = Eigen::Matrix3d::Identity() + std::sin(jaw) * K + (1.0 - std::cos(jaw)) * K * K;
        for (int32_t v : t.moving)
            if (on(v)) X.row(v) = (pivot_j + Rj * (row(X, v) - pivot_j)).transpose();
    }
    // The shift is along the rig's own y and z axes, turned into the current pose; teeth_back_mm
    // of 1 gives -0.001 on z. Coming after the jaw rotation, it is not itself swung by the jaw.
    if (offset_mm != 0.0 || teeth_back_mm != 0.0) {
        const Eigen::Vector3d delta = Rs * Eigen::Vector3d(0.0, offset_mm / 1000.0, -teeth_back_mm / 1000.0);
        for (int32_t v : t.allteeth)
            if (on(v)) X.row(v) += delta.transpose();
    }
    if (jaw != 0.0) {
        const size_t n = std::min(t.skin_idx.size(), t.skin_w.size());
        for (size_t i = 0; i < n; ++i) {
            const int32_t v = t.skin_idx[i];
            if (on(v)) X.row(v) = rotate_about(row(X, v), axis_j, pivot_j, jaw * t.skin_w[i]).transpose();
        }
    }

    int total = 0;
    double largest = 0.0;
    // A pass can move vertices that faces are built from, so the next one measures again; a pass
    // without pushes would only repeat itself, and ends the loop.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const int pushed = socket_pass(t, X, largest);
        total += pushed;
        if (pushed == 0) break;
    }
    if (info) {
        // Counts pushes, not vertices: one pushed in two passes counts twice. The maximum is the
        // largest single push, not a vertex's total.
        info->pushed = total;
        info->max_push_mm = total > 0 ? 1000.0 * largest : 0.0;
    }
    return X;
}

}  // namespace kx2

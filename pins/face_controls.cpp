/*
 * Holds the slider table and turns the neck-thickness value into a sideways push on head vertices.
 * build_neck_field derives a smooth weight and a direction per vertex from the template mesh and
 * its vertex groups, and neck_field caches the result behind a mutex. apply_geometry scales that
 * field by the slider and adds it to the caller's offsets; the drag solve and the zone code read
 * the same field.
 */
#include "pins/face_controls.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "pins/face_groups.h"

namespace kx2 {
namespace face {

// Subscripted with the Index values, so the row order must match that enum. The drag solve clamps
// to min and max and steps by a thousandth of the range: 0.09 degrees for the 90 degree head turn.
const Info kInfo[kCount] = {
    {"fc_jaw_open", "Jaw Open", -3, 3},
    {"fc_smile", "Smile", -3, 3},
    {"fc_eye_l", "Left Eye Open", -3, 3},
    {"fc_eye_r", "Right Eye Open", -3, 3},
    {"fc_tongue", "Tongue Out", -3, 3},
    {"fc_gaze_yaw", "Gaze Left/Right", -30, 30},
    {"fc_gaze_pitch", "Gaze Up/Down", -25, 25},
    {"fc_head_yaw", "Head Turn", -45, 45},
    {"fc_head_pitch", "Head Nod", -45, 45},
    {"fc_head_roll", "Head Tilt", -15, 15},
    {"fc_shape_1", "Head Shape 1", -3, 3},
    {"fc_shape_2", "Head Shape 2", -3, 3},
    {"fc_shape_3", "Head Shape 3", -3, 3},
    {"fc_shape_4", "Head Shape 4", -3, 3},
    {"fc_shape_5", "Head Shape 5", -3, 3},
    {"fc_shape_6", "Head Shape 6", -3, 3},
    {"fc_shape_7", "Head Shape 7", -3, 3},
    {"fc_shape_8", "Head Shape 8", -3, 3},
    {"fc_shape_9", "Head Shape 9", -3, 3},
    {"fc_shape_10", "Head Shape 10", -3, 3},
    {"fc_neck_thick", "Neck Thickness", -15, 40},
};

const Info& info(int i) { return kInfo[std::min(std::max(i, 0), kCount - 1)]; }

bool any(const Values& values) {
    for (double v : values)
        if (!(v == 0.0)) return true;
    return false;
}

namespace {

// The clamp makes everything outside 0..1 flat, and the cubic meets both ends with zero slope:
// 0.25 gives 0.0625 * 2.5 = 0.15625.
double smoothstep01(double t) {
    t = std::min(std::max(t, 0.0), 1.0);
    return t * t * (3.0 - 2.0 * t);
}

void build_neck_field(const VezModel& model, NeckField& f) {
    const int n = static_cast<int>(model.template_verts.rows());
    const auto& T = model.template_verts;
    const std::vector<uint8_t> skin = group_mask(model, "skin_exterior");
    const std::vector<uint8_t> mask = group_mask(model, "hockey_mask");
    const std::vector<uint8_t> ears = group_mask(model, "ears");

    // Without face vertices K stays at 1e300, no vertex reaches the bands below, and all weights
    // end up zero.
    double K = 1e300;  // bottom of the face
    for (int i = 0; i < n; ++i)
        if (mask[i]) K = std::min(K, T(i, 1));

    auto in_neck_skin = [&](int i) { return skin[i] && !mask[i] && !ears[i]; };

    std::vector<int> ring;
    double cx = 0.0, cz = 0.0;
    for (int i = 0; i < n; ++i) {
        const double y = T(i, 1);
        if (in_neck_skin(i) && y > K - 0.025 && y < K - 0.01) {
            ring.push_back(i);
            cx += T(i, 0);
            cz += T(i, 2);
        }
    }
    if (!ring.empty()) {
        cx /= static_cast<double>(ring.size());
        cz /= static_cast<double>(ring.size());
    }
    Eigen::VectorXd r(n);
    for (int i = 0; i < n; ++i) r(i) = std::hypot(T(i, 0) - cx, T(i, 2) - cz);

    double R = 0.095;
    if (!ring.empty()) {
        std::vector<double> rr;
        rr.reserve(ring.size());
        for (int i : ring) rr.push_back(r(i));
        std::sort(rr.begin(), rr.end());
        // Interpolated 95th percentile, so a few far vertices don't set the radius: 11 radii give
        // p = 9.5, halfway between rr[9] and rr[10].
        const double p = 0.95 * static_cast<double>(rr.size() - 1);
        const size_t lo = static_cast<size_t>(std::floor(p));
        const size_t hi = static_cast<size_t>(std::ceil(p));
        R = rr[lo] + (rr[hi] - rr[lo]) * (p - static_cast<double>(lo)) + 0.015;
    }

    Eigen::VectorXd w = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < n; ++i) {
        if (!in_neck_skin(i)) continue;
        const double y = T(i, 1);
        // Full weight needs Y between K - 0.04 and K, and r at most R - 0.02. It fades to 0 at K -
        // 0.075, K + 0.03 and R.
        w(i) = smoothstep01((y - (K - 0.075)) / 0.035) * smoothstep01((K + 0.03 - y) / 0.03) *
               smoothstep01((R - r(i)) / 0.02);
    }

    // Smooth over the triangle fan of each vertex so the band has no seams.
    const auto& F = model.triangles;
    std::vector<int> deg(n, 0);
    for (int t = 0; t < F.rows(); ++t)
        for (int k = 0; k < 3; ++k) {
            const int v = F(t, k);
            if (v >= 0 && v < n) deg[v] += 2;
        }
    Eigen::VectorXd q(n);
    for (int pass = 0; pass < 6; ++pass) {
        q.setZero();
        for (int t = 0; t < F.rows(); ++t) {
            const int a = F(t, 0), b = F(t, 1), c = F(t, 2);
            if (a < 0 || b < 0 || c < 0 || a >= n || b >= n || c >= n) continue;
            q(a) += w(b) + w(c);
            q(b) += w(a) + w(c);
            q(c) += w(a) + w(b);
        }
        // Half the old weight plus half the neighbour mean. deg grew by 2 per triangle because
        // each corner receives two neighbours, and the floor of 1 covers a vertex in no triangle.
        for (int i = 0; i < n; ++i) q(i) = 0.5 * w(i) + 0.5 * q(i) / std::max(1, deg[i]);
        w.swap(q);
    }
    // Smoothing leaks weight across the border, so the face and ears are cleared again afterwards.
    for (int i = 0; i < n; ++i)
        if (mask[i] || ears[i]) w(i) = 0.0;

    f.weight = std::move(w);
    f.direction.setZero(n, 3);
    // X part of the unit vector away from the neck axis: 0.03 in X and 0.04 in Z give 0.6. The
    // floor covers a vertex on the axis.
    for (int i = 0; i < n; ++i) f.direction(i, 0) = (T(i, 0) - cx) / std::max(1e-9, r(i));
}

}  // namespace

// Keeps a single field keyed by the model's address; a call with another model rebuilds the same
// object in place.
const NeckField& neck_field(const VezModel& model) {
    static std::mutex mu;
    static NeckField field;
    static const VezModel* owner = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    if (owner != &model) {
        build_neck_field(model, field);
        owner = &model;
    }
    return field;
}

bool apply_geometry(const VezModel& model, const Values& values, Eigen::MatrixXd& offsets) {
    const double mm = values[kNeckThick];
    if (mm == 0.0) return false;
    const NeckField& f = neck_field(model);
    if (offsets.rows() != kVezVerts || offsets.cols() != 3) offsets.setZero(kVezVerts, 3);
    // Millimetres to model units: 40 becomes 0.04, and weight 0.5 with direction 0.6 then moves a
    // vertex 0.012 in X.
    const double s = mm * 0.001;
    const Eigen::Index n = std::min<Eigen::Index>(offsets.rows(), f.weight.size());
    for (Eigen::Index i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) offsets(i, c) += s * f.weight(i) * f.direction(i, c);
    return true;
}

}  // namespace face
}  // namespace kx2

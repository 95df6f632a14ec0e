/*
 * Turns a stored pose record into head vertices in camera space and applies the user's pose
 * override to that record. vez_bind_verts poses the mesh without the head's rotation and
 * translation, and vez_camera_verts adds the shape offsets, the shoulder splice, the rotation and
 * the translation on top. apply_pose_override edits R and t in the record, so it has to run before
 * the vertices are built for the change to show. Input of the wrong size mostly falls back to
 * zeros or skips its step instead of failing.
 */
#include "effect/render/render_pose.h"

#include <algorithm>
#include <cmath>

#include "model/region_wire_cache.h"
#include "inference/sapiens_lm.h"
#include "model/mesh_weights.h"
#include "model/onejaw_rig.h"
#include "model/shelf_geometry.h"
#include "model/vez_globals.h"
#include "solve/sequence/teeth_back.h"

namespace kx2 {

namespace {

constexpr double kPi = 3.14159265358979323846;

using RowMat3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// All or nothing: a wrong length or a single non-finite value gives the zero identity, never a
// partly used one.
Eigen::VectorXd identity_vector(const std::vector<double>& identity) {
    if (identity.size() != static_cast<size_t>(kVezIdentity)) return Eigen::VectorXd::Zero(kVezIdentity);
    Eigen::VectorXd v = Eigen::Map<const Eigen::VectorXd>(identity.data(), kVezIdentity);
    // A damaged identity must not poison every vertex.
    if (!v.allFinite()) return Eigen::VectorXd::Zero(kVezIdentity);
    return v;
}

bool model_usable(const VezModel& model) {
    return model.loaded && model.template_verts.rows() > 0 && model.id_basis.size() > 0;
}

// Weighted "hockey_mask" centroid of V, or the plain mean.
Eigen::Vector3d face_centre(const VezModel& model, const VezModel::MatX3d& V) {
    const float* w = vez_group_weights(model, "hockey_mask");
    // The weights are indexed by template vertex, so they apply only when V has as many rows as
    // the template.
    if (w != nullptr && V.rows() == model.template_verts.rows()) {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        double ws = 0.0;
        for (Eigen::Index i = 0; i < V.rows(); ++i) {
            const double wi = w[i];
            // Skips zero, negative and NaN weights, so the sum cannot cancel out or be poisoned by
            // them.
            if (!(wi > 0.0)) continue;
            sum += wi * V.row(i).transpose();
            ws += wi;
        }
        if (ws >= 1e-9) return sum / ws;
    }
    // The mean of no rows would divide by zero.
    if (V.rows() == 0) return Eigen::Vector3d::Zero();
    return V.colwise().mean().transpose();
}

}  // namespace

pins::PoseState kx2_pose_from_arb(const VezRecord& rec) {
    pins::PoseState s;
    s.R = Eigen::Map<const RowMat3>(rec.R.data());
    s.t = Eigen::Vector3d(rec.t[0], rec.t[1], rec.t[2]);
    s.expr = Eigen::VectorXd::Zero(kVezExpression);
    // A short expression fills the leading coefficients and the rest stay zero; a long one is cut.
    // vez_bind_verts differs: there a wrong length drops the whole expression.
    const size_t ne = std::min(rec.expression.size(), static_cast<size_t>(kVezExpression));
    for (size_t i = 0; i < ne; ++i) s.expr[static_cast<Eigen::Index>(i)] = rec.expression[i];
    s.joints = Eigen::MatrixXd::Zero(kVezJoints, 3);
    for (int j = 0; j < kVezJoints; ++j)
        for (int c = 0; c < 3; ++c) s.joints(j, c) = rec.joints[3 * j + c];
    s.neck_t = Eigen::Vector3d(rec.neck_t[0], rec.neck_t[1], rec.neck_t[2]);
    return s;
}

// Writes R row by row. The new way is Ry(yaw) * Rx(pitch) * Rz(roll). The old way is Rz(yaw) *
// Ry(pitch) * Rx(roll), so the same three angles turn about different axes and the two matrices
// are not interchangeable.
void pose_override_rotation(double pitch_deg, double yaw_deg, double roll_deg, bool new_way, double R[9]) {
    const double p = pitch_deg * kPi / 180.0, y = yaw_deg * kPi / 180.0, r = roll_deg * kPi / 180.0;
    const double sp = std::sin(p), cp = std::cos(p), sy = std::sin(y), cy = std::cos(y), sr = std::sin(r),
                 cr = std::cos(r);
    if (new_way) {
        const double m[9] = {cy * cr + sp * sy * sr, sp * sy * cr - cy * sr, cp * sy,
                             cp * sr,                cp * cr,                -sp,
                             sp * cy * sr - sy * cr, sp * cy * cr + sy * sr, cp * cy};
        std::copy(m, m + 9, R);
    } else {
        const double m[9] = {cp * cy, sp * cy * sr - sy * cr, sp * cy * cr + sy * sr,
                             cp * sy, sp * sy * sr + cy * cr, sp * sy * cr - cy * sr,
                             -sp,     cp * sr,                cp * cr};
        std::copy(m, m + 9, R);
    }
}

// Inverts only the new-way matrix, where R[5] is -sin(pitch) and R[3], R[4] are cos(pitch) times
// the sine and cosine of roll. Pitch comes back within -90 to 90: a matrix built with pitch 100
// reads as 80 with yaw and roll half a turn away. At exactly 90 the yaw and roll terms vanish and
// cannot be separated.
void pose_override_angles(const double R[9], double& pitch_deg, double& yaw_deg, double& roll_deg) {
    pitch_deg = std::atan2(-R[5], std::sqrt(R[3] * R[3] + R[4] * R[4])) * 180.0 / kPi;
    yaw_deg = std::atan2(R[2], R[8]) * 180.0 / kPi;
    roll_deg = std::atan2(R[3], R[4]) * 180.0 / kPi;
}

// Works in three steps: replace the rotation, set the depth or scale while the new way holds the
// face centre in place, then move the head towards head_pos. Positions are percentages of the
// frame. In the orthographic case t[2] is a scale and t[0], t[1] are pixels.
void apply_pose_override(const VezModel& model, VezRecord& rec, const PoseOverride& o,
                         const std::vector<double>& identity, bool ortho, const CameraK* K, int W, int H,
                         double aspect) {
    const double a = std::max(aspect, 1e-6);
    const double Wd = std::max(W, 1), Hd = std::max(H, 1);
    // The entry pose is copied before rec is overwritten, because the compensation and the
    // position step both measure from it.
    const double Tx = rec.t[0], Ty = rec.t[1], Tz = rec.t[2];
    const RowMat3 R_old = Eigen::Map<const RowMat3>(rec.R.data());

    pose_override_rotation(o.pitch_deg, o.yaw_deg, o.roll_deg, o.new_way != 0, rec.R.data());
    const RowMat3 R = Eigen::Map<const RowMat3>(rec.R.data());

    // A zero or non-finite override means keep the recorded depth or scale.
    const bool scale_ok = std::isfinite(o.scale_override) && std::fabs(o.scale_override) > 1e-9;
    const double Tz2 = scale_ok ? o.scale_override : Tz;

    if (!o.new_way) {
        rec.t[2] = Tz2;
    } else {
        // Bind vertices do not depend on R or t, so it does not matter that rec already holds the
        // new rotation.
        const VezModel::MatX3d V = vez_bind_verts(model, rec, identity);
        const Eigen::Vector3d c = face_centre(model, V);
        const Eigen::Vector3d Rc = R * c, Roc = R_old * c;
        if (ortho) {
            // Keeps scale * (R * c) + t unchanged for the face centre c. With Tx 100, Tz 2, Roc.x
            // 10, Rc.x 8 and Tz2 3, t[0] becomes 100 + 20 - 24 = 96, and 96 + 3 * 8 is again 120.
            rec.t[0] = Tx + Tz * Roc.x() - Tz2 * Rc.x();
            rec.t[1] = Ty + Tz * Roc.y() - Tz2 * Rc.y();
            rec.t[2] = Tz2;
        } else {
            const Eigen::Vector3d T(Tx, Ty, Tz);
            // Puts the face centre back at its old camera-space point P, so turning the head
            // swings it about the face and not about the model origin.
            const Eigen::Vector3d t1 = T + Roc - Rc;
            const Eigen::Vector3d P = Roc + T;
            rec.t = {t1.x(), t1.y(), t1.z()};
            // With a new depth the centre slides along its own viewing ray, keeping x/z and y/z.
            // For P = (10, 0, 100) and a new centre depth of 200, the centre moves to x = 20, so
            // t[0] is 20 - Rc.x.
            if (std::fabs(Tz2 - Tz) > 1e-9) {
                rec.t[2] = Tz2;
                const double depth = Tz2 + Rc.z();
                if (std::fabs(P.z()) > 1e-9 && std::fabs(depth) > 1e-9) {
                    rec.t[0] = P.x() / P.z() * depth - Rc.x();
                    rec.t[1] = P.y() / P.z() * depth - Rc.y();
                }
            }
        }
    }

    // Camera of the position step.
    double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
    if (!ortho) {
        if (K != nullptr) {
            fx = K->fx, fy = K->fy, cx = K->cx, cy = K->cy;
        } else {
            // Without a camera the focal length is the larger of the height and the
            // aspect-corrected width. A 1920x1080 frame with aspect 1 gives fx = fy = 1920 and a
            // centre of (960, 540).
            fy = std::max(Hd, Wd * a);
            fx = fy / a;
            cx = Wd / 2.0;
            cy = Hd / 2.0;
        }
    }

    // Where Analyze keyed the head, from the entry translation.
    double U, Vp;
    if (ortho) {
        U = 100.0 * Tx / Wd;
        Vp = 100.0 * Ty / Hd;
    } else {
        const double z = std::fabs(Tz) > 1e-9 ? Tz : 1e-9;
        U = 100.0 * (fx * Tx / z + cx) / Wd;
        Vp = 100.0 * (fy * Ty / z + cy) / Hd;
    }

    const double s = o.pos_gain;
    // The new way adds an offset to the compensated translation. With U 50, head_pos_x 60, gain 1
    // and width 1920, dx is 192 pixels; in perspective at Tz2 50 and fx 1920 that is 5 units. A
    // head_pos equal to (U, Vp) moves nothing.
    if (o.new_way) {
        const double dx = (o.head_pos_x - U) * s * Wd / 100.0;
        const double dy = (o.head_pos_y - Vp) * s * Hd / 100.0;
        if (ortho) {
            rec.t[0] += dx;
            rec.t[1] += dy;
        } else {
            rec.t[0] += dx * Tz2 / std::max(1e-9, fx);
            rec.t[1] += dy * Tz2 / std::max(1e-9, fy);
        }
    } else {
        // The old way replaces t[0] and t[1] outright, with the gain blending between the two
        // positions: 0 keeps U, 1 lands on head_pos_x, and 0.5 between 50 and 60 gives 55.
        const double u = U + s * (o.head_pos_x - U);
        const double v = Vp + s * (o.head_pos_y - Vp);
        const double px = Wd * u / 100.0, py = Hd * v / 100.0;
        if (ortho) {
            rec.t[0] = px;
            rec.t[1] = py;
        } else {
            rec.t[0] = Tz2 * (px - cx) / std::max(1e-9, fx);
            rec.t[1] = Tz2 * (py - cy) / std::max(1e-9, fy);
        }
    }
}

// Returns false with out untouched when the data is not ready, all seven values are zero or a
// table has the wrong size, so the caller must not use out then. One short table blocks the whole
// adjustment, even if its own value is zero.
bool build_shape_adjust(const double values[7], VezModel::MatX3d& out) {
    if (!g_model_adjust_ready || values == nullptr) return false;
    bool any = false;
    for (int k = 0; k < 7; ++k) any = any || values[k] != 0.0;
    if (!any) return false;
    const size_t N = static_cast<size_t>(kVezVerts);
    // Every basis must cover the mesh before anything is written.
    const std::vector<double>* fields[] = {&g_neck_basis_001, &g_neck_basis_000, &g_jowl_push_dir,
                                           &g_chin_drop_dir, &g_headshape_basis_001, &g_headshape_basis_002,
                                           &g_headshape_basis_007};
    for (const std::vector<double>* f : fields)
        if (f->size() != 3 * N) return false;
    if (g_jowl_weight.size() != N || g_chin_drop_weight.size() != N) return false;

    if (out.rows() != static_cast<Eigen::Index>(N)) out.resize(static_cast<Eigen::Index>(N), 3);
    // The terms below accumulate, so a reused buffer has to start from zero.
    out.setZero();
    auto add_basis = [&](double k, const std::vector<double>& basis) {
        if (k == 0.0) return;
        for (size_t i = 0; i < N; ++i)
            for (int c = 0; c < 3; ++c) out(static_cast<Eigen::Index>(i), c) += k * basis[3 * i + c];
    };
    auto add_weighted = [&](double k, const std::vector<double>& w, const std::vector<double>& dir) {
        if (k == 0.0) return;
        for (size_t i = 0; i < N; ++i)
            for (int c = 0; c < 3; ++c) out(static_cast<Eigen::Index>(i), c) += k * w[i] * dir[3 * i + c];
    };
    add_basis(values[0], g_neck_basis_001);
    add_basis(values[1], g_neck_basis_000);
    // The two weighted values are divided by 1000, the basis values are not: 5 on a vertex of
    // weight 0.5 moves it by 0.0025 times its direction vector.
    add_weighted(values[2] / 1000.0, g_jowl_weight, g_jowl_push_dir);
    add_weighted(values[3] / 1000.0, g_chin_drop_weight, g_chin_drop_dir);
    add_basis(values[4], g_headshape_basis_001);
    add_basis(values[5], g_headshape_basis_002);
    add_basis(values[6], g_headshape_basis_007);
    return true;
}

bool build_shelf_splice_static(const VezModel& model, const std::vector<double>& identity, ShelfSplice& splice) {
    const std::vector<int32_t> anchors = sapiens_lm_body_anchor_vertices();
    if (anchors.size() < 3 || !model_usable(model)) return false;
    const Eigen::Index n = model.template_verts.rows();
    for (int k = 0; k < 3; ++k)
        if (anchors[k] < 0 || anchors[k] >= n) return false;
    if (g_shelf.size() != static_cast<size_t>(n)) return false;
    const VezModel::MatX3d V0 = model.posed_vertices(identity_vector(identity), Eigen::VectorXd::Zero(kVezExpression));
    if (V0.rows() != n) return false;
    Eigen::Vector3d pivot = Eigen::Vector3d::Zero();
    for (int k = 0; k < 3; ++k) pivot += V0.row(anchors[k]).transpose();
    const MeshEdgeGraph graph = build_mesh_edge_graph(model.triangles, static_cast<int>(n));
    splice.pivot = pivot / 3.0;
    splice.weights = shoulder_feather_weight(V0, g_shelf, graph, 8);
    return true;
}

VezModel::MatX3d vez_bind_verts(const VezModel& model, const VezRecord& rec, const std::vector<double>& identity) {
    if (!model_usable(model)) return VezModel::MatX3d();
    const Eigen::VectorXd id = identity_vector(identity);
    Eigen::VectorXd e = Eigen::VectorXd::Zero(kVezExpression);
    if (rec.expression.size() == static_cast<size_t>(kVezExpression))
        e = Eigen::Map<const Eigen::VectorXd>(rec.expression.data(), kVezExpression);

    Eigen::MatrixXd J(kVezJoints, 3);
    for (int j = 0; j < kVezJoints; ++j)
        for (int c = 0; c < 3; ++c) J(j, c) = rec.joints[3 * j + c];
    // The test is for exact zeros, so even a tiny neck offset takes the full forward pass, where
    // it enters as the offset of joint 1.
    const bool neck = rec.neck_t[0] != 0.0 || rec.neck_t[1] != 0.0 || rec.neck_t[2] != 0.0;
    Eigen::MatrixXf O;
    if (neck) {
        O = Eigen::MatrixXf::Zero(kVezJoints, 3);
        for (int c = 0; c < 3; ++c) O(1, c) = static_cast<float>(rec.neck_t[c]);
    }
    VezModel::MatX3d V;
    // With no neck offset and a joint norm of at most 1e-12, the joint pass is skipped.
    if (neck || J.squaredNorm() > 1e-24)
        V = model.forward(id, e, J, Eigen::Vector3d::Zero(), neck ? &O : nullptr);
    else
        V = model.posed_vertices(id, e);

    // The one-jaw rig already takes teeth_mm, so the separate teeth step runs only in the other
    // branch; doing both would apply it twice. The vertex counts must match for the rig to be
    // used.
    if (rec.onejaw > 0.5 && V.rows() == onejaw_vertex_count()) {
        const OneJawVerts V1 = onejaw_posed(V, rec.jaw_rad, rec.mouth_offset_mm, rec.bend_rad, nullptr, rec.teeth_mm);
        if (V1.rows() == V.rows() && V1.cols() == 3) V = V1;
    } else {
        apply_teeth_back(model, V, rec.teeth_mm);
    }
    return V;
}

// The order matters: shape offsets and feathering work on bind-space vertices, so they come before
// the head rotation. An offset table or splice whose size does not match the mesh is ignored. An
// unusable model gives an empty result.
VezModel::MatX3d vez_camera_verts(const VezModel& model, const VezRecord& rec, const std::vector<double>& identity,
                                  bool rotation_only, const VezModel::MatX3d* shape_adjust,
                                  const ShelfSplice* splice) {
    VezModel::MatX3d V = vez_bind_verts(model, rec, identity);
    if (V.rows() == 0) return V;
    if (shape_adjust != nullptr && shape_adjust->rows() == V.rows()) V += *shape_adjust;
    const RowMat3 R = Eigen::Map<const RowMat3>(rec.R.data());
    if (splice != nullptr && splice->weights.size() == static_cast<size_t>(V.rows()))
        V = apply_shoulder_feather(V, R, splice->rotation, splice->pivot, splice->weights);
    // Vertices are rows, so multiplying by the transpose on the right applies R to each of them.
    VezModel::MatX3d out = V * R.transpose();
    if (!rotation_only) out.rowwise() += Eigen::RowVector3d(rec.t[0], rec.t[1], rec.t[2]);
    return out;
}

}  // namespace kx2

/*
 * Carries head vertices from the model through expression, joints and per-vertex offsets into
 * camera space, and from there to plate pixels. The order is fixed: articulation first, then
 * offsets in model space, then the rigid pose. Under weak perspective camera-space points carry
 * rotation alone and Projector::project applies t, while under perspective they already include t.
 * Points and projector must therefore be made with the same ortho flag. basis_scale keeps a
 * mutex-guarded cache shared by its callers.
 */
#include "pins/pin_pose_state.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kx2 {
namespace pins {

// Perspective ignores t because p already contains it. Clamping z keeps a point at or behind the
// camera from dividing by zero or flipping sign. Aspect divides the whole horizontal result: fx =
// 1000, x = 0.1, z = 1, cx = 960 and aspect 2 give (100 + 960) / 2 = 530.
Eigen::Vector2d Projector::project(const Eigen::Vector3d& p, const Eigen::Vector3d& t) const {
    if (ortho) {
        const double s = t.z();
        return Eigen::Vector2d(s * p.x() + t.x(), s * p.y() + t.y());
    }
    const double z = std::max(p.z(), 1e-9);
    return Eigen::Vector2d((fx * p.x() / z + cx) / aspect, fy * p.y() / z + cy);
}

// Under ortho the depth column stays zero, since moving along z does not change the pixel. The
// perspective terms carry the same aspect division as project, horizontally only, and must change
// together with it.
Eigen::Matrix<double, 2, 3> Projector::jacobian(const Eigen::Vector3d& p, const Eigen::Vector3d& t) const {
    Eigen::Matrix<double, 2, 3> J = Eigen::Matrix<double, 2, 3>::Zero();
    if (ortho) {
        J(0, 0) = t.z();
        J(1, 1) = t.z();
        return J;
    }
    const double z = std::max(p.z(), 1e-9);
    J(0, 0) = fx / (z * aspect);
    J(0, 2) = -fx * p.x() / (z * z * aspect);
    J(1, 1) = fy / z;
    J(1, 2) = -fy * p.y() / (z * z);
    return J;
}

// Without a camera, the focal length is the larger plate side measured in square pixels and the
// centre is the middle of the plate. For 960 x 1080 at aspect 2 this gives f = 1920 and cx = 960,
// which project maps to column 480, half the stored width.
Projector make_projector(int w, int h, double aspect, const CameraK* camera, bool ortho) {
    Projector p;
    p.ortho = ortho;
    p.aspect = aspect > 0.0 ? aspect : 1.0;  // NaN fails the test too
    if (camera != nullptr) {
        p.fx = camera->fx;
        p.fy = camera->fy;
        p.cx = camera->cx;
        p.cy = camera->cy;
    } else {
        const double f = std::max(static_cast<double>(h), p.aspect * w);
        p.fx = p.fy = f;
        p.cx = p.aspect * w / 2.0;
        p.cy = h / 2.0;
    }
    return p;
}

namespace {

bool neck_moves(const PoseState& s) { return (s.neck_t.array().abs() > 1e-12).any(); }

// One row per joint, zero except for row 1, which holds the neck translation.
Eigen::MatrixXf joint_translations(const PoseState& s) {
    Eigen::MatrixXf tr = Eigen::MatrixXf::Zero(kVezJoints, 3);
    tr.row(1) = s.neck_t.transpose().cast<float>();
    return tr;
}

bool has_offsets(const Eigen::MatrixXd* offsets) { return offsets != nullptr && offsets->rows() > 0; }

// Works in place, and leaves the translation out under ortho, as project expects.
void to_camera(VezModel::MatX3d& rows, const PoseState& s, bool ortho) {
    for (Eigen::Index i = 0; i < rows.rows(); ++i) {
        Eigen::Vector3d v = s.R * rows.row(i).transpose();
        if (!ortho) v += s.t;
        rows.row(i) = v.transpose();
    }
}

}  // namespace

// Tiny values count as rest, so callers can take the cheaper path without skinning. The squared
// limit 1e-24 corresponds to a norm of 1e-12.
bool pose_articulated(const PoseState& s) { return s.joints.squaredNorm() > 1e-24 || neck_moves(s); }

// Offsets are added after articulation, so they do not bend with the joints but do turn with the
// head. A matrix whose shape differs from the mesh is ignored rather than applied in part.
VezModel::MatX3d camera_verts(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& s,
                              bool ortho, const Eigen::MatrixXd* offsets) {
    VezModel::MatX3d v;
    if (!pose_articulated(s)) {
        v = model.posed_vertices(identity, s.expr);
    } else {
        const bool neck = neck_moves(s);
        const Eigen::MatrixXf tr = neck ? joint_translations(s) : Eigen::MatrixXf();
        v = model.forward(identity, s.expr, s.joints, Eigen::Vector3d::Zero(), neck ? &tr : nullptr);
    }
    if (has_offsets(offsets) && offsets->rows() == v.rows() && offsets->cols() == 3) v += *offsets;
    to_camera(v, s, ortho);
    return v;
}

// Row i of the result, and of base when given, belongs to indices[i]. A base replaces the identity
// and expression step, yet identity is still needed to place the joints. Articulation runs in
// float, so tiny differences between inputs can be rounded away.
VezModel::MatX3d model_rows(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& s,
                            const std::vector<int32_t>& indices, const Eigen::MatrixXd* offsets,
                            const VezModel::MatX3d* base) {
    VezModel::MatX3d rows = base != nullptr ? *base : model.posed_vertices_at(indices, identity, s.expr);
    if (pose_articulated(s)) {
        const bool neck = neck_moves(s);
        const Eigen::MatrixXf tr = neck ? joint_translations(s) : Eigen::MatrixXf();
        const Eigen::VectorXf idf = identity.cast<float>();
        const VezModel::MatX3f rf = rows.cast<float>();
        rows = model.articulated_from_bind_rows(rf, model.joint_positions_bind(idf), s.joints,
                                                Eigen::Vector3d::Zero(), indices, neck ? &tr : nullptr);
    }
    // Offsets are looked up by mesh vertex number, not by row, and vertices outside the matrix get
    // none.
    if (has_offsets(offsets) && offsets->cols() == 3) {
        for (size_t i = 0; i < indices.size(); ++i) {
            const int32_t v = indices[i];
            if (v >= 0 && v < offsets->rows()) rows.row(static_cast<Eigen::Index>(i)) += offsets->row(v);
        }
    }
    return rows;
}

VezModel::MatX3d camera_verts_at(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& s,
                                 bool ortho, const std::vector<int32_t>& indices, const Eigen::MatrixXd* offsets) {
    VezModel::MatX3d rows = model_rows(model, identity, s, indices, offsets, nullptr);
    to_camera(rows, s, ortho);
    return rows;
}

Eigen::Vector3d head_pivot_model(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& s) {
    const int V = static_cast<int>(model.template_verts.rows());
    std::vector<int32_t> every7, chosen;
    for (int v = 0; v < V; v += 7) every7.push_back(v);
    const int g = model.group_index("hockey_mask");
    if (g >= 0)
        for (int32_t v : every7)
            if (model.group_weight(g, v) > 0.5f) chosen.push_back(v);
    if (chosen.empty()) chosen = every7;
    if (chosen.empty()) return Eigen::Vector3d::Zero();
    const VezModel::MatX3d rows = model_rows(model, identity, s, chosen, nullptr, nullptr);
    return rows.colwise().mean().transpose();
}

// A component that moves each vertex by 0.002 along one axis gets scale 0.002. Components beyond
// the basis keep scale 0, as do all of them for an empty mesh.
Eigen::VectorXd basis_scale_of(const Eigen::MatrixXd& basis, int vertex_count, int components) {
    Eigen::VectorXd scale = Eigen::VectorXd::Zero(components);
    if (vertex_count <= 0) return scale;
    const int k = std::min<int>(components, static_cast<int>(basis.cols()));
    for (int c = 0; c < k; ++c) scale[c] = std::sqrt(basis.col(c).squaredNorm() / vertex_count);
    return scale;
}

// One slot per basis remembers the last model by address, so the bases behind that address must
// stay unchanged between calls. Alternating between two models recomputes on each switch.
Eigen::VectorXd basis_scale(const VezModel& model, bool identity) {
    struct Slot {
        Eigen::VectorXd scale;
        const VezModel* model = nullptr;
    };
    static std::mutex mu;
    static Slot slots[2];
    std::lock_guard<std::mutex> lock(mu);
    Slot& slot = slots[identity ? 1 : 0];
    if (slot.model != &model) {
        // The model keeps each basis as components x (3 x vertex + axis):
        // the transpose of the layout basis_scale_of reads.
        const Eigen::MatrixXd& b = identity ? model.id_basis : model.expr_basis;
        const int comps = identity ? kVezIdentity : kVezExpression;
        Eigen::VectorXd s = Eigen::VectorXd::Zero(comps);
        const int k = std::min<int>(comps, static_cast<int>(b.rows()));
        // Sums over rows because components are rows here. Components the model lacks stay zero,
        // which keeps the result at its full fixed length.
        for (int c = 0; c < k; ++c) s[c] = std::sqrt(b.row(c).squaredNorm() / kVezVerts);
        slot.scale = s;
        slot.model = &model;
    }
    // A copy, made under the lock: the slot is replaced as soon as another
    // model asks, possibly on another thread.
    return slot.scale;
}

}  // namespace pins
}  // namespace kx2

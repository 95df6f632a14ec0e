/*
 * Finds the pose change that brings pinned vertices onto their pixel targets. The pin_targets
 * overloads turn enabled pins into pixel targets, and solve filters these, poses the remaining
 * vertices once and stores what stays constant in Problem. It then repeats damped least-squares
 * steps over one vector x, which measures change from the start pose, so x = 0 is the start and
 * the priors pull back towards it. That vector is ordered as three rotations, three translations,
 * expression coefficients, then identity coefficients, and a block that is switched off takes no
 * space. Code that slices x, w or J relies on this order.
 */
#include "pins/pin_pose_solve.h"

#include <Eigen/Cholesky>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "pins/view_frame.h"
#include "model/rotation.h"

namespace kx2 {
namespace pins {

namespace {

// Rotations inside x are kept in degrees, so that rot_weight acts per degree; this converts them
// just before rodrigues.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Marks a target that cannot be computed; pin_targets drops it through its allFinite test.
Eigen::Vector2d nan2() {
    const double n = std::numeric_limits<double>::quiet_NaN();
    return Eigen::Vector2d(n, n);
}

// The pin's offset at this time is turned by the head rotation but not translated, because it is a
// direction added to a point already in camera space.
Eigen::Vector3d rotated_offset(const PoseState& pose, const Pin& pin, double time) {
    const Offset3 o = offset_at(pin, time);
    return pose.R * Eigen::Vector3d(o[0], o[1], o[2]);
}

}  // namespace

// The frame stores three consecutive values per vertex, so vertex 5 reads entries 15 to 17 and
// needs at least 18 of them. The offset is added before projection, which lets perspective act on
// the displaced point.
Eigen::Vector2d pin_target(const ViewFrame& frame, const Pin& pin, double time) {
    const int32_t v = pin.vertex;
    if (v < 0 || frame.cam.size() <= 3 * static_cast<size_t>(v) + 2) return nan2();
    const size_t b = 3 * static_cast<size_t>(v);
    const Eigen::Vector3d cam(frame.cam[b], frame.cam[b + 1], frame.cam[b + 2]);
    return frame.projector.project(cam + rotated_offset(frame.pose, pin, time), frame.pose.t);
}

// Uses vertices already posed for the drawn frame, so no model evaluation is needed. The dragged
// index is a pin slot, not a position in the returned list, and a disabled pin is skipped even
// while it is the dragged one.
std::vector<Target> pin_targets(const ViewFrame& frame, const PinArb& arb, double time, int dragged,
                                const Eigen::Vector2d& live) {
    std::vector<Target> out;
    if (!arb_valid(arb)) return out;
    for (int i = 0; i < arb.pin_count; ++i) {
        const Pin& p = arb.pins[i];
        if (p.enabled == 0 || p.vertex < 0) continue;
        Target t;
        t.vertex = p.vertex;
        t.weight = 1.0;
        t.pin = i;
        t.px = (dragged >= 0 && i == dragged) ? live : pin_target(frame, p, time);
        if (t.px.allFinite()) out.push_back(t);
    }
    return out;
}

// Poses the model itself instead of reading a drawn frame. Usable pins are collected first so that
// camera_verts_at runs once for the whole batch.
std::vector<Target> pin_targets(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& pose,
                                const Projector& projector, const PinArb& arb, double time,
                                const Eigen::MatrixXd* offsets) {
    std::vector<Target> out;
    if (!arb_valid(arb)) return out;
    // Row k of the posed batch belongs to pin slots[k]. With slots 0 and 2 usable and slot 1
    // disabled, row 1 is slot 2, so indexing pins by k would pick the wrong offset.
    std::vector<int32_t> verts, slots;
    for (int i = 0; i < arb.pin_count; ++i) {
        const Pin& p = arb.pins[i];
        if (p.enabled == 0 || p.vertex < 0 || p.vertex >= kVezVerts || p.vertex >= model.template_verts.rows())
            continue;
        verts.push_back(p.vertex);
        slots.push_back(i);
    }
    if (verts.empty()) return out;
    const VezModel::MatX3d cam = camera_verts_at(model, identity, pose, projector.ortho, verts, offsets);
    for (size_t k = 0; k < verts.size(); ++k) {
        const Pin& p = arb.pins[slots[k]];
        const Eigen::Vector3d q = cam.row(static_cast<Eigen::Index>(k)).transpose() + rotated_offset(pose, p, time);
        Target t;
        t.vertex = verts[k];
        t.px = projector.project(q, pose.t);
        t.weight = 1.0;
        t.pin = slots[k];
        if (t.px.allFinite()) out.push_back(t);
    }
    return out;
}

namespace {

// Holds the start pose, the pivot c, the posed rows and the linear bases, none of which change
// during the iterations. P counts the coefficients and N the targets, and nP is 6 or 0.
struct Problem {
    const Projector* proj = nullptr;
    Eigen::Matrix3d R0;
    Eigen::Vector3d t0, c;
    int nP = 0, P = 0, N = 0;
    VezModel::MatX3d rows;  // N x 3 articulated model-space rows at the start
    Eigen::MatrixXd Bj;     // 3N x P
    std::vector<Eigen::Vector2d> px;
    std::vector<double> sw;  // sqrt(weight)

    // Pose for x; fills R', t'.
    void pose(const Eigen::VectorXd& x, Eigen::Matrix3d& R, Eigen::Vector3d& t) const {
        // Without pose unknowns both vectors stay zero, and the start pose is reproduced.
        Eigen::Vector3d rot = Eigen::Vector3d::Zero(), tr = Eigen::Vector3d::Zero();
        if (nP == 6) {
            rot = x.head<3>() * kDeg;
            tr = x.segment<3>(3);
        }
        const Eigen::Matrix3d dR = rodrigues(rot);
        R = dR * R0;
        if (!proj->ortho) {
            // Turns the head about the pivot's camera position q rather than the camera origin.
            // Since R * c + t works out as q + 0.001 * tr, a pure rotation leaves the pivot in
            // place and a translation unit is a thousandth of a model unit.
            const Eigen::Vector3d q = R0 * c + t0;
            t = q + dR * (t0 - q) + 0.001 * tr;
        } else {
            const double s0 = t0.z();
            // Under weak perspective, depth can show only as scale: tr.z = 50 divides the scale by
            // 1.1, so 1100 becomes 1000. The x and y lines then compensate for the new rotation
            // and scale, keeping the pivot on the same pixel apart from the requested shift.
            const double s1 = s0 / (1.0 + 0.002 * tr.z());
            const Eigen::Vector3d a = R0 * c, b = R * c;
            t.x() = t0.x() + s0 * a.x() - s1 * b.x() + 0.001 * s0 * tr.x();
            t.y() = t0.y() + s0 * a.y() - s1 * b.y() + 0.001 * s0 * tr.y();
            t.z() = s1;
        }
    }

    // Residual at x; the camera-space points when asked.
    Eigen::VectorXd residual(const Eigen::VectorXd& x, std::vector<Eigen::Vector3d>* points = nullptr,
                             Eigen::Matrix3d* Rout = nullptr, Eigen::Vector3d* tout = nullptr) const {
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
        pose(x, R, t);
        Eigen::VectorXd d;
        // The coefficients move the rows linearly through Bj, so a trial x needs no new model
        // evaluation.
        if (P > 0) d = Bj * x.tail(P);
        Eigen::VectorXd r(2 * N);
        if (points) points->resize(static_cast<size_t>(N));
        for (int i = 0; i < N; ++i) {
            Eigen::Vector3d m = rows.row(i).transpose();
            if (P > 0) m += d.segment<3>(3 * i);
            Eigen::Vector3d p = R * m;
            // Under ortho the translation is left out here because project applies scale and
            // offset from t itself; adding it twice would misplace the point.
            if (!proj->ortho) p += t;
            if (points) (*points)[static_cast<size_t>(i)] = p;
            // Scaling by the square root of the weight makes the squared residual carry the weight
            // itself.
            r.segment<2>(2 * i) = sw[static_cast<size_t>(i)] * (proj->project(p, t) - px[static_cast<size_t>(i)]);
        }
        if (Rout) *Rout = R;
        if (tout) *tout = t;
        return r;
    }
};

}  // namespace

// Each step minimises the squared weighted pixel error plus the squared prior-weighted change.
// Joints and neck translation are passed through from start, and identity changes leave through
// identity_out alone.
PoseState solve(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& start,
                const Projector& projector, const std::vector<Target>& targets, const SolveSettings& settings,
                const Eigen::MatrixXd* offsets, SolveReport* report, Eigen::VectorXd* identity_out) {
    const auto t_start = std::chrono::steady_clock::now();
    PoseState result = start;
    // Filled before the early returns, so the caller gets a complete identity even when nothing is
    // solved.
    if (identity_out) *identity_out = identity;

    std::vector<Target> kept;
    // Weights must be positive and finite because the report later divides by their square root.
    for (const Target& t : targets)
        if (t.vertex >= 0 && t.vertex < kVezVerts && t.vertex < model.template_verts.rows() && t.weight > 0.0 &&
            t.px.allFinite() && std::isfinite(t.weight))
            kept.push_back(t);
    // Wrongly sized coefficients cannot be posed: treat as nothing to fit.
    const bool sized = identity.size() == kVezIdentity && start.expr.size() == kVezExpression &&
                       start.joints.rows() == kVezJoints && start.joints.cols() == 3;
    if (kept.empty() || !sized) {
        if (report) *report = SolveReport();
        return result;
    }

    Problem pr;
    pr.proj = &projector;
    pr.N = static_cast<int>(kept.size());
    pr.nP = settings.solve_pose ? 6 : 0;
    const int nE = settings.solve_expression ? kVezExpression : 0;
    const int nI = settings.solve_identity ? std::max(0, std::min<int>(settings.identity_count, kVezIdentity)) : 0;
    pr.P = nE + nI;
    const int n = pr.nP + pr.P;
    pr.R0 = start.R;
    pr.t0 = start.t;
    // Computed once from the start pose, so the centre of rotation does not wander as the
    // coefficients change.
    pr.c = head_pivot_model(model, identity, start);

    std::vector<int32_t> verts;
    for (const Target& t : kept) {
        verts.push_back(t.vertex);
        pr.px.push_back(t.px);
        pr.sw.push_back(std::sqrt(t.weight));
    }
    // These unarticulated positions are reused as the base for model_rows here and in the shifted
    // evaluations below, which avoids posing the same vertices again.
    const VezModel::MatX3d U = model.posed_vertices_at(verts, identity, start.expr);
    pr.rows = model_rows(model, identity, start, verts, offsets, &U);

    if (pr.P > 0) {
        const VezModel::BasisSlice slice = model.basis_at(verts);
        Eigen::MatrixXd B(3 * pr.N, pr.P);
        // Expression columns go first and identity columns last, matching the tail of x.
        if (nE > 0) B.leftCols(nE) = slice.expr;
        if (nI > 0) B.rightCols(nI) = slice.id.leftCols(nI);
        if (!pose_articulated(start)) {
            pr.Bj = B;
        } else {
            // Carry the bases through the skinning, linearised at the start pose.
            pr.Bj = Eigen::MatrixXd::Zero(3 * pr.N, pr.P);
            // Shifts the unarticulated vertices along one axis at a time and measures how the
            // articulated ones respond. Constant offsets cancel in the difference. The step is
            // fairly coarse because model_rows articulates in float, where a tiny step would be
            // lost in rounding.
            for (int a = 0; a < 3; ++a) {
                VezModel::MatX3d Ua = U;
                Ua.col(a).array() += 0.01;
                const VezModel::MatX3d A = model_rows(model, identity, start, verts, offsets, &Ua);
                for (int i = 0; i < pr.N; ++i) {
                    const Eigen::Vector3d da = (A.row(i) - pr.rows.row(i)).transpose() / 0.01;
                    pr.Bj.middleRows<3>(3 * i) += da * B.row(3 * i + a);
                }
            }
        }
    }

    const Eigen::VectorXd sE = basis_scale(model, false);
    const Eigen::VectorXd sI = basis_scale(model, true);

    Eigen::VectorXd w(n);
    if (pr.nP == 6) {
        w.head<3>().setConstant(settings.rot_weight);
        w[3] = w[4] = settings.shift_weight;
        w[5] = settings.depth_weight;
        // Two points cannot settle tilt and depth together, so the first two rotations are
        // practically locked, while in-plane roll stays free and depth is loosened to explain a
        // change in their spacing.
        if (pr.N == 2) {
            w[0] = w[1] = 1000.0;
            w[5] = settings.shift_weight;
        } else if (pr.N == 1) {
            // One point fixes just two numbers, so the two sideways shifts are left to follow it
            // and the rest of the pose is held.
            w[0] = w[1] = w[2] = w[5] = 1000.0;
        }
    }
    // The scale turns a coefficient into millimetres of RMS movement: weight 4 with a scale of
    // 0.001 gives 4 per unit, so strong and weak components are restrained by visible effect.
    for (int k = 0; k < nE; ++k) w[pr.nP + k] = settings.expr_weight * 1000.0 * sE[k];
    for (int j = 0; j < nI; ++j) w[pr.nP + nE + j] = settings.identity_weight * 1000.0 * sI[j];
    // The floor keeps the inverse finite when a weight or a component's scale is zero.
    const Eigen::VectorXd Wd = w.array().square().max(1e-12).matrix();
    const Eigen::VectorXd Wdi = Wd.cwiseInverse();

    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd r = pr.residual(x);
    int steps = 0;
    // If no weighted residual component reaches 0.01, the start is returned exactly, so pins
    // already on target cause no drift.
    const bool converged_at_start = r.size() == 0 || r.cwiseAbs().maxCoeff() < 0.01;
    if (converged_at_start) {
        if (report) {
            *report = SolveReport();
            report->rms_px = std::sqrt(r.squaredNorm() / pr.N);
        }
        return result;
    }
    while (settings.iterations >= 1 && steps < settings.iterations) {
        std::vector<Eigen::Vector3d> pts;
        Eigen::Matrix3d Rc;
        Eigen::Vector3d tc;
        // Fetches camera points and pose at the current x, where the analytic coefficient columns
        // must be evaluated.
        pr.residual(x, &pts, &Rc, &tc);
        Eigen::MatrixXd J(2 * pr.N, n);
        // Pose columns use central differences through the full residual, so both projection modes
        // share this code.
        for (int k = 0; k < pr.nP; ++k) {
            Eigen::VectorXd xp = x, xm = x;
            xp[k] += 0.001;
            xm[k] -= 0.001;
            J.col(k) = (pr.residual(xp) - pr.residual(xm)) / 0.002;
        }
        if (pr.P > 0) {
            for (int i = 0; i < pr.N; ++i) {
                const Eigen::Matrix<double, 2, 3> D = projector.jacobian(pts[static_cast<size_t>(i)], tc);
                // Chain rule for the coefficients: model-space movement, rotated to camera space,
                // then projected to pixels.
                J.block(2 * i, pr.nP, 2, pr.P) = pr.sw[static_cast<size_t>(i)] * (D * Rc) * pr.Bj.middleRows(3 * i, 3);
            }
        }
        // The second term is the pull of the priors towards x = 0; without it each step would
        // restrain just itself, not the total change.
        const Eigen::VectorXd g = J.transpose() * r + Wd.cwiseProduct(x);
        const Eigen::VectorXd h = Wdi.cwiseProduct(g);
        const Eigen::MatrixXd JWi = J * Wdi.asDiagonal();
        // Solves the normal equations through the Woodbury identity, so the factored matrix is 2N
        // square instead of n square. Three pins with 46 unknowns need a 6 by 6 system. Adding 1
        // to the diagonal keeps it positive definite even when pins coincide.
        Eigen::MatrixXd S = JWi * J.transpose();
        S.diagonal().array() += 1.0;
        const Eigen::LDLT<Eigen::MatrixXd> ldlt(S);
        const Eigen::VectorXd delta = -(h - JWi.transpose() * ldlt.solve(J * h));
        // Tested before x is touched, so x and r still belong together after the break.
        if (!delta.allFinite()) break;  // keep the last good parameters
        x += delta;
        r = pr.residual(x);
        ++steps;
        if (delta.norm() < 1e-6) break;
    }

    pr.pose(x, result.R, result.t);
    if (nE > 0) result.expr = start.expr + x.segment(pr.nP, nE);
    if (nI > 0 && identity_out) identity_out->head(nI) += x.segment(pr.nP + nE, nI);

    if (report) {
        SolveReport rep;
        rep.iterations = steps;
        double sum = 0.0, mx = 0.0;
        for (int i = 0; i < pr.N; ++i) {
            // Dividing the weight back out gives the distance in plain pixels.
            const double e = r.segment<2>(2 * i).norm() / pr.sw[static_cast<size_t>(i)];
            sum += e * e;
            mx = std::max(mx, e);
        }
        rep.rms_px = std::sqrt(sum / pr.N);
        rep.max_px = mx;
        if (pr.nP == 6) {
            rep.rotation_deg = x.head<3>().norm();
            rep.translation = x.segment<3>(3).norm();
        }
        // Scaling each coefficient by its RMS effect before taking the norm reports a size in
        // millimetres, not in raw coefficient units.
        if (nE > 0) rep.expression_mm = 1000.0 * sE.head(nE).cwiseProduct(x.segment(pr.nP, nE)).norm();
        if (nI > 0) rep.identity_mm = 1000.0 * sI.head(nI).cwiseProduct(x.segment(pr.nP + nE, nI)).norm();
        rep.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_start).count();
        *report = rep;
    }
    return result;
}

}  // namespace pins
}  // namespace kx2

#include "effect/analysis/pose_keyframes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "beauty/beauty_zones.h"
#include "effect/records/analysis_records.h"
#include "model/vez_globals.h"
#include "model/rotation.h"
#include "model/vez_model.h"
#include "solve/pipeline/solve_model_data.h"
#include "solve/sequence/mouth_sets.h"
#include "solve/sequence/teeth_back.h"
#include "src/analysis_context.h"
#include "src/log.h"
#include "src/parallel_range.h"

namespace kx2 {

namespace {

constexpr double kRadToDeg = 57.29577951308232;

std::vector<float> group_row(const VezModel& model, int g) {
    const int nv = static_cast<int>(model.template_verts.rows());
    std::vector<float> w(static_cast<size_t>(nv), 0.0f);
    for (int v = 0; v < nv; ++v) w[v] = model.group_weight(g, v);
    return w;
}

void info(const std::string& text) { hostweave::diag::write(hostweave::LogLevel::Info, text); }

}  // namespace

FaceRegionWeights build_face_region_weights(const VezModel& model) {
    FaceRegionWeights w;
    if (!model.loaded) return w;
    const int le = model.group_index("left_eye");
    const int re = model.group_index("right_eye");
    const int no = model.group_index("nose_region");
    if (le < 0 || re < 0 || no < 0) return w;
    w.left_eye = group_row(model, le);
    w.right_eye = group_row(model, re);
    w.nose = group_row(model, no);
    w.lips = build_lips_native_weights(model);
    w.left_mouth = build_mouth_side_native_weights(model, true);
    w.right_mouth = build_mouth_side_native_weights(model, false);
    w.valid = true;
    return w;
}

namespace {

constexpr int kRegions = 6;

// The six regions' keys, in the order they are written, and their weights
// in the same order.
constexpr std::array<const char*, kRegions> kRegionKeys = {"left_eye_pos",   "right_eye_pos",  "nose_pos",
                                                           "left_mouth_pos", "right_mouth_pos", "lips_pos"};

std::array<const std::vector<float>*, kRegions> region_weights(const FaceRegionWeights& w) {
    return {&w.left_eye, &w.right_eye, &w.nose, &w.left_mouth, &w.right_mouth, &w.lips};
}

// One frame's face-region points in percent of the plate; has[r] is 0 for a
// region that gets no key.
struct RegionPoints {
    std::array<uint8_t, kRegions> has{};
    std::array<double, kRegions> x{}, y{};
};

// The points from camera-space rows: rows x, y, z values, row-major; row i
// is mesh vertex index[i] (i itself when index is null). Each region sums
// its weighted rows in ascending vertex order, so rows of the vertices with
// a weight, in that order, give the points of the whole mesh.
RegionPoints region_points(const FaceRegionWeights& weights, const double* xyz, const int32_t* index, size_t rows,
                           size_t mesh_rows, int width, int height, bool weak_perspective, const double t[3],
                           const CameraK& camera) {
    RegionPoints out;
    if (width <= 0 || height <= 0 || !weights.valid) return out;
    const auto regions = region_weights(weights);
    for (int k = 0; k < kRegions; ++k) {
        const std::vector<float>& w = *regions[size_t(k)];
        const size_t m = std::min(w.size(), mesh_rows);
        double W = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
        for (size_t i = 0; i < rows; ++i) {
            const size_t v = index ? static_cast<size_t>(index[i]) : i;
            if (v >= m || !(w[v] > 0.0f)) continue;
            W += w[v];
            sx += w[v] * xyz[3 * i];
            sy += w[v] * xyz[3 * i + 1];
            sz += w[v] * xyz[3 * i + 2];
        }
        if (!(W >= 1e-9)) continue;
        const double X = sx / W, Y = sy / W;
        double u, v;
        if (weak_perspective) {
            u = t[2] * X + t[0];
            v = t[2] * Y + t[1];
        } else {
            const double Z = sz / W;
            if (!(std::fabs(Z) >= 1e-9)) continue;
            u = camera.fx * X / Z + camera.cx;
            v = camera.fy * Y / Z + camera.cy;
        }
        if (!std::isfinite(u) || !std::isfinite(v)) continue;
        out.has[size_t(k)] = 1;
        out.x[size_t(k)] = 100.0 * u / width;
        out.y[size_t(k)] = 100.0 * v / height;
    }
    return out;
}

void write_region_points(hostweave::AnalysisContext& ctx, int frame, const RegionPoints& p) {
    for (int k = 0; k < kRegions; ++k)
        if (p.has[size_t(k)]) ctx.write_point2d(kRegionKeys[size_t(k)], frame, p.x[size_t(k)], p.y[size_t(k)]);
}

// The model vertices the face-region points read (a weight above zero in
// any region) together with the upper-teeth reference of the push-back,
// ascending; slot[v] is v's place in that list, -1 when it is not listed.
struct RegionRows {
    std::vector<int32_t> vertices;
    std::vector<int32_t> slot;
};

RegionRows region_rows(const VezModel& model, const FaceRegionWeights& weights) {
    RegionRows r;
    const size_t V = static_cast<size_t>(model.template_verts.rows());
    std::vector<uint8_t> used(V, 0);
    for (const std::vector<float>* region : region_weights(weights))
        for (size_t v = 0; v < std::min(V, region->size()); ++v) used[v] |= (*region)[v] > 0.0f;
    for (int32_t v : mouth_sets_for(model)->upper_teeth)
        if (v >= 0 && static_cast<size_t>(v) < V) used[size_t(v)] = 1;
    r.slot.assign(V, -1);
    for (size_t v = 0; v < V; ++v)
        if (used[v]) {
            r.slot[v] = static_cast<int32_t>(r.vertices.size());
            r.vertices.push_back(static_cast<int32_t>(v));
        }
    return r;
}

// A frame's points from the model-space rows of its listed vertices (the
// mesh its teeth need was judged on): the push-back, rotation and
// translation of vez_camera_verts_fr done on those rows alone, each row
// with the same arithmetic as in the whole mesh.
RegionPoints region_points_from_rows(const VezModel& model, const RegionRows& rows, const std::vector<double>& kept,
                                     const FrameResult& fr, const FaceRegionWeights& weights, int width, int height,
                                     bool weak_perspective, const CameraK& camera) {
    const Eigen::Index n = static_cast<Eigen::Index>(rows.vertices.size());
    const size_t V = rows.slot.size();
    VezModel::MatX3d M(n, 3);
    for (Eigen::Index i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) M(i, c) = kept[size_t(3 * i + c)];
    Eigen::RowVector3d offset;
    double xyz[3];
    const auto row = [&](int32_t v) -> const double* {
        if (v < 0 || static_cast<size_t>(v) >= V || rows.slot[size_t(v)] < 0) return nullptr;
        for (int c = 0; c < 3; ++c) xyz[c] = M(rows.slot[size_t(v)], c);
        return xyz;
    };
    if (teeth_back_offset(model, row, fr.teeth_back_mm, offset))
        for (int32_t v : mouth_sets_for(model)->moved)
            if (v >= 0 && static_cast<size_t>(v) < V && rows.slot[size_t(v)] >= 0) M.row(rows.slot[size_t(v)]) += offset;
    const Eigen::Matrix3d R = rotation_from_row_major(fr.R);
    VezModel::MatX3d out = M * R.transpose();
    if (!weak_perspective) out.rowwise() += Eigen::RowVector3d(fr.t[0], fr.t[1], fr.t[2]);
    std::vector<double> flat(size_t(3 * n));
    for (Eigen::Index i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) flat[size_t(3 * i + c)] = out(i, c);
    return region_points(weights, flat.data(), rows.vertices.data(), size_t(n), V, width, height, weak_perspective,
                         fr.t.data(), camera);
}

}  // namespace

void write_face_region_point2ds(hostweave::AnalysisContext& ctx, int frame, int width, int height,
                                const std::vector<double>& verts, bool weak_perspective, const double t[3],
                                const CameraK& camera, const FaceRegionWeights& weights) {
    const size_t rows = verts.size() / 3;
    write_region_points(ctx, frame,
                        region_points(weights, verts.data(), nullptr, rows, rows, width, height, weak_perspective, t,
                                      camera));
}

PoseAngles pose_angles(const std::array<double, 9>& R) {
    PoseAngles a;
    a.pitch = std::atan2(-R[5], std::sqrt(R[3] * R[3] + R[4] * R[4]));
    a.yaw = std::atan2(R[2], R[8]);
    a.roll = std::atan2(R[3], R[4]);
    return a;
}

bool head_position_px(const FrameResult& f, bool weak_perspective, const CameraK& K, double& u, double& v) {
    if (weak_perspective) {
        u = f.t[0];
        v = f.t[1];
    } else {
        if (f.t[2] == 0.0) return false;
        u = K.fx * f.t[0] / f.t[2] + K.cx;
        v = K.fy * f.t[1] / f.t[2] + K.cy;
    }
    return std::isfinite(u) && std::isfinite(v);
}

std::vector<double> vez_camera_verts_fr(const VezModel& model, const FrameResult& f, const std::vector<double>& identity,
                                        bool weak_perspective) {
    std::vector<double> id(kSolverIdentityDim, 0.0);
    std::copy_n(identity.begin(), std::min<size_t>(identity.size(), kSolverIdentityDim), id.begin());
    const VezModel::MatX3d m = camera_verts(model, f, id, weak_perspective);
    std::vector<double> out(static_cast<size_t>(m.rows()) * 3);
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (int c = 0; c < 3; ++c) out[3 * r + c] = m(r, c);
    return out;
}

int pose_keyframe_mesh_block() { return static_cast<int>(std::min(64u, 4 * hostweave::FilterThreadCount())); }

PoseKeyframeJob pose_keyframe_job_with_shared_model() {
    PoseKeyframeJob job;
    if (g_vez_model_ready.load(std::memory_order_acquire)) {
        job.model = &g_vez_model;
        job.model_mu = &g_vez_model_mu;
    }
    return job;
}

std::vector<std::pair<int, int>> write_pose_keyframes(hostweave::AnalysisContext& ctx, const PoseKeyframeJob& job,
                                                      bool& cancelled) {
    cancelled = false;
    std::vector<FrameResult> frames = job.results ? *job.results : std::vector<FrameResult>();
    const int nres = static_cast<int>(frames.size());
    const bool have_model = job.model != nullptr && job.model->loaded;
    // The posing reads exactly 253 identity values; a shorter or longer list
    // from a caller is padded or cut here rather than read out of bounds.
    std::vector<double> identity(kSolverIdentityDim, 0.0);
    std::copy_n(job.identity.begin(), std::min<size_t>(job.identity.size(), kSolverIdentityDim), identity.begin());

    const FaceRegionWeights weights = have_model ? build_face_region_weights(*job.model) : FaceRegionWeights();
    // The teeth pass poses every frame it judges; the rows of those meshes
    // that the face-region points read are kept, so that those frames need
    // not be posed a second time.
    RegionRows rows;
    std::vector<std::vector<double>> kept;
    if (have_model && nres > 0) {
        std::vector<bool> mask(frames.size(), false);
        for (size_t i = 0; i < frames.size() && i < job.valid.size(); ++i) mask[i] = job.valid[i] != 0;
        TeethPosedFrame keep_rows;
        if (weights.valid) {
            rows = region_rows(*job.model, weights);
            kept.resize(frames.size());
            keep_rows = [&rows, &kept](size_t f, const VezModel::MatX3d& verts) {
                if (static_cast<size_t>(verts.rows()) != rows.slot.size()) return;
                std::vector<double>& k = kept[f];
                k.resize(3 * rows.vertices.size());
                for (size_t i = 0; i < rows.vertices.size(); ++i)
                    for (int c = 0; c < 3; ++c) k[3 * i + size_t(c)] = verts(rows.vertices[i], c);
            };
        }
        std::unique_lock<std::mutex> lock;
        if (job.model_mu) lock = std::unique_lock<std::mutex>(*job.model_mu);
        const auto t0 = std::chrono::steady_clock::now();
        const double max_mm = compute_teeth_back(*job.model, identity, frames, mask, 0, keep_rows);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        char line[128];
        std::snprintf(line, sizeof line, "Kadrix 2: teeth back max %.2f mm (%.0f ms)", max_mm, ms);
        info(line);
    }

    // Frames without a result slot cannot be keyed; they are left out rather
    // than read past the end of the sequence.
    std::vector<std::pair<int, int>> selection;
    if (job.use_valid) {
        int skipped = 0;
        for (int j = 0; j < job.frame_count; ++j) {
            const bool ok = j < static_cast<int>(job.valid.size()) && job.valid[j] != 0;
            if (ok && j < nres)
                selection.emplace_back(j, j);
            else
                ++skipped;
        }
        if (skipped > 0)
            info("Kadrix 2: " + std::to_string(skipped) +
                 " frame(s) below MIN_ROWS -- left as a gap, interpolated between the surrounding solves");
    } else {
        for (int f : job.solved)
            if (f >= 0 && f < nres) selection.emplace_back(f, f);
    }

    const size_t n = selection.size();
    int depth_skipped = 0;
    // The face-region points of the next block of frames are found on the
    // row workers when the loop reaches the block's first frame, from the
    // rows the teeth pass kept or, for a frame it did not pose, from the
    // frame's whole posed mesh; keys and records are still written here,
    // frame after frame.
    const size_t block = static_cast<size_t>(std::max(1, pose_keyframe_mesh_block()));
    std::vector<RegionPoints> points;
    size_t block_start = 0;
    auto pose_block = [&](size_t first) {
        const size_t len = std::min(block, n - first);
        points.assign(len, RegionPoints());
        hostweave::ParallelRange(static_cast<int>(len), 1, [&](int b, int e) {
            for (int i = b; i < e; ++i) {
                const size_t at = static_cast<size_t>(selection[first + static_cast<size_t>(i)].second);
                const FrameResult& fr = frames[at];
                if (at < kept.size() && !kept[at].empty()) {
                    points[static_cast<size_t>(i)] = region_points_from_rows(
                        *job.model, rows, kept[at], fr, weights, job.width, job.height, job.weak_perspective, job.camera);
                    continue;
                }
                const std::vector<double> mesh = vez_camera_verts_fr(*job.model, fr, identity, job.weak_perspective);
                const size_t mesh_rows = mesh.size() / 3;
                points[static_cast<size_t>(i)] =
                    region_points(weights, mesh.data(), nullptr, mesh_rows, mesh_rows, job.width, job.height,
                                  job.weak_perspective, fr.t.data(), job.camera);
            }
        });
        block_start = first;
    };
    for (size_t k = 0; k < n; ++k) {
        if (ctx.progress_hook) {
            const double p = job.progress_from + static_cast<double>(k) * (job.progress_to - job.progress_from) / n;
            if (!ctx.progress_hook(p)) {
                cancelled = true;
                break;
            }
        }
        const int f = selection[k].first;
        const FrameResult& fr = frames[selection[k].second];
        const PoseAngles a = pose_angles(fr.R);
        // A perspective solve whose depth is not finite or not in front of
        // the camera has no head position or scale to key.
        const bool placed = job.weak_perspective || (std::isfinite(fr.t[2]) && fr.t[2] > 1e-9);
        if (!placed) ++depth_skipped;
        double u = 0.0, v = 0.0;
        if (placed && head_position_px(fr, job.weak_perspective, job.camera, u, v) && job.width > 0 &&
            job.height > 0)
            ctx.write_point2d("head_pos", f, u / job.width * 100.0, v / job.height * 100.0);
        ctx.write_float("pitch", f, a.pitch * kRadToDeg);
        ctx.write_float("yaw", f, a.yaw * kRadToDeg);
        ctx.write_float("roll", f, a.roll * kRadToDeg);
        if (placed) ctx.write_float("scale", f, fr.t[2]);
        if (weights.valid) {
            if (k % block == 0) pose_block(k);
            write_region_points(ctx, f, points[k - block_start]);
        }
        write_pose_record(ctx, f, fr);
    }
    if (depth_skipped > 0)
        info("Kadrix 2: " + std::to_string(depth_skipped) +
             " frame(s) with a depth that is not finite or not above 1e-9 - head position and scale not keyed");
    return selection;
}

}  // namespace kx2

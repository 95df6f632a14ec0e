/*
 * Creates null layers in the effect's composition and moves them either by expressions tied to the
 * effect or by baked position keys. export_face_nulls picks the route by mode: expressions are set
 * on the spot, baking projects the posed head model frame by frame, and the landmark route scales
 * points of the loaded sidecar to the source size. The sidecar is shared state and is read under
 * its mutex when reached through the mode switch. In each route the layers are made inside one
 * undo group, which has to be closed on every way out.
 */
#include "effect/actions/face_nulls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "effect/actions/landmark_sidecar.h"
#include "src/ae_host_services.h"
#include "effect/analysis/pose_keyframes.h"
#include "effect/records/vez_records.h"
#include "effect/render/render_pose.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "src/analysis_context.h"
#include "src/error_report.h"
#include "src/log.h"

namespace kx2 {

namespace {

namespace ae = hostweave::ae;

void info(const std::string& line) { hostweave::diag::write(hostweave::LogLevel::Info, line); }

// null_name becomes the name of the new layer; label is handed to the expression builder to pick
// the matching effect control.
struct FaceNullRow {
    const char* null_name;
    const char* label;
};
// The order must agree with the cases of region(): baking collects keys by index k and later names
// the layer from row k of this table.
const FaceNullRow kFaceNulls[6] = {
    {"Left Eye Null", "Left Eye Pos"},   {"Right Eye Null", "Right Eye Pos"},   {"Nose Null", "Nose Pos"},
    {"Left Mouth Null", "Left Mouth Pos"}, {"Right Mouth Null", "Right Mouth Pos"}, {"Lips Null", "Lips Pos"},
};

// Any index outside 0 to 4 yields the lips, so a seventh row in the table would silently repeat
// them.
const std::vector<float>& region(const FaceRegionWeights& w, int k) {
    switch (k) {
        case 0: return w.left_eye;
        case 1: return w.right_eye;
        case 2: return w.nose;
        case 3: return w.left_mouth;
        case 4: return w.right_mouth;
        default: return w.lips;
    }
}

// The projected weighted centroid of one region, as the point keys have it.
bool region_point(const std::vector<float>& wts, const VezModel::MatX3d& v, bool ortho, const double t[3],
                  const CameraK& K, double& u, double& vv) {
    // Weights and vertices may differ in length; only indices present in both are summed.
    const size_t m = std::min(wts.size(), static_cast<size_t>(v.rows()));
    double W = 0, Sx = 0, Sy = 0, Sz = 0;
    for (size_t i = 0; i < m; ++i) {
        const double wi = wts[i];
        // Written as a negated test so that a NaN weight is skipped along with zero and negative
        // ones.
        if (!(wi > 0.0)) continue;
        W += wi;
        Sx += wi * v(static_cast<Eigen::Index>(i), 0);
        Sy += wi * v(static_cast<Eigen::Index>(i), 1);
        Sz += wi * v(static_cast<Eigen::Index>(i), 2);
    }
    // A region with no usable weight has no centroid, and dividing by W would give NaN or huge
    // values.
    if (W < 1e-9) return false;
    const double X = Sx / W, Y = Sy / W;
    if (ortho) {
        // In the orthographic case t[2] is the scale and t[0], t[1] the offset, with depth unused:
        // scale 2, X = 10 and offset 100 give u = 120.
        u = t[2] * X + t[0];
        vv = t[2] * Y + t[1];
    } else {
        const double Z = Sz / W;
        // A centroid at zero depth has no projection. Otherwise fx = 1000, X = 0.1, Z = 2 and cx =
        // 960 give u = 1000 * 0.1 / 2 + 960 = 1010.
        if (std::fabs(Z) < 1e-9) return false;
        u = K.fx * X / Z + K.cx;
        vv = K.fy * Y / Z + K.cy;
    }
    return std::isfinite(u) && std::isfinite(vv);
}

// Gathers the keys of all regions first and touches the composition only afterwards, so a
// cancelled or empty run leaves no layers behind.
void bake_face_nulls(hostweave::AnalysisContext& ctx, void* host_in, void* comp, const FaceNullServices& s) {
    if (!s.model_ready || !s.model_ready()) {
        kx2_run_failed(ctx, "Export Face Nulls (Bake): VEZ model not loaded");
        return;
    }
    const VezModel& model = s.model ? *s.model : g_vez_model;
    const FaceRegionWeights weights = build_face_region_weights(model);
    if (!weights.valid) {
        kx2_run_failed(ctx, "Export Face Nulls (Bake): face region weights unavailable (missing vertex groups)");
        return;
    }
    const int n = ctx.frame_count();
    const int W = ctx.source_width();
    const int H = ctx.source_height();
    if (n <= 0 || W <= 0 || H <= 0) {
        kx2_run_failed(ctx, "Export Face Nulls (Bake): no frames / bad plate size");
        return;
    }
    const float a = std::max(static_cast<float>(ctx.pixel_aspect_ratio()), 1e-6f);
    const std::vector<double> identity = read_identity_record(ctx);
    CameraK K = default_track_camera(W, H, a);
    CameraK rec_K;
    const TrackCameraKind kind = read_track_camera_record(ctx, rec_K);
    const bool ortho = kind == TrackCameraKind::Ortho;
    // The default camera stays in place for an orthographic track, where region_point does not
    // read it.
    if (kind == TrackCameraKind::Perspective) K = rec_K;

    std::vector<double> times[6];
    std::vector<double> values[6];
    int tracked = 0;
    for (int i = 0; i < n; ++i) {
        if (!ctx.report_progress(static_cast<double>(i) / n)) {
            kx2_run_done(ctx, "Export Face Nulls (Bake): cancelled");
            return;
        }
        VezRecord rec;
        if (!read_vez_record(ctx, i, rec)) continue;
        const VezModel::MatX3d v = vez_camera_verts(model, rec, identity, ortho, nullptr, nullptr);
        if (v.rows() == 0) continue;
        const double t = ctx.frame_time(i);
        bool any = false;
        for (int k = 0; k < 6; ++k) {
            double u = 0, vv = 0;
            // Regions fail one by one, so the six key lists can differ in length; each keeps its
            // own times for that reason.
            if (!region_point(region(weights, k), v, ortho, rec.t.data(), K, u, vv)) continue;
            times[k].push_back(t);
            // Three values go in for each time, matching the dimension 3 passed with the keys; the
            // null stays at depth 0.
            values[k].insert(values[k].end(), {u, vv, 0.0});
            any = true;
        }
        // Counts a frame once, however many of its regions gave a point.
        if (any) ++tracked;
    }
    if (tracked == 0) {
        kx2_run_failed(ctx, "Export Face Nulls (Bake): no valid vez_data frames - run Analyze (or Load Track) first");
        return;
    }
    ae::begin_undo_group(host_in, "Kadrix 2: Bake Face Nulls");
    int made = 0, baked = 0;
    for (int k = 0; k < 6; ++k) {
        // The layer is made even if its region has no keys. It then counts as made but not baked,
        // which turns the final report into a failure.
        void* layer = ae::create_null_layer(host_in, comp, kFaceNulls[k].null_name);
        if (layer == nullptr) continue;
        ++made;
        if (!times[k].empty() && ae::keyframe_layer_stream(host_in, layer, "position", times[k], values[k], 3))
            ++baked;
    }
    ae::end_undo_group(host_in);
    char line[240];
    std::snprintf(line, sizeof line,
                  "Kadrix 2: Bake Face Nulls created %d/6 null(s), baked Position on %d/6 (%d tracked frame(s))", made,
                  baked, tracked);
    // Success needs a key track on each null that was created: 6 made and 5 baked is reported as
    // failed, though the layers remain.
    if (made > 0 && baked >= made)
        kx2_run_done(ctx, line);
    else
        kx2_run_failed(ctx, line);
}

}  // namespace

// Greedy choice: landmarks are taken from the best score down, and one is kept only if it lies far
// enough from all those kept before. With points at x = 0, 30 and 500 on one line and a fraction
// of 0.09, the distance is 45; if the second scores best, the first is dropped at distance 30 and
// the result is {1, 2}.
std::vector<int> SparseLandmarkSubset(const std::vector<std::vector<double>>& positions,
                                      const std::vector<std::vector<double>>& weights, double spacing_fraction) {
    // The reference is the first frame holding at least one x, y pair; the value positions.size()
    // stands for none found.
    size_t ref = positions.size();
    for (size_t f = 0; f < positions.size(); ++f)
        if (positions[f].size() >= 2) {
            ref = f;
            break;
        }
    if (ref == positions.size()) return {};
    const std::vector<double>& P = positions[ref];
    const size_t count = P.size() / 2;
    // The box starts inside out, so the first finite point sets all four sides. With no finite
    // point the diagonal comes out infinite and is turned away below.
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(P[2 * i]) || !std::isfinite(P[2 * i + 1])) continue;
        x0 = std::min(x0, P[2 * i]);
        x1 = std::max(x1, P[2 * i]);
        y0 = std::min(y0, P[2 * i + 1]);
        y1 = std::max(y1, P[2 * i + 1]);
    }
    const double D = std::hypot(x1 - x0, y1 - y0);
    // A single point, or points that all coincide, give D = 0 and an empty result, since no
    // spacing can be derived from them.
    if (!(D > 0.0) || !std::isfinite(D)) return {};
    std::vector<double> score(count, 1.0);
    // Weights are used only if there is exactly one per landmark; otherwise all scores are equal
    // and the stable sort leaves index order, favouring low indices.
    if (ref < weights.size() && weights[ref].size() == count) score = weights[ref];
    std::vector<int> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        // A NaN would break the strict ordering that sorting relies on, so any score that is not
        // finite is ranked last instead.
        const double sa = std::isfinite(score[a]) ? score[a] : -1e300;
        const double sb = std::isfinite(score[b]) ? score[b] : -1e300;
        return sa > sb;
    });
    // For a box of 300 by 400 the diagonal is 500, and a fraction of 0.09 asks for 45 units
    // between landmarks.
    const double min_d = spacing_fraction * D;
    std::vector<int> kept;
    for (int i : order) {
        const double xi = P[2 * i], yi = P[2 * i + 1];
        // Points left out of the box are left out here too; a NaN distance would otherwise pass
        // the test below as far enough.
        if (!std::isfinite(xi) || !std::isfinite(yi)) continue;
        bool far = true;
        for (int j : kept)
            if (std::hypot(xi - P[2 * j], yi - P[2 * j + 1]) < min_d) {
                far = false;
                break;
            }
        if (far) kept.push_back(i);
    }
    // Back to landmark order, so the numbering of the nulls does not depend on the scores.
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Without a host record or composition it returns quietly, before an undo group is opened.
void create_head_null(void* host_in, const EffectHostNames& names) {
    if (host_in == nullptr) return;
    void* comp = ae::effect_parent_comp(host_in);
    if (comp == nullptr) return;
    ae::begin_undo_group(host_in, "Kadrix 2: Create Head Null");
    void* layer = ae::create_null_layer(host_in, comp, "Head Null");
    if (layer == nullptr) {
        // The group opened above must be closed here as well, or the host would be left with an
        // unbalanced one.
        ae::end_undo_group(host_in);
        return;
    }
    // In After Effects, depth and orientation belong to 3D layers, so the switch comes before the
    // expressions are set.
    ae::set_layer_3d(host_in, layer, true);
    const std::string layer_name = ae::get_effect_layer_name(host_in);
    // Each pair holds the stream name first and its expression text second.
    for (const auto& se : head_null_expressions(layer_name, names.display))
        ae::set_layer_stream_expression(host_in, layer, se.first, se.second);
    ae::end_undo_group(host_in);
    info("Kadrix 2: Head Null created");
}

void export_face_nulls(hostweave::AnalysisContext& ctx, void* host_in, const EffectHostNames& names, int mode,
                       const FaceNullServices& s) {
    if (host_in == nullptr) return;
    // Handled before the composition is looked up, because export_landmark_nulls finds it by
    // itself.
    if (mode == 2) {
        // The lock is held for the whole export, since the sidecar is passed by reference and must
        // not be replaced while its points are being read.
        std::lock_guard<std::mutex> lock(g_loaded_lmk_mtx);
        export_landmark_nulls(ctx, host_in, g_loaded_lmk);
        return;
    }
    void* comp = ae::effect_parent_comp(host_in);
    if (comp == nullptr) return;
    if (mode == 1) {
        bake_face_nulls(ctx, host_in, comp, s);
        return;
    }
    // Any mode other than 1 and 2 ends up here, in the expression route.
    const std::string layer_name = ae::get_effect_layer_name(host_in);
    if (layer_name.empty()) {
        kx2_run_failed(ctx,
                       "Export Face Nulls: effect layer has no name (can't build thisComp.layer(\"...\") expression)");
        return;
    }
    ae::begin_undo_group(host_in, "Kadrix 2: Export Face Nulls");
    int made = 0, linked = 0;
    for (const FaceNullRow& row : kFaceNulls) {
        void* layer = ae::create_null_layer(host_in, comp, row.null_name);
        if (layer == nullptr) continue;
        ++made;
        if (ae::set_layer_stream_expression(host_in, layer, "position",
                                            face_null_expression(layer_name, names.display, row.label)))
            ++linked;
    }
    ae::end_undo_group(host_in);
    char line[220];
    std::snprintf(line, sizeof line,
                  "Kadrix 2: Export Face Nulls created %d/6 null(s), %d/6 expression(s) on layer \"%s\"", made, linked,
                  layer_name.c_str());
    // As with baking, each created null must have received its expression for the run to count as
    // done.
    if (made > 0 && linked >= made)
        kx2_run_done(ctx, line);
    else
        kx2_run_failed(ctx, line);
}

void export_landmark_nulls(hostweave::AnalysisContext& ctx, void* host_in, const LmkSidecar& lmk) {
    if (host_in == nullptr) return;
    void* comp = ae::effect_parent_comp(host_in);
    if (comp == nullptr) return;
    bool has_data = false;
    // A landmark frame counts only with a full x, y pair, while any non-empty body frame is
    // enough.
    for (const auto& f : lmk.landmarks) has_data = has_data || f.size() >= 2;
    for (const auto& f : lmk.body_points) has_data = has_data || !f.empty();
    if (!lmk.loaded || !has_data) {
        kx2_run_failed(ctx,
                       "Export Landmark + Shoulder Nulls: no landmark data. Load a track whose .kxlmk sidecar sits "
                       "beside it (a batch re-track writes the pair .kxtrack + .kxlmk)");
        return;
    }
    const int n = ctx.frame_count();
    const int W = ctx.source_width();
    const int H = ctx.source_height();
    if (n <= 0 || W <= 0 || H <= 0) {
        kx2_run_failed(ctx, "Export Landmark + Shoulder Nulls: no frames / bad plate size");
        return;
    }
    // A sidecar without a plate size is taken to match the source, which makes the scale 1.
    const double Wl = lmk.plate_w > 0 ? lmk.plate_w : W;
    const double Hl = lmk.plate_h > 0 ? lmk.plate_h : H;
    // Points are stored in the sidecar's plate size: with a plate 1920 wide and a source 3840
    // wide, sx is 2 and x = 500 becomes 1000.
    const double sx = W / Wl, sy = H / Hl;
    // Frames beyond the shorter of the two ranges get no keys.
    const int c = std::min(lmk.num_frames, n);
    // The subset is chosen once for the whole track, so each null follows the same landmark index
    // through all frames.
    const std::vector<int> subset = SparseLandmarkSubset(lmk.landmarks, lmk.landmark_weights, 0.09);

    ae::begin_undo_group(host_in, "Kadrix 2: Export Landmark + Shoulder Nulls");
    int made = 0, baked = 0;
    auto make = [&](const std::string& name, const std::vector<double>& times, const std::vector<double>& values) {
        // Unlike the face bake, a point without keys gets no layer at all, so it lowers the count
        // of nulls made and not the share baked.
        if (times.empty()) return;
        void* layer = ae::create_null_layer(host_in, comp, name);
        if (layer == nullptr) return;
        ++made;
        if (ae::keyframe_layer_stream(host_in, layer, "position", times, values, 3)) ++baked;
    };
    const std::pair<const char*, int> shoulders[2] = {{"L Shoulder Null", 5}, {"R Shoulder Null", 6}};
    for (const auto& sh : shoulders) {
        const size_t b = static_cast<size_t>(sh.second);
        std::vector<double> times, values;
        for (int i = 0; i < c && static_cast<size_t>(i) < lmk.body_points.size(); ++i) {
            const auto& pts = lmk.body_points[static_cast<size_t>(i)];
            // Points are interleaved x, y: index 5 reads elements 10 and 11 and so needs at least
            // 12 values. A frame without a score entry is skipped too.
            if (pts.size() < 2 * b + 2 || static_cast<size_t>(i) >= lmk.body_scores.size()) continue;
            const auto& sc = lmk.body_scores[static_cast<size_t>(i)];
            // Shoulders scored below 0.3 get no key on that frame; the negated form also drops a
            // NaN score.
            if (sc.size() <= b || !(sc[b] >= 0.3f)) continue;
            times.push_back(ctx.frame_time(i));
            values.insert(values.end(), {pts[2 * b] * sx, pts[2 * b + 1] * sy, 0.0});
        }
        make(sh.first, times, values);
    }
    for (size_t k = 0; k < subset.size(); ++k) {
        const size_t j = static_cast<size_t>(subset[k]);
        std::vector<double> times, values;
        for (int i = 0; i < c && static_cast<size_t>(i) < lmk.landmarks.size(); ++i) {
            const auto& P = lmk.landmarks[static_cast<size_t>(i)];
            // The index comes from the reference frame, and another frame may hold fewer
            // landmarks; such a frame is passed over for this null.
            if (P.size() / 2 <= j) continue;
            times.push_back(ctx.frame_time(i));
            values.insert(values.end(), {P[2 * j] * sx, P[2 * j + 1] * sy, 0.0});
        }
        char name[48];
        // The number is the place in the subset counted from 1, not the landmark index: a subset
        // {4, 17} gives nulls 01 and 02.
        std::snprintf(name, sizeof name, "Landmark %02d Null", static_cast<int>(k + 1));
        make(name, times, values);
    }
    ae::end_undo_group(host_in);
    char line[240];
    std::snprintf(line, sizeof line,
                  "Kadrix 2: Export Landmark + Shoulder Nulls created %d null(s), baked Position on %d (%d landmark + "
                  "2 shoulder requested)",
                  made, baked, static_cast<int>(subset.size()));
    // One created null is enough here, so points without data do not fail the run; the baked count
    // is only reported.
    if (made > 0)
        kx2_run_done(ctx, line);
    else
        kx2_run_failed(ctx, line);
}

}  // namespace kx2

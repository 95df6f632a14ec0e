/*
 * Turns a track file into keys and records on the layer, frame by frame. run_load_track settles on
 * a path and hands it to load_track_from_path, which reads the track, the landmark file and the
 * mouth file, then checks frame count and sizes before it writes any key. Each solved frame goes
 * through one VezRecord that feeds the stored records, the pose keys and the projected head; a gap
 * frame loses its keys instead. The projected heads of a track without gaps are finally passed,
 * with the dense tracks, to finish_fold. A LoadTrackReport gathers the usage event along the way.
 */
#include "effect/actions/load_track.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "effect/analysis/pose_keyframes.h"
#include "effect/actions/landmark_file.h"
#include "effect/actions/landmark_sidecar.h"
#include "effect/actions/track_file.h"
#include "effect/records/analysis_records.h"
#include "effect/records/vez_records.h"
#include "effect/render/plate_projection.h"
#include "effect/render/render_pose.h"
#include "model/onejaw_file.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "solve/sequence/expr_trust.h"
#include "src/analysis_context.h"
#include "src/error_report.h"
#include "src/log.h"
#include "src/text_format.h"
#include "src/usage_events.h"
#include "zerirora/at_track_file.h"
#include "zerirora/at_tracks.h"

namespace kx2 {

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kPi = 3.14159265358979323846;
// Every key and record a load writes per frame; gap frames lose theirs.
const char* const kPerFrameIds[] = {"vez_data",     "kx2_raw_pose",  "head_pos",       "scale",
                                    "pitch",        "yaw",           "roll",           "left_eye_pos",
                                    "right_eye_pos", "nose_pos",     "left_mouth_pos", "right_mouth_pos",
                                    "lips_pos"};

void info(const std::string& line) { hostweave::diag::write(hostweave::LogLevel::Info, line); }

// Accepts regular files only, so a folder that happens to carry the expected name counts as
// absent.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Whole-number value of a parameter, cut toward zero: 1920.9 gives 1920. A null map, a missing id
// and a value that is not finite all give 0, which the caller treats as not set.
int param_trunc(const std::unordered_map<std::string, double>* params, const char* id) {
    if (params == nullptr) return 0;
    const auto it = params->find(id);
    if (it == params->end() || !std::isfinite(it->second)) return 0;
    const double v = std::trunc(it->second);
    // The clamp must come before the cast, because converting a double outside the range of int is
    // undefined behaviour.
    return static_cast<int>(std::max(-2147483648.0, std::min(2147483647.0, v)));
}

using hostweave::format_text;

void send_usage(const LoadTrackReport::Sender& send, const std::vector<std::pair<std::string, std::string>>& p) {
    if (send) {
        send("kadrix2_load_track", p);
    } else {
        hostweave::crash::capture_event("kadrix2_load_track", p);
    }
}

}  // namespace

// Appends the result last and sends the event, so an early return needs only to set result
// beforehand; a path that sets nothing reports "aborted".
LoadTrackReport::~LoadTrackReport() {
    props.emplace_back("result", result);
    send_usage(send_, props);
}

// Cuts from the first to the last character that is not blank, so spaces inside a path survive.
// For two spaces, "a.kxtrack" and a line feed, a is 2 and b is 10, which keeps 9 characters. Text
// of blanks alone gives an empty string.
std::string kx2_trim_copy(std::string text) {
    const char* ws = " \t\n\r";
    const size_t a = text.find_first_not_of(ws);
    if (a == std::string::npos) return std::string();
    const size_t b = text.find_last_not_of(ws);
    return text.substr(a, b - a + 1);
}

// Works in two halves: everything that can refuse the track comes first, then the writing starts
// with the identity and camera records. A new check belongs in the first half, or a refused track
// would leave its keys mixed with older ones.
void load_track_from_path(hostweave::AnalysisContext& ctx, const std::string& path, const LoadTrackServices& s) {
    if (path.empty()) return;
    // Created after the test for an empty path, so that case sends no event, while each later
    // return sends one.
    LoadTrackReport report(s.send_event);

    // An empty model_ready function is treated like a model that failed to load.
    if (!s.model_ready || !s.model_ready()) {
        kx2_run_failed(ctx, "Load Track: VEZ model not loaded");
        report.result = "vez_model_missing";
        return;
    }
    const VezModel& model = s.model ? *s.model : g_vez_model;

    TrackSidecar sc;
    std::string err;
    if (!LoadTrackSidecar(sc, path, &err)) {
        kx2_run_failed(ctx, "Load Track: " + err);
        report.result = "sidecar_read_failed";
        // Caps the error text in the event at 200 characters; the user's message above carries it
        // whole.
        report.set_text("error", err.substr(0, 200));
        return;
    }
    report.set("sidecar_frames", sc.num_frames);
    report.set_text("sidecar_plate", size_text(sc.plate_w, sc.plate_h));
    report.set_text("ortho", sc.ortho ? "1" : "0");

    // Landmark file.
    {
        // The lock covers emptying, reading and refilling, so a reader that takes it sees either
        // the old content or the finished new one. Emptying first means a track without a readable
        // landmark file does not inherit the landmarks of the track before it.
        std::lock_guard<std::mutex> lock(g_loaded_lmk_mtx);
        g_loaded_lmk = LmkSidecar();
        const std::string lmk_path = LmkSidecarPathFor(path);
        if (file_exists(lmk_path)) {
            std::string lerr;
            // Read into a local and moved over only on success, so a failed read cannot leave
            // partial content in the shared store.
            LmkSidecar lmk;
            if (LoadLmkSidecar(lmk, lmk_path, &lerr)) {
                g_loaded_lmk = std::move(lmk);
                info("Load Track: loaded landmark sidecar " + lmk_path + " (" +
                     std::to_string(g_loaded_lmk.num_frames) + " frames)");
            } else {
                kx2_trace_err("Load Track: found '" + lmk_path + "' but could not read it: " + lerr);
            }
        }
    }

    // Mouth file.
    OneJawTrack mouth;
    const std::string mouth_path = onejaw_path_for_track(path);
    if (file_exists(mouth_path)) {
        std::string merr;
        if (load_onejaw_json(mouth_path, mouth, &merr)) {
            info(format_text("Load Track: mouth solve %s (%d frames, teeth offset %.6f mm)", mouth_path.c_str(),
                     static_cast<int>(mouth.frames.size()), mouth.offset_mm));
        } else {
            // Drops whatever the failed read may have filled in. With no mouth frames left, the
            // frame loop below keeps the track's own mouth values.
            mouth = OneJawTrack();
            kx2_trace_err("Load Track: found '" + mouth_path + "' but could not read it: " + merr);
        }
    }
    report.set("mouth_frames", static_cast<long long>(mouth.frames.size()));

    if (sc.body_pin_track) {
        if (s.pin_weights_on) s.pin_weights_on();
        info("Load Track: body-pin track (v4) - neck translation per frame, pin skin weights on");
    }

    const int n = ctx.frame_count();
    report.set("layer_frames", n);
    // Track frame j is written to layer frame j with no retiming, so the two counts have to be
    // equal.
    if (n != sc.num_frames) {
        report.result = "frame_count_mismatch";
        kx2_run_failed(ctx, format_text("Load Track: sidecar has %d frames but this layer has %d - it was solved "
                                        "against a different clip (or a trimmed/retimed version of this one). Not "
                                        "loaded.",
                                        sc.num_frames, n));
        return;
    }
    const int w = ctx.source_width();
    const int h = ctx.source_height();
    report.set_text("layer_size", size_text(w, h));
    if (w < 2 || h < 2) {
        report.result = "layer_size_unknown";
        kx2_run_failed(ctx, "Load Track: this layer's size is unknown (source_width/height) - not loaded.");
        return;
    }
    const int ref_w = param_trunc(s.current_params, "track_ref_width");
    const int ref_h = param_trunc(s.current_params, "track_ref_height");
    // Zero and negative values both count as not set. One side alone would leave the other scale
    // factor unknown, so the load stops rather than mix a reference width with the file's own
    // height.
    if ((ref_w > 0) != (ref_h > 0)) {
        report.result = "ref_size_one_sided";
        kx2_run_failed(ctx,
                       "Load Track: only one of Reference Width/Height is set (Load Track Scale group) - both or "
                       "neither. Not loaded.");
        return;
    }
    const bool use_ref = ref_w > 0 && ref_h > 0;
    // The reference size, when set, replaces the plate size stored in the file. It is the size the
    // solve is taken to be in, not the size to scale to.
    const int src_w = use_ref ? ref_w : sc.plate_w;
    const int src_h = use_ref ? ref_h : sc.plate_h;
    if (src_w < 2 || src_h < 2) {
        report.result = "sidecar_no_plate_size";
        kx2_run_failed(ctx,
                       "Load Track: sidecar has no plate size (old file whose camera is not centred) - set "
                       "Reference Width/Height and retry. Not loaded.");
        return;
    }
    // A reference size equal to the layer's size still enters here for the log line, but both
    // factors are then 1 and nothing is scaled.
    if (src_w != w || src_h != h || use_ref) {
        const double sx = static_cast<double>(w) / src_w;
        const double sy = static_cast<double>(h) / src_h;
        if (src_w != w || src_h != h) {
            if (sc.ortho) {
                // In an ortho track t[0] and t[1] are plate pixels and t[2] is a single scale,
                // which takes the mean of both factors. From 1920x1080 to 960x540 a t of (1000,
                // 400, 8) becomes (500, 200, 4). A perspective track keeps t as it is and has its
                // camera K rescaled instead.
                for (TrackSidecarFrame& f : sc.frames) {
                    if (!f.valid) continue;
                    f.t[0] *= sx;
                    f.t[1] *= sy;
                    f.t[2] *= (sx + sy) / 2.0;
                }
            } else {
                ScaleCameraK(sc.K, src_w, src_h, w, h);
            }
        }
        info(format_text("Load Track: scaling sidecar %s from %dx%d to this layer's %dx%d (x%.3f, x%.3f)%s",
                 sc.ortho ? "ortho t" : "camera", src_w, src_h, w, h, sx, sy, use_ref ? " [override]" : ""));
    }

    // A track without one solved frame is refused before anything is written.
    int solved = 0;
    for (const TrackSidecarFrame& f : sc.frames) solved += f.valid ? 1 : 0;
    if (solved == 0) {
        report.set("loaded_frames", 0);
        report.result = "no_valid_frames";
        kx2_run_failed(ctx, "Load Track: no valid frames in sidecar - nothing loaded");
        return;
    }

    // Called only once the checks above have passed, so a refused track does not invalidate
    // anything.
    if (s.invalidate_zerirora) s.invalidate_zerirora(ctx, "Load Track");
    // The floor keeps a zero or negative pixel aspect ratio from reaching the projection.
    const float aspect = std::max(static_cast<float>(ctx.pixel_aspect_ratio()), 1e-6f);

    write_identity_record(ctx, sc.identity);
    // Has to follow the rescaling above, since the record must hold K for the layer's size and not
    // for the plate's.
    write_track_camera_record(ctx, sc.ortho ? TrackCameraKind::Ortho : TrackCameraKind::Perspective, sc.K);

    // Frame-major: frame j starts at j * kVezVerts * 2, so with 17,821 vertices frame 2 starts at
    // float 71,284. The cast to size_t comes first so that the product is not computed in int. Gap
    // frames stay zero.
    std::vector<float> projected(static_cast<size_t>(n) * kVezVerts * 2, 0.f);
    const FaceRegionWeights weights = build_face_region_weights(model);

    int loaded = 0;
    int gaps = 0;
    // One entry per layer frame. A gap keeps its empty vector, so the index stays the frame number
    // for the trust computation after the loop.
    std::vector<std::vector<double>> expressions(static_cast<size_t>(n));
    std::vector<float> frame_proj;
    for (int j = 0; j < n; ++j) {
        // The loop takes the first 90 percent of the progress bar: with 100 frames, j = 49 reports
        // 0.45. On a cancel the frames before j have already been written.
        if (!ctx.report_progress((j + 1) * 0.9 / n)) {
            report.result = "cancelled";
            return;
        }
        const TrackSidecarFrame& f = sc.frames[static_cast<size_t>(j)];
        if (!f.valid) {
            // A gap of this track: whatever an earlier solve keyed here belongs
            // to another track (another identity) and would render wrongly.
            for (const char* id : kPerFrameIds) ctx.delete_keys(id, j, j);
            ++gaps;
            continue;
        }
        VezRecord rec;
        rec.R = f.R;
        rec.t = f.t;
        rec.expression = f.expression;
        // Brings the expression to exactly 383 values, padding with zeros or cutting the end, so
        // the mouth overlay below can index it without a further check.
        rec.expression.resize(383, 0.0);
        rec.joints = f.joints;
        rec.neck_t = f.neck_t;
        rec.teeth_mm = f.teeth_mm;
        // The mouth file may cover only some frames; one it lacks keeps the track's values. Where
        // it has an entry, its coefficients replace the leading ones of the expression and any
        // beyond its length stay from the track.
        const auto m = mouth.frames.find(j);
        if (m != mouth.frames.end()) {
            const size_t k = std::min<size_t>(m->second.expr.size(), 383);
            for (size_t i = 0; i < k; ++i) rec.expression[i] = m->second.expr[i];
            rec.onejaw = 1.0;
            // The mouth file holds degrees and the record radians: 12 degrees become about 0.209.
            rec.jaw_rad = m->second.jaw_deg * kPi / 180.0;
            rec.bend_rad = m->second.bend_deg * kPi / 180.0;
            rec.mouth_offset_mm = mouth.offset_mm;
            rec.teeth_mm = m->second.teeth_back_mm;
        }
        const std::vector<uint8_t> vez = encode_vez_record(rec);
        ctx.write_arbitrary("vez_data", j, vez.data(), vez.size());
        // Filled from rec and not from f, so the raw pose carries the same expression as vez_data,
        // mouth overlay included.
        RawPoseRecord raw;
        raw.weak_perspective = sc.ortho;
        raw.R = rec.R;
        raw.t = rec.t;
        raw.joints = rec.joints;
        raw.information = {};
        // Sets the diagonal of a 6 x 6 matrix to 1, that is entries 0, 7, 14, 21, 28 and 35; the
        // rest stay zero from the line above.
        for (int d = 0; d < 6; ++d) raw.information[d * 6 + d] = 1.0;
        raw.has_expression = true;
        raw.expression = rec.expression;
        write_raw_pose_record(ctx, j, raw);

        const VezModel::MatX3d cam = vez_camera_verts(model, rec, sc.identity, sc.ortho, nullptr, nullptr);
        // Exactly one of the last two arguments is given: the camera for a perspective track, the
        // translation for an ortho one.
        vez_project_640(cam, w, h, aspect, frame_proj, sc.ortho ? nullptr : &sc.K, sc.ortho ? rec.t.data() : nullptr);
        // A projection of any other size is not copied, because it would run into the next frame's
        // block or past the end of the array.
        if (frame_proj.size() == static_cast<size_t>(kVezVerts) * 2)
            std::copy(frame_proj.begin(), frame_proj.end(), projected.begin() + static_cast<size_t>(j) * kVezVerts * 2);

        double x = 0.0, y = 0.0;
        bool has_pos = true;
        // Position of the head origin in layer pixels. Ortho translations already are pixels;
        // perspective ones go through the pinhole camera. With fx = 1500, cx = 960 and t = (0.1,
        // 0, 1), x is 1500 * 0.1 / 1 + 960 = 1110. A depth of practically zero cannot be divided
        // by, so such a frame writes neither head_pos nor scale.
        if (sc.ortho) {
            x = rec.t[0];
            y = rec.t[1];
        } else if (std::fabs(rec.t[2]) > 1e-9) {
            x = sc.K.fx * rec.t[0] / rec.t[2] + sc.K.cx;
            y = sc.K.fy * rec.t[1] / rec.t[2] + sc.K.cy;
        } else {
            has_pos = false;
        }
        if (has_pos) {
            // Stored as percent of the layer: x = 1110 on a width of 1920 gives 57.8.
            ctx.write_point2d("head_pos", j, x / w * 100.0, y / h * 100.0);
            ctx.write_float("scale", j, rec.t[2]);
        }
        // With R read row by row, these formulas undo R = Ry(yaw) * Rx(pitch) * Rz(roll). The
        // middle row is then (cos p sin r, cos p cos r, -sin p), so the root is the size of cos p
        // and pitch stays within -90 to 90 degrees. For example R[3] = 0, R[4] = 0.866 and R[5] =
        // -0.5 give a pitch of 30 and a roll of 0.
        const auto& R = rec.R;
        const double pitch = std::atan2(-R[5], std::sqrt(R[3] * R[3] + R[4] * R[4]));
        const double yaw = std::atan2(R[2], R[8]);
        const double roll = std::atan2(R[3], R[4]);
        ctx.write_float("pitch", j, pitch * kDegPerRad);
        ctx.write_float("yaw", j, yaw * kDegPerRad);
        ctx.write_float("roll", j, roll * kDegPerRad);

        // Flattened to x, y, z per vertex, so vertex r starts at 3 * r whatever storage order the
        // matrix uses.
        std::vector<double> verts(static_cast<size_t>(cam.rows()) * 3);
        for (Eigen::Index r = 0; r < cam.rows(); ++r)
            for (int c = 0; c < 3; ++c) verts[static_cast<size_t>(r) * 3 + c] = cam(r, c);
        write_face_region_point2ds(ctx, j, w, h, verts, sc.ortho, rec.t.data(), sc.K, weights);
        expressions[static_cast<size_t>(j)] = rec.expression;
        ++loaded;
    }
    report.set("loaded_frames", loaded);
    if (loaded == 0) {
        report.result = "no_valid_frames";
        kx2_run_failed(ctx, "Load Track: no valid frames in sidecar - nothing loaded");
        return;
    }
    // The result describes the head track alone; trouble with the dense tracks further down is
    // shown to the user but does not change it.
    report.result = loaded == n ? "ok" : "ok_with_gaps";
    if (gaps > 0)
        info("Load Track: " + std::to_string(gaps) +
             " frame(s) have no solve in this track; keys an earlier solve left there were removed");

    // A loaded track has no measured fit error or lip coverage: both unknown.
    const std::vector<ExprTrustInput> inputs(static_cast<size_t>(n));
    write_expr_trust_keys(ctx, compute_expression_trust(expressions, inputs), inputs);
    if (!ctx.report_progress(0.95)) return;

    kx2_run_done(ctx, format_text("Load Track: %d/%d frames loaded from '%s' (%s K=%.1f,%.1f,%.1f,%.1f plate=%dx%d -> "
                                  "%dx%d)",
                                  loaded, n, path.c_str(), sc.ortho ? "ortho" : "persp", sc.K.fx, sc.K.fy, sc.K.cx,
                                  sc.K.cy, src_w, src_h, w, h));

    // The fold is built from the projected head of every frame, and gap frames hold only zeros
    // there, so a single gap rules it out. The head track just loaded stays.
    if (loaded != n) {
        kx2_run_failed(ctx,
                       "Load Track: VEZ sidecar has gaps; skipping sibling Zerirora tracks until the VEZ track is "
                       "complete");
        return;
    }
    const std::string tracks_path = kx2_sibling_path(path, ".attracks");
    if (!file_exists(tracks_path)) return;
    at::Tracks tracks;
    std::string terr;
    if (!at::LoadTracks(tracks, tracks_path, &terr)) {
        kx2_run_failed(ctx,
                       "Load Track: found '" + tracks_path + "' but could not read it as Zerirora tracks: " + terr);
        return;
    }
    // The projected heads are laid out by layer frame, so dense tracks of another length could not
    // be paired with them.
    if (tracks.frames != n) {
        kx2_run_failed(ctx, format_text("Load Track: found '%s' but it has %d frames vs this layer's %d - skipping "
                                        "the Zerirora load (the VEZ track above loaded fine).",
                                        tracks_path.c_str(), tracks.frames, n));
        return;
    }
    if (!s.finish_fold) {
        kx2_run_failed(ctx, "Load Track: found '" + tracks_path +
                                "' but this build cannot build a Zerirora fold from it; run Analyze Zerirora instead");
        return;
    }
    info("Load Track: found a matching Zerirora sidecar, building the fold...");
    s.finish_fold(ctx, tracks, projected, n, w, h, aspect);
}

// Tries the sources in a fixed order and stops at the first that yields a path: script, track
// beside the footage, dialog. A script answer of blanks alone is trimmed to nothing and falls
// through to the next source.
void run_load_track(hostweave::AnalysisContext& ctx, bool allow_picker, const LoadTrackServices& s,
                    const LoadTrackPathSources& src) {
    std::string path;
    const char* source = "";
    if (src.script_path) {
        path = kx2_trim_copy(src.script_path());
        source = "script";
    }
    if (path.empty()) {
        const std::string plate = ctx.resolve_source_path(0);
        if (!plate.empty()) {
            const std::string sib = kx2_sibling_path(plate, ".kxtrack");
            // Tested here so that footage without a track beside it moves on to the dialog instead
            // of failing on a missing file.
            if (file_exists(sib)) {
                path = sib;
                source = "sibling";
            }
        }
    }
    if (path.empty() && allow_picker && src.open_dialog) {
        path = src.open_dialog();
        source = "picker";
    }
    if (path.empty()) {
        // Without a picker the user has to be told why nothing happened; an empty answer from the
        // dialog ends without an error message. The event is sent directly because the report
        // object exists only inside load_track_from_path.
        if (!allow_picker) kx2_run_failed(ctx, "Load Track: no $.global.kx2TrackPath and no sibling .kxtrack");
        send_usage(s.send_event, {{"result", "no_path"}, {"allow_picker", allow_picker ? "1" : "0"}});
        return;
    }
    hostweave::crash::set_tag("kx2_track_source", source);
    load_track_from_path(ctx, path, s);
}

}  // namespace kx2

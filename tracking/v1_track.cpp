/*
 * Finds heads in frames, evaluates their FLAME parameters and turns the chosen subject into
 * weighted pairs of head-model vertices and image points. In a pipeline run each frame goes
 * through detect_frame and build_head, the heads are joined into tracks, and the subject's stored
 * parameters are evaluated again by to_correspondences. The FLAME model and the detector are
 * shared globals under one mutex, and an init call must succeed before detection. The pipeline
 * holds that mutex to its end, so the fetch, progress and log callbacks must not call the locking
 * functions here: std::mutex is not recursive.
 */
#include "tracking/v1_track.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "src/onnx_session.h"
#include "tracking/flame_data.h"
#include "tracking/flame_model.h"
#include "tracking/head_matching.h"
#include "tracking/kadrix_engine.h"
#include "tracking/kadrix_log.h"
#include "tracking/v1_track_detail.h"

namespace kx2 {
namespace {

// Guards all the globals below.
std::mutex g_mtx;
FlameData g_flame_data;
FlameModel g_flame_model;
// Set only after the FLAME data and a detector are both in place, and cleared at the start of each
// init, so a failed re-init leaves the track not ready even if it worked before.
bool g_ready = false;
v1_detail::FrameDetector g_detector;  // empty: the detection core

// Work buffers of one evaluation; only used under g_mtx.
struct Work {
    std::vector<float> verts = std::vector<float>(kFlameCoordCount);
    std::vector<float> pts = std::vector<float>(kFlameVertexCount * 2);
};

// Converts the frame to ARGB, letterboxes it to the network's input, runs the network and decodes
// its three outputs. The letterbox must be handed out along with the results, because the decoded
// heads can only be mapped back to frame pixels with it.
bool core_detect(const uint8_t* bgr, int w, int h, float aspect, float thr,
                 std::vector<KadrixResult>& results, LetterboxInfo& info) {
    std::vector<uint8_t> argb;
    bgr_to_argb8(bgr, w, h, argb);
    std::vector<float> input;
    info = LetterboxPreprocess(argb.data(), w, h, w * 4, kKadrixInputSize, input, aspect);
    std::vector<float> boxes, scores, params;
    std::vector<int64_t> bs, ss, ps;
    if (!kadrix_engine::run_inference(input, boxes, bs, scores, ss, params, ps)) return false;
    std::string error;
    KadrixPostprocessAll(boxes, bs, scores, ss, params, ps, thr, results, &error);
    // The decoder reports trouble through the error text, so a non-empty text is turned into a
    // failure and the reason goes to the log.
    if (!error.empty()) {
        kadrix_system_log(error);
        return false;
    }
    return true;
}

bool detect_frame(const uint8_t* bgr, int w, int h, float aspect, float thr,
                  std::vector<KadrixResult>& results, LetterboxInfo& info) {
    // Callers reuse the vector from frame to frame, so heads left from the previous frame are
    // dropped even if detection then fails.
    results.clear();
    if (g_detector) return g_detector(bgr, w, h, aspect, thr, results, info);
    return core_detect(bgr, w, h, aspect, thr, results, info);
}

// The values of a block that the evaluation and the projection read.
bool finite_block(const float* b) {
    for (int i = 0; i < kFlameParamCount; ++i) {
        // Index 411 lies between the values handed to the projection, 409, 410 and 412, and is not
        // read, so a NaN there must not reject a usable head.
        if (i == 411) continue;
        if (!std::isfinite(b[i])) return false;
    }
    return true;
}

// Evaluates and projects a block into letterbox pixels; false when the block
// or any projected point is not finite, so that a broken head is dropped
// instead of landing on the frame's corner.
bool evaluate(const float* block, Work& w, float& scale) {
    if (!finite_block(block)) return false;
    if (!g_flame_model.Forward(block, w.verts.data())) return false;
    // The floor keeps the scale positive; a zero or negative value from the network becomes 1e-8.
    scale = std::max(block[412], 1e-8f);
    FlameModel::ProjectTo2D(w.verts.data(), kFlameVertexCount, scale, block[409], block[410], w.pts.data());
    for (float v : w.pts)
        if (!std::isfinite(v)) return false;
    return true;
}

// Evaluates the block and maps the vertices listed in kV1FlameVert from letterbox to frame pixels,
// pairing each with the head-model vertex at the same position in kV1VezVert. On failure out is
// left empty.
bool to_correspondences(const float* block, float score, const LetterboxInfo& info, Work& w,
                        std::vector<Correspondence>& out) {
    out.clear();
    float scale = 0.f;
    if (!evaluate(block, w, scale)) return false;
    // Each pair of a head carries the same weight, its score with a floor of 0.05: a score of 0.8
    // stays 0.8, while 0.02 is raised to 0.05 so that the pairs still count.
    const double weight = std::max(0.05, static_cast<double>(score));
    out.reserve(kV1PairCount);
    for (int i = 0; i < kV1PairCount; ++i) {
        const int fv = kV1FlameVert[i];
        float x, y;
        letterbox_to_frame(info, w.pts[2 * fv], w.pts[2 * fv + 1], x, y);
        out.push_back({kV1VezVert[i], x, y, weight});
    }
    return !out.empty();
}

// Fills the record that matching works on: the parameters, the centre of the face, a box around
// the whole projected head, and the angles. Callers must discard out when this returns false,
// since it is then only partly filled.
bool build_head(const KadrixResult& r, const LetterboxInfo& info, Work& w, HeadTrackingFrame& out) {
    out = HeadTrackingFrame{};
    out.params = r.params;
    out.score = r.score;
    float scale = 0.f;
    if (!evaluate(out.params.data(), w, scale)) return false;
    out.scale = scale;
    double sx = 0, sy = 0;
    int n = 0;
    // The centre is the mean over face_indices only, so it follows the face and not the back of
    // the head. An index listed twice counts twice, and indices outside the mesh are skipped.
    for (int32_t idx : g_flame_data.face_indices) {
        if (idx < 0 || idx >= kFlameVertexCount) continue;
        sx += w.pts[2 * idx];
        sy += w.pts[2 * idx + 1];
        ++n;
    }
    if (n > 0)
        letterbox_to_frame(info, static_cast<float>(sx / n), static_cast<float>(sy / n), out.cx, out.cy);
    // The limits start reversed, so the first vertex sets all four.
    float u0 = 1e30f, v0 = 1e30f, u1 = -1e30f, v1 = -1e30f;
    for (int i = 0; i < kFlameVertexCount; ++i) {
        u0 = std::min(u0, w.pts[2 * i]);
        u1 = std::max(u1, w.pts[2 * i]);
        v0 = std::min(v0, w.pts[2 * i + 1]);
        v1 = std::max(v1, w.pts[2 * i + 1]);
    }
    float ax, ay, bx, by;
    letterbox_to_frame(info, u0, v0, ax, ay);
    letterbox_to_frame(info, u1, v1, bx, by);
    // The corners are put in order after mapping, because the subject pick tests x against box[0]
    // and box[2] and y against box[1] and box[3], and needs the smaller value first.
    out.box = {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
    float R[9];
    FlameModel::GramSchmidt6DOF(&out.params[403], R);
    FlameModel::RotationToRPY(R, out.roll, out.pitch, out.yaw);
    out.valid = true;
    return true;
}

// Takes no lock itself; the caller must already hold g_mtx.
bool ready_locked() { return g_ready && g_flame_model.ready; }

// Runs with g_mtx held. The data is loaded before the model because Init builds on it.
bool load_flame_locked(const std::string& folder, std::string& error) {
    if (folder.empty()) {
        error = "v1_track_init: empty flame_data_dir";
        return false;
    }
    if (!g_flame_data.Load(folder)) {
        error = "v1_track_init: FlameData::Load failed at " + folder;
        return false;
    }
    if (!g_flame_model.Init(g_flame_data)) {
        error = "v1_track_init: FlameModel::Init failed";
        return false;
    }
    return true;
}


}  // namespace

bool v1_track_init(const std::string& folder, bool use_gpu, std::string& error) {
    std::lock_guard<std::mutex> lock(g_mtx);
    error.clear();
    g_ready = false;
    if (!load_flame_locked(folder, error)) return false;
    if (kadrix_engine::ensure_loaded(use_gpu)) {
        // Drops a detector set earlier by init_with_detector; otherwise detect_frame would go on
        // preferring it over the detection core.
        g_detector = nullptr;
        g_ready = true;
        return true;
    }
    error = "v1_track_init: kadrix_engine::ensure_loaded failed (" +
            kadrix_engine::detail::session().last_error +
            ") -- need kadrix*.onnx/.kxm in an ONNX_models/ next to the plugin";
    return false;
}

bool v1_track_ready() {
    std::lock_guard<std::mutex> lock(g_mtx);
    return ready_locked();
}

bool v1_landmarks_to_correspondences(const uint8_t* bgr, int width, int height, float aspect,
                                     float threshold, std::vector<Correspondence>& out,
                                     std::string& error) {
    out.clear();
    error.clear();
    // The frame is checked before the lock, so a bad call fails at once instead of waiting for a
    // running pipeline.
    if (!bgr || width < 2 || height < 2) {
        error = "v1_landmarks: bad frame";
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mtx);
    if (!ready_locked()) {
        error = "v1_landmarks: not initialized";
        return false;
    }
    std::vector<KadrixResult> results;
    LetterboxInfo info;
    if (!detect_frame(bgr, width, height, aspect, threshold, results, info)) {
        error = "v1_landmarks: run_inference failed";
        return false;
    }
    // Only the first result is used; which head that is depends on the order the detector returns
    // them in.
    if (results.empty() || !results[0].valid) {
        error = "v1_landmarks: no detection";
        return false;
    }
    Work w;
    if (!to_correspondences(results[0].params.data(), results[0].score, info, w, out)) {
        error = "v1_landmarks: all pairs remapped OOB";
        return false;
    }
    return true;
}

// The flags tell how far a run got: started means the track was ready, aborted that progress
// returned false, and ran that a subject was chosen. With started set and the other two clear, no
// head or no track was found. The per-frame vectors are sized before the first check that can
// fail, so for a positive n they have n entries on each return.
V1TrackPipelineResult run_v1_track_pipeline(int n, const V1TrackConfig& config,
                                            const V1FetchFn& fetch, const V1ProgressFn& progress,
                                            const V1LogFn& log) {
    V1TrackPipelineResult res;
    if (n <= 0) return res;
    res.boxes.assign(n, PersonBox{});
    res.valid.assign(n, 0);
    res.source_widths.assign(n, 0);
    res.source_heights.assign(n, 0);
    res.correspondences.assign(n, {});

    std::lock_guard<std::mutex> lock(g_mtx);
    if (!ready_locked()) {
        if (log) log("run_v1_track_pipeline: v1_track not ready (call v1_track_init first)");
        return res;
    }
    res.started = true;
    std::vector<FrameDetections> heads(n);
    float canvas_w = 0.f, canvas_h = 0.f;
    bool canvas_set = false;
    int head_total = 0;
    Work work;
    std::vector<uint8_t> bgr;
    std::vector<KadrixResult> results;
    for (int i = 0; i < n; ++i) {
        // Detection takes the progress values from 0 up to 900, so frame 50 of 100 reports 450;
        // 1000 is sent at the very end. The product is formed in 64 bits because it would overflow
        // an int beyond roughly 2.3 million frames.
        if (progress && !progress(static_cast<int>(static_cast<long long>(i) * 900 / n))) {
            res.aborted = true;
            return res;
        }
        int w = 0, h = 0;
        // An unreadable frame is skipped, not fatal. Its source size stays 0 and its head list
        // empty, so it ends up invalid while later frames keep their index.
        if (!fetch(i, bgr, w, h) || w < 2 || h < 2) continue;
        if (bgr.size() < static_cast<size_t>(w) * h * 3) continue;  // a short frame is no frame
        res.source_widths[i] = w;
        res.source_heights[i] = h;
        // The first usable frame sets the canvas for matching, even if later frames differ in
        // size.
        if (!canvas_set) {
            canvas_w = static_cast<float>(w);
            canvas_h = static_cast<float>(h);
            canvas_set = true;
        }
        LetterboxInfo info;
        if (!detect_frame(bgr.data(), w, h, config.aspect, config.score_threshold, results, info)) continue;
        for (const KadrixResult& r : results) {
            HeadTrackingFrame hf;
            if (!build_head(r, info, work, hf)) continue;
            heads[i].push_back(hf);
            ++head_total;
        }
    }
    if (log) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "run_v1_track_pipeline: VGGHeads %d dets / %d frames", head_total, n);
        log(buf);
    }
    if (head_total == 0) {
        if (log) log("run_v1_track_pipeline: no VGGHeads detections");
        return res;
    }
    MultiHeadCache cache;
    cache.canvas_width = canvas_w;
    cache.canvas_height = canvas_h;
    cache.frame_count = n;
    if (MatchHeadsAcrossFrames(heads, n, cache) < 1 || cache.tracks.empty()) {
        if (log) log("run_v1_track_pipeline: HeadTracker produced no tracks");
        return res;
    }

    // Rank by coverage (ties by id), then fold tracks that never meet the
    // longest one into it.
    std::vector<std::pair<int, std::vector<HeadTrackingFrame>>> ranked;
    // The tracks are moved out, so the cache holds only emptied ones from here on.
    for (auto& kv : cache.tracks) ranked.emplace_back(kv.first, std::move(kv.second));
    auto coverage = [](const std::vector<HeadTrackingFrame>& v) {
        int c = 0;
        for (const auto& s : v) c += s.valid;
        return c;
    };
    std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
        return coverage(a.second) > coverage(b.second);
    });
    std::vector<std::vector<HeadTrackingFrame>> tracks;
    for (auto& r : ranked) tracks.push_back(std::move(r.second));
    if (tracks.size() >= 2) {
        std::vector<char> folded(tracks.size(), 0);
        // Folding joins pieces of one head that was lost and picked up again. Track 0 grows as it
        // goes, and later tracks are compared with the grown version: with track 0 on frames 0 to
        // 49, track 1 on 60 to 79 is folded in, and track 2 on 70 to 84 then meets it and stays
        // separate.
        for (size_t t = 1; t < tracks.size(); ++t) {
            const size_t m = std::min(tracks[0].size(), tracks[t].size());
            bool meets = false;
            for (size_t f = 0; f < m && !meets; ++f) meets = tracks[t][f].valid && tracks[0][f].valid;
            if (meets) continue;
            for (size_t f = 0; f < m; ++f)
                if (tracks[t][f].valid && !tracks[0][f].valid) tracks[0][f] = tracks[t][f];
            folded[t] = 1;
        }
        std::vector<std::vector<HeadTrackingFrame>> kept;
        // The ranking order survives, so index 0 is still the longest track. These positions, not
        // the matcher's ids, are what track_index and subject_id refer to.
        for (size_t t = 0; t < tracks.size(); ++t)
            if (!folded[t]) kept.push_back(std::move(tracks[t]));
        tracks.swap(kept);
    }
    res.track_count = static_cast<int32_t>(tracks.size());

    int subject = -1;
    if (res.track_count >= 1) {
        // A negative coordinate, the default, means that no point was picked.
        if (config.pick_x >= 0.f && config.pick_y >= 0.f) {
            // The picked frame is clamped to the clip: with n at 100, frame 250 becomes 99 and -3
            // becomes 0.
            const int f = config.pick_frame < 0 ? 0 : std::min(config.pick_frame, n - 1);
            int inside = -1, nearest = -1;
            double best = 1e30;
            for (size_t t = 0; t < tracks.size(); ++t) {
                if (static_cast<int>(tracks[t].size()) <= f || !tracks[t][f].valid) continue;
                const auto& b = tracks[t][f].box;
                // The first box that contains the point wins, so where heads overlap the
                // higher-ranked track is taken. The nearest centre is used only when no box
                // contains the point.
                if (inside < 0 && b[0] <= config.pick_x && config.pick_x <= b[2] && b[1] <= config.pick_y &&
                    config.pick_y <= b[3])
                    inside = static_cast<int>(t);
                const double dx = 0.5 * (b[0] + b[2]) - config.pick_x;
                const double dy = 0.5 * (b[1] + b[3]) - config.pick_y;
                if (dx * dx + dy * dy < best) {
                    best = dx * dx + dy * dy;
                    nearest = static_cast<int>(t);
                }
            }
            subject = inside >= 0 ? inside : nearest;
        }
        if (subject < 0) {
            // Reached without a pick, or when no track has a valid head on the picked frame. An
            // index out of range falls back to the longest track: with three tracks, 1 and 2 are
            // accepted and 5 gives 0.
            const int k = config.track_index;
            subject = (k >= 1 && k <= res.track_count - 1) ? k : 0;
        }
    }
    if (subject < 0) {
        if (log) log("run_v1_track_pipeline: no subject track");
        return res;
    }
    res.subject_id = subject;
    int count = 0;
    const auto& slots = tracks[subject];
    for (int j = 0; j < n && j < static_cast<int>(slots.size()); ++j) {
        const HeadTrackingFrame& s = slots[j];
        if (!s.valid || res.source_widths[j] < 2 || res.source_heights[j] < 2) continue;
        // The letterbox of the detection pass was not kept, so it is rebuilt from the stored frame
        // size. The input size and aspect must match those used in core_detect, or the points
        // would shift against the box.
        const LetterboxInfo info = letterbox_geometry(res.source_widths[j], res.source_heights[j],
                                                      kKadrixInputSize, config.aspect);
        // A frame whose evaluation fails keeps valid at 0 and an empty pair list, so boxes, valid
        // and correspondences agree.
        if (!to_correspondences(s.params.data(), s.score, info, work, res.correspondences[j])) continue;
        PersonBox b;
        b.x0 = s.box[0];
        b.y0 = s.box[1];
        b.x1 = s.box[2];
        b.y1 = s.box[3];
        b.score = s.score;
        res.boxes[j] = b;
        res.valid[j] = 1;
        ++count;
    }
    res.locked_frames = count;
    // Set even if count is 0, so callers should look at locked_frames to learn whether the subject
    // was found on any frame.
    res.ran = true;
    res.track_ids = {res.subject_id};
    // The work is done by now, so the return value is ignored and can no longer abort.
    if (progress) progress(1000);
    if (log) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "run_v1_track_pipeline: %d heads, subject id=%d, %d/%d frames",
                      res.track_count, res.subject_id, count, n);
        log(buf);
    }
    return res;
}

namespace v1_detail {

bool init_with_detector(const std::string& folder, FrameDetector detector, std::string& error) {
    std::lock_guard<std::mutex> lock(g_mtx);
    error.clear();
    g_ready = false;
    if (!load_flame_locked(folder, error)) return false;
    g_detector = std::move(detector);
    // An empty std::function counts as no detector. Without this test detect_frame would silently
    // fall back to the detection core, which this init has not loaded.
    g_ready = static_cast<bool>(g_detector);
    if (!g_ready) error = "v1_track_init: no detector";
    return g_ready;
}

bool params_to_correspondences(const float* block, float score, const LetterboxInfo& info, int width,
                               int height, std::vector<Correspondence>& out) {
    std::lock_guard<std::mutex> lock(g_mtx);
    // Only the FLAME model is required, not g_ready, since no detector is involved.
    if (!g_flame_model.ready) {
        out.clear();
        return false;
    }
    // The given width and height replace the source size in a copy, leaving the caller's letterbox
    // unchanged.
    LetterboxInfo i = info;
    i.src_width = width;
    i.src_height = height;
    Work w;
    return to_correspondences(block, score, i, w, out);
}

}  // namespace v1_detail
}  // namespace kx2

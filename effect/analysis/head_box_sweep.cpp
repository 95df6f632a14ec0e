// The head-box sweep of a landmark-led run: the subject's pre-pass boxes
// visited once more at tracking resolution to find its head on each frame,
// gated by the locked face's identity, then smoothed and gap-filled. Pass 1
// takes these boxes as its head hints.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "effect/analysis/own_path_run.h"
#include "effect/analysis/tracking_prepass.h"
#include "inference/engine.h"
#include "src/file_lookup.h"
#include "src/log.h"
#include "tracking/track_resolution.h"

namespace kx2 {

namespace {

using Clock = std::chrono::steady_clock;

// The comparison below is strict: a head found on frame 10 still serves as the hint on frame 16
// (16 - 10 = 6), but no longer on frame 17.
constexpr int kHintReachFrames = 7;
constexpr int kHeadGapFrames = 12;

void log_info(const std::string& text) { hostweave::diag::write(hostweave::LogLevel::Info, text); }

// On when the lock has a face embedding and the face-identity network loads.
bool identity_gate(OwnPathRun& run) {
    const Kadrix2Plugin::InstanceData* inst = run.inst;
    if (!inst || !inst->has_reference_embedding || inst->reference_embedding.empty()) return false;
    Kx2Engine& engine = *run.engine;
    // An already loaded network is used as it is; the load is attempted only otherwise. A lock
    // without an embedding has returned above, so the warning below is logged only when the
    // network is what is missing.
    if (engine.facerec_loaded.load() || engine.init_facerec(kx2_find_file("glintr100.onnx"), run.settings->use_gpu))
        return true;
    log_info("Kadrix 2: WARNING - head-box identity gate OFF (AuraFace model unavailable); head box falls back to "
             "detector score, which can pick a bystander's face");
    return false;
}

}  // namespace

// Returns the default result on every path, so a missing pre-pass, an unreadable frame or a frame
// without a head does not stop the run. When a precondition fails, run.head_boxes and
// run.head_resolved stay as they were.
OwnStageResult run_head_box_sweep(OwnPathRun& run) {
    OwnStageResult result;
    const PrepassOutcome* pre = run.prepass;
    if (!run.settings || !run.engine || !run.settings->mode.landmark_led || !pre || !pre->has_subject_boxes ||
        !run.fetch)
        return result;
    const Clock::time_point started = Clock::now();
    const int n = std::max(run.frame_count, 0);
    const size_t nn = static_cast<size_t>(n);
    // The loop writes both vectors by clip frame index, so each needs one entry per frame before
    // it starts.
    if (run.head_boxes.size() != nn) run.head_boxes.assign(nn, HeadBox{});
    if (run.head_resolved.size() != nn) run.head_resolved.assign(nn, 0);
    Kx2Engine& engine = *run.engine;
    const AnalysisSettings& st = *run.settings;
    const bool gate = identity_gate(run);
    log_info("Kadrix 2: " + engine.model_placement());

    // Frames without a valid subject box or without readable pixels enter none of these counts. Of
    // 100 frames with 10 such frames, 80 resolved, 4 rejected and 6 no-head add up to 90, while
    // the log line still shows 80/100.
    int last = -1, resolved = 0, rejected = 0, no_head = 0;
    HeadBox previous;
    bool has_previous = false;
    const std::vector<int>& subject_ids = pre->track.track_ids;
    for (int i = 0; i < n; ++i) {
        const size_t fi = static_cast<size_t>(i);
        if (fi >= pre->subject_valid.size() || fi >= pre->subject_boxes.size() || !pre->subject_valid[fi]) continue;
        std::vector<uint8_t> pixels;
        int w = 0, h = 0;
        if (!run.fetch(i, pixels, w, h) || w < 1 || h < 1 ||
            pixels.size() < static_cast<size_t>(w) * static_cast<size_t>(h) * 3)
            continue;
        // Has to come before sx and sy, which are computed from the w and h that hold after this
        // call.
        downscale_for_sapiens_track(pixels, w, h);
        // The pre-pass boxes are in plate pixels.
        const double sx = static_cast<double>(w) / std::max(1, run.plate_width);
        // With a plate 2160 high and h = 1080 the factor is 0.5. The lower bound of 1 keeps an
        // unset plate size from dividing by zero.
        const double sy = static_cast<double>(h) / std::max(1, run.plate_height);
        PersonBox subject = scale_person_box(pre->subject_boxes[fi], sx, sy);
        // People whose track id is not among the subject's ids. They are blacked out before the
        // head search sees the pixels, so that a neighbour's head is less likely to be taken for
        // the subject's.
        std::vector<PersonBox> others;
        if (fi < pre->track.track_boxes.size())
            for (const TrackPipelineResult::TrackBoxId& tb : pre->track.track_boxes[fi])
                if (std::find(subject_ids.begin(), subject_ids.end(), tb.id) == subject_ids.end())
                    others.push_back(scale_person_box(tb.box, sx, sy));
        if (!others.empty()) blackout_person_boxes(pixels, w, h, others, &subject, 0.1f);

        // -2 marks "no score written". It lets the branches below tell a frame where a head was
        // scored but none was returned (rejected) from one where nothing was scored (no head).
        float score = -2.f;
        const HeadBox* hint = has_previous && i - last < kHintReachFrames ? &previous : nullptr;
        const LiteFrameResult lite =
            engine.process_frame_lite(pixels.data(), w, h, static_cast<float>(run.pixel_aspect), &subject,
                                      st.raw_box, st.scrfd_only, nullptr,
                                      gate ? &run.inst->reference_embedding : nullptr, hint, &score);
        if (!lite.heads.empty()) {
            // Only the first head is used. previous and last are updated together, because the
            // hint test measures the age of previous by last; a frame that misses leaves both
            // alone and the hint ages.
            run.head_boxes[fi] = lite.heads[0];
            run.head_resolved[fi] = 1;
            previous = lite.heads[0];
            has_previous = true;
            last = i;
            ++resolved;
        } else if (score > -2.f) {
            ++rejected;
        } else {
            ++no_head;
        }
    }
    // Smoothing runs before the gap fill, so the filled boxes are interpolated between smoothed
    // ones.
    median3_head_boxes(run.head_boxes, run.head_resolved);
    const int filled = interpolate_head_gaps(run.head_boxes, run.head_resolved, kHeadGapFrames);
    char line[256];
    std::snprintf(line, sizeof line,
                  "Kadrix 2: median head-box sweep - %d/%d resolved, identity gate %s (%d rejected), %d no-head, %d "
                  "interpolated, median3 applied (%lld ms)",
                  resolved, n, gate ? "ON" : "off", rejected, no_head, filled,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    log_info(line);
    return result;
}

}  // namespace kx2

/*
 * Follows one locked subject through the clip, one frame per call. The constructor picks a single
 * route for the whole run: boxes the pre-pass already computed, or fresh detection matched against
 * the box of the last frame followed. Both routes hand back the box in working pixels and keep a
 * copy in source pixels, which write_back later stores as the instance's lock box. The detection
 * route carries its last match from call to call, so frames should come in order, with write_back
 * after the last one.
 */
#include "effect/analysis/pass1_lock.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "effect/analysis/tracking_prepass.h"
#include "inference/engine.h"
#include "inference/person_box_ops.h"
#include "src/file_lookup.h"
#include "src/log.h"
#include "tracking/track_resolution.h"

namespace kx2 {

namespace {

void log_info(const std::string& text) { hostweave::diag::write(hostweave::LogLevel::Info, text); }

// An unknown size (from of zero or less) gives 1.0 and so leaves coordinates unscaled; ratio(960,
// 1920) is 0.5.
double ratio(int to, int from) { return from > 0 ? static_cast<double>(to) / from : 1.0; }

}  // namespace

// The sum is a cosine only when both vectors have unit length, as nothing here normalises them. An
// empty vector gives 0, which stays below kLockRecoverySimilarity and so cannot win a recovery.
float embedding_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    double dot = 0.0;
    for (size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * b[i];
    return static_cast<float>(dot);
}

SubjectLockFollower::SubjectLockFollower(OwnPathRun& run) : run_(run) {
    locked_ = run.inst && run.inst->head_locked;
    use_prepass_ = locked_ && run.prepass && run.prepass->has_subject_boxes;
    // Starting from the instance's own box means write_back changes nothing when no frame was
    // followed.
    if (locked_) last_source_ = run.inst->locked_subject;
    if (use_prepass_) run.subject_tracked_any = true;
}

bool SubjectLockFollower::follow(int f, std::vector<uint8_t>& pixels, int w, int h, int source_w, int source_h,
                                 PersonBox& box) {
    if (!locked_) return false;
    return use_prepass_ ? from_prepass(f, pixels, w, h, source_w, source_h, box)
                        : by_detection(f, pixels, w, h, source_w, source_h, box);
}

void SubjectLockFollower::write_back() {
    if (locked_ && run_.inst) run_.inst->locked_subject = last_source_;
}

// The pre-pass boxes are in the run's plate pixels.
bool SubjectLockFollower::from_prepass(int f, std::vector<uint8_t>& pixels, int w, int h, int source_w, int source_h,
                                       PersonBox& box) {
    const PrepassOutcome& pre = *run_.prepass;
    const size_t fi = static_cast<size_t>(f);
    // A frame the pre-pass does not cover or marks invalid returns before last_source_ is touched,
    // so the last good box survives for write_back.
    if (fi >= pre.subject_valid.size() || fi >= pre.subject_boxes.size() || !pre.subject_valid[fi]) return false;
    const double sx = ratio(w, run_.plate_width), sy = ratio(h, run_.plate_height);
    box = scale_person_box(pre.subject_boxes[fi], sx, sy);
    last_source_ = scale_person_box(pre.subject_boxes[fi], ratio(source_w, run_.plate_width),
                                    ratio(source_h, run_.plate_height));
    // A track is a bystander when its id is not among track_ids. Its box takes the same
    // plate-to-working scale as the subject's, because the fill is done on the w x h pixels.
    std::vector<PersonBox> others;
    if (fi < pre.track.track_boxes.size())
        for (const TrackPipelineResult::TrackBoxId& tb : pre.track.track_boxes[fi])
            if (std::find(pre.track.track_ids.begin(), pre.track.track_ids.end(), tb.id) == pre.track.track_ids.end())
                others.push_back(scale_person_box(tb.box, sx, sy));
    if (!others.empty()) {
        blackout_person_boxes(pixels, w, h, others, &box, 0.1f);
        // Only the message is limited to once; the fill itself is repeated on each frame that has
        // bystanders.
        if (!blackout_logged_) {
            char line[160];
            std::snprintf(line, sizeof line, "Kadrix 2: sibling blackout active - %d non-subject track(s) filled on frame %d",
                          static_cast<int>(others.size()), f);
            log_info(line);
            blackout_logged_ = true;
        }
    }
    return true;
}

// Needs current_ to be set in the pixels of this same frame. Either early return leaves the
// instance without a reference, so by_detection tries again on the next frame.
void SubjectLockFollower::capture_embedding(const std::vector<uint8_t>& pixels, int w, int h) {
    Kadrix2Plugin::InstanceData& inst = *run_.inst;
    Kx2Engine& engine = *run_.engine;
    if (!engine.facerec_loaded.load() && !engine.init_facerec(kx2_find_file("glintr100.onnx"), true)) return;
    std::vector<float> embedding;
    if (!engine.embed_person_for_reid_reference(pixels.data(), w, h, current_, embedding) || embedding.empty()) return;
    inst.reference_embedding = std::move(embedding);
    inst.has_reference_embedding = true;
    const bool fallback = engine.reid_ref_kind.load() != 0;
    inst.reference_embedding_mode = fallback ? 1 : 0;
    log_info(fallback ? "Kadrix 2: lock face embedding captured (AuraFace-v1, head-box fallback, occlusion recovery armed)"
                      : "Kadrix 2: lock face embedding captured (AuraFace-v1, occlusion recovery armed)");
}

bool SubjectLockFollower::by_detection(int f, const std::vector<uint8_t>& pixels, int w, int h, int source_w,
                                       int source_h, PersonBox& box) {
    Kadrix2Plugin::InstanceData& inst = *run_.inst;
    Kx2Engine& engine = *run_.engine;
    const size_t fi = static_cast<size_t>(f);
    // Runs on the first frame only; later frames start from the previous match. A box picked on a
    // 3840-wide frame and followed at w = 960 is scaled by 0.25. Without a recorded pick size, the
    // fetched size stands in for it.
    if (!have_current_) {
        // The lock box is in the pick frame's pixels.
        const int pw = inst.pick_frame_width > 0 ? inst.pick_frame_width : source_w;
        const int ph = inst.pick_frame_height > 0 ? inst.pick_frame_height : source_h;
        current_ = scale_person_box(inst.locked_subject, ratio(w, pw), ratio(h, ph));
        have_current_ = true;
    }
    if (!inst.has_reference_embedding || inst.reference_embedding.empty()) capture_embedding(pixels, w, h);

    std::vector<PersonBox> found;
    // With scrfd_only set and that model not loaded, the list stays empty instead of falling
    // through to detect_persons, and the frame ends without a subject.
    if (engine.detector_backend.load() == 2 && engine.redazadadu_loaded.load())
        found = engine.detect_heads_redazadadu(pixels.data(), w, h, 0.5f);
    else if (run_.settings->scrfd_only)
        found = engine.scrfd_loaded.load() ? engine.detect_faces_scrfd(pixels.data(), w, h, 0.5f)
                                           : std::vector<PersonBox>{};
    else
        found = engine.detect_persons(pixels.data(), w, h, 0.2f);

    // Position decides first. Faces are compared only when no detection matches the last box,
    // since that costs one embedding per detection.
    int match = best_person(found, current_, 0.15f);
    if (match < 0 && !inst.reference_embedding.empty() && engine.facerec_loaded.load() && !found.empty()) {
        // Starting best at the threshold makes it a strict lower limit: similarities of 0.30, 0.42
        // and 0.40 select the second detection, and 0.35 exactly selects none.
        float best = kLockRecoverySimilarity;
        for (size_t i = 0; i < found.size(); ++i) {
            std::vector<float> embedding;
            if (!engine.embed_person_aligned(pixels.data(), w, h, found[i], embedding, &inst.reference_embedding))
                continue;
            const float sim = embedding_similarity(embedding, inst.reference_embedding);
            if (sim > best) {
                best = sim;
                match = static_cast<int>(i);
            }
        }
        if (match >= 0) {
            if (fi < run_.lock_reacquired.size()) run_.lock_reacquired[fi] = 1;
            if (fi < run_.lock_similarity.size()) run_.lock_similarity[fi] = best;
            char line[128];
            std::snprintf(line, sizeof line, "Kadrix 2: lock recovered by face identity, frame %d (sim=%.3f)", f,
                          best);
            log_info(line);
        }
    }
    // A miss leaves current_ and last_source_ alone, so the next frame searches around the last
    // place the subject was found.
    if (match < 0) return false;
    current_ = found[static_cast<size_t>(match)];
    last_source_ = scale_person_box(current_, ratio(source_w, w), ratio(source_h, h));
    if (fi < run_.subject_boxes.size()) run_.subject_boxes[fi] = last_source_;
    if (fi < run_.subject_tracked.size()) run_.subject_tracked[fi] = 1;
    run_.subject_tracked_any = true;
    box = current_;
    return true;
}

}  // namespace kx2

/*
 * Ends an Analyze run by writing its pose keys, then the shelf records for the frames that were
 * keyed, and then settling the effect instance. Settling publishes the decoded frames with their
 * content hash, turns the subject lock into the last lock and may start the Zerirora preparation.
 * The order matters: a cancelled key write returns before the later steps, and the preparation
 * needs the hash that the hand-over sets.
 */
#include "effect/analysis/keyframe_writeback.h"

#include <cstdlib>
#include <string>

#include "effect/records/analysis_records.h"
#include "effect/analysis/pose_keyframes.h"
#include "src/log.h"
#include "zerirora/analyze_frame_cache.h"

namespace kx2 {

namespace {
void info(const std::string& text) { hostweave::diag::write(hostweave::LogLevel::Info, text); }
}  // namespace

bool hand_over_frame_cache(Kadrix2Plugin::InstanceData& inst, const std::shared_ptr<AnalyzeFrameCache>& cache,
                           int width, int height, hostweave::SourceColorTransform transform, bool log_line) {
    // An absent or empty cache returns before anything is touched, so the instance keeps its
    // earlier cache and hash.
    if (!cache || !cache->has_data()) return false;
    inst.frame_cache_source_hash = cache->source_content_hash(width, height, transform, true);
    // The run is over: the frames it kept in memory go to the cache's file
    // in the background, so that the instance holds no clip in memory.
    cache->MoveFramesOutOfMemoryLater();
    // The atomic store lets a thread that reads the pointer with std::atomic_load get either the
    // old cache or the new one, never a half-written pointer. The hash is a separate member and is
    // set before it.
    std::atomic_store(&inst.frame_cache, cache);
    if (log_line)
        info("Kadrix 2: cached " + std::to_string(cache->valid_frames()) + " native source frame(s) and " +
             std::to_string(cache->valid_modal_frames()) + " A1 modal mask(s) for Zerirora");
    return true;
}

void retire_subject_lock(Kadrix2Plugin::InstanceData& inst, bool clear_pick) {
    // Without a lock the earlier last_subject is kept, so a run on an unlocked instance does not
    // erase it.
    if (inst.head_locked) {
        inst.last_subject = inst.locked_subject;
        inst.has_last_subject = true;
    }
    if (!clear_pick) return;
    inst.head_locked = false;
    inst.pick_pending = false;
    inst.pick_candidates.clear();
    inst.pick_hover = -1;
}

WritebackOutcome write_back_keyframes(hostweave::AnalysisContext& ctx, const KeyframeWritebackInput& in) {
    info("Kadrix 2: writing keyframes");
    bool cancelled = false;
    PoseKeyframeJob job;
    job.results = in.results;
    job.valid = in.valid;
    job.solved = in.solved;
    job.use_valid = in.landmark_led;
    job.frame_count = in.frame_count;
    job.width = in.width;
    job.height = in.height;
    job.weak_perspective = in.orthographic;
    job.camera = in.camera;
    job.identity = in.identity;
    job.progress_from = in.progress_from;
    job.progress_to = 1.0;
    job.model = in.model;
    job.model_mu = in.model_mu;
    const std::vector<std::pair<int, int>> written = write_pose_keyframes(ctx, job, cancelled);
    // Leaves before the shelf records and the hand-over, so the instance keeps its lock, its pick
    // state and its previous frame cache.
    if (cancelled) {
        info("Kadrix 2: CANCELLED during keyframe write (on_progress returned false) - results NOT saved");
        return WritebackOutcome::Cancelled;
    }

    if (in.shelf_correction && in.shelf_ok) {
        // Goes through the frames the key writer reports, not the whole clip, so a frame without a
        // pose key gets no shelf record. Frames beyond either shelf vector are skipped.
        for (const auto& pair : written) {
            const int f = pair.first;
            if (f < 0 || static_cast<size_t>(f) >= in.shelf_valid.size() || !in.shelf_valid[f]) continue;
            if (static_cast<size_t>(f) >= in.shelf_rotations.size()) continue;
            write_shelf_record(ctx, f, in.shelf_rotations[f]);
        }
    }

    if (in.instance) {
        // Only this run's frames may feed the preparation: a hash left from an
        // earlier run would describe frames this run did not decode.
        const bool handed =
            hand_over_frame_cache(*in.instance, in.frame_cache, in.width, in.height, in.transform, true);
        retire_subject_lock(*in.instance, true);
        if (handed && std::getenv("KX2_ZERIRORA_PACKAGE_DIR") != nullptr && in.instance->frame_cache_source_hash != 0 &&
            in.prepare_zerirora) {
            info("Kadrix 2: finalizing prepared Zerirora inputs while Analyze frames are hot");
            in.prepare_zerirora();
        }
    }
    info("Kadrix 2: Analyze complete");
    return WritebackOutcome::Complete;
}

}  // namespace kx2

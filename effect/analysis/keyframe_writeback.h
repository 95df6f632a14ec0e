// The end of an Analyze that solved the clip itself: pose keys and records,
// shoulder-shelf records, hand-over of the decoded frames to the instance,
// the optional Zerirora preparation and the completion line. The instance
// hand-over is shared with the shared-solve result writer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "effect/kadrix2_plugin.h"
#include "solve/solver_records.h"
#include "src/analysis_context.h"

namespace kx2 {

struct AnalyzeFrameCache;
struct VezModel;

struct KeyframeWritebackInput {
    const std::vector<FrameResult>* results = nullptr;  // smoothed, one slot per clip frame
    std::vector<uint8_t> valid;                         // Pass 1 validity per frame
    std::vector<int> solved;
    double progress_from = 0.0;  // where the keyframe write starts on the progress bar
    bool landmark_led = false;
    bool orthographic = false;
    int frame_count = 0;
    int width = 0;
    int height = 0;
    CameraK camera;
    std::vector<double> identity;
    // Shoulder shelf: written only when the correction is on and the clip
    // pre-pass produced a valid result; rotations row-major, model to camera.
    bool shelf_correction = false;
    bool shelf_ok = false;
    std::vector<std::array<double, 9>> shelf_rotations;
    std::vector<uint8_t> shelf_valid;
    std::shared_ptr<AnalyzeFrameCache> frame_cache;
    hostweave::SourceColorTransform transform = hostweave::SourceColorTransform::DisplayReferred;
    Kadrix2Plugin::InstanceData* instance = nullptr;  // may be absent
    const VezModel* model = nullptr;
    std::mutex* model_mu = nullptr;
    // Analyze Zerirora in prepare-only mode; run when KX2_ZERIRORA_PACKAGE_DIR
    // is set (even empty) and the hand-over produced a content hash.
    std::function<void()> prepare_zerirora;
};

enum class WritebackOutcome { Complete, Cancelled };

WritebackOutcome write_back_keyframes(hostweave::AnalysisContext& ctx, const KeyframeWritebackInput& in);

// Publishes a non-empty frame cache into the instance with its content hash
// and logs what it holds; false (nothing changed) for an empty cache.
bool hand_over_frame_cache(Kadrix2Plugin::InstanceData& inst, const std::shared_ptr<AnalyzeFrameCache>& cache,
                           int width, int height, hostweave::SourceColorTransform transform, bool log_line);
// The subject lock becomes the last lock; with clear_pick the lock and the
// pick state are cleared as at the end of every run.
void retire_subject_lock(Kadrix2Plugin::InstanceData& inst, bool clear_pick);

}  // namespace kx2

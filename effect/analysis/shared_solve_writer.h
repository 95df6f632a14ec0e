// Stores what a shared clip-solve pipeline returned: identity, track camera,
// body key points and body pin, pose keys and records, raw poses, expression
// trust, and the instance's frame cache and lock state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "effect/kadrix2_plugin.h"
#include "solve/pipeline/clip_solve_records.h"
#include "src/analysis_context.h"

namespace kx2 {

struct AnalyzeFrameCache;
struct VezModel;

enum class NeckMode { VezOnly = 0, ShoulderPlaced = 1, Off = 2 };

// One per run, built before either pipeline is called.
struct SharedSolveWriter {
    hostweave::AnalysisContext* ctx = nullptr;
    bool orthographic = false;
    CameraK camera;
    int frame_count = 0;
    bool body_track = false;  // false on the dense path
    std::vector<std::vector<float>> body_points;  // per frame, x, y pairs
    std::vector<std::vector<float>> body_scores;  // per frame
    NeckMode neck_mode = NeckMode::Off;
    int width = 0;
    int height = 0;
    Kadrix2Plugin::InstanceData* instance = nullptr;
    std::shared_ptr<AnalyzeFrameCache> frame_cache;
    hostweave::SourceColorTransform transform = hostweave::SourceColorTransform::DisplayReferred;
    // The head model for the body pin, teeth push-back and face points, with
    // its mutex and the per-vertex shelf mask; null skips what needs it.
    const VezModel* model = nullptr;
    std::mutex* model_mu = nullptr;
    const std::vector<uint8_t>* shelf_mask = nullptr;
    // Called before the body pin in Shoulder-placed mode.
    std::function<void()> pin_weights_on;
};

enum class SharedWriteOutcome { Written, Cancelled, Refused };

// Refused: no context, or a result that did not run or holds no identity
// (nothing is written then).
SharedWriteOutcome write_shared_solve_result(SharedSolveWriter& w, const SolvePipelineResult& result,
                                             bool landmark_path);

}  // namespace kx2

// The state of an Analyze run that solves the clip itself (neither shared
// solve took it): the head-box sweep, Pass 1 and its per-frame worker, the
// identity keyframes and solve, the shoulder shelf, depth seed and Pass 3,
// Use A1 Pose, and the temporal stage. Each stage reads what the earlier ones
// left in one OwnPathRun and adds its own part; the write-back then stores
// the smoothed results.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effect/analysis/analysis_frame_source.h"
#include "effect/analysis/analysis_progress.h"
#include "effect/analysis/analysis_settings.h"
#include "effect/analysis/float_map_spill.h"
#include "effect/analysis/packed_mask.h"
#include "effect/kadrix2_plugin.h"
#include "inference/person_box.h"
#include "solve/pipeline/shelf_capture.h"
#include "solve/solver_records.h"

namespace kx2 {

class Kx2Engine;
class DenseBufferKeeping;
struct AnalyzeFrameCache;
struct PrepassOutcome;
struct SolveVertexSets;
struct VezModel;

// One frame's correspondences and side products from Pass 1.
struct Pass1Frame {
    std::vector<int32_t> vertex_ids;
    std::vector<double> targets;  // rows x 2, row-major, plate pixels
    std::vector<double> weights;
    PackedMask head_mask;          // dense path only; one bit a pixel when 0/1
    std::vector<float> depth;      // 518 x 518 crop depth, or empty (also when spilled)
    bool depth_spilled = false;    // the depth map waits in the run's depth spill
    std::array<double, 4> crop{};  // left, top, right, bottom, plate pixels
    int32_t mask_width = 0;
    int32_t mask_height = 0;
    int rows() const { return static_cast<int>(vertex_ids.size()); }
};

// How a stage ended. Cancelled and Failed end the run; message is the line
// to show (empty for a silent cancel).
enum class OwnStageStatus { Done, Cancelled, Failed };
struct OwnStageResult {
    OwnStageStatus status = OwnStageStatus::Done;
    std::string message;
};

struct OwnPathRun {
    // What the run hands in. ctx is the run's staged context: progress hook,
    // source frames and records all go through it.
    hostweave::AnalysisContext* ctx = nullptr;
    const AnalysisSettings* settings = nullptr;
    ParamLookup param;
    Kadrix2Plugin::InstanceData* inst = nullptr;  // may be absent
    Kx2Engine* engine = nullptr;
    // The dense network's buffers kept for Pass 1 when the run was given
    // them (made during the pre-pass); Pass 1 lets them go when it ends.
    std::shared_ptr<DenseBufferKeeping> dense_buffers;
    const VezModel* model = nullptr;
    std::mutex* model_mu = nullptr;
    SolverConfig solver;  // the run's configuration (off-face weight / 100)
    CameraK camera;       // plate pixels
    int frame_count = 0;
    int plate_width = 0;
    int plate_height = 0;
    double pixel_aspect = 1.0;
    ProgressPlan plan;
    bool prepass_ran = false;
    const PrepassOutcome* prepass = nullptr;  // null when no pre-pass ran
    std::shared_ptr<AnalyzeFrameCache> frame_cache;
    AnalysisFrameFetch fetch;  // Pass 1 frames, packed BGR
    // What Pass 1 may read ahead on threads of its own while its workers run
    // (the frame cache; never the host); it must be safe on several threads
    // at once. A frame it cannot give is fetched with `fetch` on the host
    // thread. Empty: no reading ahead.
    AnalysisFrameFetch read_ahead;
    int batch_size = 1;        // Pass 1 batch: 1 landmark-led, else hardware threads

    // Head-box sweep (landmark-led runs with pre-pass boxes).
    std::vector<HeadBox> head_boxes;
    std::vector<uint8_t> head_resolved;

    // Pass 1, one slot per clip frame; a worker writes only its frame's slots.
    std::vector<Pass1Frame> frames;
    // Pass 1's depth maps, kept in a file mapping until the depth seed reads
    // them (made by size_arrays; its file only with the first map).
    std::shared_ptr<FloatMapSpill> depth_spill;
    std::vector<uint8_t> frame_valid;
    std::vector<uint8_t> lock_reacquired;
    std::vector<float> lock_similarity;
    std::vector<ShelfFrameCapture> shelf_captures;
    std::vector<PersonBox> subject_boxes;  // source pixels
    std::vector<uint8_t> subject_tracked;
    bool subject_tracked_any = false;
    std::atomic<bool> first_frame_logged{false};
    std::mutex log_mu;
    // When the run logged its "Pass 1 - detecting" line (unset: Pass 1's start).
    std::chrono::steady_clock::time_point pass1_started{};

    // Identity stage.
    std::vector<int> solved;            // frames with a valid Pass 1 result, increasing
    std::vector<int> keyframes;         // positions into `solved`
    std::vector<double> identity;       // 253
    IdentityResult identity_result;

    // Shelf pre-pass and Pass 3 (one result per clip frame).
    bool shelf_ok = false;
    std::vector<std::array<double, 9>> shelf_rotations;  // row-major, model to camera
    std::vector<uint8_t> shelf_valid;
    std::vector<FrameResult> results;
    double pass3_from = 0.0;
    double pass3_to = 0.0;
    // Head-model vertex sets the per-frame fits use (derived on first use).
    std::shared_ptr<const SolveVertexSets> vertex_sets;
    // Re-runs Pass 1 on one keyframe with the dense chain ("Use A1 Identity");
    // run_pass1_frame when empty.
    std::function<void(OwnPathRun&, int frame, const uint8_t* bgr, int width, int height, const PersonBox& box)>
        redensify_frame;
    SolverConfig pass3_config;  // the per-frame fit configuration, kept for Use A1 Pose
    int effective_solver = 2;   // 0 Rigid, 1 Articulated, 2 RI2_B
    double a1_pose_to = 0.0;    // end of Use A1 Pose's progress span (0: the plan's temporal end)
    // Use A1 Pose's dense rows of one frame (tests hand in their own).
    std::function<bool(OwnPathRun&, int frame, const std::vector<uint8_t>& bgr, int width, int height,
                       std::vector<int32_t>& vertices, std::vector<double>& targets, std::vector<double>& weights)>
        a1_rows;

    // Sizes every per-frame array to frame_count.
    void size_arrays();
};

// Stages of the run's own path, in the order the run calls them.
OwnStageResult run_head_box_sweep(OwnPathRun& run);
OwnStageResult run_pass1(OwnPathRun& run);
// One frame of Pass 1: the networks on packed BGR pixels (any size; targets
// come out in plate pixels). box is all zero when no subject is locked.
void run_pass1_frame(OwnPathRun& run, int frame, const uint8_t* bgr, int width, int height, const PersonBox& box,
                     bool redensify);
OwnStageResult run_identity_stage(OwnPathRun& run);
OwnStageResult run_shelf_depth_pass3(OwnPathRun& run);
OwnStageResult run_use_a1_pose(OwnPathRun& run);
OwnStageResult run_temporal_stage(OwnPathRun& run);

// Frame f's Pass 1 depth map, from the frame's record or the run's depth
// spill; false when it has none.
bool pass1_depth(const OwnPathRun& run, int frame, std::vector<float>& out);

// Smooths the expressions of the listed frames over time (strength > 0 and
// more than four frames); every listed frame ends with exactly 383 values.
void apply_expression_smoothing(std::vector<FrameResult>& results, const std::vector<int>& frames, double strength);

}  // namespace kx2

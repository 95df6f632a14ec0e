// The run's first look at the whole clip: the SORT head tracker (or the V1
// FLAME track) follows the locked subject through every frame, so the solve
// knows which box is the subject's and which belong to bystanders. The
// pre-pass keeps no decoded frames: the solve reads each frame again (from the
// run's frame cache, within its budget), so a long clip is never held whole
// at tracking resolution.
#pragma once

#include <string>
#include <vector>

#include "effect/kadrix2_plugin.h"
#include "effect/analysis/analysis_frame_source.h"
#include "solve/solver_records.h"
#include "tracking/track_pipeline.h"

namespace kx2 {

struct LivePreview;

struct PrepassOutcome {
    bool cancelled = false;
    bool failed = false;
    std::string message;  // why it failed or was cancelled
    bool has_subject_boxes = false;
    // Subject boxes and validity per frame, in the run's source pixels.
    std::vector<PersonBox> subject_boxes;
    std::vector<uint8_t> subject_valid;
    // Other tracks per frame and the subject's track ids (for the blackout);
    // frames and boxes otherwise empty.
    TrackPipelineResult track;
    // V1 only: the FLAME correspondences per frame.
    std::vector<std::vector<Correspondence>> v1_rows;
};

// Boxes as the pre-pass delivered them, brought to the run's source size by
// the ratio of that size to the size of the frame the pre-pass saw (a host
// may or may not honour the downsample factor, so the factor itself is not
// used). Frames with no delivered size keep their boxes.
void scale_prepass_boxes(TrackPipelineResult& r, int source_width, int source_height);

struct PrepassInput {
    int frame_count = 0;
    int width = 0;
    int height = 0;
    double pixel_aspect = 1.0;
    int corr_source = 0;
    bool landmark_led = false;
    bool scrfd_only = false;
    bool use_gpu = true;
    int head_select = 0;
    bool exr_fast_path = false;
    double progress_end = 0.0;  // the pre-pass's share of the host's range
    LivePreview* preview = nullptr;  // the run's live preview, or null
};

PrepassOutcome run_tracking_prepass(hostweave::AnalysisContext& ctx, const PrepassInput& in,
                                    Kadrix2Plugin::InstanceData* inst, const AnalysisFrameFetch& fetch);

}  // namespace kx2

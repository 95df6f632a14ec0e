// The V1 track: the detection core on every frame, FLAME evaluation of each
// head, matching across frames, one subject track, and per frame 820
// correspondences between head-model vertices and image points.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "solve/solver_records.h"
#include "tracking/track_pipeline.h"

namespace kx2 {

constexpr int kV1PairCount = 820;
// Pair i: FLAME vertex kV1FlameVert[i] is the head-model vertex kV1VezVert[i].
extern const std::array<int32_t, kV1PairCount> kV1FlameVert;
extern const std::array<int32_t, kV1PairCount> kV1VezVert;

struct V1TrackConfig {
    float aspect = 1.f;
    float score_threshold = 0.5f;
    float pick_x = -1.f;
    float pick_y = -1.f;
    int32_t pick_frame = 0;
    int32_t track_index = 0;
};

struct V1TrackPipelineResult : TrackPipelineResult {
    std::vector<std::vector<Correspondence>> correspondences;
    int32_t subject_id = -1;
    int32_t track_count = 0;
    bool started = false;
    bool aborted = false;
};

using V1FetchFn = std::function<bool(int frame, std::vector<uint8_t>& bgr, int& width, int& height)>;
using V1ProgressFn = std::function<bool(int value)>;
using V1LogFn = std::function<void(const std::string& line)>;

bool v1_track_init(const std::string& flame_data_dir, bool use_gpu, std::string& error);
bool v1_track_ready();
bool v1_landmarks_to_correspondences(const uint8_t* bgr, int width, int height, float aspect,
                                     float score_threshold, std::vector<Correspondence>& out,
                                     std::string& error);
V1TrackPipelineResult run_v1_track_pipeline(int n, const V1TrackConfig& config,
                                            const V1FetchFn& fetch, const V1ProgressFn& progress,
                                            const V1LogFn& log);

}  // namespace kx2

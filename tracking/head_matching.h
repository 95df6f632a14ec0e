// Linking the detection core's per-frame heads into head tracks across a
// clip: greedy matching by position, FLAME identity and scale, with ghosts
// that keep an occluded head available for re-acquisition.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "tracking/kadrix_decode.h"

namespace kx2 {

struct HeadTrackingFrame {
    float cx = 0.f, cy = 0.f;
    float pitch = 0.f, yaw = 0.f, roll = 0.f;
    float scale = 0.f;
    float score = 0.f;
    std::array<float, 4> box{};
    std::array<float, kFlameParamCount> params{};
    bool valid = false;
};

using FrameDetections = std::vector<HeadTrackingFrame>;

struct MultiHeadCache {
    std::map<int, std::vector<HeadTrackingFrame>> tracks;
    int32_t head_count = 0;
    float canvas_width = 0.f;
    float canvas_height = 0.f;
    int32_t frame_count = 0;
};

constexpr int kMaxMatchedHeads = 8;
constexpr int kFlameIdentityCount = 300;

int MatchHeadsAcrossFrames(const std::vector<FrameDetections>& frames, int frame_count,
                           MultiHeadCache& cache);

}  // namespace kx2

// The landmark file (.kxlmk) content and the one loaded with the last track:
// per-frame 2-D landmarks and body key points that the landmark and shoulder
// nulls key from.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace kx2 {

struct LmkSidecar {
    int32_t num_frames = 0;
    int32_t plate_w = 0;   // below 1: unknown, the layer's own size applies
    int32_t plate_h = 0;
    // Per frame: n landmarks as x, y pairs (2n doubles, plate pixels).
    std::vector<std::vector<double>> landmarks;
    std::vector<std::vector<double>> landmark_weights;   // per frame, n
    std::vector<std::vector<float>> body_points;         // per frame, x, y pairs (2m)
    std::vector<std::vector<float>> body_scores;         // per frame, m
    bool loaded = false;
};

// Emptied and possibly refilled by every Load Track; read by the landmark
// nulls. Only button actions touch it, one at a time on the analysis path;
// the mutex is there for anything that reads it from elsewhere.
extern LmkSidecar g_loaded_lmk;
extern std::mutex g_loaded_lmk_mtx;

}  // namespace kx2

// The dense point tracker: two ONNX graphs (per-frame feature maps and one
// sliding window of frames against the anchor) run over a sequence of square
// tiles. Every pixel of the first frame (the anchor) is followed through the
// other frames; the runner owns the windowing and the state carried from one
// window to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hostweave {
class OnnxSession;
}

namespace at {

struct TrackerConfig {
    int32_t tile = 384;   // side of the square frames; a positive multiple of 64
    int32_t seqlen = 16;  // frames per window; even and at least 4
    int32_t extra = 4;    // kept, unused
};

class Tracker {
public:
    Tracker();
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    static bool check_config(const TrackerConfig& config, std::string* error = nullptr);

    bool load(const std::string& fmaps_path, const std::string& window_path, const TrackerConfig& config,
              const std::string& runtime_folder, std::string* error = nullptr);
    bool load_from_memory(const void* fmaps_bytes, size_t fmaps_size, const void* window_bytes, size_t window_size,
                          const TrackerConfig& config, const std::string& runtime_folder,
                          std::string* error = nullptr);
    bool fmaps_is_gpu() const;
    bool window_is_gpu() const;

    // Features of n frames (tile x tile x 3 floats each, planar), n x C x
    // tile/8 x tile/8 values.
    bool run_fmaps(const float* const* frames, int n, std::vector<float>& features, std::string* error = nullptr);

    // Displacements and visibility/confidence, both frames x 2 x tile x tile.
    bool run_sliding(const std::vector<const float*>& frames, std::vector<float>& displacements,
                     std::vector<float>& visconf, const std::function<bool(double)>& progress,
                     std::string* error = nullptr);

    bool loaded = false;
    int32_t tile = 384;
    int32_t seqlen = 16;
    int32_t extra = 4;
    int32_t channels = 256;
    int32_t feat_h = 0;
    int32_t feat_w = 0;
    std::unique_ptr<hostweave::OnnxSession> fmaps;
    std::unique_ptr<hostweave::OnnxSession> window;
};

// Window starts of run_sliding for F frames and window length S.
std::vector<int> sliding_window_starts(int frames, int seqlen);

}  // namespace at

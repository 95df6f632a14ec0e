// The landmark file (.kxlmk) loaded with a track: sparse raw landmarks and
// shoulder points per frame, used by the landmark and shoulder nulls.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kx2 {

struct LmkSidecar {
    std::string path;                 // empty while none is loaded
    int32_t frame_count = 0;
    int32_t points_per_frame = 0;
    std::vector<float> points;        // frame-major x, y pairs
    std::vector<uint8_t> valid;       // one flag per frame
};

extern LmkSidecar g_loaded_lmk;
extern std::mutex g_loaded_lmk_mtx;

}  // namespace kx2

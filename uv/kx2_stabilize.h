#pragma once
// "Stabilize Head": warps the finished output so the head's roll, size and
// position match the first stabilised frame of the process. The guard is
// made early in the render and warps when it is destroyed, after every
// other stage has drawn.
#include <mutex>

#include "src/image_buf.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

struct StabState {
    bool latched = false;
    float ref_rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float cur_rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float ref_scale = 1.0f;
    float cur_scale = 1.0f;
    float ref_x = 0.0f, ref_y = 0.0f;  // full-resolution layer pixels
    float cur_x = 0.0f, cur_y = 0.0f;
};

extern StabState g_stab;
extern std::mutex g_stab_mtx;

class StabilizeGuard {
public:
    StabilizeGuard() = default;
    StabilizeGuard(const StabilizeGuard&) = delete;
    StabilizeGuard& operator=(const StabilizeGuard&) = delete;
    StabilizeGuard(StabilizeGuard&& other) noexcept;
    StabilizeGuard& operator=(StabilizeGuard&& other) noexcept;
    ~StabilizeGuard();

    bool armed() const { return armed_; }

private:
    friend StabilizeGuard make_stabilize_guard(hostweave::RenderContext&, hostweave::ImageBuf*,
                                               const float*, float, float, float, int, int, bool);
    void warp_now() noexcept;

    hostweave::ImageBuf* image_ = nullptr;
    bool armed_ = false;
    float ref_rot_[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float cur_rot_[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float ref_scale_ = 1.0f;
    float cur_scale_ = 1.0f;
    float ref_x_ = 0.0f, ref_y_ = 0.0f;  // output-buffer pixels
    float cur_x_ = 0.0f, cur_y_ = 0.0f;
};

// rotation: 9 floats, row-major, model to camera (identity when null);
// anchor in full-resolution layer pixels; offset in output-buffer pixels.
StabilizeGuard make_stabilize_guard(hostweave::RenderContext& ctx, hostweave::ImageBuf* image,
                                    const float* rotation, float scale, float anchor_x,
                                    float anchor_y, int offset_x, int offset_y, bool on);

void apply_stabilize_warp(hostweave::ImageBuf& image, const float* ref_rot, float ref_scale,
                          float ref_x, float ref_y, const float* cur_rot, float cur_scale,
                          float cur_x, float cur_y);

}  // namespace kx2

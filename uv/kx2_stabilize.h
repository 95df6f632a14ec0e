#pragma once
// "Stabilize Head": warps the finished output so the head's roll, size and
// position match a reference pose. Each effect instance keeps its own
// reference, keyed by the solve it was taken from: a new solve, or turning
// the switch off, starts a new reference. The guard is made early in the
// render and warps when it is destroyed, after every other stage has drawn.
#include <cstddef>
#include <cstdint>
#include <map>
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

// The reference of callers that name no owner.
extern StabState g_stab;
// One reference per owner (an effect instance), with the solve key it was
// taken under.
struct OwnedStabState {
    StabState state;
    uint64_t solve_key = 0;
};
extern std::map<const void*, OwnedStabState> g_stab_owned;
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
                                               const float*, float, float, float, int, int, bool,
                                               const void*, uint64_t, const StabState*);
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
// scale: the head's apparent size (any unit, the same every frame);
// anchor in full-resolution layer pixels; offset in output-buffer pixels.
// owner: the effect instance (null: the shared reference); solve_key: a
// reference taken under another key is dropped. reference (may be null):
// the pose to latch instead of this frame's (rotation, scale and anchor).
StabilizeGuard make_stabilize_guard(hostweave::RenderContext& ctx, hostweave::ImageBuf* image,
                                    const float* rotation, float scale, float anchor_x,
                                    float anchor_y, int offset_x, int offset_y, bool on,
                                    const void* owner = nullptr, uint64_t solve_key = 0,
                                    const StabState* reference = nullptr);

// Forgets an owner's reference (the instance is going away).
void forget_stabilize_reference(const void* owner);
// Number of owners holding a reference.
size_t stabilize_reference_count();

void apply_stabilize_warp(hostweave::ImageBuf& image, const float* ref_rot, float ref_scale,
                          float ref_x, float ref_y, const float* cur_rot, float cur_scale,
                          float cur_x, float cur_y);

}  // namespace kx2

/*
 * Keeps a reference head pose per owner and resamples an image so that the current pose lands on
 * it. make_stabilize_guard updates the stored state under the mutex, converts both poses to buffer
 * pixels and copies them into the guard, so the later warp needs neither the lock nor the state.
 * The guard's destructor calls warp_now, which runs apply_stabilize_warp at most once per arming;
 * moving a guard hands that pending warp on. The guard holds only a pointer, so the image must
 * outlive it.
 */
#include "uv/kx2_stabilize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "src/parallel_range.h"
#include "src/render_context.h"

namespace kx2 {

StabState g_stab;
std::map<const void*, OwnedStabState> g_stab_owned;
// Guards both g_stab and g_stab_owned.
std::mutex g_stab_mtx;

// The owner's address is only a key and is not dereferenced. An entry left behind could be picked
// up by a new instance at the same address; erasing an unknown owner does nothing.
void forget_stabilize_reference(const void* owner) {
    std::lock_guard<std::mutex> lk(g_stab_mtx);
    g_stab_owned.erase(owner);
}

size_t stabilize_reference_count() {
    std::lock_guard<std::mutex> lk(g_stab_mtx);
    return g_stab_owned.size();
}

// The member defaults leave this guard unarmed, so the warp_now inside the assignment returns at
// once.
StabilizeGuard::StabilizeGuard(StabilizeGuard&& o) noexcept { *this = std::move(o); }

StabilizeGuard& StabilizeGuard::operator=(StabilizeGuard&& o) noexcept {
    if (this == &o) return *this;
    // Runs the warp this guard still owes its old image before the pose is overwritten; otherwise
    // that warp would be lost.
    warp_now();
    image_ = o.image_;
    armed_ = o.armed_;
    std::memcpy(ref_rot_, o.ref_rot_, sizeof(ref_rot_));
    std::memcpy(cur_rot_, o.cur_rot_, sizeof(cur_rot_));
    ref_scale_ = o.ref_scale_;
    cur_scale_ = o.cur_scale_;
    ref_x_ = o.ref_x_;
    ref_y_ = o.ref_y_;
    cur_x_ = o.cur_x_;
    cur_y_ = o.cur_y_;
    o.image_ = nullptr;
    o.armed_ = false;
    return *this;
}

StabilizeGuard::~StabilizeGuard() { warp_now(); }

void StabilizeGuard::warp_now() noexcept {
    if (!armed_ || !image_) return;
    // Cleared first, so a later call, such as the destructor's, cannot warp the image twice.
    armed_ = false;
    try {
        apply_stabilize_warp(*image_, ref_rot_, ref_scale_, ref_x_, ref_y_, cur_rot_, cur_scale_, cur_x_,
                             cur_y_);
    } catch (...) {
        // Out of memory for the temporary: the frame stays unwarped.
    }
}

StabilizeGuard make_stabilize_guard(hostweave::RenderContext& ctx, hostweave::ImageBuf* image,
                                    const float* rotation, float scale, float anchor_x, float anchor_y,
                                    int offset_x, int offset_y, bool on, const void* owner, uint64_t solve_key,
                                    const StabState* reference) {
    StabilizeGuard g;
    if (!on) {
        std::lock_guard<std::mutex> lk(g_stab_mtx);
        // Clearing the flag is enough: the next enabled call overwrites the pose and latches
        // again.
        if (owner == nullptr) g_stab.latched = false;
        else g_stab_owned.erase(owner);
        return g;
    }
    const float sx = std::max(1e-6f, static_cast<float>(ctx.downsample_x()));
    const float sy = std::max(1e-6f, static_cast<float>(ctx.downsample_y()));
    static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float* rot = rotation ? rotation : kIdentity;
    const float cur_scale = std::max(1e-8f, std::isfinite(scale) ? scale : 1.0f);
    std::lock_guard<std::mutex> lk(g_stab_mtx);
    StabState* st = &g_stab;
    if (owner != nullptr) {
        OwnedStabState& o = g_stab_owned[owner];
        // A new solve key resets the state, latch included, so this frame becomes the reference
        // unless the caller passes one.
        if (o.solve_key != solve_key) {
            o.state = StabState{};
            o.solve_key = solve_key;
        }
        st = &o.state;
    }
    std::memcpy(st->cur_rot, rot, sizeof(st->cur_rot));
    st->cur_scale = cur_scale;
    st->cur_x = anchor_x;
    st->cur_y = anchor_y;
    // A given reference replaces the latched one on each call, and stays latched for later calls
    // without one. Only its ref_ fields are read.
    if (reference != nullptr) {
        std::memcpy(st->ref_rot, reference->ref_rot, sizeof(st->ref_rot));
        st->ref_scale = std::max(1e-8f, reference->ref_scale);
        st->ref_x = reference->ref_x;
        st->ref_y = reference->ref_y;
        st->latched = true;
    } else if (!st->latched) {
        // On the latching frame both poses are equal, so the warp has d = 0 and s = 1 and maps
        // each pixel to itself.
        std::memcpy(st->ref_rot, st->cur_rot, sizeof(st->ref_rot));
        st->ref_scale = st->cur_scale;
        st->ref_x = st->cur_x;
        st->ref_y = st->cur_y;
        st->latched = true;
    }
    g.image_ = image;
    g.armed_ = true;
    std::memcpy(g.ref_rot_, st->ref_rot, sizeof(g.ref_rot_));
    std::memcpy(g.cur_rot_, st->cur_rot, sizeof(g.cur_rot_));
    g.ref_scale_ = st->ref_scale;
    g.cur_scale_ = cur_scale;
    // The reference is stored in full-resolution pixels, so it survives a change of downsampling.
    // With sx 0.5 and offset_x 20, an x of 800 becomes 420.
    g.ref_x_ = sx * st->ref_x + offset_x;
    g.ref_y_ = sy * st->ref_y + offset_y;
    g.cur_x_ = sx * anchor_x + offset_x;
    g.cur_y_ = sy * anchor_y + offset_y;
    // Anchors and rotations are measured top row first; a bottom-up buffer
    // sees them mirrored.
    if (ctx.output_y_up() && image != nullptr) {
        const float h = static_cast<float>(image->height);
        g.ref_y_ = h - g.ref_y_;
        g.cur_y_ = h - g.cur_y_;
        // Mirroring y on both sides of the matrix flips the sign of just these entries, which
        // reverses the roll.
        for (int i : {1, 3, 5, 7}) {
            g.ref_rot_[i] = -g.ref_rot_[i];
            g.cur_rot_[i] = -g.cur_rot_[i];
        }
    }
    return g;
}

void apply_stabilize_warp(hostweave::ImageBuf& image, const float* ref_rot, float ref_scale, float ref_x,
                          float ref_y, const float* cur_rot, float cur_scale, float cur_x, float cur_y) {
    if (!image.usable() || !ref_rot || !cur_rot) return;
    const int w = image.width, h = image.height;
    // Roll is read from the first column of each row-major matrix; pitch and yaw are not
    // corrected.
    const double d = std::atan2(ref_rot[3], ref_rot[0]) - std::atan2(cur_rot[3], cur_rot[0]);
    const double sd = std::sin(d), cd = std::cos(d);
    const double s = ref_scale > 1e-6f ? static_cast<double>(cur_scale) / ref_scale : 1.0;
    // A pose that is not finite would smear the frame: leave it as it is.
    if (!std::isfinite(sd) || !std::isfinite(cd) || !std::isfinite(s) || !std::isfinite(ref_x) ||
        !std::isfinite(ref_y) || !std::isfinite(cur_x) || !std::isfinite(cur_y))
        return;
    // The source frame, copied (and its pages first touched) on every thread.
    const size_t row_floats = 4 * static_cast<size_t>(w);
    // The warp writes in place while reading from arbitrary rows, so it needs an untouched copy.
    // Allocating before any write leaves the image intact if this throws.
    std::unique_ptr<float[]> tmp(new float[row_floats * static_cast<size_t>(h)]);
    hostweave::ParallelRange(h, [&](int y_begin, int y_end) {
        for (int y = y_begin; y < y_end; ++y)
            std::memcpy(tmp.get() + row_floats * static_cast<size_t>(y), image.row(y), row_floats * sizeof(float));
    });
    hostweave::ParallelRange(h, [&](int y_begin, int y_end) {
        for (int y = y_begin; y < y_end; ++y) {
            hostweave::Pixel* row = image.row(y);
            for (int x = 0; x < w; ++x) {
                const double dx = x - ref_x, dy = y - ref_y;
                // Inverse mapping: the offset from the reference anchor is turned by -d, scaled,
                // and added to the current anchor. With cur_scale twice ref_scale, a pixel 10 to
                // the right reads 20 to the right, halving the head.
                const double srcx = s * (dx * cd + dy * sd) + cur_x;
                const double srcy = s * (-dx * sd + dy * cd) + cur_y;
                hostweave::Pixel out{};
                // Bounds the coordinates before the casts to int; pixels further out stay zero.
                if (srcx > -2.0 && srcy > -2.0 && srcx < w + 1.0 && srcy < h + 1.0) {
                    const double fx0 = std::floor(srcx), fy0 = std::floor(srcy);
                    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
                    const float ax = static_cast<float>(srcx - fx0), ay = static_cast<float>(srcy - fy0);
                    const float wts[4] = {(1 - ax) * (1 - ay), ax * (1 - ay), (1 - ax) * ay, ax * ay};
                    const int xs[4] = {x0, x0 + 1, x0, x0 + 1}, ys[4] = {y0, y0, y0 + 1, y0 + 1};
                    for (int k = 0; k < 4; ++k) {
                        // Neighbours outside the frame add nothing and the weights are not
                        // rescaled, so borders fade to transparent: srcx -0.25 keeps only column
                        // 0, at 0.75. Skipping zero weights stops an infinite pixel from turning
                        // into NaN.
                        if (xs[k] < 0 || ys[k] < 0 || xs[k] >= w || ys[k] >= h || wts[k] == 0.0f) continue;
                        const float* p =
                            tmp.get() + row_floats * static_cast<size_t>(ys[k]) + 4 * static_cast<size_t>(xs[k]);
                        out.r += wts[k] * p[0];
                        out.g += wts[k] * p[1];
                        out.b += wts[k] * p[2];
                        out.a += wts[k] * p[3];
                    }
                }
                row[x] = out;
            }
        }
    });
}

}  // namespace kx2

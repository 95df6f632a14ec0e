// Stabilisation guard and warp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "src/memory_render_context.h"
#include "uv/kx2_stabilize.h"

using hostweave::ImageBuf;
using hostweave::Pixel;

namespace {

class ScaledContext : public hostweave::MemoryRenderContext {
public:
    ScaledContext(double sx, double sy) : MemoryRenderContext(nullptr, 8, 8), sx_(sx), sy_(sy) {}
    double downsample_x() override { return sx_; }
    double downsample_y() override { return sy_; }

private:
    double sx_, sy_;
};

std::vector<Pixel> ramp(int w, int h) {
    std::vector<Pixel> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[y * w + x] = Pixel{float(x), float(y), 0.5f, 1.0f};
    return px;
}

// Writes the ramp again into px in place: an image view wraps its storage.
void restore_ramp(std::vector<Pixel>& px, int w, int h) {
    const std::vector<Pixel> fresh = ramp(w, h);
    std::copy(fresh.begin(), fresh.end(), px.begin());
}

const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

}  // namespace

TEST(UvStabilize, FirstFrameReproducesTheImageAndLaterFramesFollowTheHead) {
    const int w = 40, h = 20;
    ScaledContext ctx(0.5, 0.5);
    auto px = ramp(w, h);
    const auto original = px;
    ImageBuf img = ImageBuf::wrap(px.data(), w, h, w);
    kx2::make_stabilize_guard(ctx, &img, kIdentity, 1.0f, 0.0f, 0.0f, 0, 0, false);  // reset
    {
        auto g = kx2::make_stabilize_guard(ctx, &img, kIdentity, 1.0f, 20.0f, 10.0f, 2, 3, true);
        EXPECT_TRUE(g.armed());
    }
    for (size_t i = 0; i < px.size(); ++i) ASSERT_EQ(px[i].r, original[i].r);
    {
        // Head 10 full-resolution pixels to the right: samples 5 buffer pixels right.
        auto g = kx2::make_stabilize_guard(ctx, &img, kIdentity, 1.0f, 30.0f, 10.0f, 2, 3, true);
    }
    EXPECT_FLOAT_EQ(px[5 * w + 10].r, 15.0f);
    EXPECT_EQ(px[5 * w + 36].a, 0.0f);  // uncovered border: transparent black
}

TEST(UvStabilize, ScaleAndRollOfTheWarp) {
    const int w = 21, h = 21;
    auto px = ramp(w, h);
    ImageBuf img = ImageBuf::wrap(px.data(), w, h, w);
    // Reference scale 0: ratio 1; a quarter turn of roll.
    const float roll[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    kx2::apply_stabilize_warp(img, kIdentity, 0.0f, 10, 10, roll, 5.0f, 10, 10);
    // d = 0 - pi/2: source = (dx cos d + dy sin d, -dx sin d + dy cos d) = (-dy, dx).
    EXPECT_NEAR(px[10 * w + 13].r, 10.0f, 1e-4f);  // dx = 3: source (10, 13)
    EXPECT_NEAR(px[10 * w + 13].g, 13.0f, 1e-4f);
    std::vector<Pixel> none;
    ImageBuf empty;
    kx2::apply_stabilize_warp(empty, kIdentity, 1, 0, 0, kIdentity, 1, 0, 0);
}

TEST(UvStabilize, MoveAssignWarpsTheOverwrittenGuardFirst) {
    ScaledContext ctx(1.0, 1.0);
    const int w = 16, h = 8;
    auto a = ramp(w, h), b = ramp(w, h), scratch = ramp(w, h);
    ImageBuf ia = ImageBuf::wrap(a.data(), w, h, w), ib = ImageBuf::wrap(b.data(), w, h, w);
    ImageBuf is = ImageBuf::wrap(scratch.data(), w, h, w);
    kx2::make_stabilize_guard(ctx, &ia, kIdentity, 1.0f, 0.0f, 0.0f, 0, 0, false);  // reset
    { auto reference = kx2::make_stabilize_guard(ctx, &is, kIdentity, 1.0f, 4.0f, 4.0f, 0, 0, true); }
    // The head 2 and 3 pixels right of the reference: each image is sampled
    // that far to the right when its guard warps.
    auto first = kx2::make_stabilize_guard(ctx, &ia, kIdentity, 1.0f, 6.0f, 4.0f, 0, 0, true);
    auto second = kx2::make_stabilize_guard(ctx, &ib, kIdentity, 1.0f, 7.0f, 4.0f, 0, 0, true);
    EXPECT_EQ(a[3].r, 3.0f);  // nothing warped yet
    first = std::move(second);  // warps a, the image of the overwritten guard
    EXPECT_FALSE(second.armed());
    EXPECT_TRUE(first.armed());
    EXPECT_EQ(a[3].r, 5.0f);
    EXPECT_EQ(a[2 * w + 3].g, 2.0f);
    EXPECT_EQ(b[3].r, 3.0f);  // b not yet warped
    {
        kx2::StabilizeGuard moved(std::move(first));
        EXPECT_FALSE(first.armed());
        EXPECT_EQ(b[3].r, 3.0f);
    }
    EXPECT_EQ(b[3].r, 6.0f);  // warped once, by the guard it was moved into
    EXPECT_EQ(a[3].r, 5.0f);  // and a only once
    // A scale of 0 is held just above 0.
    auto zero = kx2::make_stabilize_guard(ctx, &is, kIdentity, 0.0f, 6.0f, 4.0f, 0, 0, true);
    EXPECT_EQ(kx2::g_stab.cur_scale, 1e-8f);
}

// Each owner keeps its own reference; a new solve key starts a new one; an
// explicit reference pose is latched instead of the frame's.
TEST(UvStabilize, ReferencesArePerOwnerAndFollowTheSolve) {
    const int w = 40, h = 20;
    ScaledContext ctx(1.0, 1.0);
    int a = 0, b = 0;
    auto px = ramp(w, h);
    ImageBuf img = ImageBuf::wrap(px.data(), w, h, w);
    { auto g = kx2::make_stabilize_guard(ctx, &img, kIdentity, 1.0f, 10.0f, 10.0f, 0, 0, true, &a, 1); }
    { auto g = kx2::make_stabilize_guard(ctx, &img, kIdentity, 1.0f, 20.0f, 10.0f, 0, 0, true, &b, 1); }
    // Owner b latched its own first frame: rendering it again is exact.
    restore_ramp(px, w, h);
    { auto g = kx2::make_stabilize_guard(ctx, &img, kIdentity, 1.0f, 20.0f, 10.0f, 0, 0, true, &b, 1); }
    EXPECT_FLOAT_EQ(px[5 * w + 7].r, 7.0f);
    // Owner a at 20 follows its reference at 10: samples 10 pixels right.
    restore_ramp(px, w, h);
    { auto g = kx2::make_stabilize_guard(ctx, &img, kIdentity, 1.0f, 20.0f, 10.0f, 0, 0, true, &a, 1); }
    EXPECT_FLOAT_EQ(px[5 * w + 7].r, 17.0f);
    // A new solve for a: the next frame becomes its reference.
    restore_ramp(px, w, h);
    { auto g = kx2::make_stabilize_guard(ctx, &img, kIdentity, 1.0f, 20.0f, 10.0f, 0, 0, true, &a, 2); }
    EXPECT_FLOAT_EQ(px[5 * w + 7].r, 7.0f);
    // An explicit reference wins over whatever was latched.
    kx2::StabState ref;
    ref.ref_x = 15.0f;
    ref.ref_y = 10.0f;
    restore_ramp(px, w, h);
    { auto g = kx2::make_stabilize_guard(ctx, &img, kIdentity, 1.0f, 20.0f, 10.0f, 0, 0, true, &a, 2, &ref); }
    EXPECT_FLOAT_EQ(px[5 * w + 7].r, 12.0f);
    kx2::forget_stabilize_reference(&a);
    kx2::forget_stabilize_reference(&b);
    EXPECT_TRUE(kx2::g_stab_owned.empty());
}

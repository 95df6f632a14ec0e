/*
 * Checks how camera-space points become plate pixels, against values that can be worked out by
 * hand. Points are first projected into a space where the longer square-pixel side of the plate
 * measures 640, and a second call turns them into pixels of a buffer at a given render scale;
 * several tests chain the two. The later tests cover the plate size, the shift that brings a head
 * in front of the camera, and the overlay step, which ties shift, reprojection, layer offset and
 * row flip together.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "effect/render/plate_projection.h"
#include "fake_render_context.h"

namespace {

using kx2::VezModel;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each brace triple becomes one matrix row, so a vertex index in a test is its position in the
// list.
VezModel::MatX3d points(std::initializer_list<std::array<double, 3>> rows) {
    VezModel::MatX3d m(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::Index i = 0;
    for (const auto& r : rows) m.row(i++) << r[0], r[1], r[2];
    return m;
}

// The scale is 640 over the longer side, after the width is multiplied by the pixel aspect a. At
// 1920x1080 with a = 2 the width counts as 3840, giving 640 / 3840 = 1/6; at 720x1280 the height
// decides, giving 0.5. A 0x0 plate counts as one pixel, hence 640 instead of a division by zero.
TEST(PlateProjection, ScaleOfTheLongerSquarePixelSide) {
    struct Case { int W, H; float a; float s; };
    for (const Case& c : {Case{1920, 1080, 1.f, 1.f / 3.f}, Case{1920, 1080, 2.f, 1.f / 6.f},
                          Case{720, 1280, 1.f, 0.5f}, Case{0, 0, 1.f, 640.f}}) {
        EXPECT_FLOAT_EQ(kx2::plate_640_scale(c.W, c.H, c.a), c.s) << c.W << "x" << c.H << " a=" << c.a;
    }
}

TEST(PlateProjection, DefaultCameraPutsTheAxisAtThePlateCentre) {
    for (float a : {1.0f, 2.0f}) {
        std::vector<float> p640, px;
        // The same a must go into both calls, because the second has to undo what the first did
        // with it; the centre then stays at 960, 540 for either aspect.
        kx2::vez_project_640(points({{0, 0, 3.0}}), 1920, 1080, a, p640, nullptr, nullptr);
        kx2::vez_640_to_buffer(p640, 1920, 1080, a, 1.f, 1.f, px);
        EXPECT_NEAR(px[0], 960.f, 1e-3f);
        EXPECT_NEAR(px[1], 540.f, 1e-3f);
    }
}

TEST(PlateProjection, KnownPointsMatchAHandComputation) {
    // Focal lengths come first, then the centre, in plate pixels. The first point gives 1000 * 0.1
    // / 2 + 960 = 1010 and 1100 * -0.05 / 2 + 540 = 512.5.
    const kx2::CameraK K{1000, 1100, 960, 540};
    std::vector<float> p640, px;
    kx2::vez_project_640(points({{0.1, -0.05, 2.0}, {-0.2, 0.3, 1.0}}), 1920, 1080, 1.f, p640, &K, nullptr);
    kx2::vez_640_to_buffer(p640, 1920, 1080, 1.f, 1.f, 1.f, px);
    EXPECT_NEAR(px[0], 1000 * 0.05 + 960, 1e-3);
    EXPECT_NEAR(px[1], 1100 * -0.025 + 540, 1e-3);
    EXPECT_NEAR(px[2], -200 + 960, 1e-3);
    EXPECT_NEAR(px[3], 330 + 540, 1e-3);
    // Half-resolution buffer.
    kx2::vez_640_to_buffer(p640, 1920, 1080, 1.f, 0.5f, 0.5f, px);
    // 1010 * 0.5. The projected points are reused, since the buffer scale enters only in the
    // second call.
    EXPECT_NEAR(px[0], 505.f, 1e-3);
    // Default camera, f = 1920: (0.1, -0.05, 2) lands at (960 + 96, 540 - 48).
    kx2::vez_project_640(points({{0.1, -0.05, 2.0}}), 1920, 1080, 1.f, p640, nullptr, nullptr);
    kx2::vez_640_to_buffer(p640, 1920, 1080, 1.f, 1.f, 1.f, px);
    EXPECT_NEAR(px[0], 1056.f, 1e-3);
    EXPECT_NEAR(px[1], 492.f, 1e-3);
    // Weak perspective: (k X + tx, k Y + ty) in plate pixels.
    const double weak[3] = {900.0, 400.0, 1000.0};
    // The weak array holds tx, ty, k, so x = 1000 * 0.1 + 900 and y = 1000 * -0.05 + 400. The
    // depth of -7 plays no part here, though perspective would reject it.
    kx2::vez_project_640(points({{0.1, -0.05, -7.0}}), 1920, 1080, 1.f, p640, nullptr, weak);
    kx2::vez_640_to_buffer(p640, 1920, 1080, 1.f, 1.f, 1.f, px);
    EXPECT_NEAR(px[0], 1000.f, 1e-3);
    EXPECT_NEAR(px[1], 350.f, 1e-3);
}

// A bad point keeps its slot as a NaN pair, so the output stays at two floats per vertex and the
// indices still match the input rows.
TEST(PlateProjection, UnprojectablePointsAreNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    const VezModel::MatX3d p = points({{0, 0, 1e-6}, {0, 0, -1}, {inf, 0, 1}, {0, std::nan(""), 1}, {0, 0, std::nan("")}, {0, 0, 1}});
    std::vector<float> out;
    kx2::vez_project_640(p, 640, 480, 1.f, out, nullptr, nullptr);
    ASSERT_EQ(out.size(), 12u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(out[2 * i]) && std::isnan(out[2 * i + 1])) << i;
    EXPECT_TRUE(std::isfinite(out[10]));
    // Weak perspective tests only x and y.
    const double weak[3] = {0, 0, 1};
    kx2::vez_project_640(p, 640, 480, 1.f, out, nullptr, weak);
    // Slots 2 and 8 belong to the points with z = -1 and z = NaN, which now project. Slot 6 is an
    // x of 0 whose y is NaN: one bad coordinate blanks both.
    EXPECT_TRUE(std::isfinite(out[2]) && std::isfinite(out[8]));
    EXPECT_TRUE(std::isnan(out[4]) && std::isnan(out[6]));
}

class CompContext : public kx2test::FakeRenderContext {
public:
    int cw = 0, ch = 0;
    int comp_width() override { return cw; }
    int comp_height() override { return ch; }
};

TEST(PlateProjection, LegacyPlateSizeFallsBackToTheBuffer) {
    CompContext ctx;
    hostweave::ImageBuf buf;
    buf.width = 960;
    buf.height = 540;
    int W = 0, H = 0;
    ctx.cw = 1920, ctx.ch = 1080;
    // The comp size is divided by the render scale, 1920 / 0.5 = 3840. Without a comp size the
    // buffer is used the same way, 960 / 0.5 = 1920.
    kx2::kx2_legacy_plate_size(ctx, buf, 0.5, 0.5, W, H);
    EXPECT_EQ(W, 3840);
    EXPECT_EQ(H, 2160);
    ctx.cw = 0, ctx.ch = 0;
    kx2::kx2_legacy_plate_size(ctx, buf, 0.5, 0.5, W, H);
    EXPECT_EQ(W, 1920);
    EXPECT_EQ(H, 1080);
    buf.width = buf.height = 0;
    ctx.ch = 1;
    // Neither side may come back as 0, even with an empty buffer.
    kx2::kx2_legacy_plate_size(ctx, buf, 1.0, 1.0, W, H);
    EXPECT_EQ(W, 1);
    EXPECT_EQ(H, 1);
}

TEST(PlateProjection, PushInFrontOfTheCamera) {
    VezModel::MatX3d p = points({{0, 0, 0.5}, {0, 0, -0.2}, {0, 0, std::nan("")}});
    // The nearest depth, -0.2, has to reach 0.001 + 0.08 = 0.081, so the points move by 0.281 in
    // place. The NaN depth must stay out of the minimum.
    EXPECT_NEAR(kx2::vez_push_in_front_of_camera(p, 0.001, 0.08), 0.281, 1e-12);
    EXPECT_NEAR(p(0, 2), 0.781, 1e-12);
    EXPECT_NEAR(p(1, 2), 0.081, 1e-12);
    EXPECT_TRUE(std::isnan(p(2, 2)));
    VezModel::MatX3d q = points({{0, 0, 0.5}});
    // Already far enough away, so the shift is exactly 0 and the point is untouched.
    EXPECT_EQ(kx2::vez_push_in_front_of_camera(q, 0.001, 0.08), 0.0);
    EXPECT_EQ(q(0, 2), 0.5);
}

TEST(PlateProjection, OverlayScreenVerticesForBothRowOrders) {
    const VezModel::MatX3d cam = points({{0.1, 0.0, 1.0}, {0.0, -0.1, 2.0}});
    std::vector<float> p640, buf;
    kx2::vez_project_640(cam, 1920, 1080, 1.f, p640, nullptr, nullptr);
    kx2::vez_640_to_buffer(p640, 1920, 1080, 1.f, 1.f, 1.f, buf);
    const std::vector<float> camf = {0.1f, 0.f, 1.f, 0.f, -0.1f, 2.f};
    std::vector<float> screen, cout;
    // Starts at -1 so that the check for 0 proves the call wrote it.
    double push = -1;
    // Top-down rows: buffer points plus the layer offset.
    kx2::vez_overlay_screen_verts(cam, buf, camf, false, 1920, 1080, 1.f, nullptr, 1.f, 1.f, 5.f, 10.f, screen, cout,
                                  push, 0);
    EXPECT_EQ(push, 0.0);
    EXPECT_NEAR(screen[0], 960 + 192 + 5, 1e-3);
    EXPECT_NEAR(screen[1], 540 + 10, 1e-3);
    EXPECT_NEAR(screen[3], 540 - 96 + 10, 1e-3);
    EXPECT_EQ(cout, camf);
    // Bottom-up rows: y measured from the other end of the output.
    kx2::vez_overlay_screen_verts(cam, buf, camf, false, 1920, 1080, 1.f, nullptr, 1.f, 1.f, 5.f, 10.f, screen, cout,
                                  push, 1080);
    // The flip comes after the offset: 540 + 10 = 550, then 1080 - 550 = 530.
    EXPECT_NEAR(screen[1], 1080 - 550, 1e-3);
    EXPECT_NEAR(screen[3], 1080 - (540 - 96 + 10), 1e-3);
    // A flip height of 1080 takes y = 10 to 1070.
    const std::vector<float> ten = {0.f, 0.f, 0.f, 0.f};
    kx2::vez_overlay_screen_verts(cam, ten, camf, true, 1920, 1080, 1.f, nullptr, 1.f, 1.f, 0.f, 10.f, screen, cout,
                                  push, 1080);
    EXPECT_FLOAT_EQ(screen[1], 1070.f);
}

TEST(PlateProjection, OverlayPushesAHeadBehindTheCameraAndReprojects) {
    const VezModel::MatX3d cam = points({{0.1, 0.0, 0.5}, {0.0, 0.0, -0.2}});
    const std::vector<float> given = {1.f, 2.f, 3.f, 4.f};
    const std::vector<float> camf = {0.1f, 0.f, 0.5f, 0.f, 0.f, -0.2f};
    std::vector<float> screen, cout;
    double push = 0;
    // The vertex at z = -0.2 forces a shift, which makes the given points stale. They are replaced
    // by a new projection at the shifted depths, so x becomes 960 + 192 / 0.781, about 1205.8.
    kx2::vez_overlay_screen_verts(cam, given, camf, false, 1920, 1080, 1.f, nullptr, 1.f, 1.f, 0.f, 0.f, screen, cout,
                                  push, 0);
    EXPECT_NEAR(push, 0.281, 1e-9);
    EXPECT_NEAR(cout[2], 0.781f, 1e-6);
    EXPECT_NEAR(cout[5], 0.081f, 1e-6);
    EXPECT_NEAR(screen[0], 960 + 1920 * 0.1 / 0.781, 1e-2);
    EXPECT_NEAR(screen[2], 960, 1e-3);
    // Weak-perspective tracks use the given points as they are.
    kx2::vez_overlay_screen_verts(cam, given, camf, true, 1920, 1080, 1.f, nullptr, 1.f, 1.f, 0.f, 0.f, screen, cout,
                                  push, 0);
    // The variable still held 0.281 from the call above, so it has to be reset even when no shift
    // is made.
    EXPECT_EQ(push, 0.0);
    EXPECT_EQ(screen, given);
    // Short frame arrays leave the missing vertices as NaN.
    kx2::vez_overlay_screen_verts(cam, {1.f, 2.f}, {}, true, 1920, 1080, 1.f, nullptr, 1.f, 1.f, 0.f, 0.f, screen,
                                  cout, push, 0);
    // The size follows the two rows of cam, not the single point passed in.
    ASSERT_EQ(screen.size(), 4u);
    EXPECT_TRUE(std::isnan(screen[2]));
    EXPECT_TRUE(std::isnan(cout[0]));
    (void)kNaN;
}

}  // namespace

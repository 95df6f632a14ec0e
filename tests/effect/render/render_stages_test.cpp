// The render stages reached through the render call on the synthetic shot:
// Unwrap recovers the atlas, Rewrap adds only the painted change, beauty
// retouches only its zone, stabilisation holds the head still, grain touches
// only changed pixels, debug views and the timing line report, and nothing a
// record or a parameter holds makes a NaN pixel. Its own process: it loads
// the shared head model.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/analysis/analysis_debug_caches.h"
#include "effect/kadrix2_plugin.h"
#include "beauty/beauty_zones.h"
#include "beauty/kx2_beauty.h"
#include "effect/render/mesh_wire_overlay.h"
#include "effect/render/render_caches.h"
#include "effect/render/render_perf.h"
#include "effect/render/render_stages.h"
#include "src/filters_scratch.h"
#include "src/parallel_range.h"
#include "zerirora/at_address_table.h"
#include "effect/render/plate_projection.h"
#include "effect/render/uv_address_table.h"
#include "effect/render/render_zerirora.h"
#include "model/vez_globals.h"
#include "model/vez_model_hooks.h"
#include "render_shot.h"
#include "render_test_head.h"
#include "pins/view_frame.h"
#include "pins/view_store.h"
#include "uv/kx2_stabilize.h"
#include "uv/gpu/VulkanRenderer.h"
#include "uv/kx2_uv.h"
#include "uv/uv_rewrap_plan.h"

namespace {

using kx2test::ShotContext;
using kx2test::ShotPose;

constexpr int W = 480, H = 360;

// The back of the synthetic head faces the camera: its part of the atlas lies
// in the middle, away from the seam.
ShotPose turned() {
    ShotPose p;
    p.yaw = 3.14159265358979;
    return p;
}

std::mutex g_lines_mtx;
std::vector<std::string> g_timing_lines, g_diag_lines;
void on_timing(const std::string& l) {
    std::lock_guard<std::mutex> lk(g_lines_mtx);
    g_timing_lines.push_back(l);
}
void on_diag(const std::string& l) {
    std::lock_guard<std::mutex> lk(g_lines_mtx);
    g_diag_lines.push_back(l);
}

class RenderStages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kx2::vez_load_hooks().find_file = [](const char* name) { return kx2test::render_fixture(name); };
        kx2::ensure_vez_model_loaded();
        // The synthetic head's UV layout wraps around a cylinder: the seam's
        // triangles span the whole atlas. A real head keeps its islands
        // apart; here they are made degenerate, which every kernel skips.
        kx2::VezModel& m = kx2::g_vez_model;
        for (Eigen::Index t = 0; 3 * t + 2 < m.triangle_uvs.rows(); ++t) {
            float lo = 1e9f, hi = -1e9f;
            for (int c = 0; c < 3; ++c) {
                lo = std::min(lo, m.triangle_uvs(3 * t + c, 0));
                hi = std::max(hi, m.triangle_uvs(3 * t + c, 0));
            }
            if (hi - lo > 0.5f)
                for (int c = 0; c < 3; ++c) m.triangle_uvs.row(3 * t + c) = m.triangle_uvs.row(3 * t);
        }
        kx2::set_render_timing_observer(&on_timing);
        kx2::set_render_diag_observer(&on_diag);
    }
    void SetUp() override {
        if (!kx2::g_vez_model_ready.load()) GTEST_SKIP() << "no head fixture";
    }
    const kx2::VezModel& model() const { return kx2::g_vez_model; }

    // A context at the pose with its plate made from the atlas.
    std::unique_ptr<ShotContext> shot(const ShotPose& pose, const std::vector<float>& atlas, bool y_up = false) {
        auto ctx = std::make_unique<ShotContext>(W, H);
        ctx->y_up = y_up;
        kx2test::store_shot_frame(*ctx, pose, W, H);
        ctx->set_input(kx2test::shot_plate(*ctx, model(), atlas, W, H));
        return ctx;
    }
};

double psnr_over(const std::vector<hostweave::Pixel>& got, const std::vector<float>& truth,
                 const std::vector<float>& weight, float min_weight, int* count) {
    double se = 0.0;
    long n = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!(weight[i] > min_weight)) continue;
        for (int c = 0; c < 3; ++c) {
            const double d = (&got[i].r)[c] - truth[4 * i + 1 + c];
            se += d * d;
        }
        n += 3;
    }
    *count = static_cast<int>(n / 3);
    return n ? 10.0 * std::log10(1.0 / std::max(1e-12, se / n)) : 0.0;
}

TEST_F(RenderStages, UnwrapRecoversTheSourceAtlasOnTheCpuAndTheGpu) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.01f);
    auto ctx = shot(turned(), atlas);
    ctx->floats["uvproj_mode"] = 1;
    ctx->floats["uvproj_falloff_width"] = 0.1;
    ctx->floats["uvproj_falloff_contrast"] = 15;
    ctx->floats["uvproj_grazing"] = 0.5;
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);

    ctx->bools["uvproj_show_falloff"] = true;
    p.render(*ctx);
    std::vector<float> falloff(ctx->out_px.size());
    for (size_t i = 0; i < falloff.size(); ++i) falloff[i] = ctx->out_px[i].r;

    ctx->bools["uvproj_show_falloff"] = false;
    p.render(*ctx);
    const std::vector<hostweave::Pixel> cpu = ctx->out_px;
    int texels = 0;
    const double db = psnr_over(cpu, atlas, falloff, 0.9f, &texels);
    EXPECT_GT(texels, 2000);
    EXPECT_GT(db, 35.0) << texels << " texels";

    ctx->bools["uvproj_use_gpu"] = true;
    p.render(*ctx);
    kx2::UvProjectionReport rep;
    kx2::RenderFrameGeometry g;
    ASSERT_TRUE(kx2test::shot_geometry(*ctx, model(), g));
    hostweave::ImageBuf probe_out = ctx->out_buf;
    std::vector<hostweave::Pixel> keep = ctx->out_px;
    for (size_t i = 0; i < keep.size(); ++i) ctx->out_px[i] = ctx->in_px[i];
    kx2::run_uv_projection(*ctx, probe_out, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts, 0, 0, 1, &rep);
    if (rep.unwrap_path != 1) GTEST_SKIP() << "no Vulkan device: the GPU unwrap fell back to the CPU";
    float worst = 0.f;
    for (size_t i = 0; i < cpu.size(); ++i)
        if (falloff[i] > 0.9f) worst = std::max(worst, std::fabs(keep[i].g - cpu[i].g));
    EXPECT_LT(worst, 2e-3f);
    int gpu_texels = 0;
    EXPECT_GT(psnr_over(keep, atlas, falloff, 0.9f, &gpu_texels), 35.0);
}

// Run by its own ctest entry, without KX2_VULKAN_ALLOW_CPU: on a machine
// whose only Vulkan device is a CPU implementation (lavapipe) the stage keeps
// to the CPU kernels although the GPU is asked for, and says why once.
using RenderStagesCpuDevice = RenderStages;
TEST_F(RenderStagesCpuDevice, UvStageKeepsToTheCpuKernelsOnACpuVulkanDevice) {
    if (std::getenv("KX2_VULKAN_ALLOW_CPU") != nullptr) GTEST_SKIP() << "this run forces the Vulkan path";
    std::string name;
    {
        ::setenv("KX2_VULKAN_ALLOW_CPU", "1", 1);
        VulkanRenderer probe;
        const bool up = probe.Initialize() == 0;
        ::unsetenv("KX2_VULKAN_ALLOW_CPU");
        if (!up) GTEST_SKIP() << "no Vulkan device: " << probe.InitFailure();
        if (!probe.IsCpuDevice()) GTEST_SKIP() << "the Vulkan device is a GPU: " << probe.DeviceName();
        name = probe.DeviceName();
        VulkanRenderer refused;
        EXPECT_NE(refused.Initialize(), 0);
        EXPECT_FALSE(refused.IsReady());
    }
    const std::string said = "UV projection: the Vulkan device is a CPU device (" + name + ") - using the CPU kernels";
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.01f);
    auto ctx = shot(turned(), atlas);
    ctx->bools["uvproj_use_gpu"] = true;
    kx2::RenderFrameGeometry g;
    ASSERT_TRUE(kx2test::shot_geometry(*ctx, model(), g));
    for (int mode : {1, 2, 1}) {
        std::vector<hostweave::Pixel> painted = ctx->in_px;
        ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(painted.data(), W, H, W);
        ctx->floats["uvproj_rewrap_blend"] = 1;
        ctx->out_px = ctx->in_px;
        kx2::UvProjectionReport rep;
        kx2::run_uv_projection(*ctx, ctx->out_buf, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts, 0, 0,
                               mode, &rep);
        EXPECT_TRUE(rep.wanted_gpu);
        EXPECT_EQ(mode == 1 ? rep.unwrap_path : rep.rewrap_path, 3) << "mode " << mode;
    }
    EXPECT_EQ(std::count(ctx->infos.begin(), ctx->infos.end(), said), 1) << said;
    EXPECT_STREQ(kx2_vulkan_unavailable_reason(), said.substr(std::strlen("UV projection: ")).c_str());
}

// The UV stage called on an output holding values that are not finite, on
// the head and far from it: Add Delta over the mesh's reach gives the frame
// the whole-frame way gives, those values zeroed alike.
TEST_F(RenderStages, AddDeltaOverTheReachEqualsTheWholeFrameWay) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.01f);
    auto ctx = shot(turned(), atlas);
    ctx->bools["uvproj_use_gpu"] = false;
    kx2::RenderFrameGeometry g;
    ASSERT_TRUE(kx2test::shot_geometry(*ctx, model(), g));
    std::vector<hostweave::Pixel> painted = ctx->in_px;
    for (auto& px : painted) px.b += 0.1f;
    ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(painted.data(), W, H, W);
    std::vector<hostweave::Pixel> start = ctx->in_px;
    const size_t centre = static_cast<size_t>(H / 2) * W + W / 2;
    start[3].r = NAN;             // far from the head
    start[W * 2 + 7].a = INFINITY;
    start[centre].g = -INFINITY;  // on it
    std::vector<hostweave::Pixel> frames[2];
    for (int reference : {1, 0}) {
        ctx->out_px = start;
        kx2::set_uv_reference_paths(reference == 1);
        kx2::UvProjectionReport rep;
        kx2::run_uv_projection(*ctx, ctx->out_buf, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts, 0, 0, 2,
                               &rep);
        kx2::set_uv_reference_paths(false);
        EXPECT_EQ(rep.rewrap_path, 2);
        frames[reference] = ctx->out_px;
    }
    ASSERT_EQ(frames[0].size(), frames[1].size());
    EXPECT_EQ(std::memcmp(frames[0].data(), frames[1].data(), frames[0].size() * sizeof(hostweave::Pixel)), 0);
    EXPECT_EQ(frames[0][3].r, 0.f);
    EXPECT_EQ(frames[0][W * 2 + 7].a, 0.f);
    int changed = 0;
    for (size_t i = 0; i < start.size(); ++i) changed += frames[0][i].b != start[i].b;
    EXPECT_GT(changed, 1000);
}

// Add Delta and Show Falloff on the CPU kernels make the clean unwrap, the
// falloff and the delta on the atlas texels the rewrap reads alone: the
// frame is the whole-atlas way's to the byte, with the head facing the
// camera, turned away, cut by the frame's edge and larger than the frame,
// with soften and Punch Out Head, and with a half-size paint comp.
TEST_F(RenderStages, RewrapOnTheTexelsItReadsEqualsTheWholeAtlasWay) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.01f);
    ShotPose edge;
    edge.tx = 0.17;
    edge.yaw = 0.3;
    ShotPose close;
    close.tz = 0.22;
    const std::pair<const char*, ShotPose> poses[] = {{"front", ShotPose{}}, {"turned", turned()}, {"edge", edge},
                                                      {"close", close}};
    struct Setting {
        const char* name;
        bool show_falloff;
        float soften;
        bool punch;
        bool half;
    };
    const Setting settings[] = {{"add delta", false, 0, false, false},
                                {"show falloff", true, 0, false, false},
                                {"soften and punch", false, 2.5f, true, false},
                                {"half-size comp", false, 0, false, true}};
    for (const auto& pose : poses) {
        auto ctx = shot(pose.second, atlas);
        ctx->bools["uvproj_use_gpu"] = false;
        kx2::RenderFrameGeometry g;
        ASSERT_TRUE(kx2test::shot_geometry(*ctx, model(), g));
        for (const Setting& set : settings) {
            SCOPED_TRACE(testing::Message() << pose.first << ", " << set.name);
            const int lw = set.half ? (W + 1) / 2 : W, lh = set.half ? (H + 1) / 2 : H;
            std::vector<hostweave::Pixel> painted(static_cast<size_t>(lw) * lh), clean(painted.size());
            for (int y = 0; y < lh; ++y)
                for (int x = 0; x < lw; ++x) {
                    const hostweave::Pixel& src = ctx->in_px[static_cast<size_t>(y * H / lh) * W + x * W / lw];
                    clean[static_cast<size_t>(y) * lw + x] = src;
                    painted[static_cast<size_t>(y) * lw + x] = src;
                    painted[static_cast<size_t>(y) * lw + x].g += y % 40 < 20 ? 0.2f : 0.03f;
                }
            ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(painted.data(), lw, lh, lw);
            ctx->layers["uvproj_clean_layer"] = hostweave::ImageBuf::wrap(clean.data(), lw, lh, lw);
            ctx->floats["uvproj_atlas_resolution"] = set.half ? 1 : 0;
            ctx->bools["uvproj_show_falloff"] = set.show_falloff;
            ctx->floats["uvproj_edge_soften"] = set.soften;
            ctx->bools["uvproj_punch_alpha"] = set.punch;
            std::vector<hostweave::Pixel> frames[2];
            for (int reference : {1, 0}) {
                ctx->out_px = ctx->in_px;
                kx2::set_uv_reference_paths(reference == 1);
                kx2::UvProjectionReport rep;
                kx2::run_uv_projection(*ctx, ctx->out_buf, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts,
                                       0, 0, 2, &rep);
                kx2::set_uv_reference_paths(false);
                EXPECT_EQ(rep.rewrap_path, 2);
                EXPECT_TRUE(rep.add_delta);
                frames[reference] = ctx->out_px;
            }
            int changed = 0;
            for (size_t i = 0; i < frames[0].size(); ++i) changed += frames[0][i].g != ctx->in_px[i].g;
            EXPECT_GT(changed, 1000);
            EXPECT_EQ(std::memcmp(frames[0].data(), frames[1].data(), frames[0].size() * sizeof(hostweave::Pixel)), 0);
        }
    }
}

TEST_F(RenderStages, RewrapAddDeltaChangesOnlyThePaintedFootprint) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.01f);
    auto ctx = shot(turned(), atlas);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    // The clean unwrap, as the user's Unwrap precomp holds it.
    ctx->floats["uvproj_mode"] = 1;
    p.render(*ctx);
    std::vector<hostweave::Pixel> clean = ctx->out_px, painted = clean;
    ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(painted.data(), W, H, W);
    ctx->floats["uvproj_mode"] = 2;
    ctx->floats["uvproj_rewrap_blend"] = 0;  // Add Delta

    // Painted equal to clean: the plate comes back unchanged.
    p.render(*ctx);
    for (size_t i = 0; i < ctx->out_px.size(); ++i) {
        ASSERT_EQ(ctx->out_px[i].r, ctx->in_px[i].r) << i;
        ASSERT_EQ(ctx->out_px[i].a, ctx->in_px[i].a) << i;
    }

    // A patch in the middle of the face's atlas region.
    const int px0 = W / 2 - 12, px1 = W / 2 + 12, py0 = H / 2 - 10, py1 = H / 2 + 10;
    for (int y = py0; y < py1; ++y)
        for (int x = px0; x < px1; ++x) painted[static_cast<size_t>(y) * W + x].g += 0.3f;
    p.render(*ctx);
    // Its footprint: the patch alone rewrapped, grown by two pixels for the
    // bilinear taps and the edge.
    std::vector<hostweave::Pixel> patch(painted.size());
    for (int y = py0; y < py1; ++y)
        for (int x = px0; x < px1; ++x) patch[static_cast<size_t>(y) * W + x] = hostweave::Pixel{1, 1, 1, 1};
    ShotContext fp(W, H);
    kx2test::store_shot_frame(fp, turned(), W, H);
    fp.layers["uvproj_layer"] = hostweave::ImageBuf::wrap(patch.data(), W, H, W);
    fp.floats["uvproj_mode"] = 2;
    fp.floats["uvproj_rewrap_blend"] = 1;  // Replace: the patch on transparent black
    p.render(fp);
    std::vector<uint8_t> near(patch.size(), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (!(fp.out_px[static_cast<size_t>(y) * W + x].a > 0.f)) continue;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    if (xx >= 0 && yy >= 0 && xx < W && yy < H) near[static_cast<size_t>(yy) * W + xx] = 1;
                }
        }
    int changed = 0, outside = 0;
    for (size_t i = 0; i < ctx->out_px.size(); ++i) {
        const bool diff = ctx->out_px[i].g != ctx->in_px[i].g || ctx->out_px[i].r != ctx->in_px[i].r;
        changed += diff;
        outside += diff && !near[i];
    }
    EXPECT_GT(changed, 20);
    EXPECT_EQ(outside, 0);

    // Replace with Punch Out: the head matte, transparent away from the head.
    ctx->floats["uvproj_rewrap_blend"] = 1;
    ctx->bools["uvproj_punch_alpha"] = true;
    p.render(*ctx);
    EXPECT_EQ(ctx->out_px[0].a, 0.f);
    EXPECT_EQ(ctx->out_px[static_cast<size_t>(H - 1) * W + W - 1].a, 0.f);
    kx2::RenderFrameGeometry g;
    ASSERT_TRUE(kx2test::shot_geometry(*ctx, model(), g));
    int opaque = 0;
    for (const auto& px : ctx->out_px) opaque += px.a > 0.99f;
    EXPECT_GT(opaque, 5000);
}

// Energy of the difference between a channel and its 3 x 3 mean.
double hf_energy(const std::vector<hostweave::Pixel>& px, const std::vector<uint8_t>& mask) {
    double e = 0.0;
    for (int y = 1; y < H - 1; ++y)
        for (int x = 1; x < W - 1; ++x) {
            const size_t i = static_cast<size_t>(y) * W + x;
            if (!mask[i]) continue;
            double m = 0.0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) m += px[i + dy * W + dx].g;
            const double d = px[i].g - m / 9.0;
            e += d * d;
        }
    return e;
}

TEST_F(RenderStages, BeautyFaceZoneSmoothsInsideAndLeavesTheRestBitIdentical) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.08f);
    for (bool y_up : {false, true}) {
        SCOPED_TRACE(y_up ? "y-up host" : "y-down host");
        auto ctx = shot(ShotPose{}, atlas, y_up);
        ctx->bools["beauty_enable"] = true;
        ctx->colors["beauty_dark_color"] = {0.3f, 0.2f, 0.1f, 1};
        ctx->colors["beauty_light_color"] = {1, 1, 1, 1};
        ctx->floats["beauty_hue_tol"] = ctx->floats["beauty_sat_tol"] = ctx->floats["beauty_light_tol"] = 100;
        ctx->bools["face_enable"] = true;
        ctx->floats["face_smoothing"] = 8;
        ctx->floats["face_skin_detail"] = 100;
        Kadrix2Plugin p(kx2::HostBuild::OpenFX);
        p.render(*ctx);
        // The zone's footprint: the hockey mask's vertices drawn by the render itself.
        ShotContext probe(W, H);
        probe.y_up = y_up;
        kx2test::store_shot_frame(probe, ShotPose{}, W, H);
        probe.set_input(ctx->in_px);
        probe.bools["beauty_enable"] = true;
        probe.floats["beauty_debug"] = 1;  // zone masks
        probe.bools["face_enable"] = true;
        probe.floats["face_smoothing"] = 8;
        p.render(probe);
        std::vector<uint8_t> inside(ctx->out_px.size()), core(ctx->out_px.size());
        for (size_t i = 0; i < inside.size(); ++i) {
            inside[i] = probe.out_px[i].r > 0.f;
            core[i] = probe.out_px[i].r > 0.99f;
        }
        int outside_changed = 0, in_count = 0;
        for (size_t i = 0; i < inside.size(); ++i) {
            in_count += core[i];
            if (inside[i]) continue;
            const auto& a = ctx->out_px[i];
            const auto& b = ctx->in_px[i];
            outside_changed += a.r != b.r || a.g != b.g || a.b != b.b || a.a != b.a;
        }
        for (size_t i = 0; i < inside.size(); ++i) ASSERT_EQ(ctx->out_px[i].a, ctx->in_px[i].a);
        EXPECT_EQ(outside_changed, 0);
        ASSERT_GT(in_count, 500);
        const double before = hf_energy(ctx->in_px, core), after = hf_energy(ctx->out_px, core);
        EXPECT_LT(after, 0.5 * before) << before << " -> " << after;
    }
}

TEST_F(RenderStages, StabiliseHoldsTheFaceCentreInAnOrthTrack) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    Kadrix2Plugin::InstanceData block;  // the instance
    std::vector<double> xs, ys;
    for (int f = 0; f < 4; ++f) {
        ShotPose pose;
        pose.ortho = true;
        pose.tx = 220 + 9 * f;  // plate pixels
        pose.ty = 300 - 5 * f;
        pose.tz = 600;          // pixels per model unit
        auto ctx = shot(pose, atlas);
        ctx->block = &block;
        ctx->time = f;
        ctx->bools["stabilize_head"] = true;
        p.render(*ctx);
        // The face centre after the warp: the centroid of the skin's red excess.
        double cx = 0, cy = 0;
        ASSERT_TRUE(kx2test::skin_centre(&ctx->out_px[0].r, W, H, &cx, &cy));
        xs.push_back(cx);
        ys.push_back(cy);
    }
    EXPECT_LT(kx2test::spread(xs), 0.5);
    EXPECT_LT(kx2test::spread(ys), 0.5);
    kx2::forget_stabilize_reference(&block);
}

// In a perspective track a head that moves away is zoomed back to the size
// it had in the reference frame.
TEST_F(RenderStages, StabiliseRestoresTheApparentSizeInPerspective) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    Kadrix2Plugin::InstanceData block;
    std::vector<int> areas, plain;
    for (int f = 0; f < 2; ++f) {
        ShotPose pose;
        pose.tz = f == 0 ? 0.7 : 0.95;
        auto ctx = shot(pose, atlas);
        ctx->block = &block;
        ctx->time = f;
        int area = 0;
        for (const auto& px : ctx->in_px) area += px.r > 0.5f;
        plain.push_back(area);
        ctx->bools["stabilize_head"] = true;
        p.render(*ctx);
        area = 0;
        for (const auto& px : ctx->out_px) area += px.r > 0.5f && px.a > 0.5f;
        areas.push_back(area);
    }
    EXPECT_LT(plain[1], 0.7 * plain[0]);  // the plate's head shrank
    EXPECT_NEAR(static_cast<double>(areas[1]) / areas[0], 1.0, 0.05);
    kx2::forget_stabilize_reference(&block);
}

namespace {

// A moving ORTH head: frame f of a solve whose poses start `shift` pixels
// right and drift by `drift`.
ShotPose drifting(int f, double drift, double shift) {
    ShotPose pose;
    pose.ortho = true;
    pose.tx = 220 + shift + drift * 9 * f;
    pose.ty = 300 - drift * 5 * f;
    pose.tz = 600 + drift * 12 * f;
    return pose;
}

// Frame f of a solve of n frames rendered with Stabilize Head on: the
// context serves every frame's vez_data at its time, as a host holds keys.
std::vector<hostweave::Pixel> render_stabilised(Kadrix2Plugin& p, void* block, const std::vector<float>& atlas,
                                                int f, int n, double drift, bool on = true, bool keyed = true,
                                                double shift = 0.0) {
    auto ctx = std::make_unique<ShotContext>(W, H);
    kx2test::store_shot_frame(*ctx, drifting(f, drift, shift), W, H);
    ctx->set_input(kx2test::shot_plate(*ctx, kx2::g_vez_model, atlas, W, H));
    if (keyed)
        for (int k = 0; k < n; ++k) {
            const kx2::VezRecord rec = kx2test::shot_record(drifting(k, drift, shift));
            ctx->arb_keys["vez_data"][k] = kx2::encode_vez_record(rec);
            double pitch = 0, yaw = 0, roll = 0;
            kx2::pose_override_angles(rec.R.data(), pitch, yaw, roll);
            ctx->float_keys["pitch"][k] = pitch;
            ctx->float_keys["yaw"][k] = yaw;
            ctx->float_keys["roll"][k] = roll;
        }
    ctx->at_time_reads = keyed;
    ctx->block = block;
    ctx->time = f;
    ctx->bools["stabilize_head"] = on;
    p.render(*ctx);
    return ctx->out_px;
}

bool same_bytes(const std::vector<hostweave::Pixel>& a, const std::vector<hostweave::Pixel>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(hostweave::Pixel)) == 0;
}

}  // namespace

// The reference is the clip's first solved frame, not the first frame
// rendered: two render orders give the same bytes.
TEST_F(RenderStages, StabiliseGivesTheSameFramesInAnyRenderOrder) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    constexpr int kFrames = 4;
    Kadrix2Plugin::InstanceData forward_block, shuffled_block;
    std::vector<std::vector<hostweave::Pixel>> forward(kFrames), shuffled(kFrames);
    for (int f = 0; f < kFrames; ++f) forward[f] = render_stabilised(p, &forward_block, atlas, f, kFrames, 1.0);
    for (int f : {3, 1, 0, 2}) shuffled[f] = render_stabilised(p, &shuffled_block, atlas, f, kFrames, 1.0);
    for (int f = 0; f < kFrames; ++f) EXPECT_TRUE(same_bytes(forward[f], shuffled[f])) << "frame " << f;
    EXPECT_FALSE(same_bytes(forward[1], forward[2]));  // the warp follows each frame's own pose
    kx2::forget_stabilize_reference(&forward_block);
    kx2::forget_stabilize_reference(&shuffled_block);
}

// A new solve brings its own reference: an instance that rendered the old
// solve gives what a fresh instance gives for the new one.
TEST_F(RenderStages, StabiliseTakesANewReferenceWhenTheSolveChanges) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    Kadrix2Plugin::InstanceData used, fresh;
    const std::vector<hostweave::Pixel> old_solve = render_stabilised(p, &used, atlas, 2, 4, 1.0);
    const std::vector<hostweave::Pixel> new_solve = render_stabilised(p, &used, atlas, 2, 4, -1.0, true, true, 15.0);
    EXPECT_TRUE(same_bytes(new_solve, render_stabilised(p, &fresh, atlas, 2, 4, -1.0, true, true, 15.0)));
    EXPECT_FALSE(same_bytes(old_solve, new_solve));
    kx2::forget_stabilize_reference(&used);
    kx2::forget_stabilize_reference(&fresh);
}

// A host that cannot read a record at another time falls back to the first
// frame rendered with the switch on; turning the switch off drops it.
TEST_F(RenderStages, StabiliseSwitchedOffForgetsTheFallbackReference) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    Kadrix2Plugin::InstanceData toggled, fresh;
    render_stabilised(p, &toggled, atlas, 0, 4, 1.0, true, false);
    render_stabilised(p, &toggled, atlas, 1, 4, 1.0, false, false);
    const std::vector<hostweave::Pixel> again = render_stabilised(p, &toggled, atlas, 2, 4, 1.0, true, false);
    EXPECT_TRUE(same_bytes(again, render_stabilised(p, &fresh, atlas, 2, 4, 1.0, true, false)));
    kx2::forget_stabilize_reference(&toggled);
    kx2::forget_stabilize_reference(&fresh);
}

namespace {

// The skin of an output: pixel count, centre, and the mean colour difference
// from another output over the pixels that are skin in both.
struct SkinLook {
    int area = 0;
    double cx = 0, cy = 0;
};
bool is_skin(const hostweave::Pixel& p) { return p.a > 0.5f && p.r > 0.5f; }
SkinLook skin_look(const std::vector<hostweave::Pixel>& px) {
    SkinLook s;
    for (const auto& p : px) s.area += is_skin(p);
    kx2test::skin_centre(&px[0].r, W, H, &s.cx, &s.cy);
    return s;
}
double skin_difference(const std::vector<hostweave::Pixel>& a, const std::vector<hostweave::Pixel>& b) {
    double sum = 0;
    long n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!is_skin(a[i]) || !is_skin(b[i])) continue;
        sum += std::fabs(a[i].r - b[i].r) + std::fabs(a[i].g - b[i].g) + std::fabs(a[i].b - b[i].b);
        ++n;
    }
    return n ? sum / n : 1e9;
}

}  // namespace

// A track that missed a roll or a zoom on frame 1, mended by the user's key
// edit there: the plate's head is where the keyed head is, and the warp
// follows the keys, so the stabilised frame 1 shows frame 0's face.
TEST_F(RenderStages, StabiliseFollowsTheUsersHeadTrackingKeyEdits) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    ShotPose base;
    base.ortho = true;
    base.tx = 240;
    base.ty = 190;
    base.tz = 600;
    struct Edit {
        const char* what;
        const char* id;
        double delta;
    } edits[] = {{"roll", "roll", 12.0}, {"zoom", "scale", 90.0}};
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        Kadrix2Plugin p(kx2::HostBuild::OpenFX);
        Kadrix2Plugin::InstanceData block;
        std::vector<hostweave::Pixel> out[2], plain1;
        for (int f = 0; f < 2; ++f) {
            auto ctx = std::make_unique<ShotContext>(W, H);
            kx2test::store_shot_frame(*ctx, base, W, H);
            const std::string stored_id = e.id;
            const double stored = stored_id == "scale" ? base.tz : ctx->floats[stored_id];
            for (const char* id : {"pitch", "yaw", "roll"}) ctx->float_keys[id] = {{0, ctx->floats[id]}, {1, ctx->floats[id]}};
            ctx->float_keys["scale"] = {{0, 0.0}, {1, 0.0}};
            ctx->float_keys[stored_id][1] = stored + e.delta;  // the user's edit
            ctx->floats[stored_id] = ctx->float_keys[stored_id][static_cast<double>(f)];
            ctx->arb_keys["vez_data"][0] = ctx->arb["vez_data"];
            // The plate holds the head the keys describe.
            ctx->set_input(kx2test::shot_plate(*ctx, model(), atlas, W, H));
            ctx->block = &block;
            ctx->time = f;
            ctx->bools["stabilize_head"] = true;
            p.render(*ctx);
            out[f] = ctx->out_px;
            if (f == 1) plain1 = ctx->in_px;
        }
        const SkinLook ref = skin_look(out[0]), got = skin_look(out[1]), plain = skin_look(plain1);
        ASSERT_GT(ref.area, 2000);
        EXPECT_NEAR(static_cast<double>(got.area) / ref.area, 1.0, 0.03) << plain.area;
        EXPECT_LT(std::hypot(got.cx - ref.cx, got.cy - ref.cy), 1.0)
            << got.cx << "," << got.cy << " against " << ref.cx << "," << ref.cy;
        const double held = skin_difference(out[1], out[0]), moved = skin_difference(plain1, out[0]);
        EXPECT_LT(held, 0.35 * moved) << held << " against " << moved << " unstabilised";
        kx2::forget_stabilize_reference(&block);
    }
}

// The per-instance reference goes with its instance.
TEST_F(RenderStages, StabiliseReferenceIsFreedWithItsInstance) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    const size_t before = kx2::stabilize_reference_count();
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(p.create_instance_data());
        render_stabilised(p, blocks.back(), atlas, 1, 2, 1.0);
    }
    EXPECT_EQ(kx2::stabilize_reference_count(), before + 3);
    p.reset_instance_data(blocks[0]);
    EXPECT_EQ(kx2::stabilize_reference_count(), before + 2);
    for (void* b : blocks) p.destroy_instance_data(b);
    EXPECT_EQ(kx2::stabilize_reference_count(), before);
}

TEST_F(RenderStages, GrainTouchesOnlyChangedOpaquePixels) {
    // A grainy plate, and a smooth painted atlas put back in its place
    // (Replace): the head loses its grain, the rest becomes transparent.
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.08f);
    auto ctx = shot(turned(), atlas);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    const std::vector<float> smooth = kx2test::skin_atlas(W, H, 0.f);
    std::vector<hostweave::Pixel> painted(static_cast<size_t>(W) * H);
    for (size_t i = 0; i < painted.size(); ++i)
        painted[i] = hostweave::Pixel{smooth[4 * i + 1], smooth[4 * i + 2], smooth[4 * i + 3], smooth[4 * i]};
    ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(painted.data(), W, H, W);
    ctx->floats["uvproj_mode"] = 2;
    ctx->floats["uvproj_rewrap_blend"] = 1;
    ctx->floats["uvproj_grain_mode"] = 0;
    p.render(*ctx);
    const std::vector<hostweave::Pixel> no_grain = ctx->out_px;
    for (int mode : {1, 2}) {
        ctx->floats["uvproj_grain_mode"] = mode;
        ctx->floats["uvproj_grain_sensitivity"] = 50;
        ctx->floats["uvproj_grain_preserve"] = 100;
        ctx->floats["uvproj_grain_size"] = 2;
        ctx->floats["uvproj_sg_intensity"] = 5;
        ctx->floats["uvproj_sg_size"] = 1;
        ctx->floats["uvproj_sg_amp_r"] = ctx->floats["uvproj_sg_amp_g"] = ctx->floats["uvproj_sg_amp_b"] = 1;
        ctx->floats["uvproj_sg_size_r"] = ctx->floats["uvproj_sg_size_g"] = ctx->floats["uvproj_sg_size_b"] = 1;
        ctx->floats["uvproj_sg_mix"] = 1;
        ctx->floats["uvproj_sg_aspect"] = 1;
        ctx->floats["uvproj_sg_resp_mid"] = 1;
        p.render(*ctx);
        // The synthetic grain's mask is the rewrap's difference softened by a
        // 1.5 pixel blur; the plate restore's compares grain energies blurred
        // by 8 pixels and its mask by 2 more: each reaches three of its
        // blurs past a changed pixel, no further.
        const int reach = mode == 1 ? 6 : 30;
        std::vector<uint8_t> near(no_grain.size(), 0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t i = static_cast<size_t>(y) * W + x;
                if (no_grain[i].g == ctx->in_px[i].g && no_grain[i].r == ctx->in_px[i].r) continue;
                for (int dy = -reach; dy <= reach; ++dy)
                    for (int dx = -reach; dx <= reach; ++dx) {
                        const int xx = x + dx, yy = y + dy;
                        if (xx >= 0 && yy >= 0 && xx < W && yy < H) near[static_cast<size_t>(yy) * W + xx] = 1;
                    }
            }
        int touched_unchanged = 0, touched = 0;
        for (size_t i = 0; i < no_grain.size(); ++i) {
            const bool grain = std::fabs(ctx->out_px[i].g - no_grain[i].g) > 1e-4f ||
                               std::fabs(ctx->out_px[i].r - no_grain[i].r) > 1e-4f;
            touched += grain;
            touched_unchanged += grain && (!near[i] || !(no_grain[i].a > 0.f));
        }
        EXPECT_GT(touched, 50) << "grain mode " << mode;
        EXPECT_EQ(touched_unchanged, 0) << "grain mode " << mode;
    }
}

TEST_F(RenderStages, DebugViewsDrawTheirBannersWithEmptyCaches) {
    ShotContext ctx(W, H);
    ctx.set_input(kx2test::background(W, H));
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    for (int mode : {2, 3, 4, 5, 7}) {
        ctx.floats["display_mode"] = mode;
        p.render(ctx);
        int dark = 0;
        for (size_t i = 0; i < ctx.out_px.size(); ++i) dark += ctx.out_px[i].g != ctx.in_px[i].g;
        EXPECT_GT(dark, 100) << "display mode " << mode;
    }
    ctx.floats["display_mode"] = 0;
    ctx.bools["seg_solo"] = true;
    p.render(ctx);
    EXPECT_EQ(ctx.out_px[5].r, 0.f);
    EXPECT_EQ(ctx.out_px[5].a, 1.f);
}

// What Analyze stored is placed with rows from the top of the picture: a
// bottom-up host gets the same picture, its rows turned over. Known places:
// the label map over the top half of its crop, the head box and crop
// outlines, and a landmark dot.
TEST_F(RenderStages, DebugViewsPlaceAnalysisDataAlikeInBothRowOrders) {
    constexpr int kFrame = 3;
    kx2::SegCacheEntry seg;
    seg.width = 8;
    seg.height = 8;
    seg.crop = {100, 40, 260, 200};
    seg.label6.assign(64, 0);
    for (int i = 0; i < 32; ++i) seg.label6[static_cast<size_t>(i)] = 3;  // the top four map rows
    kx2::seg_cache_put(kFrame, seg);
    kx2::SapiensDebugEntry lm;
    lm.box = {120.f, 60.f, 240.f, 150.f};
    lm.crop = {90.f, 30.f, 270.f, 210.f};
    lm.points = {300.5f, 70.5f};
    lm.weights = {2.f};
    kx2::sapiens_debug_put(kFrame, lm);
    std::vector<hostweave::Pixel> grey(static_cast<size_t>(W) * H, hostweave::Pixel{0.5f, 0.5f, 0.5f, 1.f});
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    for (int mode : {2, 7}) {
        SCOPED_TRACE("display mode " + std::to_string(mode));
        std::vector<hostweave::Pixel> got[2];
        for (int y_up = 0; y_up < 2; ++y_up) {
            ShotContext ctx(W, H);
            ctx.y_up = y_up != 0;
            ctx.set_input(grey);
            ctx.time = kFrame;  // one frame a second
            ctx.floats["display_mode"] = mode;
            ctx.floats["seg_opacity"] = 100;
            ctx.bools["show_mesh"] = false;
            p.render(ctx);
            got[y_up] = ctx.out_px;
        }
        // Top-down memory row r is bottom-up memory row H - 1 - r.
        int differ = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const hostweave::Pixel& a = got[0][static_cast<size_t>(y) * W + x];
                const hostweave::Pixel& b = got[1][static_cast<size_t>(H - 1 - y) * W + x];
                differ += a.r != b.r || a.g != b.g || a.b != b.b || a.a != b.a;
            }
        EXPECT_EQ(differ, 0);
        const auto at = [&](int x, int y) { return got[0][static_cast<size_t>(y) * W + x]; };
        if (mode == 2) {
            EXPECT_FLOAT_EQ(at(180, 60).b, 0.7f);   // label 3 in the crop's top half
            EXPECT_FLOAT_EQ(at(180, 180).b, 0.5f);  // label 0 below it: the plate
        } else {
            EXPECT_FLOAT_EQ(at(180, 60).g, 0.9f);   // head box, top side
            EXPECT_FLOAT_EQ(at(180, 60).b, 0.9f);
            EXPECT_FLOAT_EQ(at(180, 30).r, 0.15f);  // crop, top side
            EXPECT_FLOAT_EQ(at(180, 30).g, 0.9f);
            EXPECT_FLOAT_EQ(at(180, 100).g, 0.5f);  // inside the box: the plate
            EXPECT_GT(at(300, 70).g, 0.9f);         // the landmark dot, green for a sure score
            EXPECT_LT(at(300, 70).r, 0.3f);
        }
    }
    kx2::seg_cache_clear();
    kx2::sapiens_debug_clear();
}

// Hide Hair over an unwrapped atlas: with hair over the top half of the
// plate, the texels it clears are the upper head's, at the top of the upright
// atlas, and a bottom-up atlas loses the same texels, its rows turned over.
TEST_F(RenderStages, HideHairClearsTheSameTexelsInBothRowOrders) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    auto ctx = shot(ShotPose{}, atlas);
    kx2::RenderFrameGeometry g;
    ASSERT_TRUE(kx2test::shot_geometry(*ctx, model(), g));
    std::vector<float> plate;
    kx2::vez_640_to_buffer(g.p640, g.pw, g.ph, g.par, 1.f, 1.f, plate);
    constexpr int kSide = 256;
    ASSERT_TRUE(kx2::ensure_uv_addr(model(), kSide));
    const std::shared_ptr<const kx2::UvAddrTable> table = kx2::uv_addr_snapshot();
    ASSERT_TRUE(table && table->side == kSide);
    std::vector<uint8_t> labels(64 * 64, 1);
    std::fill(labels.begin(), labels.begin() + 32 * 64, 2);  // hair over the plate's top half
    const kx2::HairPlane hair{labels.data(), 64, 64, g.pw, g.ph, {0.f, 0.f, static_cast<float>(g.pw), static_cast<float>(g.ph)}};
    std::vector<hostweave::Pixel> got[2];
    for (int y_up = 0; y_up < 2; ++y_up) {
        got[y_up].assign(static_cast<size_t>(W) * H, hostweave::Pixel{0.5f, 0.5f, 0.5f, 1.f});
        hostweave::ImageBuf img = hostweave::ImageBuf::wrap(got[y_up].data(), W, H, W);
        kx2::clear_hair_texels(img, y_up != 0, *table, plate, hair, g.pw, g.ph);
    }
    int cleared = 0, differ = 0;
    double cleared_rows = 0, kept_rows = 0;
    int kept = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const hostweave::Pixel& a = got[0][static_cast<size_t>(y) * W + x];
            const hostweave::Pixel& b = got[1][static_cast<size_t>(H - 1 - y) * W + x];
            differ += a.a != b.a;
            const float tx = static_cast<float>(x) / (W - 1) * (kSide - 1) + 0.5f;
            const float ty = static_cast<float>(y) / (H - 1) * (kSide - 1) + 0.5f;
            if (!at::AddressAt(table->table, table->tri_verts.data(), table->tri_count, tx, ty).valid) continue;
            if (a.a == 0.f) {
                ++cleared;
                cleared_rows += y;
            } else {
                ++kept;
                kept_rows += y;
            }
        }
    std::printf("hide hair: %d texels cleared (mean row %.0f), %d kept (mean row %.0f), %d differ between the "
                "row orders\n",
                cleared, cleared_rows / std::max(1, cleared), kept,
                kept_rows / std::max(1, kept), differ);
    EXPECT_EQ(differ, 0);
    ASSERT_GT(cleared, 500);
    ASSERT_GT(kept, 500);
    EXPECT_LT(cleared_rows / cleared, kept_rows / kept);
}

TEST_F(RenderStages, OneTimingLinePerRenderedFrame) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    auto ctx = shot(ShotPose{}, atlas);
    ctx->bools["show_mesh"] = true;
    ctx->floats["mesh_opacity"] = 100;
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    kx2::render_timing_reset_for_tests();
    g_timing_lines.clear();
    for (int f = 0; f < 3; ++f) p.render(*ctx);
    ASSERT_EQ(g_timing_lines.size(), 3u);
    EXPECT_EQ(g_timing_lines[0].rfind("render: 480x360 total=", 0), 0u) << g_timing_lines[0];
    for (const char* stage : {" pose=", " shape_shelf=", " verts=", " zerirora=", " uv=", " occl=", " beauty=",
                              " grain=", " mesh="})
        EXPECT_NE(g_timing_lines[0].find(stage), std::string::npos) << stage;
    // A frame without a record writes none.
    ShotContext empty(W, H);
    empty.bools["show_mesh"] = true;
    p.render(empty);
    EXPECT_EQ(g_timing_lines.size(), 3u);
}

TEST_F(RenderStages, NotFiniteInputsNeverReachTheOutput) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.01f);
    auto ctx = shot(ShotPose{}, atlas);
    for (size_t i = 0; i < ctx->in_px.size(); i += 97) ctx->in_px[i].g = NAN;
    kx2::VezRecord rec = kx2test::shot_record(ShotPose{});
    rec.expression[3] = NAN;
    rec.joints[4] = INFINITY;
    ctx->arb["vez_data"] = kx2::encode_vez_record(rec);
    ctx->floats["reshape_slim"] = NAN;
    ctx->floats["face_smoothing"] = NAN;
    ctx->floats["mesh_opacity"] = NAN;
    ctx->floats["expr_subdue"] = NAN;
    ctx->bools["beauty_enable"] = true;
    ctx->bools["face_enable"] = true;
    ctx->bools["show_mesh"] = true;
    ctx->bools["stabilize_head"] = true;
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    for (int mode : {0, 1, 2}) {
        ctx->floats["uvproj_mode"] = mode;
        if (mode == 2) ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(ctx->in_px.data(), W, H, W);
        p.render(*ctx);
        for (const auto& px : ctx->out_px)
            ASSERT_TRUE(std::isfinite(px.r) && std::isfinite(px.g) && std::isfinite(px.b) && std::isfinite(px.a))
                << "uv mode " << mode;
    }
}

TEST_F(RenderStages, DiagnosticsAreThrottledAndMissingFoldIsReported) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    auto ctx = shot(ShotPose{}, atlas);
    ctx->bools["at_enable"] = true;
    ctx->floats["display_mode"] = 8;
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    kx2::render_diag_reset_for_tests();
    g_diag_lines.clear();
    p.render(*ctx);
    p.render(*ctx);
    ASSERT_EQ(g_diag_lines.size(), 1u);
    EXPECT_EQ(g_diag_lines[0], "Zerirora enable: no fold cache (run Analyze Zerirora)");
    // Display mode Zerirora draws its status banner over the last rows.
    int darkened = 0;
    for (int x = 0; x < W; ++x) darkened += ctx->out_px[static_cast<size_t>(H - 10) * W + x].g < ctx->in_px[static_cast<size_t>(H - 10) * W + x].g;
    EXPECT_GT(darkened, W / 2);
}

TEST_F(RenderStages, UvStageRefusesBadArgumentsAndReportsLayerProblems) {
    ShotContext ctx(W, H);
    kx2test::store_shot_frame(ctx, turned(), W, H);
    ctx.set_input(kx2test::background(W, H));
    kx2::RenderFrameGeometry g;
    ASSERT_TRUE(kx2test::shot_geometry(ctx, model(), g));
    hostweave::ImageBuf out = ctx.out_buf;
    kx2::UvProjectionReport rep;
    rep.mode = 77;
    for (int mode : {0, 3})
        EXPECT_FALSE(kx2::run_uv_projection(ctx, out, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts, 0, 0,
                                            mode, &rep));
    EXPECT_FALSE(kx2::run_uv_projection(ctx, out, model(), nullptr, g.cam_f.data(), kx2::kVezVerts, 0, 0, 1, &rep));
    EXPECT_FALSE(kx2::run_uv_projection(ctx, out, model(), g.screen.data(), g.cam_f.data(), 0, 0, 0, 1, &rep));
    EXPECT_FALSE(kx2::run_uv_projection(ctx, out, kx2::VezModel{}, g.screen.data(), g.cam_f.data(), kx2::kVezVerts,
                                        0, 0, 1, &rep));
    EXPECT_EQ(rep.mode, 77);  // untouched

    // Rewrap without a layer: nothing written, no rewrap path.
    for (size_t i = 0; i < ctx.out_px.size(); ++i) ctx.out_px[i] = ctx.in_px[i];
    EXPECT_FALSE(kx2::run_uv_projection(ctx, out, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts, 0, 0, 2,
                                        &rep));
    EXPECT_TRUE(rep.ran);
    EXPECT_EQ(rep.rewrap_path, 0);
    EXPECT_EQ(ctx.out_px[7].r, ctx.in_px[7].r);

    // Half resolution Unwrap: the report's atlas size, the map's path.
    ctx.floats["uvproj_atlas_resolution"] = 1;
    ctx.bools["uvproj_use_gpu"] = true;
    EXPECT_TRUE(kx2::run_uv_projection(ctx, out, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts, 0, 0, 1,
                                       &rep));
    EXPECT_TRUE(rep.half_atlas);
    EXPECT_EQ(rep.atlas_w, (W + 1) / 2);
    EXPECT_EQ(rep.atlas_h, (H + 1) / 2);
    EXPECT_EQ(rep.unwrap_path, 2);
    ctx.floats["uvproj_atlas_resolution"] = 0;
    ctx.bools["uvproj_use_gpu"] = false;

    // Add Delta with a half-size source and no clean source; managed clean
    // without its layer.
    std::vector<hostweave::Pixel> half(static_cast<size_t>(W / 2) * (H / 2), hostweave::Pixel{0.5f, 0.5f, 0.5f, 1});
    ctx.layers["uvproj_layer"] = hostweave::ImageBuf::wrap(half.data(), W / 2, H / 2, W / 2);
    try {
        kx2::run_uv_projection(ctx, out, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts, 0, 0, 2, &rep);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Kadrix2: Rewrap Source is not plate size, so Rewrap needs", 0), 0u);
    }
    std::vector<hostweave::Pixel> full(ctx.in_px);
    ctx.layers["uvproj_layer"] = hostweave::ImageBuf::wrap(full.data(), W, H, W);
    ctx.bools["uvproj_managed_clean"] = true;
    try {
        kx2::run_uv_projection(ctx, out, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts, 0, 0, 2, &rep);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Kadrix2 managed clean reference is missing or has a different size from the paint comp. Restore "
                  "the managed source layers.");
    }
    ctx.bools["uvproj_managed_clean"] = false;

    // The Add Delta warning: once per change of project depth, never at 32 bits.
    ctx.warnings.clear();
    for (int depth : {32, 16, 16, 8, 8, 32}) {
        ctx.depth = depth;
        kx2::run_uv_projection(ctx, out, model(), g.screen.data(), g.cam_f.data(), kx2::kVezVerts, 0, 0, 2, &rep);
    }
    ASSERT_EQ(ctx.warnings.size(), 2u);
    EXPECT_NE(ctx.warnings[0].find("this one is 16 bpc"), std::string::npos);
    EXPECT_NE(ctx.warnings[1].find("this one is 8 bpc"), std::string::npos);
}

TEST_F(RenderStages, UvMeshDisplayStampsTheLayout) {
    ShotContext ctx(100, 100);
    std::vector<hostweave::Pixel> px(100 * 100);
    hostweave::ImageBuf img = hostweave::ImageBuf::wrap(px.data(), 100, 100, 100);
    kx2::draw_uv_mesh(ctx, img, model(), 1, 1, 0, 0, 1.f, 0.5f, 1.f, 3);
    // (u, v) = (0, 0) is vertex 0 of the synthetic head: the bottom-left corner.
    EXPECT_EQ(px[99 * 100].a, 1.f);
    EXPECT_EQ(px[99 * 100].r, 1.f);
    std::fill(px.begin(), px.end(), hostweave::Pixel{});
    ctx.y_up = true;
    kx2::draw_uv_mesh(ctx, img, model(), 1, 1, 0, 0, 1.f, 0.5f, 1.f, 3);
    EXPECT_EQ(px[0].a, 1.f);  // row 0 in a bottom-up host
    int wire = 0;
    std::fill(px.begin(), px.end(), hostweave::Pixel{});
    kx2::draw_uv_mesh(ctx, img, model(), 0, 0, 1, 0, 0.5f, 1.f, 1.f, 1);
    for (const auto& p : px) wire += p.a > 0.f;
    EXPECT_GT(wire, 5000);
}

// After Effects, pins being edited: render publishes the drawn head for the
// viewer and leaves the wire to it.
TEST_F(RenderStages, PinEditingPublishesTheViewerSnapshot) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    auto ctx = shot(ShotPose{}, atlas);
    Kadrix2Plugin::InstanceData block;
    ctx->block = &block;
    ctx->bools["pin_edit"] = true;
    ctx->bools["show_mesh"] = true;
    ctx->floats["mesh_opacity"] = 100;
    Kadrix2Plugin ae(kx2::HostBuild::AfterEffects);
    ae.render(*ctx);
    kx2::pins::ViewFrame f;
    ASSERT_TRUE(kx2::pins::g_pin_views.get(&block, 0.0, 1e-3, f));
    EXPECT_TRUE(f.show_wire);
    EXPECT_EQ(f.xy.size(), 2u * kx2::kVezVerts);
    for (size_t i = 0; i < ctx->out_px.size(); ++i) ASSERT_EQ(ctx->out_px[i].r, ctx->in_px[i].r);  // no wire drawn
    kx2::pins::g_pin_views.forget(&block);
}

// Width of the skin (red above 0.5) on one row.
int skin_width(const std::vector<hostweave::Pixel>& px, int row) {
    int lo = W, hi = -1;
    for (int x = 0; x < W; ++x)
        if (px[static_cast<size_t>(row) * W + x].r > 0.5f) lo = std::min(lo, x), hi = std::max(hi, x);
    return hi >= lo ? hi - lo + 1 : 0;
}

// The reshape through the render call: slimming narrows the cheeks, and a
// bottom-up host gets the same warp.
TEST_F(RenderStages, ReshapeSlimsTheCheeksAlikeInBothRowOrders) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.0f);
    std::vector<hostweave::Pixel> down_out;
    for (bool y_up : {false, true}) {
        SCOPED_TRACE(y_up ? "y-up host" : "y-down host");
        auto ctx = shot(ShotPose{}, atlas, y_up);
        ctx->bools["reshape_enable"] = true;
        ctx->floats["reshape_slim"] = 40;
        ctx->floats["reshape_hold"] = 50;
        ctx->floats["reshape_outer"] = 100;
        ctx->floats["reshape_jaw"] = 100;
        ctx->floats["reshape_chin_width"] = 50;
        Kadrix2Plugin p(kx2::HostBuild::OpenFX);
        p.render(*ctx);
        if (!y_up) {
            down_out = ctx->out_px;
            // Narrower somewhere on the cheeks, wider nowhere.
            int narrower = 0, wider = 0;
            for (int row = 100; row < 300; ++row) {
                const int before = skin_width(ctx->in_px, row), after = skin_width(ctx->out_px, row);
                narrower += after < before;
                wider += after > before + 1;
            }
            EXPECT_GT(narrower, 5);
            EXPECT_LE(wider, 2);
            for (const auto& px : ctx->out_px) ASSERT_TRUE(std::isfinite(px.r) && std::isfinite(px.a));
        } else {
            // The background is not mirrored between the two shots, the head
            // is: compare where the warped skin lies.
            int skin = 0, mismatched = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const bool up = ctx->out_px[static_cast<size_t>(H - 1 - y) * W + x].r > 0.5f;
                    const bool down = down_out[static_cast<size_t>(y) * W + x].r > 0.5f;
                    skin += down;
                    mismatched += up != down;
                }
            EXPECT_LT(mismatched, skin / 200) << skin;
        }
    }
}

}  // namespace

namespace {

// Every parameter at its default, then Beauty on the face zone and Reshape
// slimming.
void retouch_and_reshape(kx2test::ShotContext& ctx) {
    kx2test::apply_effect_defaults(ctx);
    ctx.bools["beauty_enable"] = true;
    ctx.bools["face_enable"] = true;
    ctx.floats["face_smoothing"] = 20;
    ctx.bools["reshape_enable"] = true;
    ctx.floats["reshape_slim"] = 40;
}

// Every stage on (Beauty, Rewrap by Add Delta with its default synthetic
// grain, Reshape, the mesh wire): the frame the box-limited steps give is the
// frame of the long ways, to the byte, with paint over the atlas and a band of it,
// the head centred or cut by the frame's edge, and either row order.
TEST_F(RenderStages, EveryStageOnGivesTheLongWaysFrame) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.02f);
    ShotPose edge;
    edge.tx = 0.17;
    edge.yaw = 0.3;
    for (const ShotPose& pose : {ShotPose{}, edge}) {
        for (bool y_up : {false, true}) {
            SCOPED_TRACE(testing::Message() << "tx " << pose.tx << (y_up ? " y-up" : " y-down"));
            auto ctx = shot(pose, atlas, y_up);
            retouch_and_reshape(*ctx);
            ctx->floats["reshape_chin"] = 10;
            // Paint: the atlas a little brighter, and a band of it much more.
            std::vector<hostweave::Pixel> painted = ctx->in_px;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) painted[static_cast<size_t>(y) * W + x].g += y >= H / 3 && y < H / 2 ? 0.2f : 0.05f;
            ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(painted.data(), W, H, W);
            ctx->floats["uvproj_mode"] = 2;
            ctx->bools["uvproj_use_gpu"] = false;  // the CPU kernels (this test may see a Vulkan device)
            ctx->bools["show_mesh"] = true;
            Kadrix2Plugin p(kx2::HostBuild::OpenFX);
            kx2::set_render_reference_paths(true);
            p.render(*ctx);
            kx2::set_render_reference_paths(false);
            const std::vector<hostweave::Pixel> long_way = ctx->out_px;
            int changed = 0;
            for (size_t i = 0; i < long_way.size(); ++i) changed += long_way[i].g != ctx->in_px[i].g;
            EXPECT_GT(changed, 1000);
            for (int round = 0; round < 2; ++round) {  // the second with every kept plane reused
                p.render(*ctx);
                ASSERT_EQ(ctx->out_px.size(), long_way.size());
                EXPECT_EQ(std::memcmp(ctx->out_px.data(), long_way.data(), long_way.size() * sizeof(hostweave::Pixel)),
                          0)
                    << "round " << round;
            }
        }
    }
}

// Every stage on (Beauty on every zone with the product's retouch controls,
// Reshape, Rewrap with its default synthetic grain, the mesh wire): the row
// workers cut the frame's loops into parts by their thread count, and the
// frame is the same to the byte whatever that count, from the first render
// (with the tables built on the way) to one with every kept plane reused.
TEST_F(RenderStages, EveryStageOnGivesTheSameBytesOnAnyThreadCount) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.02f);
    auto ctx = shot(ShotPose{}, atlas);
    retouch_and_reshape(*ctx);
    ctx->floats["reshape_chin"] = 10;
    ctx->colors["beauty_dark_color"] = {0.3f, 0.2f, 0.1f, 1};
    ctx->colors["beauty_light_color"] = {1, 1, 1, 1};
    ctx->floats["beauty_hue_tol"] = ctx->floats["beauty_sat_tol"] = ctx->floats["beauty_light_tol"] = 100;
    for (int z = 0; z < kx2::kBeautyZoneCount; ++z) {
        const std::string key = kx2::beauty_zone_def(z).key;
        ctx->bools[key + "_enable"] = true;
        ctx->floats[key + "_smoothing"] = 20;
        ctx->floats[key + "_skin_detail"] = 15;
        ctx->floats[key + "_grain_preserve"] = 30;
        ctx->floats[key + "_mask_blur"] = 5;
    }
    std::vector<hostweave::Pixel> painted = ctx->in_px;
    for (size_t i = 0; i < painted.size(); ++i) painted[i].g += 0.1f;
    ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(painted.data(), W, H, W);
    ctx->floats["uvproj_mode"] = 2;
    ctx->bools["uvproj_use_gpu"] = false;
    ctx->bools["show_mesh"] = true;
    std::vector<hostweave::Pixel> first;
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        hostweave::SetParallelRangeLimit(threads);
        kx2::release_kept_render_memory();  // the falloff table is built again on this count
        Kadrix2Plugin p(kx2::HostBuild::OpenFX);
        for (int round = 0; round < 2; ++round) {
            p.render(*ctx);
            if (first.empty()) {
                first = ctx->out_px;
                int changed = 0;
                for (size_t i = 0; i < first.size(); ++i) changed += first[i].g != ctx->in_px[i].g;
                EXPECT_GT(changed, 1000);
                continue;
            }
            ASSERT_EQ(ctx->out_px.size(), first.size());
            EXPECT_EQ(std::memcmp(ctx->out_px.data(), first.data(), first.size() * sizeof(hostweave::Pixel)), 0)
                << "round " << round;
        }
    }
    hostweave::SetParallelRangeLimit(0);
}

// A host's purge-caches call (and an unload) let go of every frame-sized
// plane and table the render keeps between frames; the next render builds
// them again and gives the same frame, bit for bit.
TEST_F(RenderStages, PurgeLetsGoOfKeptMemoryAndTheNextRenderIsTheSame) {
    const std::vector<float> atlas = kx2test::skin_atlas(W, H, 0.02f);
    auto ctx = shot(ShotPose{}, atlas);
    retouch_and_reshape(*ctx);
    std::vector<hostweave::Pixel> painted = ctx->in_px;
    ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(painted.data(), W, H, W);
    ctx->floats["uvproj_mode"] = 2;
    ctx->bools["show_mesh"] = true;
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    p.render(*ctx);
    const std::vector<hostweave::Pixel> first = ctx->out_px;
    auto same = [&] {
        return ctx->out_px.size() == first.size() &&
               std::memcmp(ctx->out_px.data(), first.data(), first.size() * sizeof(hostweave::Pixel)) == 0;
    };
    EXPECT_GT(kx2::mesh_overlay_kept_bytes(), 0u);
    EXPECT_GT(kx2::beauty_kept_pass_bytes(), 0u);
    EXPECT_GT(hostweave::filters_detail::ScratchPoolBytes(), 0u);
    EXPECT_GT(kx2::uvr::kept_rewrap_plan_bytes(), 0u);
    p.on_purge_caches();
    EXPECT_EQ(kx2::kept_render_bytes(), 0u);
    {
        std::lock_guard<std::mutex> lock(kx2::g_uv_falloff_mtx);
        EXPECT_EQ(kx2::g_uv_falloff, nullptr);
    }
    p.render(*ctx);
    EXPECT_TRUE(same());
    EXPECT_GT(kx2::kept_render_bytes(), 0u);
    p.on_unload();
    EXPECT_EQ(kx2::kept_render_bytes(), 0u);
    p.render(*ctx);
    EXPECT_TRUE(same());
}

}  // namespace

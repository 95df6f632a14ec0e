// The zone pass on the CPU, with masks drawn from the synthetic head posed
// and projected into a small frame. No compute device here, so the twin
// always declines and the processor path does the work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/beauty_gpu/kx2_beauty_gpu.h"
#include "beauty/beauty_zones.h"
#include "beauty/kx2_beauty.h"
#include "beauty/single_zone.h"
#include "beauty/zone_mask.h"
#include "beauty_test_head.h"

namespace {

// Replaces the UV library's unwrap for the UV-route test: the atlas is the
// plate mirrored left to right, so the route's masks are easy to predict.
void mirror_unwrap(float* atlas, int atlas_w, int atlas_h, const float* plate, int plate_w, int plate_h,
                     const int*, int, const float*, const float*, int, const bool*) {
    // The overlap of atlas and plate is filled, all four channels a pixel; with a plate 96 wide,
    // atlas column 0 reads plate column 95 and column 95 reads column 0.
    for (int y = 0; y < atlas_h && y < plate_h; ++y)
        for (int x = 0; x < atlas_w && x < plate_w; ++x)
            for (int c = 0; c < 4; ++c)
                atlas[4 * (static_cast<size_t>(y) * atlas_w + x) + c] =
                    plate[4 * (static_cast<size_t>(y) * plate_w + (plate_w - 1 - x)) + c];
}

constexpr int kW = 96, kH = 96;

class BeautyPass : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set once, ahead of the suite's first test, so that whatever follows XDG_DATA_HOME lands
        // in the build directory, or under /tmp when KX2_BINARY_DIR is unset. The final 1 replaces
        // a value already in the environment.
        setenv("XDG_DATA_HOME", (std::string(std::getenv("KX2_BINARY_DIR") ? std::getenv("KX2_BINARY_DIR") : "/tmp") +
                                 "/beauty_pass_data").c_str(), 1);
    }
    void SetUp() override {
        model_ = kx2test::head_model();
        // Skipping here also keeps the test body from running, so the tests may dereference model_
        // without a check of their own.
        if (model_ == nullptr) GTEST_SKIP() << "no head fixture";
        head_ = kx2test::project_head(*model_, kW, kH);
        frame_ = kx2test::noisy_skin(kW, kH, 0.04f);
        global_.enable = true;
        // The zones get a key range around the skin colours but are not switched on: a test
        // enables the ones it needs, and a zone without this range could be keyed out of the
        // synthetic skin.
        for (auto& z : zones_) {
            z.keyer_dark = {150, 100, 80};
            z.keyer_light = {255, 200, 170};
            z.hue_tol = z.sat_tol = z.light_tol = 100.f;
        }
    }
    // Runs the pass in place, f being both source and result, so a second call on the same vector
    // works on what the first one left. A null m stands for the head's own model, and three
    // indices make one triangle.
    void run(std::vector<float>& f, bool uv = false, const float* uvs = nullptr, const kx2::VezModel* m = nullptr,
             bool with_depth = true) {
        kx2::process_all_zones(f.data(), f.data(), global_, zones_, head_.v2.data(), with_depth ? head_.v3.data() : nullptr,
                               kx2::kBeautyVertexCount, head_.tris.data(), static_cast<int>(head_.tris.size() / 3), kW,
                               kH, m ? *m : *model_, uv, uvs);
    }
    // Draws the mask a test expects, straight from vertex weights and outside the pass. The depth
    // buffer is built from the head either way; with_depth decides whether the vertices' depths go
    // along to be tested against it.
    kx2::ZoneMask raster(const std::vector<float>& w, bool with_depth = true) {
        std::vector<float> depth(static_cast<size_t>(kW) * kH);
        kx2::build_depth_buffer(depth.data(), kW, kH, head_.v2.data(), head_.v3.data(), kx2::kBeautyVertexCount,
                                head_.tris.data(), static_cast<int>(head_.tris.size() / 3), true, nullptr, 0.5f);
        kx2::ZoneMask m;
        kx2::rasterize_vertex_mask(m, w.data(), head_.v2.data(), with_depth ? head_.v3.data() : nullptr,
                                   kx2::kBeautyVertexCount, head_.tris.data(), static_cast<int>(head_.tris.size() / 3),
                                   kW, kH, depth.data());
        return m;
    }
    const kx2::VezModel* model_ = nullptr;
    kx2test::ProjectedHead head_;
    std::vector<float> frame_;
    kx2::BeautyGlobalConfig global_;
    // Indexed by zone number: the tests use 0 for Face, 3 for Cheeks, 7 for Chin and 12 for Custom
    // 2.
    kx2::BeautyZoneConfig zones_[kx2::kBeautyZoneCount];
};

// Runs first: a disabled stage never reaches the compute twin.
TEST_F(BeautyPass, DisabledStageLeavesTheFrameAndSkipsTheTwin) {
    global_.enable = false;
    // A zone with real work to do, so that it is the global switch alone that holds the pass back.
    zones_[0].enabled = true;
    zones_[0].smoothing = 10.f;
    std::vector<float> f = frame_;
    run(f);
    EXPECT_EQ(f, frame_);
    // The status outlives a single pass and is not reset by the fixture, so this text is found
    // only while no earlier pass in the process has reached the twin. That is why the test has to
    // stay ahead of the others.
    EXPECT_EQ(kx2::beauty_gpu::last_status(), "not run yet");
}

TEST_F(BeautyPass, HeadMasksFollowTheFaceAndTheDepthTest) {
    const kx2::ZoneMask face = raster(kx2::build_zone_weights(*model_, kx2::kZoneFace, false, nullptr));
    // The face front (middle of the frame) is in the mask, corners are not.
    float peak = 0.f;
    // The window is rows 24 to 71 and columns 32 to 63. Its peak is taken instead of one fixed
    // pixel, so a small change of pose does not upset the test.
    for (int y = kH / 4; y < 3 * kH / 4; ++y)
        for (int x = kW / 3; x < 2 * kW / 3; ++x) peak = std::max(peak, face.data[static_cast<size_t>(y) * kW + x]);
    EXPECT_GT(peak, 0.99f);
    EXPECT_EQ(face.data[0], 0.f);
    EXPECT_EQ(face.data[static_cast<size_t>(kW) * kH - 1], 0.f);
    // The mouth interior sits inside the head: hidden with depth, drawn without.
    const std::vector<float> sock = kx2::build_group_weights(*model_, "mouth_sock");
    // Peaks over the whole mask: 0 with depth means that not one pixel of the interior shows
    // through, while the second peak proves that the group has weights to draw at all.
    float with = 0.f, without = 0.f;
    for (float v : raster(sock, true).data) with = std::max(with, v);
    for (float v : raster(sock, false).data) without = std::max(without, v);
    EXPECT_EQ(with, 0.f);
    EXPECT_GT(without, 0.5f);
}

TEST_F(BeautyPass, NothingToDoLeavesTheFrame) {
    // The same vector goes through all the runs below, so a change made by one of them would also
    // show in the later comparisons.
    std::vector<float> f = frame_;
    run(f);  // no zone enabled
    EXPECT_EQ(f, frame_);
    zones_[3].enabled = true;  // Cheeks: no groups in this head, an all-zero mask
    zones_[3].smoothing = 10.f;
    run(f);
    EXPECT_EQ(f, frame_);
    zones_[0].enabled = true;
    zones_[0].smoothing = 10.f;
    run(f, true, nullptr);  // UV route without UVs
    EXPECT_EQ(f, frame_);
    const kx2::VezModel bare;  // no vertex groups
    run(f, false, nullptr, &bare);
    EXPECT_EQ(f, frame_);
    // Searching backwards from position 0 makes this a prefix test, so the status may go on with
    // further text after the reason.
    EXPECT_EQ(kx2::beauty_gpu::last_status().rfind("Beauty on the CPU: no Metal device", 0), 0u)
        << kx2::beauty_gpu::last_status();
}

TEST_F(BeautyPass, FaceRetouchStaysInsideItsMask) {
    zones_[0].enabled = true;
    zones_[0].smoothing = 8.f;
    zones_[0].skin_detail = 100.f;
    zones_[0].mask_blur = 4.f;
    std::vector<float> f = frame_;
    run(f);
    // This is the mask before any blur. The zone's blur of 4 would reach past it, so the
    // comparison below shows that the retouch is still cut to the unblurred shape.
    const kx2::ZoneMask face = raster(kx2::build_zone_weights(*model_, kx2::kZoneFace, false, nullptr));
    int changed = 0;
    for (size_t i = 0; i < face.data.size(); ++i) {
        // Channel 0 is alpha, which the retouch must hand through bit for bit inside the mask as
        // well as outside.
        ASSERT_EQ(f[4 * i], frame_[4 * i]);
        if (face.data[i] < 0.001f) {
            for (int c = 1; c <= 3; ++c) ASSERT_EQ(f[4 * i + c], frame_[4 * i + c]) << i;
        } else {
            // Counted and not asserted, because a single pixel inside the mask may come out with
            // the value it had.
            changed += f[4 * i + 1] != frame_[4 * i + 1];
        }
    }
    EXPECT_GT(changed, 100);
}

TEST_F(BeautyPass, ZoneMaskViewShowsTheMaskFromItsWeights) {
    // View 1 replaces the picture with the zone mask at alpha 1. Exact equality can be asked for
    // because both sides are drawn from the same weights, mesh and depth.
    global_.debug = 1;
    zones_[0].enabled = true;
    std::vector<float> f = frame_;
    run(f);
    const kx2::ZoneMask face = raster(kx2::build_zone_weights(*model_, kx2::kZoneFace, false, nullptr));
    for (size_t i = 0; i < face.data.size(); ++i) {
        ASSERT_EQ(f[4 * i], 1.f);
        ASSERT_EQ(f[4 * i + 1], face.data[i]);
    }
    // Only Custom 2 with painted weights: its view is the painted mask.
    zones_[0].enabled = false;
    zones_[12].enabled = true;
    zones_[12].painted_weights.assign(kx2::kBeautyVertexCount, 0.f);
    // Painting every third vertex leaves triangles with mixed corner weights, so the comparison
    // covers interpolated values as well as flat ones.
    for (int v = 0; v < kx2::kBeautyVertexCount; v += 3) zones_[12].painted_weights[v] = 0.6f;
    zones_[12].offset_x = 2.f;
    // Starts again from the source, so that nothing of the Face view can be taken for the painted
    // one.
    f = frame_;
    run(f);
    kx2::ZoneMask painted = raster(zones_[12].painted_weights);
    kx2::shift_mask(painted, 2.f, 0.f);
    float peak = 0.f;
    for (size_t i = 0; i < painted.data.size(); ++i) {
        ASSERT_EQ(f[4 * i + 1], painted.data[i]);
        peak = std::max(peak, painted.data[i]);
    }
    // Without this, two empty masks would agree pixel by pixel and the test would pass on nothing.
    EXPECT_GT(peak, 0.f);
}

TEST_F(BeautyPass, LaterZonesWorkOnTheEarlierResult) {
    // Face then Chin in one pass equals Face alone, then Chin alone.
    zones_[0].enabled = true;
    zones_[0].smoothing = 6.f;
    zones_[0].skin_detail = 80.f;
    zones_[7].enabled = true;
    zones_[7].smoothing = 3.f;
    zones_[7].hue_shift = 20.f;
    std::vector<float> both = frame_;
    run(both);
    std::vector<float> steps = frame_;
    // The split must keep the order of the zone numbers, Face (0) before Chin (7). Since run works
    // in place, the Chin pass reads the finished Face result, just as it must within the single
    // pass.
    zones_[7].enabled = false;
    run(steps);
    zones_[7].enabled = true;
    zones_[0].enabled = false;
    run(steps);
    EXPECT_EQ(both, steps);
    EXPECT_NE(both, frame_);
}

TEST_F(BeautyPass, UvRouteCarriesMasksIntoTheAtlas) {
    global_.debug = 1;
    zones_[0].enabled = true;
    // Two floats for each triangle corner. Their value does not matter, as mirror_unwrap ignores
    // them, but a null pointer would end the UV route early.
    const std::vector<float> uvs(head_.tris.size() * 2, 0.5f);
    std::vector<float> f = frame_;
    kx2::set_beauty_unwrap(&mirror_unwrap);
    run(f, true, uvs.data());
    // The unwrap hook is shared by the whole process, so it is cleared right after the run and
    // before the assertions, which leave the test at the first failure.
    kx2::set_beauty_unwrap(nullptr);
    const kx2::ZoneMask face = raster(kx2::build_zone_weights(*model_, kx2::kZoneFace, false, nullptr));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            ASSERT_EQ(f[4 * (static_cast<size_t>(y) * kW + x) + 1], face.data[static_cast<size_t>(y) * kW + kW - 1 - x]);
}

TEST_F(BeautyPass, BadMeshInputNeverCrashes) {
    zones_[0].enabled = true;
    zones_[0].smoothing = 5.f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The strides are odd, so the bad values fall on even and odd positions of the arrays alike.
    for (size_t v = 0; v < head_.v2.size(); v += 37) head_.v2[v] = nan;
    for (size_t v = 1; v < head_.v2.size(); v += 53) head_.v2[v] = 1e30f;
    for (size_t v = 2; v < head_.v3.size(); v += 41) head_.v3[v] = -nan;
    // Indices go wrong at both ends: t = 0 and 58 get 1 << 30, far past the last vertex, while t =
    // 29 and 87 get -7.
    for (size_t t = 0; t < head_.tris.size(); t += 29) head_.tris[t] = (t % 2) ? -7 : 1 << 30;
    std::vector<float> f = frame_;
    run(f);
    // A vertex count above the head's: the extra vertices are never read for weights.
    kx2::process_all_zones(f.data(), f.data(), global_, zones_, head_.v2.data(), head_.v3.data(), 100,
                           head_.tris.data(), static_cast<int>(head_.tris.size() / 3), kW, kH, *model_, false, nullptr);
    kx2::process_all_zones(f.data(), f.data(), global_, zones_, nullptr, nullptr, 0, nullptr, 0, kW, kH, *model_, false,
                           nullptr);
    // A negative triangle count together with a frame of zero width, neither of which may lead to
    // an access.
    kx2::process_all_zones(f.data(), f.data(), global_, zones_, head_.v2.data(), nullptr, kx2::kBeautyVertexCount,
                           head_.tris.data(), -5, 0, kH, *model_, false, nullptr);
    for (float v : f) ASSERT_FALSE(std::isinf(v));
}

}  // namespace

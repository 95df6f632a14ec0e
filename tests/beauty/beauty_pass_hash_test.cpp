// The zone pass pinned to its output: all fourteen zones on the synthetic
// head, rendered through process_all_zones, must give exactly the bytes
// recorded here. The pass is tuned for speed (work confined to each zone's
// part of the frame, masks kept between passes, loops spread over the row
// workers); none of that may move a single output bit. A change that does
// move them on purpose records the new figures (printed on failure) and says
// why in its commit. The figures belong to the x86-64-v3 build: a build
// for plain x86-64 rounds the smoothing's multiply-adds differently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#include <algorithm>

#include "beauty/beauty_config.h"
#include "beauty/beauty_zones.h"
#include "beauty/kx2_beauty.h"
#include "beauty/single_zone.h"
#include "beauty/zone_mask.h"
#include "beauty_test_head.h"
#include "src/parallel_range.h"

namespace {

uint64_t fnv1a(const std::vector<float>& v) {
    uint64_t h = 1469598103934665603ull;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v.data());
    for (size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void keyed_wide_open(kx2::BeautyZoneConfig& z) {
    z.enabled = true;
    z.keyer_dark = {76, 51, 25};
    z.keyer_light = {255, 255, 255};
    z.hue_tol = z.sat_tol = z.light_tol = 100.f;
    z.keyer_blur = 3.f;
}

struct Case {
    const char* name;
    void (*set)(kx2::BeautyZoneConfig& z, int zone);
    uint64_t expect[2];  // one figure a layout
};

// A head filling most of a mid-sized frame, and one clipped by the edges of
// a small frame.
struct Layout {
    int w, h, head_h, left, top;
};
const Layout kLayouts[2] = {{480, 300, 260, 60, 20}, {120, 96, 96, -8, 0}};

const Case kCases[] = {
    // The product's defaults as the render bench sets them on every zone.
    {"render_defaults",
     [](kx2::BeautyZoneConfig& z, int) {
         keyed_wide_open(z);
         z.smoothing = 20.f, z.skin_detail = 15.f, z.contrast = 100.f, z.grain_preserve = 30.f;
         z.grain_size = 1.5f, z.mask_blur = 5.f;
     },
     {0x653afba59169262dull, 0xc098eeb1c096fd9cull}},
    {"choke_shine_offsets_remove",
     [](kx2::BeautyZoneConfig& z, int zone) {
         keyed_wide_open(z);
         z.smoothing = 8.f, z.skin_detail = 40.f, z.contrast = zone % 3 == 0 ? 50.f : 0.f, z.shine = 50.f;
         z.mask_choke = zone % 2 ? 30.f : -30.f, z.mask_blur = 2.5f;
         z.offset_x = zone % 4 == 1 ? 2.5f : 0.f, z.offset_y = zone % 4 == 1 ? -1.25f : 0.f;
         z.hue_shift = 10.f, z.light_shift = -5.f, z.remove1 = {200, 120, 100};
         z.remove1_hue_tol = z.remove1_sat_tol = z.remove1_light_tol = 20.f;
         z.mask_shown = zone == kx2::kZoneChin;
         z.keyer_blur = zone % 2 ? 0.f : 2.f;
     },
     {0x0ff4643e17abcbc0ull, 0xc0ee3ec1ed8d510bull}},
    {"all_controls_zero", [](kx2::BeautyZoneConfig& z, int) { keyed_wide_open(z), z.mask_blur = 3.f; }, {0, 0}},
};

class BeautyPassHash : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        // No compute device: the CPU pass is the one pinned here.
        unsetenv("HOSTWEAVE_COMPUTE");
        setenv("XDG_DATA_HOME", (std::string(std::getenv("KX2_BINARY_DIR") ? std::getenv("KX2_BINARY_DIR") : "/tmp") +
                                 "/beauty_pass_hash_data").c_str(), 1);
    }
};

TEST_P(BeautyPassHash, OutputBytesAreThoseRecorded) {
#if !(defined(__AVX2__) && defined(__FMA__))
    GTEST_SKIP() << "the figures are those of the x86-64-v3 build (fused multiply-add)";
#endif
    const kx2::VezModel* model = kx2test::head_model();
    if (model == nullptr) GTEST_SKIP() << "no head fixture";
    for (int l = 0; l < 2; ++l) {
        const Layout& lay = kLayouts[l];
        SCOPED_TRACE(std::to_string(lay.w) + "x" + std::to_string(lay.h));
        const kx2test::ProjectedHead head =
            kx2test::placed_head(*model, lay.w, lay.h, lay.head_h, lay.left, lay.top);
        kx2::BeautyGlobalConfig global;
        global.enable = true;
        kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
        for (int z = 0; z < kx2::kBeautyZoneCount; ++z) GetParam().set(zones[z], z);
        kx2::set_skin_scale(zones, lay.w, lay.h, 1.f);
        const std::vector<float> source = kx2test::noisy_skin(lay.w, lay.h, 0.05f, 5);
        // On every thread budget (the work is split over the row workers
        // differently on each), the later passes running on the masks and
        // scratch the first one kept. The frame goes in as a copy (out and
        // in differ), which keeps the pass on the CPU whatever compute
        // device the machine has.
        uint64_t first = 0;
        for (unsigned threads : {0u, 1u, 2u, 3u, 8u}) {
            hostweave::SetParallelRangeLimit(threads);
            std::vector<float> frame = source;
            kx2::process_all_zones(frame.data(), source.data(), global, zones, head.v2.data(), head.v3.data(),
                                   kx2::kBeautyVertexCount, head.tris.data(), static_cast<int>(head.tris.size() / 3),
                                   lay.w, lay.h, *model, false, nullptr);
            hostweave::SetParallelRangeLimit(0);
            // Zones with every control at zero are left out: the frame stays as it was.
            if (std::string(GetParam().name) == "all_controls_zero") {
                EXPECT_EQ(std::memcmp(frame.data(), source.data(), frame.size() * sizeof(float)), 0);
                continue;
            }
            EXPECT_NE(std::memcmp(frame.data(), source.data(), frame.size() * sizeof(float)), 0);
            const uint64_t got = fnv1a(frame);
#if defined(KX2_PASS_HASH_UNRECORDED_ARITHMETIC)
            if (threads == 0u) first = got;
            EXPECT_EQ(got, first) << threads << " threads: 0x" << std::hex << got;
#else
            (void)first;
            EXPECT_EQ(got, GetParam().expect[l]) << threads << " threads: 0x" << std::hex << got;
#endif
        }
    }
}

// The pass keeps its masks between passes and clears only what it drew: a
// head that moves (or a frame of another size) between passes gets the
// bytes a pass on fresh buffers gives.
TEST(BeautyPassKeptBuffers, MovingHeadMatchesAFreshPass) {
    const kx2::VezModel* model = kx2test::head_model();
    if (model == nullptr) GTEST_SKIP() << "no head fixture";
    kx2::BeautyGlobalConfig global;
    global.enable = true;
    kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
    for (int z = 0; z < kx2::kBeautyZoneCount; ++z) kCases[0].set(zones[z], z);
    struct Step {
        int w, h, head_h, left, top;
    };
    const Step steps[] = {{240, 160, 140, 10, 10}, {240, 160, 140, 24, 14}, {200, 150, 120, 30, 20}, {240, 160, 140, 10, 10}};
    auto pass = [&](const Step& st) {
        const kx2test::ProjectedHead head = kx2test::placed_head(*model, st.w, st.h, st.head_h, st.left, st.top);
        kx2::BeautyZoneConfig scaled[kx2::kBeautyZoneCount];
        std::copy(zones, zones + kx2::kBeautyZoneCount, scaled);
        kx2::set_skin_scale(scaled, st.w, st.h, 1.f);
        const std::vector<float> source = kx2test::noisy_skin(st.w, st.h, 0.05f, 9);
        std::vector<float> frame = source;
        kx2::process_all_zones(frame.data(), source.data(), global, scaled, head.v2.data(), head.v3.data(),
                               kx2::kBeautyVertexCount, head.tris.data(), static_cast<int>(head.tris.size() / 3), st.w,
                               st.h, *model, false, nullptr);
        return fnv1a(frame);
    };
    std::vector<uint64_t> fresh;
    for (const Step& st : steps) {
        kx2::release_beauty_pass_buffers();
        fresh.push_back(pass(st));
    }
    kx2::release_beauty_pass_buffers();
    for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(pass(steps[i]), fresh[i]) << "step " << i;
    EXPECT_NE(fresh[0], fresh[1]);
}

// What leaving out a zone with every control at zero changes: running it
// blends each pixel with itself through the mask, m x v + (1 - m) x v,
// which differs from v by float rounding only.
TEST(BeautyIdleZone, RunningItWouldOnlyRoundThePixels) {
    const kx2::VezModel* model = kx2test::head_model();
    if (model == nullptr) GTEST_SKIP() << "no head fixture";
    const kx2test::ProjectedHead head = kx2test::project_head(*model, 160, 120);
    kx2::BeautyZoneConfig zone;
    kCases[2].set(zone, kx2::kZoneFace);
    ASSERT_TRUE(kx2::zone_controls_all_zero(zone));
    kx2::ZoneMask mask;
    const std::vector<float> weights = kx2::build_zone_weights(*model, kx2::kZoneFace, false, nullptr);
    kx2::rasterize_vertex_mask(mask, weights.data(), head.v2.data(), head.v3.data(), kx2::kBeautyVertexCount,
                               head.tris.data(), static_cast<int>(head.tris.size() / 3), 160, 120, nullptr);
    const std::vector<float> source = kx2test::noisy_skin(160, 120, 0.05f, 2);
    std::vector<float> frame = source;
    kx2::BeautyGlobalConfig global;
    global.enable = true;
    kx2::process_single_zone(frame.data(), source.data(), mask, nullptr, zone, 160, 120, &global, nullptr, nullptr);
    float worst = 0.f;
    for (size_t i = 0; i < frame.size(); ++i) worst = std::max(worst, std::fabs(frame[i] - source[i]));
    EXPECT_LE(worst, 2.5e-7f);  // two units in the last place of values below 1
}

INSTANTIATE_TEST_SUITE_P(Cases, BeautyPassHash, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

// The zone pass pinned to its output: all fourteen zones on the synthetic
// head, rendered through process_all_zones, must give exactly the bytes
// recorded here. The pass is tuned for speed (work confined to each zone's
// part of the frame, masks kept between passes, loops spread over the row
// workers); none of that may move a single output bit. A change that does
// move them on purpose records the new figures (printed on failure) and says
// why in its commit. The figures belong to the x86-64-v3 build: a build
// for plain x86-64 rounds the smoothing's multiply-adds differently.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/beauty_zones.h"
#include "beauty/kx2_beauty.h"
#include "beauty_test_head.h"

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
     {0x321f851e18d7247bull, 0x14888893402b2f46ull}},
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
     {0xe9bdb1a7063fb306ull, 0x780aa50159f13a4cull}},
    {"all_controls_zero", [](kx2::BeautyZoneConfig& z, int) { keyed_wide_open(z), z.mask_blur = 3.f; },
     {0x0a28846094847136ull, 0xc424c8db023f6173ull}},
};

class BeautyPassHash : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        // The compute twin stays out: the CPU pass is the one pinned here.
        setenv("HOSTWEAVE_COMPUTE", "cpu", 1);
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
        kx2test::ProjectedHead head = kx2test::project_head(*model, lay.head_h * 4 / 3, lay.head_h);
        head.width = lay.w, head.height = lay.h;
        for (size_t i = 0; i < head.v2.size(); i += 2)
            head.v2[i] += static_cast<float>(lay.left), head.v2[i + 1] += static_cast<float>(lay.top);
        kx2::BeautyGlobalConfig global;
        global.enable = true;
        kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
        for (int z = 0; z < kx2::kBeautyZoneCount; ++z) GetParam().set(zones[z], z);
        kx2::set_skin_scale(zones, lay.w, lay.h, 1.f);
        const std::vector<float> source = kx2test::noisy_skin(lay.w, lay.h, 0.05f, 5);
        // Twice in a row: the second pass runs on the masks and scratch the first one kept.
        for (int run = 0; run < 2; ++run) {
            std::vector<float> frame = source;
            kx2::process_all_zones(frame.data(), frame.data(), global, zones, head.v2.data(), head.v3.data(),
                                   kx2::kBeautyVertexCount, head.tris.data(), static_cast<int>(head.tris.size() / 3),
                                   lay.w, lay.h, *model, false, nullptr);
            if (std::string(GetParam().name) != "all_controls_zero")
                EXPECT_NE(std::memcmp(frame.data(), source.data(), frame.size() * sizeof(float)), 0);
            const uint64_t got = fnv1a(frame);
            EXPECT_EQ(got, GetParam().expect[l]) << "run " << run << ": 0x" << std::hex << got;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BeautyPassHash, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

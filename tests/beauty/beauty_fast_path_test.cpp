// The zone pass as it runs now (each zone on its own part of the frame, the
// fast smoothing) against the straightforward pass kept here as the
// reference: every zone retouched over the whole frame by the single-zone
// retouch, the Face zone's post mask blurred over the whole frame.
//
// Tolerance: the box blurs keep running sums, so a blur started at the edge
// of a zone's rectangle instead of the frame's edge rounds differently, and
// the smoothing's feedback coefficients come from a polynomial exponential
// (within two units in the last place) and the later iterations' are
// squares of the first instead of their own exponentials. Both are float rounding, a
// few units in the last place of values near 1, carried through 14 zones;
// 2e-5 (a twentieth of an 8-bit step, a third of a 16-bit step) bounds them
// with room to spare. Alpha and every pixel outside the zones' masks must
// stay bit-identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/beauty_zones.h"
#include "beauty/kx2_beauty.h"
#include "beauty/single_zone.h"
#include "beauty/skin_smooth.h"
#include "beauty/skin_smooth_dt.h"
#include "beauty/zone_crop.h"
#include "beauty/zone_mask.h"
#include "beauty_test_head.h"
#include "src/image_filters.h"

namespace {

constexpr float kTolerance = 2e-5f;

// The pass as first written: every zone over the whole frame.
void reference_pass(std::vector<float>& frame, const kx2::BeautyGlobalConfig& global,
                    const kx2::BeautyZoneConfig* zones, const kx2test::ProjectedHead& head, const kx2::VezModel& model) {
    const int w = head.width, h = head.height;
    const int tri_count = static_cast<int>(head.tris.size() / 3);
    std::vector<float> depth(static_cast<size_t>(w) * h);
    kx2::build_depth_buffer(depth.data(), w, h, head.v2.data(), head.v3.data(), kx2::kBeautyVertexCount,
                            head.tris.data(), tri_count, true, nullptr, 0.5f);
    auto draw = [&](kx2::ZoneMask& mask, const std::vector<float>& weights) {
        kx2::rasterize_vertex_mask(mask, weights.data(), head.v2.data(), head.v3.data(), kx2::kBeautyVertexCount,
                                   head.tris.data(), tri_count, w, h, depth.data());
    };
    kx2::ZoneMask exclusion, lips, eye_margin, face_exclusion, zone_mask;
    draw(exclusion, kx2::build_exclusion_weights(model));
    draw(lips, kx2::build_lips_native_weights(model));
    draw(eye_margin, kx2::build_group_weights(model, "excl_eyes_margin"));
    draw(face_exclusion, kx2::build_face_exclusion_weights(model));
    kx2::BeautyScratch scratch;
    scratch.ensure_size(static_cast<size_t>(w) * h);
    for (int i = 0; i < kx2::kBeautyZoneCount; ++i) {
        const kx2::BeautyZoneConfig& zone = zones[i];
        if (!zone.enabled) continue;
        draw(zone_mask, kx2::build_zone_weights(model, i, zone.add_eye_sides, &zone.painted_weights));
        kx2::shift_mask(zone_mask, zone.offset_x, zone.offset_y);
        const kx2::ZoneMask* excl = kx2::beauty_zone_skips_exclusion(i) ? nullptr : &exclusion;
        const kx2::ZoneMask* post = nullptr;
        if (i == kx2::kZoneFace) {
            if (zone.fixed_blur_size >= 0.5f) hostweave::BlurMask(face_exclusion.data.data(), w, h, zone.fixed_blur_size);
            post = &face_exclusion;
        } else if (i == kx2::kZoneEyes) {
            post = &eye_margin;
        } else if (i == kx2::kZoneNasolabial) {
            post = &lips;
        }
        kx2::process_single_zone(frame.data(), frame.data(), zone_mask, excl, zone, w, h, &global, &scratch, post);
    }
}

// The union of the enabled zones' masks (where a zone may change pixels).
std::vector<bool> zone_footprint(const kx2::BeautyZoneConfig* zones, const kx2test::ProjectedHead& head,
                                 const kx2::VezModel& model) {
    const int w = head.width, h = head.height;
    std::vector<float> depth(static_cast<size_t>(w) * h);
    const int tri_count = static_cast<int>(head.tris.size() / 3);
    kx2::build_depth_buffer(depth.data(), w, h, head.v2.data(), head.v3.data(), kx2::kBeautyVertexCount,
                            head.tris.data(), tri_count, true, nullptr, 0.5f);
    std::vector<bool> inside(static_cast<size_t>(w) * h, false);
    for (int i = 0; i < kx2::kBeautyZoneCount; ++i) {
        if (!zones[i].enabled) continue;
        kx2::ZoneMask m;
        const std::vector<float> weights = kx2::build_zone_weights(model, i, false, &zones[i].painted_weights);
        kx2::rasterize_vertex_mask(m, weights.data(), head.v2.data(), head.v3.data(), kx2::kBeautyVertexCount,
                                   head.tris.data(), tri_count, w, h, depth.data());
        kx2::shift_mask(m, zones[i].offset_x, zones[i].offset_y);
        for (size_t p = 0; p < inside.size(); ++p)
            if (m.data[p] > 0.f) inside[p] = true;
    }
    return inside;
}

struct Case {
    const char* name;
    void (*set)(kx2::BeautyZoneConfig& z, int zone);
};

void base(kx2::BeautyZoneConfig& z) {
    z.enabled = true;
    z.keyer_dark = {150, 100, 80};
    z.keyer_light = {255, 200, 170};
    z.hue_tol = z.sat_tol = z.light_tol = 60.f;
}

const Case kCases[] = {
    {"smoothing_only", [](kx2::BeautyZoneConfig& z, int) { base(z), z.smoothing = 6.f, z.skin_detail = 60.f; }},
    {"product_defaults",
     [](kx2::BeautyZoneConfig& z, int) {
         base(z), z.smoothing = 5.f, z.skin_detail = 80.f, z.keyer_blur = 3.f, z.grain_preserve = 30.f;
         z.grain_size = 1.5f, z.mask_blur = 5.f;
     }},
    {"contrast_shine_choke",
     [](kx2::BeautyZoneConfig& z, int zone) {
         base(z), z.smoothing = 4.f, z.contrast = 40.f, z.shine = 50.f, z.mask_choke = zone % 2 ? 30.f : -30.f;
         z.mask_blur = 2.5f;
     }},
    {"offsets_colour_remove",
     [](kx2::BeautyZoneConfig& z, int zone) {
         base(z), z.smoothing = 3.f, z.offset_x = 2.5f, z.offset_y = -1.25f, z.hue_shift = 10.f;
         z.light_shift = -5.f, z.remove1 = {200, 120, 100}, z.remove1_hue_tol = z.remove1_sat_tol = 20.f;
         z.remove1_light_tol = 20.f, z.mask_shown = zone == kx2::kZoneChin;
     }},
    {"all_controls_zero", [](kx2::BeautyZoneConfig& z, int) { base(z), z.mask_blur = 3.f; }},
};

class BeautyFastPath : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        setenv("XDG_DATA_HOME", (std::string(std::getenv("KX2_BINARY_DIR") ? std::getenv("KX2_BINARY_DIR") : "/tmp") +
                                 "/beauty_fast_path_data").c_str(), 1);
    }
};

// Small head in a larger frame (most of the frame outside every zone), and
// a head filling a small frame (rectangles clipped by the frame's edges).
struct Layout {
    int w, h, head_h, left, top;
};
const Layout kLayouts[] = {{320, 200, 120, 100, 40}, {120, 96, 96, -8, 0}};

TEST_P(BeautyFastPath, MatchesTheWholeFramePass) {
    const kx2::VezModel* model = kx2test::head_model();
    if (model == nullptr) GTEST_SKIP() << "no head fixture";
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(std::to_string(l.w) + "x" + std::to_string(l.h));
        const kx2test::ProjectedHead head = kx2test::placed_head(*model, l.w, l.h, l.head_h, l.left, l.top);
        kx2::BeautyGlobalConfig global;
        global.enable = true;
        kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
        for (int z = 0; z < kx2::kBeautyZoneCount; ++z) GetParam().set(zones[z], z);
        kx2::set_skin_scale(zones, l.w, l.h, 1.f);
        const std::vector<float> source = kx2test::noisy_skin(l.w, l.h, 0.05f, 11);
        std::vector<float> expect = source, got = source;
        reference_pass(expect, global, zones, head, *model);
        kx2::process_all_zones(got.data(), got.data(), global, zones, head.v2.data(), head.v3.data(),
                               kx2::kBeautyVertexCount, head.tris.data(), static_cast<int>(head.tris.size() / 3), l.w,
                               l.h, *model, false, nullptr);
        const std::vector<bool> inside = zone_footprint(zones, head, *model);
        float worst = 0.f;
        size_t changed = 0, outside_diff = 0;
        for (size_t p = 0; p < inside.size(); ++p) {
            ASSERT_EQ(got[4 * p], expect[4 * p]) << "alpha at " << p;
            for (int c = 1; c <= 3; ++c) {
                const float d = std::fabs(got[4 * p + c] - expect[4 * p + c]);
                worst = std::max(worst, d);
                if (expect[4 * p + c] != source[4 * p + c]) ++changed;
                if (!inside[p] && got[4 * p + c] != source[4 * p + c]) ++outside_diff;
            }
        }
        EXPECT_LE(worst, kTolerance);
        EXPECT_EQ(outside_diff, 0u);
        // The case retouches something (except the one whose controls are all zero).
        if (std::string(GetParam().name) != "all_controls_zero") {
            EXPECT_GT(changed, 100u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BeautyFastPath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The smoothing's exponential against the library's over the range its
// coefficients use, and its clamps.
TEST(SkinSmoothExp, WithinTwoUlpsOfTheLibrary) {
    for (float x = -87.f; x <= 0.f; x += 0.0137f) {
        const float want = std::exp(x), got = kx2::dt_exp(x);
        EXPECT_LE(std::fabs(got - want), 2.5e-7f * want) << x;
    }
    EXPECT_EQ(kx2::dt_exp(0.f), 1.f);
    EXPECT_GT(kx2::dt_exp(-1000.f), 0.f);
    EXPECT_LT(kx2::dt_exp(-1000.f), 1.3e-38f);
    EXPECT_EQ(kx2::dt_exp(std::nanf("")), kx2::dt_exp(-1000.f));
}

// The rectangle helpers on known boxes.
TEST(ZoneCrop, BoxAndReach) {
    kx2::ZoneMask m;
    m.width = 10, m.height = 8;
    m.data.assign(80, 0.f);
    int box[4];
    EXPECT_FALSE(kx2::mask_box(m, box));
    m.data[3 * 10 + 2] = 0.5f;
    m.data[6 * 10 + 7] = 1e-6f;
    ASSERT_TRUE(kx2::mask_box(m, box));
    EXPECT_EQ(box[0], 2);
    EXPECT_EQ(box[1], 3);
    EXPECT_EQ(box[2], 7);
    EXPECT_EQ(box[3], 6);
    EXPECT_EQ(kx2::gauss_reach(0.4f), 0);
    EXPECT_EQ(kx2::gauss_reach(1.5f), 6);
    EXPECT_EQ(kx2::gauss_reach(1000.f), 381);
    kx2::BeautyZoneConfig z;
    z.smoothing = 2.f;  // footprint 4 x 2 + 8 = 16
    EXPECT_EQ(kx2::zone_reach(z), 18);
    z.mask_blur = 5.f;
    z.mask_choke = 40.f;  // 15 + 18 for the shaping blurs
    EXPECT_EQ(kx2::zone_reach(z), 35);
}

}  // namespace

// A zone mask whose values fall short of the frame cannot be laid over it:
// the frame stays as it was, even when the crop scratch still holds the
// previous zone's mask.
TEST(ZoneCrop, ShortMaskLeavesTheFrame) {
    const int w = 40, h = 30;
    kx2::BeautyZoneConfig zone;
    zone.enabled = true;
    zone.smoothing = 2.f;
    zone.light_shift = 20.f;
    zone.keyer_dark = {0, 0, 0};
    zone.keyer_light = {255, 255, 255};
    zone.hue_tol = zone.sat_tol = zone.light_tol = 100.f;
    kx2::BeautyGlobalConfig global;
    global.enable = true;
    kx2::ZoneMask mask;
    mask.width = w, mask.height = h;
    mask.data.assign(static_cast<size_t>(w) * h, 0.f);
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 30; ++x) mask.data[static_cast<size_t>(y) * w + x] = 1.f;
    const int box[4] = {10, 10, 29, 19};
    kx2::ZoneCropScratch scratch;
    std::vector<float> frame = kx2test::noisy_skin(w, h, 0.05f, 3);
    const std::vector<float> source = frame;
    kx2::process_zone_cropped(frame.data(), mask, box, nullptr, zone, w, h, global, scratch, nullptr);
    ASSERT_NE(frame, source);  // the scratch now holds this zone's crop
    frame = source;
    mask.data.resize(static_cast<size_t>(w) * h / 2);
    kx2::process_zone_cropped(frame.data(), mask, box, nullptr, zone, w, h, global, scratch, nullptr);
    EXPECT_EQ(frame, source);
}

// One beauty zone's parameters into its settings record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/beauty_zones.h"
#include "effect/kadrix2_plugin.h"
#include "effect/params/zone_config.h"
#include "tests/effect/fake_render_context.h"

namespace {

// Each group of numbers has its own range: keyer 11 to 14, shifts 21 to 23, first removal 31 to
// 33, second removal 41 to 43. A fallback wired to the wrong field therefore gives a value that
// can be recognised.
kx2::BeautyGlobalConfig global_config() {
    kx2::BeautyGlobalConfig g;
    g.keyer_dark = {1, 2, 3};
    g.keyer_light = {4, 5, 6};
    g.hue_tol = 11;
    g.sat_tol = 12;
    g.light_tol = 13;
    g.keyer_blur = 14;
    g.hue_shift = 21;
    g.sat_shift = 22;
    g.light_shift = 23;
    g.remove1 = {7, 8, 9};
    g.remove1_hue_tol = 31;
    g.remove1_sat_tol = 32;
    g.remove1_light_tol = 33;
    g.remove2 = {10, 11, 12};
    g.remove2_hue_tol = 41;
    g.remove2_sat_tol = 42;
    g.remove2_light_tol = 43;
    return g;
}

// Layout: tag at byte 0, count at byte 4, then one float per point from byte 8. The buffer always
// has the full size, and count goes only into the header, so a wrong count can be tested on its
// own. Weights repeat every 100 points: 57 and 157 both get 0.57.
std::vector<uint8_t> paint_record(uint32_t tag, uint32_t count) {
    std::vector<uint8_t> r(kx2::kPaintedZoneBytes, 0);
    std::memcpy(r.data(), &tag, 4);
    std::memcpy(r.data() + 4, &count, 4);
    for (uint32_t v = 0; v < kx2::kPaintedZoneCount; ++v) {
        const float w = static_cast<float>(v % 100) / 100.f;
        std::memcpy(r.data() + 8 + 4 * v, &w, 4);
    }
    return r;
}

bool same(const kx2::Rgb8& a, const kx2::Rgb8& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

TEST(ZoneConfig, ValuesAndGlobalFallbacks) {
    kx2test::FakeRenderContext ctx;
    // Zone 3 is read through ids that start with "cheeks_". None of its override switches is set,
    // so the keyer, shift and removal values must come from the global settings.
    ctx.bools = {{"cheeks_enable", true}, {"cheeks_show_mask", true}};
    ctx.floats = {{"cheeks_offset_x", 3},       {"cheeks_offset_y", -4},     {"cheeks_blur", 15},
                  {"cheeks_amount", 80},        {"cheeks_smoothing", 20},    {"cheeks_skin_detail", -30},
                  {"cheeks_contrast", 90},      {"cheeks_shine", 5},         {"cheeks_grain_preserve", 30},
                  {"cheeks_grain_size", 1.5},   {"cheeks_mask_choke", -10},  {"cheeks_mask_blur", 5},
                  {"cheeks_hue_tol", 99},       {"cheeks_hue_shift", 99}};
    // Set on purpose to be ignored, like the two 99s above: the expected results are the global
    // dark colour, 11 and 21.
    ctx.colors["cheeks_dark_color"] = {0.9f, 0.9f, 0.9f, 1.f};
    const kx2::BeautyGlobalConfig g = global_config();
    const kx2::BeautyZoneConfig c = kx2::read_zone_config(ctx, 3, g);
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.mask_shown);
    EXPECT_EQ(c.offset_x, 3.f);
    EXPECT_EQ(c.offset_y, -4.f);
    EXPECT_EQ(c.amount, 80.f);
    EXPECT_EQ(c.skin_detail, -30.f);
    EXPECT_EQ(c.mask_choke, -10.f);
    // Both scales stay at 1 after reading; set_skin_scale is what changes them.
    EXPECT_EQ(c.resolution_scale, 1.f);
    EXPECT_EQ(c.skin_scale, 1.f);
    EXPECT_EQ(c.fixed_blur_size, 10.f);
    EXPECT_FALSE(c.keyer_bypass);
    EXPECT_FALSE(c.keyer_override);
    EXPECT_TRUE(same(c.keyer_dark, g.keyer_dark));   // own colour ignored without override
    EXPECT_TRUE(same(c.keyer_light, g.keyer_light));
    EXPECT_EQ(c.hue_tol, g.hue_tol);
    EXPECT_EQ(c.keyer_blur, g.keyer_blur);
    EXPECT_EQ(c.hue_shift, g.hue_shift);
    EXPECT_EQ(c.light_shift, g.light_shift);
    EXPECT_FALSE(c.remove_override);
    EXPECT_TRUE(same(c.remove1, g.remove1));
    EXPECT_TRUE(same(c.remove2, g.remove2));
    EXPECT_EQ(c.remove1_light_tol, g.remove1_light_tol);
    EXPECT_EQ(c.remove2_hue_tol, g.remove2_hue_tol);
    EXPECT_FALSE(c.add_eye_sides);
    EXPECT_TRUE(c.painted_weights.empty());
    // A zone without painted weights must not ask for a record at all.
    EXPECT_TRUE(ctx.arb_reads.empty());
}

TEST(ZoneConfig, OverridesReadTheZonesOwnValues) {
    kx2test::FakeRenderContext ctx;
    // All three switches are on, so each group of values must now come from the "lips_" entries of
    // zone 10 and not from global_config.
    ctx.bools = {{"lips_ovr_keyer", true}, {"lips_ovr_color", true}, {"lips_ovr_remove", true}};
    ctx.colors["lips_dark_color"] = {1.f, 0.5f, 0.f, 1.f};
    // The alpha of 0 has no effect: the channels still become 51, 102 and 153.
    ctx.colors["lips_light_color"] = {0.2f, 0.4f, 0.6f, 0.f};
    ctx.colors["lips_remove1_color"] = {2.f, -1.f, NAN, 1.f};
    ctx.floats = {{"lips_hue_tol", 1}, {"lips_sat_tol", 2}, {"lips_light_tol", 3}, {"lips_keyer_blur", 4},
                  {"lips_hue_shift", 5}, {"lips_sat_shift", 6}, {"lips_light_shift", 7},
                  {"lips_remove1_hue_tol", 8}, {"lips_remove2_light_tol", 9}};
    const kx2::BeautyZoneConfig c = kx2::read_zone_config(ctx, 10, global_config());
    EXPECT_TRUE(c.keyer_override);
    EXPECT_EQ(c.keyer_dark.r, 255);
    // 0.5 * 255 is 127.5, and the fraction is cut off, not rounded up.
    EXPECT_EQ(c.keyer_dark.g, 127);
    EXPECT_EQ(c.keyer_dark.b, 0);
    EXPECT_EQ(c.keyer_light.r, 51);
    EXPECT_EQ(c.keyer_light.g, 102);
    EXPECT_EQ(c.keyer_light.b, 153);
    EXPECT_EQ(c.hue_tol, 1.f);
    EXPECT_EQ(c.keyer_blur, 4.f);
    EXPECT_EQ(c.hue_shift, 5.f);
    EXPECT_EQ(c.light_shift, 7.f);
    EXPECT_TRUE(c.remove_override);
    EXPECT_EQ(c.remove1.r, 255);   // out of range clamps
    EXPECT_EQ(c.remove1.g, 0);
    EXPECT_EQ(c.remove1.b, 0);     // not a number: the entry's default channel (0)
    EXPECT_EQ(c.remove1_hue_tol, 8.f);
    EXPECT_EQ(c.remove2_light_tol, 9.f);
    // The context holds no second removal colour. The result is the default colour, not the global
    // 10, 11, 12: once the override is on, a value that was not set doesn't fall back to the
    // global one.
    EXPECT_TRUE(same(c.remove2, kx2::Rgb8{}));
}

TEST(ZoneConfig, NonFiniteNumbersBecomeTheEntryDefault) {
    kx2test::FakeRenderContext ctx;
    // None of the three may reach the settings. Each is replaced by the default of its own entry:
    // 15, 20 and 0.
    ctx.floats = {{"face_blur", NAN}, {"face_smoothing", INFINITY}, {"face_offset_x", -INFINITY}};
    const kx2::BeautyZoneConfig c = kx2::read_zone_config(ctx, 0, global_config());
    EXPECT_EQ(c.blur_radius, 15.f);
    EXPECT_EQ(c.smoothing, 20.f);
    EXPECT_EQ(c.offset_x, 0.f);
}

TEST(ZoneConfig, EyeSidesOnlyForEyes) {
    kx2test::FakeRenderContext ctx;
    // The switch is on in the context for all three reads, so only the zone index decides the
    // result.
    ctx.bools = {{"eyes_add_sides", true}};
    EXPECT_TRUE(kx2::read_zone_config(ctx, 1, {}).add_eye_sides);
    EXPECT_FALSE(kx2::read_zone_config(ctx, 0, {}).add_eye_sides);
    EXPECT_FALSE(kx2::read_zone_config(ctx, 2, {}).add_eye_sides);
}

TEST(ZoneConfig, PaintedWeightsForCustomZones) {
    struct Case {
        int zone;
        const char* id;
        uint32_t tag;
        uint32_t count;
        bool present;
        bool expect_weights;
    };
    // One valid record, then a count that is off, a foreign tag and an absent record. The last row
    // offers a valid record to zone 0, which has to ignore it.
    const Case cases[] = {
        {11, "custom1_data", kx2::kPaintedZoneTag, kx2::kPaintedZoneCount, true, true},
        {12, "custom2_data", kx2::kPaintedZoneTag, 17820, true, false},
        {13, "custom3_data", 0x11111111u, kx2::kPaintedZoneCount, true, false},
        {13, "custom3_data", kx2::kPaintedZoneTag, kx2::kPaintedZoneCount, false, false},
        {0, "custom1_data", kx2::kPaintedZoneTag, kx2::kPaintedZoneCount, true, false},
    };
    for (const Case& c : cases) {
        kx2test::FakeRenderContext ctx;
        if (c.present) ctx.arb[c.id] = paint_record(c.tag, c.count);
        const kx2::BeautyZoneConfig cfg = kx2::read_zone_config(ctx, c.zone, {});
        if (c.expect_weights) {
            // Stops the test before element 57 is read from a vector that is too short.
            ASSERT_EQ(cfg.painted_weights.size(), kx2::kPaintedZoneCount);
            // Point 57 was written as 0.57, so this also shows that the weights are read from
            // behind the 8-byte header.
            EXPECT_FLOAT_EQ(cfg.painted_weights[57], 0.57f);
        } else {
            EXPECT_TRUE(cfg.painted_weights.empty()) << c.zone << " " << c.id;
        }
        if (c.zone == 0) EXPECT_TRUE(ctx.arb_reads.empty());
        else {
            // A custom zone asks for exactly one record, its own, even when that record is then
            // rejected or absent.
            ASSERT_EQ(ctx.arb_reads.size(), 1u);
            EXPECT_EQ(ctx.arb_reads[0], c.id);
        }
    }
}

TEST(ZoneConfig, BadZoneGivesDefaults) {
    kx2test::FakeRenderContext ctx;
    // 14 is one past the last zone. The result is a default record, and no float parameter may be
    // read on the way.
    const kx2::BeautyZoneConfig c = kx2::read_zone_config(ctx, 14, {});
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.fixed_blur_size, 10.f);
    EXPECT_TRUE(ctx.float_reads.empty());
}

TEST(BeautyZones, TableAndLookup) {
    EXPECT_STREQ(kx2::beauty_zone_def(0).key, "face");
    EXPECT_STREQ(kx2::beauty_zone_def(8).display_name, "T-Zone");
    EXPECT_STREQ(kx2::beauty_zone_def(13).key, "custom3");
    EXPECT_EQ(kx2::beauty_zone_def(0).enabled_by_default, 1);
    // An index out of range gives an entry with empty strings, not null pointers: EXPECT_STREQ
    // would fail on a null against "".
    EXPECT_STREQ(kx2::beauty_zone_def(-1).key, "");
    EXPECT_STREQ(kx2::beauty_zone_def(14).display_name, "");
    EXPECT_EQ(kx2::beauty_zone_def(99).group_count, 0);
}

TEST(BeautyZones, SkinScale) {
    kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
    kx2::set_skin_scale(zones, 3840, 2160, 0.5f);
    for (const auto& z : zones) {
        // 2160 / 1080 gives 2. The loop checks that the call reaches every zone, not just the
        // first.
        EXPECT_FLOAT_EQ(z.resolution_scale, 2.f);
        EXPECT_FLOAT_EQ(z.skin_scale, 0.5f);
    }
    kx2::set_skin_scale(zones, 0, 100, 1.f);
    // With a width of 0 the result is 1 / 1080, not 0 and not 100 / 1080. This fits the shorter
    // side being used with a lower limit of 1.
    EXPECT_FLOAT_EQ(zones[13].resolution_scale, 1.f / 1080.f);
}

TEST(Render, PassesThePlateThrough) {
    std::vector<hostweave::Pixel> in(4 * 3), out(4 * 3);
    // Each pixel's red is its index, so a shifted or swapped row would be noticed.
    for (size_t i = 0; i < in.size(); ++i) in[i].r = static_cast<float>(i);
    kx2test::FakeRenderContext ctx;
    ctx.in_buf = hostweave::ImageBuf::wrap(in.data(), 4, 3, 4);
    ctx.out_buf = hostweave::ImageBuf::wrap(out.data(), 4, 3, 4);
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    p.render(ctx);
    // Pixel 11 is the last one, column 3 of row 2. Reading it from the vector works because the
    // wrapped output buffer writes into that memory.
    EXPECT_EQ(out[11].r, 11.f);
    ctx.in_buf = {};
    // A marker the plate never contains. With an empty input buffer render must return without
    // touching the output, so the -1 stays.
    out[0].r = -1;
    p.render(ctx);
    EXPECT_EQ(out[0].r, -1.f);
}

}  // namespace

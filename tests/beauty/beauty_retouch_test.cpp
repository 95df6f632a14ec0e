// Skin smoothing and the single-zone retouch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/single_zone.h"
#include "beauty/skin_smooth.h"
#include "src/image_filters.h"
#include "beauty_test_head.h"

namespace {

// Builds an enabled zone from the four retouch settings and the skin scale ds; what is not set
// here keeps the default of the config type.
kx2::BeautyZoneConfig zone_with(float smoothing, float detail, float contrast, float shine, float ds = 1.f) {
    kx2::BeautyZoneConfig z;
    z.enabled = true;
    z.smoothing = smoothing;
    z.skin_detail = detail;
    z.contrast = contrast;
    z.shine = shine;
    z.skin_scale = ds;
    return z;
}

TEST(BeautySmoothParams, DerivedFromTheZone) {
    struct Case {
        kx2::BeautyZoneConfig zone;
        bool skip;
        float sigma, detail;
        int radius;
        float contrast, shine;
        int footprint;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The two scales multiply: 10 x 0.5 x 2 gives sigma 10 again, so this row expects the same
    // figures as an unscaled smoothing of 10.
    kx2::BeautyZoneConfig scaled = zone_with(10.f, 0.f, 0.f, 0.f, 0.5f);
    scaled.resolution_scale = 2.f;
    // The detail weight is 1 - detail / 100 with a ceiling of 5: 100 gives 0, -400 gives 5 and
    // -1000 stays at 5. The footprint starts at 8 and grows by 4 x sigma and by the contrast
    // radius, so sigma 10 gives 48, and radius 50 on top gives 98. Smoothing of 0.04 counts as
    // none, shine stops at 1, and NaN settings act like zeros.
    const Case cases[] = {
        {zone_with(0, 0, 0, 0), true, 0, 1, 0, 0, 0, 8},
        {zone_with(0.04f, 0, 0, 0), true, 0, 1, 0, 0, 0, 8},
        {zone_with(10, 100, 0, 0), false, 10, 0, 0, 0, 0, 48},
        {zone_with(10, -400, 0, 0), false, 10, 5, 0, 0, 0, 48},
        {zone_with(10, -1000, 0, 0), false, 10, 5, 0, 0, 0, 48},
        {zone_with(10, 0, 100, 0), false, 10, 1, 50, 1, 0, 98},
        {zone_with(10, 0, 20, 0), false, 10, 1, 18, 0.7f, 0, 66},
        {zone_with(0, 0, 0, 100), false, 0, 1, 0, 0, 1, 216},
        {zone_with(0, 0, 0, 250), false, 0, 1, 0, 0, 1, 216},
        {scaled, false, 10, 1, 0, 0, 0, 48},
        {zone_with(nan, nan, nan, nan, nan), true, 0, 1, 0, 0, 0, 8},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        const kx2::SkinSmoothParams p = kx2::skin_smooth_params(c.zone);
        EXPECT_EQ(p.skip, c.skip) << i;
        EXPECT_FLOAT_EQ(p.sigma, c.sigma) << i;
        EXPECT_FLOAT_EQ(p.detail, c.detail) << i;
        EXPECT_EQ(p.contrast_radius, c.radius) << i;
        EXPECT_FLOAT_EQ(p.contrast, c.contrast) << i;
        EXPECT_FLOAT_EQ(p.shine, c.shine) << i;
        EXPECT_EQ(p.footprint, c.footprint) << i;
    }
    EXPECT_FLOAT_EQ(kx2::skin_smooth_params(zone_with(0, 0, 0, 100)).shine_sigma, 30.f);
}

TEST(BeautySmoothParams, FeedbackRectangleAndShineKey) {
    // The expected values split one blur into three passes whose widths halve. For sigma 10 they
    // are about 8.73, 4.36 and 2.18, and their squares add up to 100, the square of the whole. The
    // results here are sqrt(2) over the first and the last width, about 0.162 and 0.648.
    EXPECT_FLOAT_EQ(kx2::skin_smooth_inv(10.f, 0, 3), static_cast<float>(std::sqrt(2.0) / (10 * std::sqrt(3.0) * 4 / std::sqrt(63.0))));
    EXPECT_FLOAT_EQ(kx2::skin_smooth_inv(10.f, 2, 3), static_cast<float>(std::sqrt(2.0) / (10 * std::sqrt(3.0) / std::sqrt(63.0))));
    // Sigma 0 would divide by zero; the width is held at 0.0001 instead.
    EXPECT_FLOAT_EQ(kx2::skin_smooth_inv(0.f, 0, 3), static_cast<float>(std::sqrt(2.0) / 0.0001));
    int rect[4];
    // The bounds are x0, y0, x1, y1 with the last column and row included. Here x0 = 5 lies beyond
    // x1 = 4, which marks an empty mask, and the function answers false.
    const int bad[4] = {5, 0, 4, 3};
    EXPECT_FALSE(kx2::skin_smooth_rect(bad, 10, 10, 2, rect));
    const int b[4] = {1, 2, 8, 3};
    ASSERT_TRUE(kx2::skin_smooth_rect(b, 10, 10, 2, rect));
    // The result is half-open and clipped to the image. With footprint 2, columns 1 to 8 become -1
    // to 11 and are cut to 0 to 10, while rows 2 to 3 become 0 to 6.
    EXPECT_EQ(std::vector<int>(rect, rect + 4), (std::vector<int>{0, 0, 10, 6}));
    // A negative footprint counts as 0, so the rectangle does not shrink below the mask: columns 1
    // to 8 give 1 to 9 in half-open form.
    ASSERT_TRUE(kx2::skin_smooth_rect(b, 10, 10, -5, rect));
    EXPECT_EQ(std::vector<int>(rect, rect + 4), (std::vector<int>{1, 2, 9, 4}));
    float lo[3], hi[3], wd[3], skin[3], white[3];
    kx2::skin_shine_key(lo, hi, wd);
    const float w1[3] = {1, 1, 1};
    kx2::shine_lch(kx2::kShineSkin, skin);
    kx2::shine_lch(w1, white);
    for (int k = 0; k < 3; ++k) {
        // The key spans the range from the skin colour to white in each component. Skin may lie
        // above or below white, so the two ends have to be sorted component by component.
        EXPECT_FLOAT_EQ(lo[k], std::min(skin[k], white[k]));
        EXPECT_FLOAT_EQ(hi[k], std::max(skin[k], white[k]));
    }
    // White has no chroma, and its lightness of 100 is divided by 105, which gives about 0.952 and
    // not 1.
    EXPECT_NEAR(white[1], 0.f, 1e-3);
    EXPECT_NEAR(white[2], 100.f / 105.f, 1e-3);
    EXPECT_EQ(std::vector<float>(wd, wd + 3), (std::vector<float>{1.f, 0.05f, 0.1f}));
}

// Standard deviation of channel c over the half-open rectangle x0..x1, y0..y1 of an image w pixels
// wide. The rectangle must hold at least one pixel, since the sums are divided by the count.
double channel_std(const std::vector<float>& img, int c, int x0, int y0, int x1, int y1, int w) {
    double s = 0, s2 = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double v = img[4 * (static_cast<size_t>(y) * w + x) + c];
            s += v;
            s2 += v * v;
            ++n;
        }
    const double m = s / n;
    // On a flat area, rounding can push the mean of squares slightly below the squared mean; the
    // floor at 0 keeps the square root from returning NaN.
    return std::sqrt(std::max(0.0, s2 / n - m * m));
}

TEST(BeautySkinSmooth, SkipMaskAndCornerCases) {
    const int W = 24, H = 20;
    const std::vector<float> in = kx2test::noisy_skin(W, H, 0.05f);
    std::vector<float> out(in.size()), mask(static_cast<size_t>(W) * H, 0.f);
    // One set pixel, so that it is the skip flag and not an empty mask that stops the smoothing.
    // As out starts as zeros, the equality shows that skipping copies the source across.
    mask[5 * W + 5] = 1.f;
    kx2::skin_smooth(out.data(), in.data(), mask.data(), W, H, kx2::skin_smooth_params(zone_with(0, 0, 0, 0)));
    EXPECT_EQ(out, in);
    std::fill(mask.begin(), mask.end(), 0.f);
    // Now the settings do ask for smoothing, and the empty mask is what leaves the picture as it
    // is.
    kx2::skin_smooth(out.data(), in.data(), mask.data(), W, H, kx2::skin_smooth_params(zone_with(5, 100, 0, 0)));
    EXPECT_EQ(out, in);
    // One pixel at the corner: rectangle clipped to the image, still smoothed.
    mask[0] = 1.f;
    kx2::SkinSmoothParams p = kx2::skin_smooth_params(zone_with(2, 100, 0, 0));
    // With sigma 2 the derived footprint would be 16, most of this frame. At 3, the mask pixel at
    // (0, 0) gives the rectangle 0 to 4 both ways, which is the border the loop below tests with x
    // >= 4 || y >= 4.
    p.footprint = 3;
    kx2::skin_smooth(out.data(), in.data(), mask.data(), W, H, p);
    bool changed_inside = false;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = static_cast<size_t>(y) * W + x;
            if (x >= 4 || y >= 4) {
                for (int c = 0; c < 4; ++c) ASSERT_EQ(out[4 * i + c], in[4 * i + c]);
            } else {
                changed_inside |= out[4 * i + 1] != in[4 * i + 1];
                ASSERT_EQ(out[4 * i], in[4 * i]);
            }
        }
    EXPECT_TRUE(changed_inside);
    // A 1-pixel-wide rectangle is not smoothed.
    std::vector<float> one_col = kx2test::noisy_skin(1, H, 0.05f), one_out(one_col.size());
    // The mask is full and p is the setting that has just smoothed the corner, so the width of 1
    // is the one reason left for the copy.
    std::vector<float> m1(H, 1.f);
    kx2::skin_smooth(one_out.data(), one_col.data(), m1.data(), 1, H, p);
    EXPECT_EQ(one_out, one_col);
}

TEST(BeautySkinSmooth, NoisySkinLosesItsNoiseAndKeepsItsMean) {
    const int W = 64, H = 64;
    const std::vector<float> in = kx2test::noisy_skin(W, H, 0.03f);
    std::vector<float> out(in.size());
    // Measured on the middle 32 x 32 pixels, away from the frame's edges, where a blur has fewer
    // neighbours to average.
    const double before = channel_std(in, 1, 16, 16, 48, 48, W);
    double last = 0;
    // Detail weight 0, 0.5, 1: the less detail comes back, the smoother.
    for (float detail : {100.f, 50.f, 0.f}) {
        kx2::skin_smooth_image(out.data(), in.data(), W, H, kx2::skin_smooth_params(zone_with(6.f, detail, 0, 0)));
        const double after = channel_std(out, 1, 16, 16, 48, 48, W);
        if (detail == 100.f) { EXPECT_LT(after, 0.25 * before); }
        // The order of the loop matters: each round gives back more detail than the one before, so
        // the noise must rise from round to round. The first round is compared with 0.
        EXPECT_GT(after, last);
        last = after;
        double mean_in = 0, mean_out = 0;
        // Smoothing may spread values around but must not brighten or darken the skin, so the mean
        // over the whole frame has to hold to within 0.002.
        for (size_t i = 0; i < in.size() / 4; ++i) {
            mean_in += in[4 * i + 2];
            mean_out += out[4 * i + 2];
            ASSERT_EQ(out[4 * i], in[4 * i]);
        }
        EXPECT_NEAR(mean_out / (in.size() / 4), mean_in / (in.size() / 4), 2e-3);
    }
    // After the loop, last belongs to detail weight 1, where the detail comes back in full; the
    // noise may then be near the source's, but not above one and a half times it.
    EXPECT_LT(last, 1.5 * before);
}

TEST(BeautySkinSmooth, ContrastStopsSmoothingAtAnEdge) {
    // Left half dark, right half light, plus noise.
    const int W = 48, H = 16;
    std::vector<float> in = kx2test::noisy_skin(W, H, 0.02f);
    // Columns 0 to 23 are darkened by 0.4 in the three colour channels, with alpha left alone.
    // This puts a step between columns 23 and 24.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W / 2; ++x)
            for (int c = 1; c <= 3; ++c) in[4 * (static_cast<size_t>(y) * W + x) + c] -= 0.4f;
    std::vector<float> plain(in.size()), stopped(in.size());
    kx2::skin_smooth_image(plain.data(), in.data(), W, H, kx2::skin_smooth_params(zone_with(12, 100, 0, 0)));
    // The same smoothing as for plain, with contrast at 100 added, so any difference between the
    // two results comes from the contrast term.
    kx2::skin_smooth_image(stopped.data(), in.data(), W, H, kx2::skin_smooth_params(zone_with(12, 100, 100, 0)));
    // The step stays at least as sharp with the contrast term.
    const size_t l = 4 * (8 * W + W / 2 - 1) + 1, r = 4 * (8 * W + W / 2) + 1;
    EXPECT_GE(stopped[r] - stopped[l], plain[r] - plain[l] - 1e-4f);
    // The line above would also hold if both results had lost the step; this one demands that most
    // of the 0.4 survives.
    EXPECT_GT(stopped[r] - stopped[l], 0.3f);
}

TEST(BeautySkinSmooth, ShineLeavesDarkerPixelsAlone) {
    // A dark dot in bright skin: its thrice-blurred surroundings are brighter
    // than its once-blurred value would need, so ratio 1 and no change there.
    const int W = 32, H = 32;
    // The background is flat and free of noise, and the zone asks for shine without smoothing, so
    // a change at the dot could only come from the shine step.
    std::vector<float> in(4 * W * H);
    for (int i = 0; i < W * H; ++i) {
        in[4 * i] = 1.f;
        in[4 * i + 1] = 0.95f;
        in[4 * i + 2] = 0.85f;
        in[4 * i + 3] = 0.8f;
    }
    for (int y = 14; y < 18; ++y)
        for (int x = 14; x < 18; ++x) {
            const size_t i = 4 * (static_cast<size_t>(y) * W + x);
            in[i + 1] = 0.3f, in[i + 2] = 0.2f, in[i + 3] = 0.15f;
        }
    std::vector<float> out(in.size());
    kx2::skin_smooth_image(out.data(), in.data(), W, H, kx2::skin_smooth_params(zone_with(0, 0, 0, 100)));
    // Pixel (16, 16) lies inside the 4 x 4 dot, which covers rows and columns 14 to 17.
    const size_t centre = 4 * (16 * W + 16);
    for (int c = 1; c <= 3; ++c) EXPECT_NEAR(out[centre + c], in[centre + c], 1e-4f);
}

// ---- single zone ------------------------------------------------------

struct ZoneFixture {
    int w = 32, h = 24;
    std::vector<float> frame;
    kx2::ZoneMask zone;
    kx2::BeautyGlobalConfig global;
    kx2::BeautyZoneConfig cfg;
    ZoneFixture() {
        frame = kx2test::noisy_skin(w, h, 0.04f);
        // Size and data have to agree with the frame handed over;
        // BeautySingleZone.BadInputDoesNothing shows that a mask of another size leaves the frame
        // alone.
        zone.width = w;
        zone.height = h;
        zone.data.assign(static_cast<size_t>(w) * h, 0.f);
        // A block of 16 x 12 pixels whose first column and first row are at 0.3. That gives the
        // tests full mask, soft edge and empty surroundings in one frame.
        for (int y = 6; y < 18; ++y)
            for (int x = 8; x < 24; ++x) zone.data[static_cast<size_t>(y) * w + x] = (x == 8 || y == 6) ? 0.3f : 1.f;
        global.enable = true;
        cfg.enabled = true;
        // A keyer wide open around the skin colours.
        cfg.keyer_dark = {150, 100, 80};
        cfg.keyer_light = {255, 200, 170};
        cfg.hue_tol = cfg.sat_tol = cfg.light_tol = 100.f;
    }
    size_t n() const { return static_cast<size_t>(w) * h; }
};

TEST(BeautySingleZone, IdentityWithNothingToDo) {
    ZoneFixture f;
    std::vector<float> out = f.frame;
    kx2::process_single_zone(out.data(), out.data(), f.zone, nullptr, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);
    // A tolerance and not equality: blending a pixel with itself through a partial mask can round
    // its last bits.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], f.frame[i], 1e-6f) << i;
    f.cfg.enabled = false;
    // Strong smoothing on a disabled zone, so it is the enabled flag that has to stop it.
    f.cfg.smoothing = 10.f;
    kx2::process_single_zone(out.data(), out.data(), f.zone, nullptr, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], f.frame[i], 1e-6f) << i;
}

TEST(BeautySingleZone, SmoothsInsideAndLeavesOutsideAlone) {
    ZoneFixture f;
    f.cfg.smoothing = 6.f;
    f.cfg.skin_detail = 100.f;
    f.cfg.mask_blur = 3.f;  // spreads past the zone; the zone's own footprint cuts it
    std::vector<float> out = f.frame;
    kx2::BeautyScratch scratch;
    kx2::process_single_zone(out.data(), out.data(), f.zone, nullptr, f.cfg, f.w, f.h, &f.global, &scratch, nullptr);
    for (size_t i = 0; i < f.n(); ++i) {
        ASSERT_EQ(out[4 * i], f.frame[4 * i]);
        if (f.zone.data[i] < 0.001f) {
            for (int c = 1; c <= 3; ++c) ASSERT_EQ(out[4 * i + c], f.frame[4 * i + c]) << i;
        }
    }
    // The measured area, columns 10 to 21 and rows 8 to 15, lies wholly where the mask is 1, so
    // neither the soft edge nor the untouched surroundings dilute the result.
    EXPECT_LT(channel_std(out, 1, 10, 8, 22, 16, f.w), 0.5 * channel_std(f.frame, 1, 10, 8, 22, 16, f.w));
    // The caller's scratch was really used: its smoothing buffer has grown to at least four floats
    // a pixel.
    EXPECT_GE(scratch.smooth.size(), 4 * f.n());
}

// A zone that retouches keeps the retouch of its mean-filled source on its
// soft edges (0.3 here): nothing of the unfilled source is handed back.
TEST(BeautySingleZone, RetouchingZoneKeepsItsSmoothedEdges) {
    ZoneFixture f;
    f.cfg.smoothing = 6.f;
    f.cfg.skin_detail = 100.f;
    std::vector<float> out = f.frame;
    kx2::process_single_zone(out.data(), out.data(), f.zone, nullptr, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);

    const size_t n = f.n();
    std::vector<float> k(n, 0.f), m(n), x(4 * n), t(4 * n), expect = f.frame;
    // The expected result is rebuilt step by step from the filters. The key colours go from bytes
    // to 0..1 before the conversion, and the zone's tolerances of 100 become 1 in the call below.
    const hostweave::HSL dark = hostweave::RGBtoHSL(150 / 255.f, 100 / 255.f, 80 / 255.f);
    const hostweave::HSL light = hostweave::RGBtoHSL(1.f, 200 / 255.f, 170 / 255.f);
    hostweave::ComputeKeyerMask(k.data(), f.frame.data(), f.w, f.h, dark, light, 1.f, 1.f, 1.f);
    // The working mask is the zone times the key. The fill, the smoothing and the composite that
    // follow have to use this same product, or the soft edges would not match.
    for (size_t i = 0; i < n; ++i) m[i] = f.zone.data[i] * k[i];
    const kx2::SkinSmoothParams p = kx2::skin_smooth_params(f.cfg);
    // The fill reaches 10 pixels further than sigma, 16 here, so the blur finds skin values beyond
    // the mask instead of the background.
    hostweave::MaskExtendSource4(x.data(), f.frame.data(), m.data(), f.w, f.h, p.sigma + 10.f);
    kx2::skin_smooth(t.data(), x.data(), m.data(), f.w, f.h, p);
    hostweave::ColorCorrect(t.data(), f.w, f.h, 0.f, 0.f, 0.f);
    // expect began as the source frame, so the retouched pixels are laid over the original and not
    // over the filled copy.
    hostweave::MaskedComposite(expect.data(), t.data(), m.data(), f.w, f.h);
    int edge_checked = 0;
    for (size_t i = 0; i < 4 * n; ++i) ASSERT_NEAR(out[i], expect[i], 1e-6f) << i;
    // Column 8 holds the 0.3 edge in rows 7 to 17. The count makes sure that soft pixels were
    // among those compared.
    for (int y = 7; y < 18; ++y) edge_checked += f.zone.data[static_cast<size_t>(y) * f.w + 8] == 0.3f;
    EXPECT_GT(edge_checked, 0);
}

TEST(BeautySingleZone, DebugViewsAndShowMask) {
    ZoneFixture f;
    kx2::ZoneMask excl = f.zone;
    std::fill(excl.data.begin(), excl.data.end(), 0.f);
    // Excludes the single pixel (10, 10), which lies in the full part of the zone, so its effect
    // cannot be mistaken for the zone's own border.
    excl.data[10 * f.w + 10] = 1.f;
    // Remove colour 1 black (off), colour 2 set on the whole frame's hue.
    f.cfg.remove2 = {204, 153, 128};
    f.cfg.remove2_hue_tol = f.cfg.remove2_sat_tol = f.cfg.remove2_light_tol = 50.f;
    for (int view = 1; view <= 3; ++view) {
        f.global.debug = view;
        std::vector<float> out = f.frame;
        kx2::process_single_zone(out.data(), out.data(), f.zone, &excl, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);
        int below_one = 0;
        for (size_t i = 0; i < f.n(); ++i) {
            ASSERT_EQ(out[4 * i], 1.f);
            ASSERT_EQ(out[4 * i + 1], out[4 * i + 2]);
            const float v = out[4 * i + 1];
            // View 1 is the bare zone mask: the excluded pixel still shows its full value here,
            // and drops to 0 in view 3.
            if (view == 1) { ASSERT_EQ(v, f.zone.data[i]); }
            if (view == 2) below_one += v < 0.999f;  // the remove colour cuts the key
            if (view == 3 && (f.zone.data[i] == 0.f || i == static_cast<size_t>(10 * f.w + 10))) { ASSERT_EQ(v, 0.f); }
        }
        if (view == 2) { EXPECT_GT(below_one, 0); }
    }
    // Show Mask: white by the mask, alpha from the source, no retouch.
    f.global.debug = 0;
    f.cfg.remove2 = {0, 0, 0};
    f.cfg.mask_shown = true;
    f.cfg.smoothing = 10.f;
    std::vector<float> out = f.frame;
    kx2::process_single_zone(out.data(), out.data(), f.zone, nullptr, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);
    // Pixel (12, 10) sits where the mask is 1 and pixel 0 lies outside the zone, so the two show
    // both ends of the blend towards white.
    const size_t full = 10 * f.w + 12, none = 0;
    for (int c = 1; c <= 3; ++c) {
        EXPECT_NEAR(out[4 * full + c], 1.f, 1e-6f);
        EXPECT_EQ(out[4 * none + c], f.frame[4 * none + c]);
    }
    EXPECT_EQ(out[4 * full], f.frame[4 * full]);
}

TEST(BeautySingleZone, ThresholdsAreStrict) {
    // Choke 0.4 and blur 0.5 do nothing; grain 0.01 does nothing; colour
    // shifts below 0.01 do nothing: the result equals the plain identity.
    ZoneFixture f;
    f.cfg.mask_choke = 0.4f;
    f.cfg.mask_blur = 0.5f;
    f.cfg.grain_preserve = 0.01f;
    f.cfg.grain_size = 2.f;
    f.cfg.hue_shift = 0.009f;
    f.cfg.sat_shift = -0.009f;
    std::vector<float> out = f.frame;
    kx2::process_single_zone(out.data(), out.data(), f.zone, nullptr, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], f.frame[i], 1e-6f);
    // Grain 0.02 runs: grain of the source comes back on top of it.
    f.cfg.grain_preserve = 0.02f;
    // A fresh copy of the source, so that a change can only come from the grain step, now just
    // above its limit of 0.01.
    out = f.frame;
    kx2::process_single_zone(out.data(), out.data(), f.zone, nullptr, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);
    bool changed = false;
    for (size_t i = 0; i < out.size(); ++i) changed |= std::fabs(out[i] - f.frame[i]) > 1e-6f;
    EXPECT_TRUE(changed);
}

TEST(BeautySingleZone, BadInputDoesNothing) {
    ZoneFixture f;
    std::vector<float> out = f.frame;
    // Its data fits its own 2 x 2 size but not the 32 x 24 frame, so the mismatch with the frame
    // is what gets it refused.
    kx2::ZoneMask small;
    small.width = 2;
    small.height = 2;
    small.data.assign(4, 1.f);
    f.cfg.smoothing = 5.f;
    kx2::process_single_zone(out.data(), out.data(), small, nullptr, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);
    // A null output, and below it a width of 0 along with undersized extra masks; both must return
    // before touching a pixel.
    kx2::process_single_zone(nullptr, out.data(), f.zone, nullptr, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);
    kx2::process_single_zone(out.data(), out.data(), f.zone, &small, f.cfg, 0, f.h, &f.global, nullptr, &small);
    EXPECT_EQ(out, f.frame);
    // NaN settings are harmless.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    f.cfg.smoothing = f.cfg.mask_blur = f.cfg.mask_choke = f.cfg.hue_shift = f.cfg.grain_preserve = nan;
    f.cfg.keyer_blur = nan;
    kx2::process_single_zone(out.data(), out.data(), f.zone, nullptr, f.cfg, f.w, f.h, &f.global, nullptr, nullptr);
    // The zone is valid and runs this time, so finite pixels are asked for and not an unchanged
    // frame.
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace

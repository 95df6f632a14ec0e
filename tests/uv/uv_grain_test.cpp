// Rewrap difference mask, plate grain restore and synthetic grain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/image_filters.h"
#include "src/parallel_range.h"
#include "uv/grain_noise_lanes.h"
#include "uv/kx2_synthetic_grain.h"
#include "uv/uv_rewrap_grain.h"

using hostweave::ImageBuf;
using hostweave::Pixel;

namespace {

struct Img {
    std::vector<Pixel> px;
    ImageBuf buf;
    Img(int w, int h, Pixel fill = Pixel{0.4f, 0.5f, 0.6f, 1.0f}) : px(static_cast<size_t>(w) * h, fill) {
        buf = ImageBuf::wrap(px.data(), w, h, w);
    }
    Pixel& at(int x, int y) { return buf.at(x, y); }
};

// A plate with fine grain: a checker of small amplitude.
Img grainy_plate(int w, int h) {
    Img p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float g = ((x + y) & 1) ? 0.03f : -0.03f;
            p.at(x, y) = Pixel{0.4f + g, 0.5f + g, 0.6f + g, 1.0f};
        }
    return p;
}

}  // namespace

TEST(UvGrain, DiffMaskOfIdenticalImagesIsZeroAndShowsOnlyChanges) {
    Img out(40, 30), ref(40, 30);
    std::vector<float> mask;
    int x0, y0, w, h;
    ASSERT_TRUE(uvgrain::build_rewrap_diff_mask(out.buf, ref.buf, 0, 0, 50, mask, x0, y0, w, h));
    for (float v : mask) EXPECT_EQ(v, 0.0f);
    for (int y = 5; y < 25; ++y)
        for (int x = 5; x < 25; ++x) out.at(x, y).r = 0.9f;
    out.at(2, 2).r = 0.9f;
    out.at(2, 2).a = 0.5f;  // changed but not opaque
    uvgrain::show_rewrap_diff_mask(out.buf, ref.buf, 0, 0, 50);
    EXPECT_NEAR(out.at(15, 15).r, 1.0f, 1e-4f);
    EXPECT_EQ(out.at(15, 15).a, 1.0f);
    EXPECT_NEAR(out.at(37, 27).r, 0.0f, 1e-6f);
    EXPECT_EQ(out.at(37, 27).a, 1.0f);
    EXPECT_EQ(out.at(2, 2).a, 0.0f);
    EXPECT_EQ(out.at(2, 2).r, 0.0f);
    EXPECT_GT(out.at(4, 15).r, 0.05f);  // soft edge: grey
    EXPECT_LT(out.at(4, 15).r, 0.95f);
}

TEST(UvGrain, SensitivityIsClampedAndOffsetsPairPixels) {
    Img out(30, 30), ref(30, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) out.at(x, y).r += 0.003f;  // just above c at 100, below at 0
    std::vector<float> m150, m100, mneg, m0;
    int x0, y0, w, h;
    uvgrain::build_rewrap_diff_mask(out.buf, ref.buf, 0, 0, 150, m150, x0, y0, w, h);
    uvgrain::build_rewrap_diff_mask(out.buf, ref.buf, 0, 0, 100, m100, x0, y0, w, h);
    uvgrain::build_rewrap_diff_mask(out.buf, ref.buf, 0, 0, -5, mneg, x0, y0, w, h);
    uvgrain::build_rewrap_diff_mask(out.buf, ref.buf, 0, 0, 0, m0, x0, y0, w, h);
    EXPECT_EQ(m150, m100);
    EXPECT_EQ(mneg, m0);
    EXPECT_GT(m100[15 * 30 + 15], 0.0f);
    EXPECT_EQ(m0[15 * 30 + 15], 0.0f);

    Img small(20, 20);
    small.at(10, 0).g = 0.9f;  // pairs with output (0, 5)
    Img plain(30, 30, Pixel{0.4f, 0.5f, 0.6f, 1.0f});
    std::vector<float> mask;
    ASSERT_TRUE(uvgrain::build_rewrap_diff_mask(plain.buf, small.buf, -10, 5, 50, mask, x0, y0, w, h));
    EXPECT_EQ(x0, 0);
    EXPECT_EQ(y0, 5);
    EXPECT_EQ(w, 10);
    EXPECT_EQ(h, 20);
    EXPECT_GT(mask[0], 0.0f);
    EXPECT_FALSE(uvgrain::build_rewrap_diff_mask(plain.buf, small.buf, 40, 0, 50, mask, x0, y0, w, h));
}

TEST(UvGrain, PlateRestorePutsGrainBackWhereItWasLost) {
    const int W = 96, H = 80;
    Img plate = grainy_plate(W, H);
    Img out = grainy_plate(W, H);
    // A smooth patch (grain lost) in the middle.
    for (int y = 30; y < 50; ++y)
        for (int x = 30; x < 60; ++x) out.at(x, y) = Pixel{0.4f, 0.5f, 0.6f, 1.0f};
    const std::vector<Pixel> before = out.px;
    kx2::reinject_plate_grain(out.buf, plate.buf, 0, 0, 1.0f, 100.0f, 50.0f, false);
    // The centre of the patch gets grain back with the plate's sign.
    const float d0 = out.at(45, 40).r - 0.4f, d1 = out.at(46, 40).r - 0.4f;
    EXPECT_GT(d0 * (plate.at(45, 40).r - 0.4f), 0.0f);
    EXPECT_GT(d1 * (plate.at(46, 40).r - 0.4f), 0.0f);
    EXPECT_EQ(out.at(45, 40).a, 1.0f);
    // Far from the patch nothing was lost.
    EXPECT_NEAR(out.at(5, 5).r, before[5 * W + 5].r, 1e-3f);

    // Identical output: nothing to do; amount 0.01 without the mask: nothing.
    Img same = grainy_plate(W, H);
    const auto same_before = same.px;
    kx2::reinject_plate_grain(same.buf, plate.buf, 0, 0, 1.0f, 100.0f, 50.0f, false);
    EXPECT_EQ(0, std::memcmp(same.px.data(), same_before.data(), same_before.size() * sizeof(Pixel)));
    Img weak = grainy_plate(W, H);
    for (int y = 30; y < 50; ++y)
        for (int x = 30; x < 60; ++x) weak.at(x, y) = Pixel{0.4f, 0.5f, 0.6f, 1.0f};
    const auto weak_before = weak.px;
    kx2::reinject_plate_grain(weak.buf, plate.buf, 0, 0, 1.0f, 0.01f, 50.0f, false);
    EXPECT_EQ(0, std::memcmp(weak.px.data(), weak_before.data(), weak_before.size() * sizeof(Pixel)));
    // With the mask shown, whatever the amount.
    kx2::reinject_plate_grain(weak.buf, plate.buf, 0, 0, 1.0f, 0.0f, 50.0f, true);
    EXPECT_GT(weak.at(45, 40).r, 0.5f);
    EXPECT_EQ(weak.at(45, 40).r, weak.at(45, 40).g);
}

TEST(UvGrain, FlatPlateNeverReceivesGrain) {
    Img plate(64, 64), out(64, 64);
    for (int y = 20; y < 40; ++y)
        for (int x = 20; x < 40; ++x) out.at(x, y).r = 0.2f;
    const auto before = out.px;
    kx2::reinject_plate_grain(out.buf, plate.buf, 0, 0, 1.0f, 100.0f, 100.0f, false);
    EXPECT_EQ(0, std::memcmp(out.px.data(), before.data(), before.size() * sizeof(Pixel)));
}

TEST(UvSyntheticGrain, QuietSettingsLeaveTheImage) {
    kx2::SyntheticGrainSettings s;
    Img img(32, 32);
    const auto before = img.px;
    s.intensity = 0.00009f;
    kx2::apply_synthetic_grain_in_place(img.buf, 0, 0, 1.0, 24.0, 1.0f, 1.0f, s, nullptr, 0, 0, 0, 0, 1.0f);
    s.intensity = 0.05f;
    s.mix = 0.0009f;
    kx2::apply_synthetic_grain_in_place(img.buf, 0, 0, 1.0, 24.0, 1.0f, 1.0f, s, nullptr, 0, 0, 0, 0, 1.0f);
    EXPECT_EQ(0, std::memcmp(img.px.data(), before.data(), before.size() * sizeof(Pixel)));
}

TEST(UvSyntheticGrain, DeterministicPerFrameAndChangesNextFrame) {
    kx2::SyntheticGrainSettings s;
    auto run = [&](double t) {
        Img img(48, 32);
        kx2::apply_synthetic_grain_in_place(img.buf, 3, 4, t, 24.0, 1.0f, 1.0f, s, nullptr, 0, 0, 0, 0, 1.0f);
        return img.px;
    };
    const auto a = run(1.0), b = run(1.0), c = run(1.0 + 1.0 / 24);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(Pixel)));
    EXPECT_NE(0, std::memcmp(a.data(), c.data(), a.size() * sizeof(Pixel)));
    double moved = 0;
    for (const Pixel& p : a) moved += std::fabs(p.r - 0.4f);
    EXPECT_GT(moved, 0.0);
}

TEST(UvSyntheticGrain, MonochromeNoiseAndLimiter) {
    kx2::SyntheticGrainSettings s;
    s.saturation = 0.0f;
    s.amp_r = s.amp_g = s.amp_b = 1.0f;
    s.intensity = 0.5f;
    Img img(64, 8, Pixel{0.5f, 0.5f, 0.5f, 1.0f});
    kx2::apply_synthetic_grain_in_place(img.buf, 0, 0, 0.5, 24.0, 1.0f, 1.0f, s, nullptr, 0, 0, 0, 0, 1.0f);
    int changed = 0;
    for (const Pixel& p : img.px) {
        EXPECT_FLOAT_EQ(p.r - 0.5f, p.g - 0.5f);
        EXPECT_FLOAT_EQ(p.g - 0.5f, p.b - 0.5f);
        changed += p.r != 0.5f;
    }
    EXPECT_GT(changed, 100);
    // The limiter takes the smaller room on either side whichever way a step
    // goes: a pixel at alpha (no room above) keeps its colour, and one near 0
    // moves at most its own value either way, so every channel stays in
    // [0, 2 C] and the grain stays centred on the pixel.
    Img full(64, 8, Pixel{0.8f, 0.8f, 0.8f, 0.8f});
    kx2::apply_synthetic_grain_in_place(full.buf, 0, 0, 0.5, 24.0, 1.0f, 1.0f, s, nullptr, 0, 0, 0, 0, 1.0f);
    for (const Pixel& p : full.px) EXPECT_EQ(p.r, 0.8f);
    const float c = 0.02f;
    Img dark(64, 8, Pixel{c, c, c, 1.0f});
    s.intensity = 5.0f;
    kx2::apply_synthetic_grain_in_place(dark.buf, 0, 0, 0.5, 24.0, 1.0f, 1.0f, s, nullptr, 0, 0, 0, 0, 1.0f);
    int up = 0, down = 0;
    for (const Pixel& p : dark.px) {
        // C + (C / |d|) d lands on 0 up to the rounding of the quotient.
        EXPECT_GE(p.r, -1e-6f);
        EXPECT_LE(p.r, 2.0f * c + 1e-6f);
        up += p.r > c;
        down += p.r < c;
    }
    EXPECT_GT(up, 10);
    EXPECT_GT(down, 10);
}

TEST(UvSyntheticGrain, AspectStretchesCellsAndOctaves) {
    std::vector<float> a(64), b(64);
    // x scale 1/2 (aspect 1): noise at x equals unstretched noise at x / 2.
    grain_noise_scalar_scanline(a.data(), 64, 3.0f, 77u, 0.25f, false, 0, 0.5f, 1.0f);
    std::vector<float> full(128);
    grain_noise_scalar_scanline(full.data(), 128, 3.0f, 77u, 0.25f, false, 0, 1.0f, 1.0f);
    for (int i = 0; i < 64; i += 2) EXPECT_FLOAT_EQ(a[i], full[i / 2]);
    grain_noise_scalar_scanline(b.data(), 64, 3.0f, 77u, 0.25f, true, 0, 1.0f, 1.0f);
    int differ = 0;
    for (int i = 0; i < 64; ++i) {
        EXPECT_LE(std::fabs(b[i]), 1.0f);
        differ += b[i] != full[i];
    }
    EXPECT_GT(differ, 0);
}

TEST(UvSyntheticGrain, OnlyMaskedOpaquePixelsChange) {
    kx2::SyntheticGrainSettings s;
    s.intensity = 0.5f;
    Img out(40, 40), ref(40, 40);
    for (int y = 10; y < 30; ++y)
        for (int x = 10; x < 30; ++x) out.at(x, y).g = 0.2f;
    out.at(20, 20).a = 0.0f;
    const auto before = out.px;
    kx2::apply_rewrap_synthetic_grain(out.buf, ref.buf, 0, 0, 50, s, 2.0, 24.0, 1.0f, 1.0f);
    EXPECT_EQ(0, std::memcmp(&out.at(2, 2), &before[2 * 40 + 2], sizeof(Pixel)));
    EXPECT_EQ(0, std::memcmp(&out.at(20, 20), &before[20 * 40 + 20], sizeof(Pixel)));
    int changed = 0;
    for (int y = 12; y < 28; ++y)
        for (int x = 12; x < 28; ++x) changed += out.at(x, y).g != 0.2f;
    EXPECT_GT(changed, 50);
}

// The rewrap's grain over a changed head on a plate gives the same bytes on
// one row worker as on all of them.
TEST(UvSyntheticGrain, SameResultOnOneThreadAndOnMany) {
    kx2::SyntheticGrainSettings s;
    const Img plate = grainy_plate(300, 200);
    auto run = [&](unsigned threads) {
        Img img(300, 200);
        for (int y = 40; y < 170; ++y)
            for (int x = 60; x < 250; ++x) img.at(x, y) = Pixel{0.7f, 0.45f, 0.35f, 1.0f};
        hostweave::SetParallelRangeLimit(threads);
        kx2::apply_rewrap_synthetic_grain(img.buf, plate.buf, 0, 0, 50.0f, s, 2.0, 24.0, 1.0f, 1.0f);
        hostweave::SetParallelRangeLimit(0);
        return img.px;
    };
    const auto one = run(1), many = run(0);
    EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(Pixel)));
    double moved = 0;
    for (int y = 40; y < 170; ++y) moved += std::fabs(one[static_cast<size_t>(y) * 300 + 100].r - 0.7f);
    EXPECT_GT(moved, 0.0);
}

// A pixel's grain is the same whatever else the mask reaches: a sparse mask
// gives, on its pixels, exactly what the whole-frame grain gives there (with
// the host's offsets and colour noise), and leaves every other pixel.
TEST(UvSyntheticGrain, SparseMaskGivesTheWholeFrameGrainOnItsPixels) {
    kx2::SyntheticGrainSettings s;
    s.intensity = 0.4f;
    s.saturation = 0.6f;
    const int w = 90, h = 40;
    std::vector<float> mask(static_cast<size_t>(w) * h, 0.f);
    for (int y = 0; y < h; ++y)
        for (int x = (y * 7) % 11; x < w; x += 13) mask[static_cast<size_t>(y) * w + x] = 1.f;
    Img whole(w, h), sparse(w, h);
    const auto before = sparse.px;
    kx2::apply_synthetic_grain_in_place(whole.buf, 17, -5, 3.0, 24.0, 1.0f, 1.0f, s, nullptr, 0, 0, 0, 0, 1.0f);
    kx2::apply_synthetic_grain_in_place(sparse.buf, 17, -5, 3.0, 24.0, 1.0f, 1.0f, s, mask.data(), 0, 0, w, h, 1.0f);
    int masked = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        const Pixel& want = mask[i] > 0.f ? whole.px[i] : before[i];
        ASSERT_EQ(0, std::memcmp(&sparse.px[i], &want, sizeof(Pixel))) << i;
        masked += mask[i] > 0.f;
    }
    EXPECT_GT(masked, 200);
}

namespace {

// A changed head on a plate whose edge runs into the frame's corner, with a
// rim of nearly clear pixels (alpha between the grain's floor and the mask's
// cut, and below both) around an opaque core.
Img head_at_edge(int w, int h, int cx, int cy) {
    Img img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float d = std::hypot(static_cast<float>(x - cx), static_cast<float>(y - cy));
            Pixel& p = img.at(x, y);
            if (d < 18.f) {
                p = Pixel{0.7f - 0.004f * d, 0.45f, 0.35f + 0.003f * x, 1.0f};
            } else if (d < 20.f) {
                const float a = ((x + y) % 3 == 0) ? 5e-5f : ((x + y) % 3 == 1 ? 5e-6f : 0.3f);
                p = Pixel{0.6f * a, 0.4f * a, 0.3f * a, a};
            }
        }
    return img;
}

// The difference mask as its steps read one by one: the difference of each
// opaque pixel, blurred, then cut to zero over nearly clear pixels.
std::vector<float> diff_mask_step_by_step(const Img& out, const Img& ref, int ox, int oy, float sensitivity,
                                          int& x0, int& y0, int& w, int& h) {
    x0 = std::max(ox, 0), y0 = std::max(oy, 0);
    w = std::min(ox + ref.buf.width, out.buf.width) - x0;
    h = std::min(oy + ref.buf.height, out.buf.height) - y0;
    const float c = 0.0005f + 0.008f * (1.0f - sensitivity / 100.0f);
    const float range = std::max(1e-6f, 3.0f * c);
    std::vector<float> mask(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const Pixel& o = out.buf.at(x0 + i, y0 + j);
            const Pixel& p = ref.buf.at(x0 + i - ox, y0 + j - oy);
            const float d = std::fabs(o.r - p.r) + std::fabs(o.g - p.g) + std::fabs(o.b - p.b);
            float t = (d - c) / range;
            t = t > 0.0f ? std::min(t, 1.0f) : 0.0f;
            mask[static_cast<size_t>(j) * w + i] = o.a < 0.9f ? 0.0f : t * t * (3.0f - 2.0f * t);
        }
    hostweave::BlurMask(mask.data(), w, h, uvgrain::kDiffMaskSigma);
    uvgrain::kill_mask_off_head(mask, w, h, x0, y0, out.buf, uvgrain::kDiffMaskMinAlpha);
    return mask;
}

struct EdgeCase {
    int w, h, cx, cy, ox, oy;
};

// Heads in a corner, at each edge and inside, with the plate offset either way.
const EdgeCase kEdgeCases[] = {
    {64, 48, 3, 2, 0, 0},   {64, 48, 60, 45, 0, 0}, {64, 48, 30, 24, -10, 5},
    {64, 48, 62, 20, 7, -3}, {97, 33, 10, 30, 0, 0}, {97, 33, 50, 0, -4, -6},
};

}  // namespace

// The mask's difference rows go into the blur as they are computed: the same
// bytes as computing, blurring and cutting the whole mask step by step.
TEST(UvGrain, DiffMaskGivesTheStepByStepBytes) {
    const Img plate = grainy_plate(64, 48);
    for (const EdgeCase& e : kEdgeCases) {
        const Img out = head_at_edge(e.w, e.h, e.cx, e.cy);
        int rx0, ry0, rw, rh;
        const std::vector<float> want = diff_mask_step_by_step(out, plate, e.ox, e.oy, 50.f, rx0, ry0, rw, rh);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            hostweave::SetParallelRangeLimit(threads);
            std::vector<float> mask;
            int x0 = -1, y0 = -1, w = -1, h = -1;
            const bool built = uvgrain::build_rewrap_diff_mask(out.buf, plate.buf, e.ox, e.oy, 50.f, mask, x0, y0, w, h);
            hostweave::SetParallelRangeLimit(0);
            ASSERT_TRUE(built);
            ASSERT_EQ(std::vector<int>({rx0, ry0, rw, rh}), std::vector<int>({x0, y0, w, h}));
            ASSERT_EQ(want.size(), mask.size());
            EXPECT_EQ(0, std::memcmp(want.data(), mask.data(), want.size() * sizeof(float)))
                << e.cx << "," << e.cy << " offset " << e.ox << "," << e.oy << " threads " << threads;
        }
    }
}

// The rewrap's grain skips nearly clear pixels itself instead of cutting them
// out of the mask first: the same bytes as the cut mask's grain, with the head
// at the frame's edges and on 1, 2, 3 and 8 row workers.
TEST(UvSyntheticGrain, RewrapGrainGivesTheCutMasksGrainBytes) {
    kx2::SyntheticGrainSettings s;
    s.intensity = 0.5f;
    const Img plate = grainy_plate(64, 48);
    int reached = 0;
    for (const EdgeCase& e : kEdgeCases) {
        Img want = head_at_edge(e.w, e.h, e.cx, e.cy);
        std::vector<float> mask;
        int x0, y0, w, h;
        ASSERT_TRUE(uvgrain::build_rewrap_diff_mask(want.buf, plate.buf, e.ox, e.oy, 50.f, mask, x0, y0, w, h));
        std::vector<float> uncut;
        ASSERT_TRUE(uvgrain::build_rewrap_diff_mask_uncut(want.buf, plate.buf, e.ox, e.oy, 50.f, uncut, x0, y0, w, h));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const float a = want.buf.at(x0 + i, y0 + j).a;
                reached += a < uvgrain::kDiffMaskMinAlpha && a >= 1e-5f && uncut[static_cast<size_t>(j) * w + i] > 1e-5f;
            }
        kx2::apply_synthetic_grain_in_place(want.buf, e.ox, e.oy, 2.0, 24.0, 1.0f, 1.0f, s, mask.data(), x0, y0, w,
                                            h, 1.0f);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            Img got = head_at_edge(e.w, e.h, e.cx, e.cy);
            hostweave::SetParallelRangeLimit(threads);
            kx2::apply_rewrap_synthetic_grain(got.buf, plate.buf, e.ox, e.oy, 50.f, s, 2.0, 24.0, 1.0f, 1.0f);
            hostweave::SetParallelRangeLimit(0);
            EXPECT_EQ(0, std::memcmp(want.px.data(), got.px.data(), want.px.size() * sizeof(Pixel)))
                << e.cx << "," << e.cy << " offset " << e.ox << "," << e.oy << " threads " << threads;
        }
    }
    // Nearly clear rim pixels above the grain's own alpha floor that the mask
    // reached before its cut: the pixels where skipping and cutting meet.
    EXPECT_GT(reached, 0);
}

namespace {

uint64_t fnv1a(const void* data, size_t bytes) {
    uint64_t h = 1469598103934665603ull;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // namespace

// Eight noise columns at once give the one-column noise bit for bit: cells
// smaller and larger than a pixel, stretched either way, columns left of 0
// and at the end of the exact range, a row on a cell boundary; outside that
// range, or with a coordinate that is not finite, the lanes decline.
TEST(UvSyntheticGrain, NoiseLanesGiveTheOneColumnNoise) {
    struct Case {
        float y, inverse, x_scale;
        int x0;
        uint32_t seed;
    };
    const Case cases[] = {{0.0f, 2.2222223f, 0.5f, 0, 1u},         {37.5f, 1.4814814f, 0.5f, 101, 0x9e3779b9u},
                          {-3.25f, 0.5555556f, 0.5f, -64, 7u},     {1079.0f, 10.0f, 1.0f, 1912, 0xffffffffu},
                          {2.0f, 0.1f, 2.0f, -9, 12345u},          {5.0f, 0.25f, 1.0f, 16777208, 3u},
                          {8.0f, 0.25f, 0.3333333f, -16777216, 99u}, {640.0f, 3.3f, 0.01f, 500000, 42u}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "x0 " << k.x0 << " inverse " << k.inverse);
        std::vector<float> scalar(8);
        grain_noise_scalar_scanline(scalar.data(), 8, k.y, k.seed, k.inverse, false, k.x0, k.x_scale, 1.0f);
        // The row's keys as the one-column code derives them.
        const float fy = k.y * k.inverse * 1.0f;
        const double iy = std::floor(static_cast<double>(fy));
        const float u = static_cast<float>(fy - iy);
        const float wy = u * u * (3.0f - 2.0f * u);
        const uint32_t ky0 = static_cast<uint32_t>(static_cast<int64_t>(iy)) * 2654435761u;
        const uint32_t ky1 = static_cast<uint32_t>(static_cast<int64_t>(iy) + 1) * 2654435761u;
        float lanes[8];
        ASSERT_TRUE(kx2::grain::noise_lanes8(kx2::grain::NoiseRowKeys{k.seed, wy, ky0, ky1}, k.x0, k.inverse,
                                             k.x_scale, lanes));
        EXPECT_EQ(0, std::memcmp(lanes, scalar.data(), sizeof lanes));
    }
    float lanes[8];
    const kx2::grain::NoiseRowKeys keys{1u, 0.5f, 3u, 4u};
    EXPECT_FALSE(kx2::grain::noise_lanes8(keys, int64_t{1} << 25, 1.0f, 1.0f, lanes));
    EXPECT_FALSE(kx2::grain::noise_lanes8(keys, 16777210, 1.0f, 1.0f, lanes));
    EXPECT_FALSE(kx2::grain::noise_lanes8(keys, 1000, 1e30f, 1.0f, lanes));
    EXPECT_FALSE(kx2::grain::noise_lanes8(keys, 1000, NAN, 1.0f, lanes));
    EXPECT_FALSE(kx2::grain::noise_lanes8(keys, 3000000, 2.0f, 1.0f, lanes));
}

// The grain's bytes are those the one-column noise and the two-sided
// limiter gave (hashes of their output): colour and grey grain, stretched cells, two octaves, a host
// offset far off and one placing the frame left of 0, over a mask cut by
// the frame's edges, on 1, 2, 3 and 8 threads.
TEST(UvSyntheticGrain, GrainBytesAreKnown) {
    struct Case {
        float saturation, aspect, size;
        int offset_x, offset_y;
    };
    const Case cases[] = {{0.6f, 1.0f, 0.5f, 0, 0},     {0.0f, 1.0f, 0.5f, 17, -5},  {0.6f, -1.0f, 0.5f, -300, 12},
                          {0.6f, 0.0f, 3.0f, 40, 40},   {1.0f, 1.0f, 0.5f, 40000000, 3}};
    const uint64_t known[] = {1522768422114988971ull, 3148374525181913610ull, 8693960355015091269ull,
                              14619232653379843598ull, 7102572973534554976ull};
    const int w = 160, h = 90;
    std::vector<float> mask(static_cast<size_t>(w + 20) * (h + 10));
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<float>((i * 2654435761u) >> 24) / 255.0f;
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        const Case& k = cases[c];
        kx2::SyntheticGrainSettings s;
        s.intensity = 0.3f;
        s.saturation = k.saturation;
        s.aspect = k.aspect;
        s.size = k.size;
        uint64_t first = 0;
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << "case " << c << ", " << threads << " threads");
            Img img(w, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const float v = 0.1f + 0.8f * static_cast<float>((x * 7 + y * 13) % 97) / 96.0f;
                    img.at(x, y) = Pixel{v, 0.9f - 0.5f * v, 0.3f + 0.2f * v, (x + y) % 17 == 0 ? 0.5f : 1.0f};
                }
            hostweave::SetParallelRangeLimit(threads);
            kx2::apply_synthetic_grain_in_place(img.buf, k.offset_x, k.offset_y, 1.5, 24.0, 1.0f, 1.0f, s,
                                                mask.data(), -12, -6, w + 20, h + 10, 0.8f);
            hostweave::SetParallelRangeLimit(0);
            const uint64_t got = fnv1a(img.px.data(), img.px.size() * sizeof(Pixel));
            if (threads == 1u) first = got;
            EXPECT_EQ(got, first);
            EXPECT_EQ(got, known[c]);
        }
    }
}

namespace {

// A plate with a changed head on a copy of it: outside the head the output
// keeps the plate's bytes (as the render leaves them), inside the colour
// moves by uneven steps, some below the mask's threshold.
struct ChangedHead {
    int w, h;       // the output
    int cx, cy, r;  // the head, in output pixels
    int ox, oy;     // where the plate lies on the output
};

// Heads inside, cut by each edge and a corner, as large as the frame, and
// none at all, with the plate offset either way.
const ChangedHead kChangedHeads[] = {
    {96, 64, 48, 32, 12, 0, 0},  {96, 64, 2, 30, 12, 0, 0},    {96, 64, 93, 30, 12, 0, 0},
    {96, 64, 40, 1, 12, 0, 0},   {96, 64, 40, 62, 12, 0, 0},   {96, 64, 94, 63, 15, 0, 0},
    {96, 64, 48, 32, 60, 0, 0},  {96, 64, 48, 32, 0, 0, 0},    {96, 64, 30, 20, 10, -10, 5},
    {96, 64, 70, 50, 10, 7, -3}, {97, 33, 10, 30, 9, -4, -6},  {200, 40, 20, 20, 6, 0, 0},
};

Img plate_for(const ChangedHead& c) {
    Img p(c.w - std::abs(c.ox) / 2, c.h - std::abs(c.oy) / 2);
    for (int y = 0; y < p.buf.height; ++y)
        for (int x = 0; x < p.buf.width; ++x) {
            const float g = 0.02f * std::sin(0.7f * x + 1.3f * y);
            p.at(x, y) = Pixel{0.4f + g, 0.5f - g, 0.6f + 0.5f * g, (x + 2 * y) % 17 == 0 ? 0.5f : 1.0f};
        }
    return p;
}

Img output_for(const ChangedHead& c, const Img& plate) {
    Img out(c.w, c.h, Pixel{0.1f, 0.2f, 0.3f, 1.0f});
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            const int px = x - c.ox, py = y - c.oy;
            if (px >= 0 && py >= 0 && px < plate.buf.width && py < plate.buf.height) out.at(x, y) = plate.buf.at(px, py);
            const int dx = x - c.cx, dy = y - c.cy;
            if (c.r > 0 && dx * dx + dy * dy < c.r * c.r) {
                Pixel& p = out.at(x, y);
                const float step = 0.004f * static_cast<float>((x * 7 + y * 13) % 11) + 0.0007f * std::cos(0.9f * x * y);
                p.r += step;
                p.g -= 0.5f * step;
                p.b += 0.25f * step * static_cast<float>((x + y) % 3);
            }
        }
    return out;
}

}  // namespace

// The mask worked out near the changed pixels alone holds the whole
// region's mask to the bit inside its box, and nothing above the negligible
// value outside it; with 0 as the negligible value the box takes in the
// blur's rounding tails too. On 1, 2, 3 and 8 row workers.
TEST(UvGrain, DiffMaskNearChangesHoldsTheWholeRegionsValues) {
    int tails = 0, widened = 0;
    for (const ChangedHead& c : kChangedHeads) {
        size_t area[2] = {0, 0};
        const Img plate = plate_for(c);
        const Img out = output_for(c, plate);
        std::vector<float> whole;
        int rx0, ry0, rw, rh;
        ASSERT_TRUE(uvgrain::build_rewrap_diff_mask_uncut(out.buf, plate.buf, c.ox, c.oy, 50.f, whole, rx0, ry0, rw, rh));
        for (const float negligible : {1e-5f, 0.0f})
            for (const unsigned threads : {1u, 2u, 3u, 8u}) {
                SCOPED_TRACE(testing::Message() << "head " << c.cx << "," << c.cy << " r " << c.r << " offset " << c.ox
                                                << "," << c.oy << " negligible " << negligible << " threads "
                                                << threads);
                hostweave::SetParallelRangeLimit(threads);
                std::vector<float> mask;
                int x0 = -1, y0 = -1, w = -1, h = -1;
                const bool built = uvgrain::build_rewrap_diff_mask_near_changes(out.buf, plate.buf, c.ox, c.oy, 50.f,
                                                                                negligible, mask, x0, y0, w, h);
                hostweave::SetParallelRangeLimit(0);
                if (!built) {
                    EXPECT_EQ(0, c.r);
                    for (const float v : whole) ASSERT_EQ(0.0f, v);
                    continue;
                }
                ASSERT_GE(x0, rx0);
                ASSERT_GE(y0, ry0);
                ASSERT_LE(x0 + w, rx0 + rw);
                ASSERT_LE(y0 + h, ry0 + rh);
                ASSERT_EQ(static_cast<size_t>(w) * h, mask.size());
                bool tail = false;
                for (int j = 0; j < rh; ++j)
                    for (int i = 0; i < rw; ++i) {
                        const float want = whole[static_cast<size_t>(j) * rw + i];
                        const int x = rx0 + i - x0, y = ry0 + j - y0;
                        if (x >= 0 && y >= 0 && x < w && y < h) {
                            const float got = mask[static_cast<size_t>(y) * w + x];
                            ASSERT_EQ(0, std::memcmp(&want, &got, sizeof(float))) << i << "," << j;
                        } else {
                            ASSERT_FALSE(want > negligible) << i << "," << j << ": " << want;
                        }
                        tail = tail || ((x >= w || y >= h) && want != 0.0f);
                    }
                tails += tail && negligible > 0.0f;
                area[negligible > 0.0f ? 0 : 1] = mask.size();
            }
        widened += area[1] > area[0];
    }
    // Heads whose blur leaves rounding tails of the running sums past the box
    // (below the grain's weight floor): the values the box may leave out.
    EXPECT_GT(tails, 0);
    // ... and those whose tails hold values above 0, which then widen the box.
    EXPECT_GT(widened, 0);
}

// The rewrap's grain over the mask near the changes gives the bytes of the
// grain over the whole region's cut mask, for heads inside, at the frame's
// edges, offset plates and no change at all, on 1, 2, 3 and 8 row workers.
TEST(UvSyntheticGrain, RewrapGrainNearChangesGivesTheWholeMasksBytes) {
    kx2::SyntheticGrainSettings s;
    s.intensity = 0.5f;
    for (const ChangedHead& c : kChangedHeads) {
        const Img plate = plate_for(c);
        Img want = output_for(c, plate);
        std::vector<float> mask;
        int x0, y0, w, h;
        ASSERT_TRUE(uvgrain::build_rewrap_diff_mask(want.buf, plate.buf, c.ox, c.oy, 50.f, mask, x0, y0, w, h));
        const auto before = want.px;
        kx2::apply_synthetic_grain_in_place(want.buf, c.ox, c.oy, 2.0, 24.0, 1.0f, 1.0f, s, mask.data(), x0, y0, w,
                                            h, 1.0f);
        EXPECT_EQ(c.r == 0, 0 == std::memcmp(before.data(), want.px.data(), before.size() * sizeof(Pixel)));
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            Img got = output_for(c, plate);
            hostweave::SetParallelRangeLimit(threads);
            kx2::apply_rewrap_synthetic_grain(got.buf, plate.buf, c.ox, c.oy, 50.f, s, 2.0, 24.0, 1.0f, 1.0f);
            hostweave::SetParallelRangeLimit(0);
            EXPECT_EQ(0, std::memcmp(want.px.data(), got.px.data(), want.px.size() * sizeof(Pixel)))
                << "head " << c.cx << "," << c.cy << " r " << c.r << " offset " << c.ox << "," << c.oy << " threads "
                << threads;
        }
    }
}

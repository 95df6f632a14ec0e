/*
 * Draws tiny hand-made debug maps into small images and checks single pixels, then checks how a
 * frame's maps are looked up across two caches. Images start mid-grey with alpha 0 and drawing
 * raises alpha, so an alpha still at 0 shows that a pixel was left alone. The lookup tests share
 * one process-wide cache, so they clear it on entry and again at the end to keep frames from
 * leaking between tests.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "effect/analysis/analysis_debug_caches.h"
#include "effect/render/debug_map_render.h"

namespace {

using hostweave::ImageBuf;
using hostweave::Pixel;

struct Image {
    std::vector<Pixel> px;
    ImageBuf buf;
    // buf is a view onto px with a stride of w, which is how at() sees what the renderers write. A
    // copied Image would keep a buf that points at the original's pixels.
    Image(int w, int h, Pixel fill = {0.5f, 0.5f, 0.5f, 0.f}) : px(static_cast<size_t>(w * h), fill) {
        buf = ImageBuf::wrap(px.data(), w, h, w);
    }
    const Pixel& at(int x, int y) const { return px[static_cast<size_t>(y * buf.width + x)]; }
};

// A 1 x 1 map over the plate rectangle (0, 0)-(4, 4).
kx2::A1DebugMaps one_cell() {
    kx2::A1DebugMaps m;
    m.width = m.height = 1;
    m.crop = {0, 0, 4, 4};
    return m;
}

void expect_rgb(const Pixel& p, float r, float g, float b) {
    EXPECT_NEAR(p.r, r, 1e-6);
    EXPECT_NEAR(p.g, g, 1e-6);
    EXPECT_NEAR(p.b, b, 1e-6);
}

TEST(DebugMaps, ConfidenceColours) {
    struct Case { float value, scale, r, g, b; };
    // Values are divided by the scale and capped: 2 / 2 gives red, 0 / 2 gives blue, and 9 / 1 is
    // held at 1, so red again. With a scale of 0 the value 0.5 is used as it is; its expected
    // colour is worked out in the branch below, not taken from this row.
    for (const Case& c : {Case{2.f, 2.f, 1, 0, 0}, Case{0.f, 2.f, 0, 0, 1}, Case{0.5f, 0.f, 1, 1, 0.5f * 0.f + 0.f},
                          Case{9.f, 1.f, 1, 0, 0}}) {
        kx2::A1DebugMaps m = one_cell();
        m.conf = {c.value};
        m.conf_scale = c.scale;
        Image img(4, 4);
        kx2::render_confidence_map(m, 1.f, img.buf, 0, 0);
        if (c.value == 0.5f) {
            // q = 0.5: t = 0.167 / 0.334 = 0.5 -> (0.5, 1, 0.25).
            expect_rgb(img.at(1, 1), (0.5f - 0.333f) / 0.334f, 1.f, 0.5f * (1.f - (0.5f - 0.333f) / 0.334f));
        } else {
            expect_rgb(img.at(1, 1), c.r, c.g, c.b);
        }
        EXPECT_FLOAT_EQ(img.at(1, 1).a, 1.f);
    }
}

TEST(DebugMaps, CanonicalColoursSpanTheCube) {
    kx2::A1DebugMaps m = one_cell();
    // The three coordinates become red, green and blue: -0.3 gives 0, 0.3 gives 1 and 0 gives 0.5.
    m.canonical = {-0.3f, 0.3f, 0.f};
    Image img(4, 4);
    kx2::render_canonical_map(m, 1.f, img.buf, 0, 0);
    expect_rgb(img.at(3, 3), 0.f, 1.f, 0.5f);
    // Too few values: nothing drawn.
    m.canonical.resize(2);
    Image untouched(4, 4);
    kx2::render_canonical_map(m, 1.f, untouched.buf, 0, 0);
    expect_rgb(untouched.at(0, 0), 0.5f, 0.5f, 0.5f);
}

TEST(DebugMaps, GateLabels) {
    kx2::A1DebugMaps m;
    m.width = 2, m.height = 1;
    m.crop = {0, 0, 4, 2};
    // Each cell is 2 pixels wide, so (0, 0) reads label 0, which draws nothing, and (3, 1) reads
    // label 3.
    m.gate = {0, 3};
    Image img(4, 2);
    kx2::render_gate_map(m, 1.f, img.buf, 0, 0);
    expect_rgb(img.at(0, 0), 0.5f, 0.5f, 0.5f);
    EXPECT_FLOAT_EQ(img.at(0, 0).a, 0.f);
    expect_rgb(img.at(3, 1), 0.9f, 0.1f, 0.1f);
    EXPECT_FLOAT_EQ(img.at(3, 1).a, 1.f);
    m.gate = {7, 255};
    Image other(4, 2);
    kx2::render_gate_map(m, 1.f, other.buf, 0, 0);
    EXPECT_FLOAT_EQ(other.at(3, 1).a, 0.f);
}

TEST(DebugMaps, MapStretchesOverItsCropAtTheOffset) {
    // 2 x 2 map over plate (2, 2)-(6, 6), plate origin at image (1, 0): cells are 2 x 2 pixels.
    kx2::A1DebugMaps m;
    m.width = m.height = 2;
    // With the offset the crop covers image x 3 to 6 and y 2 to 5. Cells are named (row, column)
    // but pixels (x, y), so pixel (4, 5) falls in row 1, column 0, which holds label 3.
    m.crop = {2, 2, 6, 6};
    m.gate = {1, 2, 3, 4};
    Image img(10, 10);
    kx2::render_gate_map(m, 0.5f, img.buf, 1, 0);
    EXPECT_FLOAT_EQ(img.at(2, 2).a, 0.f);          // left of the crop
    EXPECT_NEAR(img.at(3, 2).r, 0.5f * 0.5f + 0.5f * 0.35f, 1e-6);  // cell (0, 0), half opacity
    EXPECT_NEAR(img.at(5, 3).b, 0.5f * 0.5f + 0.5f * 0.55f, 1e-6);  // cell (0, 1)
    EXPECT_NEAR(img.at(4, 5).r, 0.5f * 0.5f + 0.5f * 0.9f, 1e-6);   // cell (1, 0)
    EXPECT_NEAR(img.at(6, 5).g, 0.5f * 0.5f + 0.5f * 0.55f, 1e-6);  // cell (1, 1)
    EXPECT_FLOAT_EQ(img.at(7, 5).a, 0.f);          // right of it
    EXPECT_FLOAT_EQ(img.at(4, 5).a, 0.5f);
}

TEST(DebugMaps, DegenerateMapsDrawNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const std::array<float, 4>& crop : {std::array<float, 4>{0, 0, 0.5f, 4}, std::array<float, 4>{0, 0, 4, 0},
                                             std::array<float, 4>{nan, 0, 4, 4}, std::array<float, 4>{-1e30f, -1e30f, 1e30f, 1e30f}}) {
        kx2::A1DebugMaps m = one_cell();
        m.crop = crop;
        m.conf = {1.f};
        Image img(4, 4);
        kx2::render_confidence_map(m, 1.f, img.buf, 0, 0);
        // The huge finite crop does cover the image, so for it the test only requires that the
        // call returns. The crops under one pixel wide or high, and the one that is not a number,
        // must leave the image untouched.
        if (std::isfinite(crop[0]) && crop[2] - crop[0] >= 1 && crop[3] - crop[1] >= 1) continue;
        EXPECT_FLOAT_EQ(img.at(0, 0).a, 0.f);
    }
    kx2::A1DebugMaps empty;
    Image img(4, 4);
    kx2::render_confidence_map(empty, 1.f, img.buf, 0, 0);
    // one_cell() carries no gate or confidence values, so this call has a valid crop but no data;
    // the next one also has no image to draw into.
    kx2::render_gate_map(one_cell(), 1.f, img.buf, 0, 0);
    kx2::render_confidence_map(one_cell(), 1.f, ImageBuf{}, 0, 0);
    EXPECT_FLOAT_EQ(img.at(0, 0).a, 0.f);
}

TEST(DebugMaps, RectangleOutlineClampsToTheImage) {
    Image img(64, 64);
    // The corner at -10 is clamped to 0, so the left and top sides are drawn along the image
    // border instead of being dropped. The far sides include pixel 50 and stop before 51.
    kx2::draw_rect_outline(img.buf, 0, 0, -10, -10, 50, 50, 1, 0, 0);
    EXPECT_FLOAT_EQ(img.at(0, 0).r, 1.f);
    EXPECT_FLOAT_EQ(img.at(25, 0).r, 1.f);
    EXPECT_FLOAT_EQ(img.at(0, 25).r, 1.f);
    EXPECT_FLOAT_EQ(img.at(50, 50).r, 1.f);
    EXPECT_FLOAT_EQ(img.at(50, 10).a, 1.f);
    EXPECT_FLOAT_EQ(img.at(51, 50).a, 0.f);
    EXPECT_FLOAT_EQ(img.at(25, 25).a, 0.f);
    Image other(8, 8);
    kx2::draw_rect_outline(other.buf, 0, 0, std::nanf(""), 0, 4, 4, 1, 1, 1);
    // A rectangle wholly outside must be rejected: clamping it alone would leave a mark at the
    // image's last row and column.
    kx2::draw_rect_outline(other.buf, 0, 0, 20, 20, 30, 30, 1, 1, 1);
    for (const Pixel& p : other.px) EXPECT_FLOAT_EQ(p.a, 0.f);
}

TEST(DebugMaps, LookupPrefersTheProcessCacheAndCompletesIt) {
    kx2::seg_cache_clear();
    kx2::AnalyzeFrameCache cache(10);
    kx2::A1DebugMaps stored;
    stored.width = 2, stored.height = 1;
    stored.crop = {1, 2, 3, 4};
    stored.conf_scale = 2.f;
    stored.conf = {0.25f, 0.75f};
    stored.gate = {1, 5};
    ASSERT_TRUE(cache.StoreA1Debug(3, stored));

    kx2::A1DebugMaps out;
    EXPECT_FALSE(kx2::seg_cache_lookup(4, &cache, out));
    // Has to come before the successful lookup, which can copy a frame into the process cache and
    // so make it available without the frame cache.
    EXPECT_FALSE(kx2::seg_cache_lookup(3, nullptr, out));
    ASSERT_TRUE(kx2::seg_cache_lookup(3, &cache, out));
    EXPECT_EQ(out.conf, stored.conf);
    EXPECT_EQ(out.gate, stored.gate);
    EXPECT_EQ(out.crop, stored.crop);

    kx2::SegCacheEntry e;
    e.width = 2, e.height = 1;
    e.label6 = {7, 8};
    e.confidence = {0.5f, 0.5f};
    kx2::seg_cache_put(3, e);
    ASSERT_TRUE(kx2::seg_cache_lookup(3, &cache, out));
    EXPECT_EQ(out.seg, e.label6);
    EXPECT_EQ(out.conf, e.confidence);  // the process cache's values win
    EXPECT_EQ(out.crop, stored.crop);   // placement from the frame cache
    EXPECT_EQ(out.gate, stored.gate);
    ASSERT_TRUE(kx2::seg_cache_lookup(3, nullptr, out));
    EXPECT_EQ(out.seg, e.label6);
    kx2::seg_cache_clear();
}

// A frame found only in the frame cache enters the process cache, which
// keeps its 100 newest frames.
TEST(DebugMapRender, LookupFillsTheProcessCacheAndEvictsTheOldest) {
    kx2::seg_cache_clear();
    // Room for all 101 frames, so the eviction seen below is the process cache's own.
    kx2::AnalyzeFrameCache cache(120);
    kx2::A1DebugMaps m;
    m.width = 2, m.height = 1;
    m.seg = {1, 2};
    m.conf = {0.25f, 0.75f};
    m.crop = {{0, 0, 10, 10}};
    for (int f = 0; f < 101; ++f) ASSERT_TRUE(cache.StoreA1Debug(f, m));
    kx2::A1DebugMaps out;
    for (int f = 0; f < 101; ++f) ASSERT_TRUE(kx2::seg_cache_lookup(f, &cache, out));
    {
        // The block releases the mutex before the next lookup, which would deadlock if it locks
        // the same mutex.
        std::lock_guard<std::mutex> lock(kx2::g_seg_cache_mtx);
        EXPECT_EQ(kx2::g_seg_cache.size(), 100u);
        EXPECT_EQ(kx2::g_seg_cache.count(0), 0u);
        EXPECT_EQ(kx2::g_seg_cache.count(100), 1u);
        EXPECT_EQ(kx2::g_seg_cache.at(57).label6, m.seg);
    }
    // Found in the process cache without the frame cache.
    ASSERT_TRUE(kx2::seg_cache_lookup(57, nullptr, out));
    EXPECT_EQ(out.seg, m.seg);
    kx2::seg_cache_clear();
}

}  // namespace

// Depth buffer, weight rasteriser and mask shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "beauty/zone_mask.h"
#include "src/parallel_range.h"

namespace {

constexpr float kFar = 3.4028235e38f;

// Independent reference of the mask rules, in double for the sample test
// and the float rules for the edge decisions.
std::vector<float> reference_mask(const std::vector<float>& w, const std::vector<float>& v2, const std::vector<int>& tris,
                                  int width, int height) {
    std::vector<float> out(static_cast<size_t>(width) * height, 0.f);
    const float sx[4] = {0.375f, 0.875f, 0.125f, 0.625f}, sy[4] = {0.125f, 0.375f, 0.625f, 0.875f};
    for (size_t t = 0; t < tris.size() / 3; ++t) {
        const int a = tris[3 * t], b = tris[3 * t + 1], c = tris[3 * t + 2];
        if (!(w[a] > 0 || w[b] > 0 || w[c] > 0)) continue;
        const float ax = v2[2 * a], ay = v2[2 * a + 1], bx = v2[2 * b], by = v2[2 * b + 1], cx = v2[2 * c],
                    cy = v2[2 * c + 1];
        const float e = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
        if (e > -1e-6f) continue;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                float sum = 0;
                int n = 0;
                for (int s = 0; s < 4; ++s) {
                    const float px = x + sx[s], py = y + sy[s];
                    const float wa = ((bx - px) * (cy - py) - (by - py) * (cx - px)) / e;
                    const float wb = ((cx - px) * (ay - py) - (cy - py) * (ax - px)) / e;
                    const float wc = 1.f - wa - wb;
                    if (wa < -1e-4f || wb < -1e-4f || wc < -1e-4f) continue;
                    sum += wa * w[a] + wb * w[b] + wc * w[c];
                    ++n;
                }
                if (n) out[static_cast<size_t>(y) * width + x] = std::max(out[static_cast<size_t>(y) * width + x], sum / n);
            }
    }
    return out;
}

TEST(BeautyMask, RandomTrianglesMatchTheReference) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pos(-5.f, 45.f), wt(-0.2f, 1.f);
    const int W = 40, H = 30, V = 60;
    std::vector<float> v2(2 * V), w(V);
    for (auto& p : v2) p = pos(rng);
    for (auto& x : w) x = wt(rng);
    std::vector<int> tris;
    for (int t = 0; t < 40; ++t)
        for (int k = 0; k < 3; ++k) tris.push_back(static_cast<int>(rng() % V));
    kx2::ZoneMask m;
    kx2::rasterize_vertex_mask(m, w.data(), v2.data(), nullptr, V, tris.data(), 40, W, H, nullptr);
    ASSERT_EQ(m.width, W);
    ASSERT_EQ(m.height, H);
    const std::vector<float> ref = reference_mask(w, v2, tris, W, H);
    int drawn = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_NEAR(m.data[i], ref[i], 1e-6) << i;
        drawn += ref[i] > 0;
    }
    EXPECT_GT(drawn, 50);
}

// A front-facing (negative area) triangle over most of an 8 x 8 frame.
struct Scene {
    std::vector<float> v2{0.2f, 0.3f, 0.2f, 7.7f, 7.9f, 0.3f};
    std::vector<float> v3{0, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f};
    std::vector<int> tri{0, 1, 2};
};

TEST(BeautyMask, UniformWeightFillsEveryTouchedPixelWithIt) {
    Scene s;
    ASSERT_LT((s.v2[2] - s.v2[0]) * (s.v2[5] - s.v2[1]) - (s.v2[3] - s.v2[1]) * (s.v2[4] - s.v2[0]), 0.f);
    const float w[3] = {0.8f, 0.8f, 0.8f};
    kx2::ZoneMask m;
    kx2::rasterize_vertex_mask(m, w, s.v2.data(), nullptr, 3, s.tri.data(), 1, 8, 8, nullptr);
    int partial = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const float v = m.data[y * 8 + x];
            if (v != 0.f) { ASSERT_NEAR(v, 0.8f, 1e-6); }
            // pixels crossed by the long edge are only partly covered
            if (v != 0.f && x + y == 7) ++partial;
        }
    EXPECT_GT(partial, 0);
    // Back face and zero weights draw nothing.
    const std::vector<int> back{0, 2, 1};
    kx2::rasterize_vertex_mask(m, w, s.v2.data(), nullptr, 3, back.data(), 1, 8, 8, nullptr);
    for (float v : m.data) ASSERT_EQ(v, 0.f);
    const float zero[3] = {0.f, -1.f, 0.f};
    kx2::rasterize_vertex_mask(m, zero, s.v2.data(), nullptr, 3, s.tri.data(), 1, 8, 8, nullptr);
    for (float v : m.data) ASSERT_EQ(v, 0.f);
}

TEST(BeautyMask, DepthTestKeepsSamplesWithinTheBias) {
    Scene s;
    std::vector<float> depth(64);
    kx2::build_depth_buffer(depth.data(), 8, 8, s.v2.data(), s.v3.data(), 3, s.tri.data(), 1, true, nullptr, 0.5f);
    EXPECT_FLOAT_EQ(depth[1 * 8 + 1], 1.f);
    EXPECT_EQ(depth[7 * 8 + 7], kFar);
    const float w[3] = {1.f, 1.f, 1.f};
    struct Case {
        float behind;
        bool drawn;
    };
    for (const Case c : {Case{0.0004f, true}, Case{0.0006f, false}, Case{-0.5f, true}}) {
        std::vector<float> z(s.v3);
        for (int v = 0; v < 3; ++v) z[3 * v + 2] = 1.f + c.behind;
        kx2::ZoneMask m;
        kx2::rasterize_vertex_mask(m, w, s.v2.data(), z.data(), 3, s.tri.data(), 1, 8, 8, depth.data());
        EXPECT_EQ(m.data[1 * 8 + 1] > 0.f, c.drawn) << c.behind;
        // Without the depth buffer (or without 3-D positions) everything draws.
        kx2::rasterize_vertex_mask(m, w, s.v2.data(), z.data(), 3, s.tri.data(), 1, 8, 8, nullptr);
        EXPECT_GT(m.data[1 * 8 + 1], 0.f);
        kx2::rasterize_vertex_mask(m, w, s.v2.data(), nullptr, 3, s.tri.data(), 1, 8, 8, depth.data());
        EXPECT_GT(m.data[1 * 8 + 1], 0.f);
    }
    // Skip weights: a triangle whose corners all reach the threshold is left out.
    const float skip[3] = {0.5f, 0.7f, 1.f};
    kx2::build_depth_buffer(depth.data(), 8, 8, s.v2.data(), s.v3.data(), 3, s.tri.data(), 1, true, skip, 0.5f);
    EXPECT_EQ(depth[1 * 8 + 1], kFar);
}

TEST(BeautyMask, BoxLimitOfTwoThousandPixels) {
    const int W = 2100, H = 3;
    const float w[3] = {1.f, 1.f, 1.f};
    for (const auto& c : {std::pair<float, bool>{2000.f, true}, std::pair<float, bool>{2001.f, false}}) {
        // Box from column 0 to ceil(max x): max - min = c.first.
        const std::vector<float> v2{0.f, 0.f, 0.f, 2.f, c.first, 0.f};
        const std::vector<float> v3{0, 0, 1, 0, 0, 1, 0, 0, 1};
        const std::vector<int> tri{0, 1, 2};
        kx2::ZoneMask m;
        kx2::rasterize_vertex_mask(m, w, v2.data(), nullptr, 3, tri.data(), 1, W, H, nullptr);
        EXPECT_EQ(m.data[0] > 0.f, c.second) << c.first;
        std::vector<float> depth(static_cast<size_t>(W) * H);
        kx2::build_depth_buffer(depth.data(), W, H, v2.data(), v3.data(), 3, tri.data(), 1, true, nullptr, 0.5f);
        EXPECT_EQ(depth[0] == 1.f, c.second) << c.first;
    }
}

TEST(BeautyMask, DepthWithoutCullingDrawsBothWindingsButNotSlivers) {
    // One corner on the centre of pixel 0.
    struct Case {
        std::vector<float> v2;
        bool drawn;
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 0.502f, 0.5f, 0.5f, 0.501f}, true},     // area +2e-6
        {{0.5f, 0.5f, 0.5f, 0.501f, 0.502f, 0.5f}, true},     // area -2e-6
        {{0.5f, 0.5f, 0.501f, 0.5f, 0.5f, 0.5001f}, false},   // area +1e-7
        {{0.5f, 0.5f, 0.5f, 0.5001f, 0.501f, 0.5f}, false},   // area -1e-7
    };
    const std::vector<float> v3{0, 0, 2, 0, 0, 2, 0, 0, 2};
    const std::vector<int> tri{0, 1, 2};
    for (const Case& c : cases) {
        float depth[4];
        kx2::build_depth_buffer(depth, 2, 2, c.v2.data(), v3.data(), 3, tri.data(), 1, false, nullptr, 0.5f);
        EXPECT_EQ(depth[0] == 2.f, c.drawn);
    }
}

TEST(BeautyMask, ShiftMovesContentBilinearly) {
    kx2::ZoneMask m;
    m.width = 4;
    m.height = 2;
    m.data = {1, 2, 3, 4, 5, 6, 7, 8};
    kx2::ZoneMask s = m;
    kx2::shift_mask(s, 1.f, 0.f);
    EXPECT_EQ(s.data, (std::vector<float>{0, 1, 2, 3, 0, 5, 6, 7}));
    s = m;
    kx2::shift_mask(s, 0.5f, 0.f);
    EXPECT_EQ(s.data, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 2.5f, 5.5f, 6.5f, 7.5f}));
    s = m;
    kx2::shift_mask(s, 0.f, 1.f);
    EXPECT_EQ(s.data, (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4}));
    s = m;
    kx2::shift_mask(s, 0.f, 0.f);
    EXPECT_EQ(s.data, m.data);
    // Offsets that are not finite move nothing; far offsets empty the mask.
    s = m;
    kx2::shift_mask(s, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(s.data, m.data);
    s = m;
    kx2::shift_mask(s, 1e30f, -1e30f);
    for (float v : s.data) EXPECT_EQ(v, 0.f);
}

// The shift confined to a box of the mask's values gives the whole-plane
// shift's bytes, and its box holds every value of the result.
TEST(BeautyMask, ShiftInsideABoxMatchesTheWholeShift) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float dx, dy;
        int box[4];
    };
    const Case cases[] = {
        {0.5f, -0.25f, {10, 8, 30, 20}}, {-3.7f, 2.2f, {0, 0, 12, 9}},   {2.5f, -1.25f, {35, 25, 39, 29}},
        {1e6f, 0.f, {5, 5, 9, 9}},       {nan, 1.5f, {5, 5, 9, 9}},      {-40.3f, -1.f, {20, 3, 39, 28}},
        {0.f, 7.75f, {0, 0, 39, 29}},    {-0.f, 1e-3f, {17, 11, 17, 11}},
    };
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    for (const Case& c : cases) {
        kx2::ZoneMask m;
        m.width = 40;
        m.height = 30;
        m.data.assign(40 * 30, 0.f);
        for (int y = c.box[1]; y <= c.box[3]; ++y)
            for (int x = c.box[0]; x <= c.box[2]; ++x) m.data[static_cast<size_t>(y) * 40 + x] = u(rng) < 0.3f ? 0.f : u(rng);
        kx2::ZoneMask whole = m, inside = m;
        kx2::shift_mask(whole, c.dx, c.dy);
        int box[4] = {c.box[0], c.box[1], c.box[2], c.box[3]};
        kx2::shift_mask_box(inside, c.dx, c.dy, box);
        EXPECT_EQ(std::memcmp(whole.data.data(), inside.data.data(), whole.data.size() * sizeof(float)), 0)
            << c.dx << ", " << c.dy;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x)
                if (inside.data[static_cast<size_t>(y) * 40 + x] != 0.f) {
                    EXPECT_TRUE(x >= box[0] && x <= box[2] && y >= box[1] && y <= box[3]) << x << ", " << y;
                }
    }
}

TEST(BeautyMask, BadInputIsSkipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> v2{nan, 0.f, 1e30f, 1e30f, -1e30f, 5.f, 1.f, 1.f, 1.f, 6.f, 6.f, 1.f};
    const std::vector<float> w{1, 1, 1, 1, 1, 1};  // one weight a vertex
    const std::vector<int> tris{0, 1, 2, 3, 4, 5, -1, 0, 1, 1, 2, 3, 3, 3, 3};
    kx2::ZoneMask m;
    kx2::rasterize_vertex_mask(m, w.data(), v2.data(), nullptr, 6, tris.data(), 5, 8, 8, nullptr);
    for (float v : m.data) EXPECT_TRUE(std::isfinite(v));
    std::vector<float> depth(64);
    const std::vector<float> v3(18, nan);
    kx2::build_depth_buffer(depth.data(), 8, 8, v2.data(), v3.data(), 6, tris.data(), 5, true, nullptr, 0.5f);
    kx2::rasterize_vertex_mask(m, w.data(), v2.data(), nullptr, 4, tris.data(), 5, 0, 8, nullptr);
    EXPECT_TRUE(m.data.empty());
    kx2::rasterize_vertex_mask(m, nullptr, nullptr, nullptr, 4, nullptr, 5, 3, 3, nullptr);
    EXPECT_EQ(m.data, std::vector<float>(9, 0.f));
}

// The depth buffer and mask mesh set up together give the bytes of the two
// set up apart: the same depth rows, and every mask drawn over the mesh the
// same values and box, on odd sizes, overlapping triangles of both windings
// and several thread budgets. A mesh in no particular row order draws the
// same mask too.
TEST(BeautyMask, DepthAndMeshTogetherMatchThemApart) {
    struct Reset {
        ~Reset() { hostweave::SetParallelRangeLimit(0); }
    } reset;
    struct Size {
        int w, h, triangles;
    };
    for (const Size sz : {Size{7, 5, 9}, Size{41, 33, 120}, Size{257, 131, 2000}, Size{333, 701, 5000}}) {
        std::mt19937 rng(static_cast<unsigned>(sz.w * 31 + sz.h));
        std::uniform_real_distribution<float> px(-3.f, sz.w + 3.f), py(-3.f, sz.h + 3.f), pz(0.5f, 2.f), wt(-0.2f, 1.f);
        std::uniform_real_distribution<float> step(-12.f, 12.f);
        const int V = 3 * sz.triangles;
        std::vector<float> v2(2 * V), v3(3 * V);
        std::vector<int> tris(3 * sz.triangles);
        for (int t = 0; t < sz.triangles; ++t) {
            // Small triangles around a random point, as a head mesh's are.
            const float cx = px(rng), cy = py(rng);
            for (int k = 0; k < 3; ++k) {
                const int v = 3 * t + k;
                v2[2 * v] = cx + step(rng), v2[2 * v + 1] = cy + step(rng);
                v3[3 * v] = v2[2 * v], v3[3 * v + 1] = v2[2 * v + 1], v3[3 * v + 2] = pz(rng);
                tris[3 * t + k] = rng() % 7 == 0 ? static_cast<int>(rng() % V) : v;
            }
        }
        std::vector<float> weights(V);
        for (float& x : weights) x = wt(rng);
        for (unsigned threads : {1u, 3u, 8u}) {
            hostweave::SetParallelRangeLimit(threads);
            const size_t n = static_cast<size_t>(sz.w) * sz.h;
            std::vector<float> depth_apart(n, -1.f), depth_together(n, -1.f);
            kx2::MaskMesh apart, together;
            kx2::build_depth_rows(depth_apart.data(), sz.w, sz.h, v2.data(), v3.data(), V, tris.data(), sz.triangles);
            kx2::prepare_mask_mesh(apart, v2.data(), v3.data(), V, tris.data(), sz.triangles, sz.w, sz.h,
                                   depth_apart.data());
            kx2::build_depth_rows_and_mesh(depth_together.data(), together, sz.w, sz.h, v2.data(), v3.data(), V,
                                           tris.data(), sz.triangles);
            ASSERT_EQ(std::memcmp(depth_apart.data(), depth_together.data(), n * sizeof(float)), 0)
                << sz.w << " x " << sz.h << " on " << threads << " threads";
            ASSERT_EQ(apart.tris.size(), together.tris.size());
            EXPECT_EQ(together.depth, depth_together.data());
            kx2::ZoneMask a, b;
            a.width = b.width = sz.w;
            a.height = b.height = sz.h;
            a.data.assign(n, 0.f);
            b.data.assign(n, 0.f);
            int box_a[4] = {sz.w, sz.h, -1, -1}, box_b[4] = {sz.w, sz.h, -1, -1};
            kx2::draw_mesh_mask(a, weights.data(), apart, box_a);
            kx2::draw_mesh_mask(b, weights.data(), together, box_b);
            EXPECT_EQ(std::memcmp(a.data.data(), b.data.data(), n * sizeof(float)), 0)
                << sz.w << " x " << sz.h << " on " << threads << " threads";
            for (int k = 0; k < 4; ++k) EXPECT_EQ(box_a[k], box_b[k]);
            EXPECT_GT(box_a[2], -1) << "nothing drawn: the case tests nothing";
            // The same triangles last row first: not in row order, so every
            // band walks them all. Same bytes and box as the bands that
            // look up their own triangles.
            kx2::MaskMesh reversed = together;
            const size_t count = reversed.tris.size();
            for (size_t t = 0; t < count; ++t) {
                reversed.tris[t] = together.tris[count - 1 - t];
                for (int k = 0; k < 3; ++k) reversed.corners[3 * t + k] = together.corners[3 * (count - 1 - t) + k];
            }
            kx2::ZoneMask c = a;
            c.data.assign(n, 0.f);
            int box_c[4] = {sz.w, sz.h, -1, -1};
            kx2::draw_mesh_mask(c, weights.data(), reversed, box_c);
            EXPECT_EQ(std::memcmp(c.data.data(), b.data.data(), n * sizeof(float)), 0)
                << sz.w << " x " << sz.h << " on " << threads << " threads";
            for (int k = 0; k < 4; ++k) EXPECT_EQ(box_c[k], box_b[k]);
        }
    }
}

// The depth buffer of a whole mesh is the nearest of the depth buffers of
// its triangles drawn one at a time: on odd sizes, triangles of both
// windings crossing every edge of the frame, a few tall enough to reach
// many bands past their first row, with and without culling and skip
// weights, on several thread budgets.
TEST(BeautyMask, DepthBufferIsTheNearestOfItsTriangles) {
    struct Reset {
        ~Reset() { hostweave::SetParallelRangeLimit(0); }
    } reset;
    struct Size {
        int w, h, triangles;
    };
    for (const Size sz : {Size{7, 5, 9}, Size{41, 33, 120}, Size{257, 131, 300}, Size{90, 400, 300}}) {
        std::mt19937 rng(static_cast<unsigned>(sz.w * 17 + sz.h));
        std::uniform_real_distribution<float> px(-3.f, sz.w + 3.f), py(-3.f, sz.h + 3.f), pz(0.5f, 2.f), wt(0.f, 1.f);
        std::uniform_real_distribution<float> step(-12.f, 12.f), tall(-0.6f * sz.h, 0.6f * sz.h);
        const int V = 3 * sz.triangles;
        std::vector<float> v2(2 * V), v3(3 * V), skip(V);
        std::vector<int> tris(3 * sz.triangles);
        for (int t = 0; t < sz.triangles; ++t) {
            const float cx = px(rng), cy = py(rng);
            const bool is_tall = t % 23 == 0;
            for (int k = 0; k < 3; ++k) {
                const int v = 3 * t + k;
                v2[2 * v] = cx + step(rng), v2[2 * v + 1] = cy + (is_tall ? tall(rng) : step(rng));
                v3[3 * v] = v2[2 * v], v3[3 * v + 1] = v2[2 * v + 1], v3[3 * v + 2] = pz(rng);
                tris[3 * t + k] = rng() % 7 == 0 ? static_cast<int>(rng() % V) : v;
            }
        }
        for (float& x : skip) x = wt(rng);
        const size_t n = static_cast<size_t>(sz.w) * sz.h;
        for (const bool cull : {false, true})
            for (const float* skip_weights :
                 {static_cast<const float*>(nullptr), static_cast<const float*>(skip.data())}) {
                hostweave::SetParallelRangeLimit(1);
                std::vector<float> nearest(n, kFar), one(n);
                int drawn = 0;
                for (int t = 0; t < sz.triangles; ++t) {
                    kx2::build_depth_buffer(one.data(), sz.w, sz.h, v2.data(), v3.data(), V, tris.data() + 3 * t, 1,
                                            cull, skip_weights, 0.5f);
                    bool any = false;
                    for (size_t i = 0; i < n; ++i) {
                        any = any || one[i] < kFar;
                        nearest[i] = std::min(nearest[i], one[i]);
                    }
                    drawn += any ? 1 : 0;
                }
                ASSERT_GT(drawn, sz.triangles / 10) << sz.w << " x " << sz.h << " cull " << cull << " skip "
                                                    << (skip_weights != nullptr)
                                                    << ": too few triangles drawn, the case tests little";
                for (unsigned threads : {1u, 2u, 3u, 8u}) {
                    hostweave::SetParallelRangeLimit(threads);
                    std::vector<float> depth(n, -1.f);
                    kx2::build_depth_buffer(depth.data(), sz.w, sz.h, v2.data(), v3.data(), V, tris.data(),
                                            sz.triangles, cull, skip_weights, 0.5f);
                    EXPECT_EQ(std::memcmp(depth.data(), nearest.data(), n * sizeof(float)), 0)
                        << sz.w << " x " << sz.h << " cull " << cull << " skip " << (skip_weights != nullptr)
                        << " on " << threads << " threads";
                }
            }
    }
}

}  // namespace

// Several weight sets drawn over one mesh in one loop give each the values
// and box it gets drawn alone: on odd sizes, meshes in row order and not,
// with and without the depth test, triangles tall enough to cross many
// bands, weight sets that draw nothing or hold NaN, more sets than one loop
// takes, targets in their own windows (holding stale values to clear) and
// frame-sized ones holding a mask to raise, on 1, 2, 3 and 8 threads.
TEST(BeautyMask, ManyWeightSetsInOneLoopMatchEachDrawnAlone) {
    struct Reset {
        ~Reset() { hostweave::SetParallelRangeLimit(0); }
    } reset;
    struct Case {
        int w, h, triangles, sets;
        bool depth, reversed;
    };
    const Case cases[] = {{7, 5, 9, 3, true, false},      {41, 33, 120, 18, true, false},
                          {257, 131, 1500, 18, false, false}, {333, 701, 3000, 40, true, false},
                          {129, 97, 600, 7, true, true}};
    for (const Case& cs : cases) {
        std::mt19937 rng(static_cast<unsigned>(cs.w * 13 + cs.h + cs.sets));
        std::uniform_real_distribution<float> px(-3.f, cs.w + 3.f), py(-3.f, cs.h + 3.f), pz(0.5f, 2.f),
            wt(-0.3f, 1.f);
        std::uniform_real_distribution<float> step(-12.f, 12.f), tall(-90.f, 90.f);
        const int V = 3 * cs.triangles;
        std::vector<float> v2(2 * V), v3(3 * V);
        std::vector<int> tris(3 * cs.triangles);
        for (int t = 0; t < cs.triangles; ++t) {
            const float cx = px(rng), cy = py(rng);
            const bool is_tall = t % 23 == 0;
            for (int k = 0; k < 3; ++k) {
                const int v = 3 * t + k;
                v2[2 * v] = cx + step(rng), v2[2 * v + 1] = cy + (is_tall ? tall(rng) : step(rng));
                v3[3 * v] = v2[2 * v], v3[3 * v + 1] = v2[2 * v + 1], v3[3 * v + 2] = pz(rng);
                tris[3 * t + k] = rng() % 7 == 0 ? static_cast<int>(rng() % V) : v;
            }
        }
        // Sets of every kind: dense, sparse (a few vertices), none, and NaN.
        std::vector<std::vector<float>> weights(static_cast<size_t>(cs.sets), std::vector<float>(V, 0.f));
        for (int k = 0; k < cs.sets; ++k) {
            std::vector<float>& w = weights[static_cast<size_t>(k)];
            if (k % 5 == 4) continue;  // draws nothing
            const unsigned keep = k % 3 == 0 ? 1u : 9u;
            for (float& x : w) x = rng() % keep == 0 ? wt(rng) : 0.f;
            if (k % 4 == 1) w[rng() % V] = std::numeric_limits<float>::quiet_NaN();
        }
        const size_t n = static_cast<size_t>(cs.w) * cs.h;
        std::vector<float> depth(n);
        kx2::MaskMesh mesh;
        kx2::build_depth_rows_and_mesh(depth.data(), mesh, cs.w, cs.h, v2.data(), v3.data(), V, tris.data(),
                                       cs.triangles);
        if (!cs.depth) mesh.depth = nullptr;
        if (cs.reversed) {
            const kx2::MaskMesh sorted = mesh;
            const size_t count = mesh.tris.size();
            for (size_t t = 0; t < count; ++t) {
                mesh.tris[t] = sorted.tris[count - 1 - t];
                for (int k = 0; k < 3; ++k) mesh.corners[3 * t + k] = sorted.corners[3 * (count - 1 - t) + k];
            }
        }
        // A frame-sized mask already holding values, to be raised.
        std::vector<float> held(n);
        for (float& x : held) x = rng() % 4 == 0 ? wt(rng) * 0.5f : 0.f;
        for (float& x : held) x = std::max(x, 0.f);

        // Each set drawn alone: the frame mask, its box, and its window.
        std::vector<std::vector<float>> alone(static_cast<size_t>(cs.sets));
        std::vector<std::array<int, 4>> alone_box(static_cast<size_t>(cs.sets));
        std::vector<const float*> sets(static_cast<size_t>(cs.sets));
        for (int k = 0; k < cs.sets; ++k) sets[static_cast<size_t>(k)] = weights[static_cast<size_t>(k)].data();
        std::vector<int> windows(4 * static_cast<size_t>(cs.sets));
        kx2::mesh_mask_windows(sets.data(), cs.sets, mesh, reinterpret_cast<int(*)[4]>(windows.data()));
        for (int k = 0; k < cs.sets; ++k) {
            kx2::ZoneMask m;
            m.width = cs.w, m.height = cs.h;
            m.data = k % 2 == 0 ? std::vector<float>(n, 0.f) : held;
            int box[4] = {cs.w, cs.h, -1, -1};
            kx2::draw_mesh_mask(m, sets[static_cast<size_t>(k)], mesh, box);
            alone[static_cast<size_t>(k)] = m.data;
            std::copy(box, box + 4, alone_box[static_cast<size_t>(k)].begin());
            // The window is the union of the pixel boxes of the triangles
            // with a weight above 0 at a corner.
            int expect[4] = {cs.w, cs.h, -1, -1};
            for (size_t t = 0; t < mesh.tris.size(); ++t) {
                const float* w = sets[static_cast<size_t>(k)];
                const int32_t* c = mesh.corners.data() + 3 * t;
                auto pos = [](float x) { return std::isfinite(x) && x > 0.f; };
                if (!(pos(w[c[0]]) || pos(w[c[1]]) || pos(w[c[2]]))) continue;
                const kx2::beauty_raster::Tri& tri = mesh.tris[t];
                expect[0] = std::min(expect[0], tri.bx0), expect[1] = std::min(expect[1], tri.by0);
                expect[2] = std::max(expect[2], tri.bx1), expect[3] = std::max(expect[3], tri.by1);
            }
            if (expect[2] < 0) expect[0] = expect[1] = 0;
            for (int c = 0; c < 4; ++c) EXPECT_EQ(windows[4 * k + c], expect[c]) << "set " << k;
        }
        int drew = 0;
        for (const auto& b : alone_box) drew += b[2] >= 0;
        ASSERT_GE(drew, std::max(1, cs.sets / 3)) << "few sets drew anything: the case tests little";

        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            hostweave::SetParallelRangeLimit(threads);
            // Even sets in their own windows, full of stale values; odd sets
            // frame-sized, holding the mask to raise.
            std::vector<std::vector<float>> planes(static_cast<size_t>(cs.sets));
            std::vector<kx2::MaskTarget> targets(static_cast<size_t>(cs.sets));
            for (int k = 0; k < cs.sets; ++k) {
                kx2::MaskTarget& t = targets[static_cast<size_t>(k)];
                std::vector<float>& plane = planes[static_cast<size_t>(k)];
                t.weights = sets[static_cast<size_t>(k)];
                if (k % 2 == 0) {
                    std::copy(&windows[4 * k], &windows[4 * k] + 4, t.window);
                    const int cols = t.window[2] - t.window[0] + 1, rows = t.window[3] - t.window[1] + 1;
                    if (cols <= 0) continue;  // no window: nothing to draw into
                    plane.assign(static_cast<size_t>(cols) * rows, 7.f);
                    t.stride = static_cast<size_t>(cols);
                    t.clear = true;
                } else {
                    plane = held;
                    t.window[0] = t.window[1] = 0, t.window[2] = cs.w - 1, t.window[3] = cs.h - 1;
                    t.stride = static_cast<size_t>(cs.w);
                }
                t.data = plane.data();
            }
            kx2::draw_mesh_masks(targets.data(), cs.sets, mesh);
            for (int k = 0; k < cs.sets; ++k) {
                const kx2::MaskTarget& t = targets[static_cast<size_t>(k)];
                const std::vector<float>& want = alone[static_cast<size_t>(k)];
                const auto& want_box = alone_box[static_cast<size_t>(k)];
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(t.box[c], want_box[c]) << cs.w << " x " << cs.h << " set " << k << " on " << threads;
                // The frame rebuilt from the target: its window, zeros elsewhere.
                std::vector<float> got(n, 0.f);
                if (t.data != nullptr)
                    for (int y = t.window[1]; y <= t.window[3]; ++y)
                        for (int x = t.window[0]; x <= t.window[2]; ++x)
                            got[static_cast<size_t>(y) * cs.w + x] =
                                t.data[static_cast<size_t>(y - t.window[1]) * t.stride + (x - t.window[0])];
                EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
                    << cs.w << " x " << cs.h << " set " << k << " on " << threads << " threads";
            }
        }
    }
}

// Falloff tables and the chamfer distance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "src/parallel_range.h"

#include "tests/uv/uv_test_mesh.h"
#include "uv/UVProjection.h"

using uvtest::Mesh;

namespace {

// A grid mesh in UV space (cells of an n x n grid, some left out) with rest
// positions equal to the UVs (z = 0).
Mesh uv_grid(int n, float lo, float hi, const std::vector<std::pair<int, int>>& holes = {}) {
    Mesh full = uvtest::grid(n, lo, lo, hi, hi, lo, lo, hi, hi);
    Mesh m;
    m.xy = full.xy;
    m.flags = full.flags;
    for (int v = 0; v < full.verts(); ++v) {
        m.xyz.push_back(full.xy[2 * v]);
        m.xyz.push_back(full.xy[2 * v + 1]);
        m.xyz.push_back(0.0f);
    }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            bool hole = false;
            for (auto h : holes) hole = hole || (h.first == i && h.second == j);
            if (hole) continue;
            for (int k = 0; k < 2; ++k) {
                const int t = 2 * (j * n + i) + k;
                m.tris.insert(m.tris.end(), full.tris.begin() + 3 * t, full.tris.begin() + 3 * t + 3);
                m.uvs.insert(m.uvs.end(), full.uvs.begin() + 6 * t, full.uvs.begin() + 6 * t + 6);
            }
        }
    return m;
}

UVFalloffStatic build(const Mesh& m, int w, int h) {
    UVFalloffStatic t;
    UVBuildFalloffStatic(t, w, h, m.tris.data(), m.count(), m.uvs.data(), m.xyz.data(), m.verts());
    return t;
}

}  // namespace

TEST(UvFalloff, InwardDistanceChamfer) {
    std::vector<float> in(25, 1.0f), out;
    in[12] = 0.0f;  // centre of 5 x 5
    InwardDistance(in, out, 5, 5);
    EXPECT_FLOAT_EQ(out[12], 0.0f);
    EXPECT_FLOAT_EQ(out[7], 1.0f);
    EXPECT_FLOAT_EQ(out[6], 1.4142135f);
    EXPECT_FLOAT_EQ(out[0], 2.828427f);
    EXPECT_FLOAT_EQ(out[2], 2.0f);
    std::vector<float> all(9, 1.0f);
    InwardDistance(all, out, 3, 3);
    for (float v : out) EXPECT_EQ(v, 1e9f);
    std::vector<float> empty;
    InwardDistance(empty, out, 0, 0);
    EXPECT_TRUE(out.empty());
}

// The two raster passes one cell at a time, on one thread.
std::vector<float> chamfer_one_thread(const std::vector<float>& in, int w, int h) {
    const float kDiag = 1.4142135f;
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] >= 0.5f ? 1e9f : 0.0f;
    auto at = [&](int x, int y) -> float& { return out[static_cast<size_t>(y) * w + x]; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float& o = at(x, y);
            if (!(o > 0.0f)) continue;
            if (x > 0) o = std::min(o, at(x - 1, y) + 1.0f);
            if (y == 0) continue;
            if (x > 0) o = std::min(o, at(x - 1, y - 1) + kDiag);
            o = std::min(o, at(x, y - 1) + 1.0f);
            if (x + 1 < w) o = std::min(o, at(x + 1, y - 1) + kDiag);
        }
    for (int y = h - 1; y >= 0; --y)
        for (int x = w - 1; x >= 0; --x) {
            float& o = at(x, y);
            if (!(o > 0.0f)) continue;
            if (x + 1 < w) o = std::min(o, at(x + 1, y) + 1.0f);
            if (y == h - 1) continue;
            if (x + 1 < w) o = std::min(o, at(x + 1, y + 1) + kDiag);
            o = std::min(o, at(x, y + 1) + 1.0f);
            if (x > 0) o = std::min(o, at(x - 1, y + 1) + kDiag);
        }
    return out;
}

// The distance is worked out over the row workers in tiles; on masks of
// blobs and thin lines it equals the one-thread passes to the bit, on any
// thread count and at sizes the tiles do and do not divide.
TEST(UvFalloff, InwardDistanceOnTheWorkersEqualsTheOneThreadPasses) {
    struct Size {
        int w, h;
    };
    std::mt19937 rng(7);
    for (const Size s : {Size{1, 1}, Size{5, 3}, Size{64, 1}, Size{1, 70}, Size{257, 130}, Size{700, 333},
                         Size{1920, 90}}) {
        std::vector<float> in(static_cast<size_t>(s.w) * s.h, 1.0f);
        std::uniform_int_distribution<int> px(0, s.w - 1), py(0, s.h - 1);
        for (int k = 0; k < 1 + s.w * s.h / 900; ++k) {
            const int cx = px(rng), cy = py(rng), r = 1 + k % 9;
            for (int y = std::max(0, cy - r); y < std::min(s.h, cy + r); ++y)
                for (int x = std::max(0, cx - r); x < std::min(s.w, cx + r); ++x) in[static_cast<size_t>(y) * s.w + x] = 0.0f;
        }
        for (int x = 0; x < s.w; x += 3) in[static_cast<size_t>(py(rng)) * s.w + x] = 0.4f;
        const std::vector<float> want = chamfer_one_thread(in, s.w, s.h);
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << s.w << " x " << s.h << " on " << threads << " threads");
            hostweave::SetParallelRangeLimit(threads);
            std::vector<float> got;
            InwardDistance(in, got, s.w, s.h);
            hostweave::SetParallelRangeLimit(0);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        }
    }
}

TEST(UvFalloff, StaticTableCases) {
    // Layout without holes.
    const auto plain = build(uv_grid(8, 0.2f, 0.8f), 64, 64);
    ASSERT_TRUE(plain.built);
    EXPECT_FALSE(plain.has_aperture);
    EXPECT_TRUE(plain.aperture_distance.empty());
    EXPECT_NEAR(plain.head_extent, 0.6f, 1e-6f);
    // Covered texels run 13..49; the centre texel is 18 texels from the
    // first uncovered one, at 1/63 model units a texel.
    EXPECT_NEAR(plain.boundary_distance[32 * 64 + 32], 18.0f / 63.0f, 1e-4f);
    EXPECT_EQ(plain.boundary_distance[0], 0.0f);

    // Whole atlas covered: no outside texel at all.
    const auto whole = build(uv_grid(4, -0.1f, 1.1f), 16, 16);
    ASSERT_TRUE(whole.built);
    EXPECT_GT(whole.boundary_distance[8 * 16 + 8], 1e6f);

    // A hole in the middle is an aperture.
    const auto holed = build(uv_grid(8, 0.1f, 0.9f, {{3, 3}, {4, 3}, {3, 4}, {4, 4}}), 64, 64);
    ASSERT_TRUE(holed.built);
    EXPECT_TRUE(holed.has_aperture);
    ASSERT_EQ(holed.aperture_distance.size(), 64u * 64u);

    UVFalloffStatic tiny = build(uv_grid(2, 0, 1), 1, 1);
    EXPECT_FALSE(tiny.built);
    UVBuildFalloffStatic(tiny, 16, 16, nullptr, 0, nullptr, nullptr, 0);
    EXPECT_FALSE(tiny.built);
}

TEST(UvFalloff, NarrowChannelFromTheTopIsAnApertureFromTheBottomIsOutside) {
    // 16 x 16 cells over a little more than the atlas, 64 texels: a cell is
    // about 4.4 texels wide, narrower than twice the closing radius (4).
    std::vector<std::pair<int, int>> top, bottom;
    for (int j = 0; j < 8; ++j) {
        top.push_back({7, j});  // cell row 0 holds the largest v: the atlas's top row
        bottom.push_back({7, 15 - j});
    }
    const auto from_top = build(uv_grid(16, -0.05f, 1.05f, top), 64, 64);
    const auto from_bottom = build(uv_grid(16, -0.05f, 1.05f, bottom), 64, 64);
    ASSERT_TRUE(from_top.built && from_bottom.built);
    EXPECT_TRUE(from_top.has_aperture);
    EXPECT_FALSE(from_bottom.has_aperture);
}

TEST(UvFalloff, WeightsFollowTheRampsAndOcclusion) {
    const int W = 32, H = 32;
    Mesh m = uv_grid(4, 0.1f, 0.9f);
    const auto table = build(m, W, H);
    ASSERT_TRUE(table.built);
    // Pose: the UV square drawn on a 40 x 40 plate, facing the camera.
    for (int v = 0; v < m.verts(); ++v) {
        m.xy[2 * v] *= 40.0f;
        m.xy[2 * v + 1] *= 40.0f;
        m.xyz[3 * v + 2] = 1.0f;
    }
    auto weights = [&](float width, float contrast, float grazing, float ap) {
        std::vector<float> out(W * H, -1.0f);
        UVBuildFalloffAtlas(out.data(), table, m.tris.data(), m.count(), m.uvs.data(), m.xy.data(),
                            m.xyz.data(), m.verts(), m.flag_ptr(), 40, 40, width, contrast, grazing, ap);
        return out;
    };
    const auto flat = weights(0.0f, 0.0f, 0.0f, -1.0f);
    EXPECT_EQ(flat[16 * W + 16], 1.0f);
    EXPECT_EQ(flat[0], 0.0f);
    const float S = 0.2f * table.head_extent;
    const auto ramp = weights(0.2f, 0.0f, 0.5f, -1.0f);
    for (int i : {5 * W + 5, 6 * W + 16, 16 * W + 16}) {
        const float x = std::min(1.0f, table.boundary_distance[i] / S);
        EXPECT_NEAR(ramp[i], x * x * (3 - 2 * x), 1e-5f) << i;
    }
    EXPECT_EQ(weights(0.2f, 100.0f, 0.5f, -1.0f), weights(0.2f, 250.0f, 0.5f, -1.0f));
    EXPECT_NE(weights(0.2f, 100.0f, 0.5f, -1.0f), ramp);
}

TEST(UvFalloff, HiddenTexelsLoseTheirWeight) {
    const int W = 32, H = 32;
    // Two quads over the same plate pixels in separate UV halves: near z = 1,
    // far z = far. A spare vertex at z = 3 fixes the depth range at 2.
    auto run = [&](float far) {
        Mesh m;
        auto quad = [&](float u0, float u1, float z) {
            const int b = m.verts();
            m.add_vertex(4, 4, z);
            m.add_vertex(36, 4, z);
            m.add_vertex(36, 36, z);
            m.add_vertex(4, 36, z);
            m.add_tri(b, b + 1, b + 2, u0, 0.9f, u1, 0.9f, u1, 0.1f);
            m.add_tri(b, b + 2, b + 3, u0, 0.9f, u1, 0.1f, u0, 0.1f);
        };
        quad(0.05f, 0.45f, 1.0f);
        quad(0.55f, 0.95f, far);
        m.add_vertex(0, 0, 3.0f);
        const auto table = build(m, W, H);
        std::vector<float> out(W * H);
        UVBuildFalloffAtlas(out.data(), table, m.tris.data(), m.count(), m.uvs.data(), m.xy.data(),
                            m.xyz.data(), m.verts(), m.flag_ptr(), 40, 40, 0.0f, 0.0f, 0.0f, -1.0f);
        return std::make_pair(out[16 * W + 8], out[16 * W + 24]);
    };
    const auto hidden = run(1.5f);  // 0.5 behind: beyond 6 % of 2
    EXPECT_EQ(hidden.first, 1.0f);
    EXPECT_EQ(hidden.second, 0.0f);
    const auto close = run(1.01f);  // within 1 %
    EXPECT_EQ(close.second, 1.0f);
}

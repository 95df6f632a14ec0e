/*
 * Checks triangle mesh subdivision on one triangle, on a pair with a shared edge, and on the head
 * mesh. Each build yields finer triangles plus a sparse matrix in row_start, col and val, whose
 * rows express every new vertex as a weighted sum of base vertices. The lift calls then apply
 * those rows to per-vertex data, so the tests compare lifted positions with built ones and lifted
 * masks with a direct walk over the rows. A build has to succeed before a lift can give values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "zerirora/at_subdiv.h"
#include "zerirora_head.h"

namespace {

const float kTriPos[] = {0, 0, 0, 1, 0, 0, 0, 2, 0};
const int32_t kTri[] = {0, 1, 2};
const float kTriUv[] = {0, 0, 1, 0, 0, 1};

TEST(AtSubdiv, SingleTriangleLevelOne) {
    at::Subdiv s;
    ASSERT_TRUE(at::BuildSubdiv(s, 1, kTriPos, 3, kTri, 1, kTri, kTriUv, 3));
    EXPECT_TRUE(s.built);
    EXPECT_EQ(s.levels, 1);
    EXPECT_EQ(s.verts, 6);
    EXPECT_EQ(s.tri_count, 4);
    EXPECT_EQ(s.uv_count, 6);
    // Midpoints are numbered by edge order: 3 on (0, 1), 4 on (1, 2), 5 on (2, 0). The three
    // corner children come first and the middle one (3, 4, 5) last, and each child keeps the
    // parent's winding.
    EXPECT_EQ(s.tris, (std::vector<int32_t>{0, 3, 5, 3, 1, 4, 5, 4, 2, 3, 4, 5}));
    ASSERT_EQ(s.row_start.size(), 7u);
    EXPECT_EQ(s.row_start[4] - s.row_start[3], 2);
    EXPECT_EQ(s.col[s.row_start[3]], 0);
    EXPECT_EQ(s.col[s.row_start[3] + 1], 1);
    EXPECT_EQ(s.val[s.row_start[3]], 0.5f);
    EXPECT_EQ(s.pos[9], 0.5f);  // vertex 3 = midpoint of (0, 1)
    EXPECT_EQ(s.uvs[6], 0.5f);
    EXPECT_EQ(s.uvs[7], 0.0f);
}

TEST(AtSubdiv, LevelsAreClampedAndBadInputRefused) {
    at::Subdiv s;
    ASSERT_TRUE(at::BuildSubdiv(s, 0, kTriPos, 3, kTri, 1, kTri, kTriUv, 3));
    EXPECT_EQ(s.levels, 0);
    EXPECT_EQ(s.verts, 3);
    EXPECT_EQ(s.tris, (std::vector<int32_t>{0, 1, 2}));
    // At level 0 the matrix is the identity: one column per row, with weight 1.
    EXPECT_EQ(s.col, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(s.val, (std::vector<float>{1, 1, 1}));
    ASSERT_TRUE(at::BuildSubdiv(s, -4, kTriPos, 3, kTri, 1, kTri, kTriUv, 3));
    EXPECT_EQ(s.levels, 0);
    // Levels are held to the range 0 to 3, so 5 acts as 3. Each level splits a triangle in four,
    // giving 4^3 = 64, and the vertices form a triangular grid with 9 on a side, 9 * 10 / 2 = 45.
    ASSERT_TRUE(at::BuildSubdiv(s, 5, kTriPos, 3, kTri, 1, kTri, kTriUv, 3));
    EXPECT_EQ(s.levels, 3);
    EXPECT_EQ(s.tri_count, 64);
    EXPECT_EQ(s.verts, 45);  // (2^3 + 1)(2^3 + 2) / 2

    // The record still holds the level 3 build here, so the checks after this call show that a
    // refused build also clears the earlier result.
    EXPECT_FALSE(at::BuildSubdiv(s, 1, nullptr, 3, kTri, 1, kTri, kTriUv, 3));
    EXPECT_FALSE(s.built);
    EXPECT_EQ(s.verts, 0);
    EXPECT_FALSE(at::BuildSubdiv(s, 1, kTriPos, 3, kTri, 0, kTri, kTriUv, 3));
    EXPECT_FALSE(at::BuildSubdiv(s, 1, kTriPos, 3, kTri, 1, kTri, kTriUv, 0));
    std::vector<float> out;
    s.lift(kTriPos, 3, out);
    EXPECT_TRUE(out.empty());

    // Triangles with a negative or out-of-range vertex are dropped.
    const int32_t tris[] = {0, 1, 2, -1, 1, 2, 0, 1, 7};
    const int32_t uvt[] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
    // One triangle of three survives, so the counts equal those of the single triangle at level
    // one.
    ASSERT_TRUE(at::BuildSubdiv(s, 1, kTriPos, 3, tris, 3, uvt, kTriUv, 3));
    EXPECT_EQ(s.tri_count, 4);
    EXPECT_EQ(s.verts, 6);
}

TEST(AtSubdiv, SharedEdgesAndUvSeams) {
    // Two triangles sharing edge (1, 2); the second has its own UV corners,
    // so the shared vertex edge is a UV seam.
    const float pos[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    const int32_t tris[] = {0, 1, 2, 2, 1, 3};
    const int32_t uvt[] = {0, 1, 2, 3, 4, 5};
    const float uv[] = {0, 0, 0.5f, 0, 0, 0.5f, 0.6f, 0.6f, 1, 0.6f, 1, 1};
    at::Subdiv s;
    ASSERT_TRUE(at::BuildSubdiv(s, 1, pos, 4, tris, 2, uvt, uv, 6));
    // Four base vertices plus five distinct edges, since edge (1, 2) is split once for both
    // triangles. UV edges are not shared across the seam, so each triangle adds three UV midpoints
    // of its own.
    EXPECT_EQ(s.verts, 4 + 5);
    EXPECT_EQ(s.uv_count, 6 + 6);
    // Triangle 1's first child (2, mid(2,1), mid(3,2)) reuses triangle 0's midpoint of (1, 2).
    EXPECT_EQ(s.tris[12 + 1], s.tris[5]);

    std::vector<uint8_t> mask = {1, 1, 1, 0}, lifted;
    s.lift_mask(mask, lifted);
    ASSERT_EQ(lifted.size(), 9u);
    for (int i = 0; i < s.verts; ++i) {
        // A fine vertex is set only when every base vertex in its row is set, so a lifted mask
        // does not spread past the coarse one.
        bool all = true;
        for (int j = s.row_start[i]; j < s.row_start[i + 1]; ++j) all = all && mask[s.col[j]];
        EXPECT_EQ(lifted[i], all ? 1 : 0) << i;
    }
    EXPECT_EQ(lifted[4], 1);  // mid(0, 1): new vertices follow the 4 base ones
    EXPECT_EQ(lifted[7], 0);  // mid(1, 3): vertex 3 is masked out
    // Three entries do not match the four base vertices; the result keeps its full size of nine
    // but is all zeros.
    s.lift_mask(std::vector<uint8_t>(3, 1), lifted);
    EXPECT_EQ(lifted, std::vector<uint8_t>(9, 0));
}

TEST(AtSubdiv, HeadLevelsAgainstMidpoints) {
    REQUIRE_HEAD_MESH();
    at::Subdiv s;
    ASSERT_TRUE(at::BuildSubdiv(s, 1, H.pos.data(), H.verts, H.tris.data(), H.tri_count, H.uv_tris.data(),
                                H.uvs.data(), 3 * H.tri_count));
    // Keys hold the smaller vertex first, so an edge met from both of its triangles counts once.
    // The size is then the number of midpoints that level one must add.
    std::map<std::pair<int, int>, int> edges;
    for (int t = 0; t < H.tri_count; ++t)
        for (int e = 0; e < 3; ++e) {
            const int a = H.tris[3 * t + e], b = H.tris[3 * t + (e + 1) % 3];
            edges.emplace(std::make_pair(std::min(a, b), std::max(a, b)), 0);
        }
    EXPECT_EQ(s.verts, H.verts + static_cast<int>(edges.size()));
    EXPECT_EQ(s.tri_count, 4 * H.tri_count);
    EXPECT_EQ(s.uv_count, 3 * H.tri_count + 3 * H.tri_count);  // every corner UV is its own
    // Every new vertex sits at the midpoint of one base edge.
    for (int i = H.verts; i < s.verts; ++i) {
        ASSERT_EQ(s.row_start[i + 1] - s.row_start[i], 2);
        const int a = s.col[s.row_start[i]], b = s.col[s.row_start[i] + 1];
        // Columns ascend within a row, which lets the pair be looked up directly in the (min, max)
        // keys.
        ASSERT_LT(a, b);
        ASSERT_TRUE(edges.count({a, b}));
        for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(s.pos[3 * i + k], 0.5f * (H.pos[3 * a + k] + H.pos[3 * b + k]), 1e-6f);
    }

    ASSERT_TRUE(at::BuildSubdiv(s, 2, H.pos.data(), H.verts, H.tris.data(), H.tri_count, H.uv_tris.data(),
                                H.uvs.data(), 3 * H.tri_count));
    EXPECT_EQ(s.tri_count, 16 * H.tri_count);
    std::vector<float> lifted;
    s.lift(H.pos.data(), 3, lifted);
    ASSERT_EQ(lifted.size(), s.pos.size());
    for (size_t i = 0; i < lifted.size(); ++i) ASSERT_NEAR(lifted[i], s.pos[i], 1e-6f);
    for (int i = 0; i < s.verts; ++i) {
        float sum = 0;
        // A level two vertex still lies in one base triangle, so it mixes at most three base
        // vertices. The midpoint of mid(0, 1) and mid(1, 2), for example, has weights 0.25, 0.5
        // and 0.25.
        ASSERT_LE(s.row_start[i + 1] - s.row_start[i], 3);
        for (int j = s.row_start[i]; j < s.row_start[i + 1]; ++j) sum += s.val[j];
        ASSERT_NEAR(sum, 1.0f, 1e-6f);
    }
    // Because each row sums to 1, a constant field must come through unchanged, here with two
    // channels per vertex.
    const std::vector<float> constant(2 * H.verts, 7.25f);
    s.lift(constant.data(), 2, lifted);
    for (float v : lifted) ASSERT_NEAR(v, 7.25f, 1e-5f);
    s.lift(nullptr, 2, lifted);
    EXPECT_EQ(lifted, std::vector<float>(2 * s.verts, 0.0f));
}

}  // namespace

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cmath>
#include <vector>

#include "zerirora/at_address_table.h"
#include "zerirora_head.h"

namespace {

// Highest triangle covering the texel centre, by testing every triangle.
int brute_force_texel(const zerirora_test::HeadMesh& H, int S, int r, int c, int* hits) {
    const double s = S - 1, pc = c + 0.5, pr = r + 0.5;
    int best = -1;
    *hits = 0;
    for (int j = 0; j < H.tri_count; ++j) {
        double col[3], row[3];
        for (int k = 0; k < 3; ++k) {
            col[k] = H.uvs[6 * j + 2 * k] * s;
            row[k] = (1.0 - H.uvs[6 * j + 2 * k + 1]) * s;
        }
        const double det = (col[1] - col[0]) * (row[2] - row[0]) - (row[1] - row[0]) * (col[2] - col[0]);
        if (std::fabs(det) < 1e-9) continue;
        const double la = ((col[1] - pc) * (row[2] - pr) - (row[1] - pr) * (col[2] - pc)) / det;
        const double lb = ((col[2] - pc) * (row[0] - pr) - (row[2] - pr) * (col[0] - pc)) / det;
        if (la >= -1e-4 && lb >= -1e-4 && 1.0 - la - lb >= -1e-4) {
            best = j;
            ++*hits;
        }
    }
    return best;
}

TEST(AtAddressTable, HeadTableMatchesBruteForce) {
    REQUIRE_HEAD_MESH();
    const int S = 32;
    at::AddressTable t;
    at::BuildAddressTable(t, S, H.uv_tris.data(), H.tri_count, H.uvs.data(), 3 * H.tri_count);
    ASSERT_TRUE(t.valid);
    int covered = 0, multi = 0;
    for (int r = 0; r < S; ++r)
        for (int c = 0; c < S; ++c) {
            int hits = 0;
            const int want = brute_force_texel(H, S, r, c, &hits);
            ASSERT_EQ(t.tri[r * S + c], want) << r << "," << c;
            covered += hits >= 1;
            multi += hits >= 2;
        }
    EXPECT_EQ(t.covered, covered);
    EXPECT_FLOAT_EQ(t.overlap, static_cast<float>(multi) / covered);
}

TEST(AtAddressTable, FullSizeAddressesPredictTheirOwnAtlasPoint) {
    REQUIRE_HEAD_MESH();
    const int S = 1024;
    at::AddressTable t;
    at::BuildAddressTable(t, S, H.uv_tris.data(), H.tri_count, H.uvs.data(), 3 * H.tri_count);
    ASSERT_TRUE(t.valid);
    ASSERT_GT(t.covered, S * S / 4);

    // Texel coordinates per vertex; vertices on a UV seam (two different
    // corner UVs) cannot carry one value and are left out.
    std::vector<float> tex(2 * H.verts, 0.0f);
    std::vector<int> seen(H.verts, 0);
    std::vector<uint8_t> seam(H.verts, 0);
    for (int j = 0; j < 3 * H.tri_count; ++j) {
        const int v = H.tris[j];
        const float x = H.uvs[2 * j] * (S - 1), y = (1.0f - H.uvs[2 * j + 1]) * (S - 1);
        if (seen[v] && (std::fabs(tex[2 * v] - x) > 1e-3f || std::fabs(tex[2 * v + 1] - y) > 1e-3f)) seam[v] = 1;
        tex[2 * v] = x, tex[2 * v + 1] = y, seen[v] = 1;
    }
    int checked = 0;
    for (int k = 0; k < 4000 && checked < 500; ++k) {
        const float x = 3.0f + std::fmod(k * 97.31f, S - 6.0f), y = 3.0f + std::fmod(k * 53.77f, S - 6.0f);
        const int c = static_cast<int>(x), r = static_cast<int>(y);
        if (t.tri[r * S + c] < 0 || t.tri[r * S + c + 1] < 0 || t.tri[(r + 1) * S + c] < 0 ||
            t.tri[(r + 1) * S + c + 1] < 0)
            continue;
        const at::SurfaceAddress a = at::AddressAt(t, H.tris.data(), x, y);
        ASSERT_TRUE(a.valid);
        bool clean = true;
        float wsum = 0;
        for (int m = 0; m < 12; ++m) {
            clean = clean && !seam[a.vert[m]];
            wsum += a.weight[m];
        }
        EXPECT_NEAR(wsum, 1.0f, 1e-5f);
        if (!clean) continue;
        float px, py;
        at::Predict(a, tex.data(), px, py);
        EXPECT_NEAR(px, x + 0.5f, 2e-2f);
        EXPECT_NEAR(py, y + 0.5f, 2e-2f);
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

// Two triangles forming the unit square, and a second island drawn over the
// lower-left one.
const float kSquareUv[] = {0, 0, 1, 0, 1, 1, 0, 1};
const int32_t kSquareTris[] = {0, 1, 2, 0, 2, 3};
const int32_t kSquareVerts[] = {10, 11, 12, 10, 12, 13};

TEST(AtAddressTable, EdgeCases) {
    at::AddressTable t;
    const float outside[] = {2, 2, 3, 2, 3, 3};
    const int32_t tri[] = {0, 1, 2};
    at::BuildAddressTable(t, 16, tri, 1, outside, 3);
    EXPECT_FALSE(t.valid);
    EXPECT_EQ(t.covered, 0);
    EXPECT_EQ(t.overlap, 0.0f);
    EXPECT_FALSE(at::AddressAt(t, tri, 3.0f, 3.0f).valid);

    // The diagonal of the square is shared: texels on it belong to both and
    // end with the later triangle.
    at::BuildAddressTable(t, 8, kSquareTris, 2, kSquareUv, 4);
    ASSERT_TRUE(t.valid);
    // Texel centres sit at +0.5 on a grid scaled by S - 1: the last row and
    // column fall outside the square.
    EXPECT_EQ(t.covered, 49);
    EXPECT_EQ(t.tri[6 * 8 + 6], 0);
    EXPECT_EQ(t.tri[0], 1);
    EXPECT_EQ(t.tri[7 * 8 + 7], -1);
    // Centres with row + column = 7 lie on the shared diagonal.
    EXPECT_EQ(t.tri[3 * 8 + 3], 1);
    EXPECT_EQ(t.tri[3 * 8 + 4], 0);
    EXPECT_FLOAT_EQ(t.overlap, 7.0f / 49.0f);

    // Point beyond the grid clamps to the last texels and stays valid.
    const at::SurfaceAddress far = at::AddressAt(t, kSquareVerts, 100.0f, -5.0f);
    EXPECT_TRUE(far.valid);
    // Non-finite points have no address: skipped, never turned into an index.
    const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (float b : bad) {
        EXPECT_FALSE(at::AddressAt(t, kSquareVerts, b, 1.0f).valid) << b;
        EXPECT_FALSE(at::AddressAt(t, kSquareVerts, 1.0f, b).valid) << b;
    }

    // Invalid address predicts (0, 0).
    at::SurfaceAddress none;
    const float values[] = {5, 5};
    float x = 1, y = 1;
    at::Predict(none, values, x, y);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
}

TEST(AtAddressTable, OverlappingIslandsKeepTheHigherTriangle) {
    const float uv[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    const int32_t tris[] = {0, 1, 2, 3, 4, 5};
    at::AddressTable t;
    at::BuildAddressTable(t, 16, tris, 2, uv, 6);
    ASSERT_TRUE(t.valid);
    EXPECT_FLOAT_EQ(t.overlap, 1.0f);
    for (int32_t v : t.tri) EXPECT_TRUE(v == -1 || v == 1);
}

TEST(AtAddressTable, HalfCoveredPointIsRenormalised) {
    // One triangle covering the left half of the grid only.
    const float uv[] = {0, 0, 0.5f, 0, 0, 1};
    const int32_t tri[] = {0, 1, 2};
    const int32_t verts[] = {0, 1, 2};
    at::AddressTable t;
    at::BuildAddressTable(t, 9, tri, 1, uv, 3);
    // Texel row 7, column 2 is inside; column 3 is not at row 7? find an edge texel.
    int r = 7, c = -1;
    for (int k = 0; k + 1 < 9; ++k)
        if (t.tri[r * 9 + k] == 0 && t.tri[r * 9 + k + 1] == -1) c = k;
    ASSERT_GE(c, 0);
    const at::SurfaceAddress a = at::AddressAt(t, verts, c + 0.5f, static_cast<float>(r));
    ASSERT_TRUE(a.valid);
    float sum = 0;
    for (float w : a.weight) sum += w;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    for (int m = 3; m < 6; ++m) EXPECT_EQ(a.weight[m], 0.0f);
}

}  // namespace

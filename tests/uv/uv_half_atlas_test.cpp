// Half-size paint atlas.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/uv/uv_test_mesh.h"
#include "uv/kx2_half_atlas.h"

using uvtest::Mesh;

namespace {

// Checks the half-size atlas code on small meshes: size rounding, map reuse, input rejection,
// island labels, the padding ring and a rendered plate with known values. Each test passes
// triangles, UVs and a vertex count to half_atlas_map, then inspects the returned map or hands it
// to render_half_atlas with a plate and vertex positions. error_of turns the mapper's
// invalid_argument into its message, so a test can tell which check fired; an empty result means
// nothing was thrown.
std::string error_of(int w, int h, const std::vector<int>& t, const std::vector<float>& uv, int vc) {
    try {
        kx2::half_atlas_map(w, h, t, uv, vc);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(UvHalfAtlas, SizesAndCache) {
    const Mesh m = uvtest::grid(2, 0, 0, 10, 10, 0.1f, 0.1f, 0.9f, 0.9f);
    auto a = kx2::half_atlas_map(5, 3, m.tris, m.uvs, m.verts());
    // Halves round up: 5 gives 3 and 3 gives 2.
    EXPECT_EQ(a->half_width, 3);
    EXPECT_EQ(a->half_height, 2);
    auto b = kx2::half_atlas_map(5, 3, m.tris, m.uvs, m.verts());
    EXPECT_EQ(a.get(), b.get());
    auto uv2 = m.uvs;
    // Moves one UV by the smallest float step, so a cache lookup that compared with a tolerance
    // would wrongly return the old map.
    uv2[3] = std::nextafter(uv2[3], 2.0f);
    auto c = kx2::half_atlas_map(5, 3, m.tris, uv2, m.verts());
    // Holding a keeps its address in use, so differing pointers do prove a separate map.
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(a->width, 5);  // the old map lives on while it is held
}

TEST(UvHalfAtlas, Rejections) {
    const Mesh m = uvtest::grid(1, 0, 0, 4, 4);
    const std::string topo = "Invalid half atlas dimensions/topology";
    std::vector<int> seven(m.tris.begin(), m.tris.end());
    // One index past whole triangles, so the count no longer divides by three.
    seven.push_back(0);
    std::vector<float> uv14 = m.uvs;
    uv14.push_back(0);
    uv14.push_back(0);
    std::vector<int> neg = m.tris;
    neg[0] = -1;
    std::vector<float> nan_uv = m.uvs;
    nan_uv[2] = NAN;
    EXPECT_EQ(error_of(0, 4, m.tris, m.uvs, m.verts()), topo);
    EXPECT_EQ(error_of(4, 4, seven, m.uvs, m.verts()), topo);
    EXPECT_EQ(error_of(4, 4, m.tris, uv14, m.verts()), topo);
    EXPECT_EQ(error_of(4, 4, {}, {}, m.verts()), topo);
    // 65536 x 65536 is 2^32 texels, too many for a 32-bit int to count.
    EXPECT_EQ(error_of(65536, 65536, m.tris, m.uvs, m.verts()), topo);
    EXPECT_EQ(error_of(4, 4, neg, m.uvs, m.verts()), "Invalid half atlas vertex");
    EXPECT_EQ(error_of(4, 4, m.tris, nan_uv, m.verts()), "Invalid half atlas UV");
    auto map = kx2::half_atlas_map(4, 4, m.tris, m.uvs, m.verts());
    std::vector<float> atlas(64);
    EXPECT_THROW(kx2::render_half_atlas(*map, nullptr, 4, 4, m.xy.data(), atlas.data()),
                 std::invalid_argument);
    EXPECT_THROW(kx2::render_half_atlas(*map, atlas.data(), 0, 4, m.xy.data(), atlas.data()),
                 std::invalid_argument);
}

TEST(UvHalfAtlas, UvSeamSeparatesIslands) {
    Mesh m;
    for (int k = 0; k < 4; ++k) m.add_vertex(k, k);
    // Triangles 0 and 1 share edge 1-2 with the same UVs; triangle 2 shares
    // vertices 1-2 with triangle 1 but not their UVs.
    m.add_tri(0, 1, 2, 0.0f, 0.0f, 0.4f, 0.0f, 0.0f, 0.4f);
    m.add_tri(1, 3, 2, 0.4f, 0.0f, 0.4f, 0.4f, 0.0f, 0.4f);
    m.add_tri(1, 2, 3, 0.6f, 0.6f, 0.6f, 1.0f, 1.0f, 1.0f);
    auto map = kx2::half_atlas_map(16, 16, m.tris, m.uvs, m.verts());
    EXPECT_EQ(map->faces[0].island, 0);
    EXPECT_EQ(map->faces[1].island, 0);
    // The label is 2 rather than 1, so islands are not numbered consecutively; here each carries
    // the index of its first triangle.
    EXPECT_EQ(map->faces[2].island, 2);
}

TEST(UvHalfAtlas, DilationRingIsOneTexelAndPrefersEdges) {
    const Mesh m = uvtest::grid(3, 0, 0, 30, 30, 0.3f, 0.3f, 0.7f, 0.7f);
    auto map = kx2::half_atlas_map(32, 32, m.tris, m.uvs, m.verts());
    const int W = 32;
    int ring = 0;
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c) {
            const int e = map->face_map[r * W + c];
            if (e > -2) continue;
            ++ring;
            // Ring texels store their source texel k as -k - 2, leaving -1 for empty and 0 upwards
            // for faces. For example, -39 decodes to k = 37, which is column 5, row 1.
            const int k = -e - 2, kc = k % W, kr = k / W;
            // A distance of 2 admits diagonal neighbours.
            ASSERT_LE(std::abs(kc - c) + std::abs(kr - r), 2);
            ASSERT_GE(map->face_map[k], 0);
            bool edge_face = false;
            const int dx[4] = {0, -1, 1, 0}, dy[4] = {-1, 0, 0, 1};
            for (int q = 0; q < 4; ++q) {
                const int nx = c + dx[q], ny = r + dy[q];
                if (nx >= 0 && ny >= 0 && nx < W && ny < 32 && map->face_map[ny * W + nx] >= 0) edge_face = true;
            }
            // A diagonal source is acceptable only when no edge neighbour lies on a face.
            if (edge_face) {
                EXPECT_EQ(std::abs(kc - c) + std::abs(kr - r), 1) << c << "," << r;
            }
        }
    // Without any ring texels the checks above would pass vacuously.
    EXPECT_GT(ring, 0);
    EXPECT_EQ(map->face_map[0], -1);  // two texels away from every face
}

TEST(UvHalfAtlas, RendersAnAffinePlate) {
    const int pw = 64, ph = 64, W = 32, H = 32;
    const auto plate = uvtest::affine_image(pw, ph);
    const Mesh m = uvtest::grid(4, 8, 8, 56, 56, 0.0f, 0.0f, 1.0f, 1.0f);
    auto map = kx2::half_atlas_map(W, H, m.tris, m.uvs, m.verts());
    std::vector<float> atlas(W * H * 4, -1.0f);
    kx2::render_half_atlas(*map, plate.data(), pw, ph, m.xy.data(), atlas.data());
    for (int j = 1; j < H - 2; ++j)
        for (int i = 1; i < W - 2; ++i) {
            // Texel centres are divided by size minus one: i = 10 gives u = 10.5 / 31, about
            // 0.339, hence plate x of about 24.26. The last column would give 31.5 / 31, beyond
            // the mesh, so the loops stay clear of the border.
            const float u = (i + 0.5f) / (W - 1), t = (j + 0.5f) / (H - 1);
            float want[4];
            uvtest::affine_value(8 + 48 * u, 8 + 48 * t, 1.0f, want);
            for (int c = 0; c < 4; ++c) ASSERT_NEAR(atlas[(j * W + i) * 4 + c], want[c], 2e-4f) << i << "," << j;
        }
    for (float v : atlas) EXPECT_GE(v, 0.0f);  // every texel written
    // A 1 x 1 plate: every sample is that pixel.
    const float one[4] = {0.5f, 0.25f, 0.125f, 1.0f};
    kx2::render_half_atlas(*map, one, 1, 1, m.xy.data(), atlas.data());
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(atlas[(10 * W + 10) * 4 + c], one[c]);
}

// CPU unwrap and island padding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/uv/uv_test_mesh.h"
#include "uv/UVProjection.h"

using uvtest::Mesh;

namespace {

// Runs the unwrap on a fresh atlas and returns it. Each mesh array comes from m, so tests can
// corrupt the mesh after building it and before calling this.
std::vector<float> unwrap(const Mesh& m, const std::vector<float>& plate, int pw, int ph, int aw,
                          int ah) {
    // Filled with -7 rather than 0, so a test that expects 0 in an undrawn texel also proves that
    // the unwrap clears the atlas itself.
    std::vector<float> atlas(static_cast<size_t>(aw) * ah * 4, -7.0f);
    UVProjectUnwrap(atlas.data(), aw, ah, plate.data(), pw, ph, m.tris.data(), m.count(),
                    m.uvs.data(), m.xy.data(), m.verts(), m.flag_ptr());
    return atlas;
}

// Returns a pointer to the texel's four floats inside img, valid only while that vector lives
// unresized. There is no bounds check on x or y.
const float* texel(const std::vector<float>& img, int w, int x, int y) {
    return &img[(static_cast<size_t>(y) * w + x) * 4];
}

bool all_zero(const std::vector<float>& img) {
    for (float v : img)
        if (v != 0.0f) return false;
    return true;
}

}  // namespace

// The plate is affine in x and y, so the expected colour can be computed at a fractional position.
// The grid spans plate x 8 to 56 and y 6 to 42, hence 8 + 48u and 6 + 36t.
TEST(UvUnwrap, AffinePlateIsRecoveredExactly) {
    const int pw = 64, ph = 48, aw = 32, ah = 32;
    const auto plate = uvtest::affine_image(pw, ph);
    const Mesh m = uvtest::grid(4, 8, 6, 56, 42);
    const auto atlas = unwrap(m, plate, pw, ph, aw, ah);
    // UVs scale by size - 1, so the mesh ends at position 31. Texel 30 has its centre at 30.5 and
    // is covered; texel 31, at 31.5, is not.
    for (int j = 0; j < ah - 1; ++j)
        for (int i = 0; i < aw - 1; ++i) {
            const float u = (i + 0.5f) / (aw - 1), t = (j + 0.5f) / (ah - 1);
            float want[4];
            uvtest::affine_value(8 + 48 * u, 6 + 36 * t, 1.0f, want);
            const float* got = texel(atlas, aw, i, j);
            for (int c = 0; c < 4; ++c) ASSERT_NEAR(got[c], want[c], 1e-4f) << i << "," << j << " c" << c;
        }
    // Texel centres past the last UV column lie outside every triangle.
    EXPECT_EQ(texel(atlas, aw, aw - 1, 3)[0], 0.0f);
}

TEST(UvUnwrap, UnusableTrianglesDrawNothingAndTheRestDraws) {
    const int pw = 16, ph = 16, aw = 16, ah = 16;
    const auto plate = uvtest::affine_image(pw, ph);
    struct Case {
        const char* name;
        int flag_value;
        bool bad_index;
    } cases[] = {{"flag 2", 2, false}, {"flag 0", 0, false}, {"index = vertex count", 1, true}};
    for (const Case& c : cases) {
        Mesh m;
        for (int k = 0; k < 3; ++k) m.add_vertex(2.0f + 3 * k, 4.0f + (k == 2) * 5);
        // The same three positions again, so the triangles share no vertex and spoiling vertex 1
        // can affect the first triangle alone.
        for (int k = 0; k < 3; ++k) m.add_vertex(2.0f + 3 * k, 4.0f + (k == 2) * 5);
        m.add_tri(0, 1, 2, 0.0f, 1.0f, 0.5f, 1.0f, 0.0f, 0.5f);   // top-left of the atlas
        m.add_tri(3, 4, 5, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.0f);   // bottom-right
        m.flags[1] = static_cast<uint8_t>(c.flag_value);
        // Valid indices are 0 to 5; this one is 6, just past the end.
        if (c.bad_index) m.tris[1] = m.verts();
        const auto atlas = unwrap(m, plate, pw, ph, aw, ah);
        EXPECT_EQ(texel(atlas, aw, 1, 1)[0], 0.0f) << c.name;
        EXPECT_EQ(texel(atlas, aw, 8, 8)[0], 1.0f) << c.name;
    }
}

TEST(UvUnwrap, TinyAreaAndEmptyMeshLeaveTheAtlasZero) {
    const auto plate = uvtest::affine_image(8, 8);
    Mesh m;
    for (int k = 0; k < 3; ++k) m.add_vertex(2, 2);
    // Texel centre (1.5, 1.5) of a 4 x 4 atlas (positions u * 3) lies on this sliver.
    m.add_tri(0, 1, 2, 0.5f, 0.5f, 0.5f + 1e-8f, 0.5f, 0.5f, 0.5f + 1e-8f);
    auto atlas = unwrap(m, plate, 8, 8, 4, 4);
    EXPECT_TRUE(all_zero(atlas));
    // With no filled texel to copy from, padding must leave the atlas as it was.
    UVPadAtlasIslands(atlas.data(), 4, 4);
    EXPECT_TRUE(all_zero(atlas));
    Mesh none;
    none.add_vertex(1, 1);
    // Starts at 3 to show that a call with no triangles and null index and UV arrays still clears
    // the atlas.
    std::vector<float> a2(64, 3.0f);
    UVProjectUnwrap(a2.data(), 4, 4, plate.data(), 8, 8, nullptr, 0, nullptr, none.xy.data(), 1,
                    none.flag_ptr());
    EXPECT_TRUE(all_zero(a2));
}

TEST(UvUnwrap, BoxOf2001TexelsDrawsAnd2002DoesNot) {
    const int aw = 2100, ah = 3;
    const auto plate = uvtest::affine_image(4, 4);
    // With the right edge rounded up, 1999.5 spans columns 0 to 2000, which is 2001 texels, and
    // 2000.5 spans 2002. The half keeps float rounding in ur from moving the edge across a whole
    // column.
    for (float right : {1999.5f, 2000.5f}) {
        Mesh m;
        for (int k = 0; k < 3; ++k) m.add_vertex(1, 1);
        const float ur = right / (aw - 1);
        m.add_tri(0, 1, 2, 0.0f, 1.0f, ur, 1.0f, 0.0f, 0.0f);
        const auto atlas = unwrap(m, plate, 4, 4, aw, ah);
        EXPECT_EQ(texel(atlas, aw, 0, 0)[0], right < 2000.0f ? 1.0f : 0.0f) << right;
    }
}

TEST(UvUnwrap, SharedEdgeTexelsTakeTheLaterTriangle) {
    // Atlas 9 x 9: positions u * 8, so the diagonal y = x passes through texel centres.
    std::vector<float> plate(16 * 4 * 4, 0.0f);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) {
            float* p = &plate[(y * 16 + x) * 4];
            p[0] = 1.0f;
            // Channel 1 tells which triangle drew a texel. Both sample points, x = 2 and x = 12,
            // lie well inside a flat half, so blending with neighbouring pixels cannot change the
            // value.
            p[1] = x < 8 ? 0.25f : 0.75f;
        }
    Mesh m;
    for (int k = 0; k < 3; ++k) m.add_vertex(2, 2);   // first triangle reads 0.25
    for (int k = 0; k < 3; ++k) m.add_vertex(12, 2);  // second reads 0.75
    m.add_tri(0, 1, 2, 0, 1, 1, 1, 1, 0);  // (0,0) (8,0) (8,8): upper right
    m.add_tri(3, 4, 5, 0, 1, 1, 0, 0, 0);  // (0,0) (8,8) (0,8): lower left
    const auto atlas = unwrap(m, plate, 16, 4, 9, 9);
    EXPECT_FLOAT_EQ(texel(atlas, 9, 3, 3)[1], 0.75f);  // on the edge: the later one
    EXPECT_FLOAT_EQ(texel(atlas, 9, 6, 2)[1], 0.25f);
    EXPECT_FLOAT_EQ(texel(atlas, 9, 2, 6)[1], 0.75f);
}

TEST(UvUnwrap, PlatePointsOutsideThePlateReadTheBorder) {
    const auto plate = uvtest::affine_image(10, 10);
    Mesh m;
    // All three corners map to one plate point, so the whole triangle reads one colour. x = -3
    // clamps to column 0, and y = 5.5 is the centre of row 5.
    for (int k = 0; k < 3; ++k) m.add_vertex(-3.0f, 5.5f);
    m.add_tri(0, 1, 2, 0, 1, 1, 1, 0, 0);
    const auto atlas = unwrap(m, plate, 10, 10, 4, 4);
    const float* border = texel(plate, 10, 0, 5);
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(texel(atlas, 4, 0, 0)[c], border[c]);
}

TEST(UvUnwrap, BadInputDoesNotCrash) {
    std::vector<float> atlas(16 * 4, 1.0f);
    UVProjectUnwrap(nullptr, 4, 4, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr);
    UVProjectUnwrap(atlas.data(), -1, 4, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr);
    Mesh m;
    m.add_vertex(NAN, INFINITY);
    m.add_vertex(1e30f, -1e30f);
    m.add_vertex(2, 2);
    // The UVs here are usable and only the plate points are NaN, infinite or huge, so the finite
    // check below covers what sampling such points writes.
    m.add_tri(0, 1, 2, 0, 1, 1, 1, 0, 0);
    // Combines a negative vertex index with a NaN texture coordinate.
    m.add_tri(-5, 1, 2, NAN, 1, 1, 1, 0, 0);
    const auto plate = uvtest::affine_image(4, 4);
    UVProjectUnwrap(atlas.data(), 4, 4, plate.data(), 4, 4, m.tris.data(), m.count(), m.uvs.data(),
                    m.xy.data(), m.verts(), m.flag_ptr());
    for (float v : atlas) EXPECT_TRUE(std::isfinite(v));
    UVPadAtlasIslands(nullptr, 4, 4);
}

struct PadCase {
    const char* name;
    // alpha of the 3 x 3 neighbourhood around the centre texel, row-major
    float alpha[9];
    // Indices run 0 to 8 with the centre at 4, so 1, 3, 5 and 7 share an edge with it and 0, 2, 6
    // and 8 touch only at a corner.
    int chosen;  // neighbour index whose value the centre takes, -1 none
};

TEST(UvPad, NeighbourChoice) {
    const PadCase cases[] = {
        {"edge beats corner", {0.9f, 0, 0, 0.5f, 0, 0, 0, 0, 0}, 3},
        {"larger alpha among edges", {0, 0.4f, 0, 0, 0, 0.6f, 0, 0, 0}, 5},
        {"tie keeps the earlier", {0, 0.6f, 0, 0.6f, 0, 0, 0, 0, 0}, 1},
        {"corner when no edge", {0, 0, 0.3f, 0, 0, 0, 0.7f, 0, 0}, 6},
        {"at most 0.01 is empty", {0, 0.01f, 0, 0, 0, 0, 0, 0, 0}, -1},
    };
    for (const PadCase& c : cases) {
        std::vector<float> img(9 * 4, 0.0f);
        for (int k = 0; k < 9; ++k) {
            img[k * 4] = c.alpha[k];
            // Gives each texel its own mark, index + 10, so the centre's value afterwards names
            // the neighbour it was copied from: 13 means neighbour 3, and 14 means it kept its
            // own.
            img[k * 4 + 1] = static_cast<float>(k) + 10.0f;
        }
        UVPadAtlasIslands(img.data(), 3, 3);
        if (c.chosen < 0) {
            EXPECT_EQ(img[4 * 4 + 1], 14.0f) << c.name;
        } else {
            EXPECT_EQ(img[4 * 4 + 1], c.chosen + 10.0f) << c.name;
            EXPECT_EQ(img[4 * 4], c.alpha[c.chosen]) << c.name;
        }
    }
}

// Padding must choose from the alphas as they were before the pass. If it read texels it had just
// filled, the value at column 0 would spread along the whole row.
TEST(UvPad, GrowsOneTexelOnlyAndNarrowImagesStay) {
    std::vector<float> img(5 * 2 * 4, 0.0f);
    img[0] = 1.0f;
    img[1] = 0.5f;
    UVPadAtlasIslands(img.data(), 5, 2);
    EXPECT_EQ(img[1 * 4], 1.0f);       // right neighbour padded
    EXPECT_EQ(img[1 * 4 + 1], 0.5f);
    EXPECT_EQ(img[2 * 4], 0.0f);       // two away: still empty
    EXPECT_EQ(img[(5 + 1) * 4], 1.0f);  // diagonal padded
    // One texel wide and three high: the filled top texel has an empty one directly below, yet an
    // image this narrow must come back unchanged.
    std::vector<float> narrow = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto before = narrow;
    UVPadAtlasIslands(narrow.data(), 1, 3);
    EXPECT_EQ(narrow, before);
}

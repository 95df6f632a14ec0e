// CPU rewrap and its coverage matte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/uv/uv_test_mesh.h"
#include "uv/UVProjection.h"

using uvtest::Mesh;

namespace {

// Passed by address: the helper below turns the depth test on with this pointer and off with null.
const float kDepthOn = 1.0f;

std::vector<float> solid_atlas(int w, int h, float a, float r, float g = 0.0f, float b = 0.0f) {
    std::vector<float> img(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < img.size(); i += 4) {
        img[i] = a;
        img[i + 1] = r;
        img[i + 2] = g;
        img[i + 3] = b;
    }
    return img;
}

// The image holds fill before the draw, so a test can tell a kept pixel from a written one. Camera
// positions are passed whether or not depth is on.
std::vector<float> rewrap(const Mesh& m, const std::vector<float>& atlas, int aw, int ah, int ow,
                          int oh, float soften = 0, float choke = 0, bool depth = false,
                          bool premul = false, bool replace = false, float fill = 0.0f) {
    std::vector<float> out(static_cast<size_t>(ow) * oh * 4, fill);
    UVProjectRewrap(out.data(), ow, oh, atlas.data(), aw, ah, m.tris.data(), m.count(),
                    m.uvs.data(), m.xy.data(), m.verts(), m.flag_ptr(), depth ? &kDepthOn : nullptr,
                    m.xyz.data(), soften, choke, premul, replace);
    return out;
}

float at(const std::vector<float>& img, int w, int x, int y, int c) {
    return img[(static_cast<size_t>(y) * w + x) * 4 + c];
}

}  // namespace

TEST(UvRewrap, AffineAtlasIsReproducedInside) {
    const int aw = 33, ah = 33, ow = 64, oh = 64;
    const auto atlas = uvtest::affine_image(aw, ah);
    const Mesh m = uvtest::grid(4, 8, 8, 56, 56);
    const auto out = rewrap(m, atlas, aw, ah, ow, oh);
    // Pixels crossed by a triangle edge average only the later triangle's
    // sub-samples, whose mean lies off the pixel centre: within half a
    // pixel's change of the colour. Interior pixels are exact.
    for (int y = 10; y < 54; ++y)
        for (int x = 10; x < 54; ++x) {
            // The two-pixel margin keeps all four taps within the atlas, where clamping can't bend
            // the affine ramp: at x = 10, u * 32 is about 1.67.
            const float u = (x + 0.5f - 8) / 48, t = (y + 0.5f - 8) / 48;
            float want[4];
            uvtest::affine_value(u * (aw - 1), t * (ah - 1), 1.0f, want);
            // Cells are 12 pixels wide starting at 8, and these two pixels lie clear of cell
            // borders and diagonals. For the rest, a plate pixel spans 32 / 48 of a texel and red
            // changes 0.01 a texel, so half a pixel is about 0.0033, under the 4e-3 allowed.
            const bool interior = (x == 14 && y == 10) || (x == 40 && y == 30);
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(at(out, ow, x, y, c), want[c], interior ? 1e-4f : 4e-3f) << x << "," << y;
        }
    EXPECT_EQ(at(out, ow, 3, 3, 0), 0.0f);  // untouched outside
}

TEST(UvRewrap, EdgeCoverageScalesAlphaOrAllChannels) {
    const auto atlas = solid_atlas(8, 8, 1.0f, 0.8f);
    // In column 10 the samples at 10.125 and 10.375 fall inside and those at 10.625 and 10.875
    // outside, so 8 of 16 count.
    const Mesh m = uvtest::grid(1, 2, 2, 10.5f, 20);  // right edge halves column 10
    const auto plain = rewrap(m, atlas, 8, 8, 16, 24);
    // The cell's diagonal cuts a corner off this pixel, so full alpha takes the joined coverage of
    // both triangles.
    EXPECT_FLOAT_EQ(at(plain, 16, 5, 10, 0), 1.0f);
    EXPECT_FLOAT_EQ(at(plain, 16, 10, 10, 0), 0.5f);
    EXPECT_FLOAT_EQ(at(plain, 16, 10, 10, 1), 0.8f);
    const auto pre = rewrap(m, atlas, 8, 8, 16, 24, 0, 0, false, true);
    EXPECT_FLOAT_EQ(at(pre, 16, 10, 10, 0), 0.5f);
    EXPECT_FLOAT_EQ(at(pre, 16, 10, 10, 1), 0.4f);
}

TEST(UvRewrap, ChokeAndSoftenRamps) {
    const auto atlas = solid_atlas(8, 8, 1.0f, 1.0f);
    const Mesh m = uvtest::grid(1, 2, 2, 30, 30);
    // Checked on row 15, far from top and bottom, so only the left edge at x = 2 matters. A choke
    // of 2 removes columns 2 and 3; a soften of 3 gives t = 1/3, 2/3 and 1 on columns 2, 3 and 4.
    struct Case {
        float soften, choke;
        int x;
        float alpha;
    } cases[] = {
        {0, 2, 2, 0.0f}, {0, 2, 3, 0.0f}, {0, 2, 4, 1.0f}, {0, 2, 15, 1.0f},
        {3, 0, 2, 7.0f / 27.0f},  // t = 1/3: smoothstep = 7/27
        {3, 0, 3, 20.0f / 27.0f}, {3, 0, 4, 1.0f},
    };
    for (const Case& c : cases) {
        const auto out = rewrap(m, atlas, 8, 8, 32, 32, c.soften, c.choke);
        EXPECT_NEAR(at(out, 32, c.x, 15, 0), c.alpha, 1e-5f) << c.soften << " " << c.choke << " x" << c.x;
    }
    // 7 of 16 sub-samples covered: below half coverage, so any ramp zeroes it.
    std::vector<uint16_t> mask(9, 0xFFFF);
    mask[4] = 0x007F;
    std::vector<float> matte(9);
    BuildRewrapCoverageMatte(matte.data(), 3, 3, mask.data(), 3, 0);
    EXPECT_EQ(matte[4], 0.0f);
    // With neither soften nor choke the matte is the plain share of set bits.
    BuildRewrapCoverageMatte(matte.data(), 3, 3, mask.data(), 0, 0);
    EXPECT_FLOAT_EQ(matte[4], 7.0f / 16.0f);
}

// Alpha 0 is no content, so no sample counts and the old 0.5 stays in colour and alpha. Replacing
// averages the taps as they are, which writes alpha 0 with red 0.3.
TEST(UvRewrap, TransparentTapsKeepTheOldColourUnlessReplacing) {
    const auto atlas = solid_atlas(8, 8, 0.0f, 0.3f);
    const Mesh m = uvtest::grid(1, 2, 2, 12, 12);
    const auto kept = rewrap(m, atlas, 8, 8, 16, 16, 0, 0, false, false, false, 0.5f);
    EXPECT_EQ(at(kept, 16, 6, 6, 0), 0.5f);
    EXPECT_EQ(at(kept, 16, 6, 6, 1), 0.5f);
    const auto replaced = rewrap(m, atlas, 8, 8, 16, 16, 0, 0, false, false, true, 0.5f);
    EXPECT_EQ(at(replaced, 16, 6, 6, 0), 0.0f);
    EXPECT_FLOAT_EQ(at(replaced, 16, 6, 6, 1), 0.3f);
}

TEST(UvRewrap, DepthTestKeepsTheNearSurfaceInEitherOrder) {
    // Two quads over the same pixels; UV halves of the atlas hold two colours.
    std::vector<float> atlas = solid_atlas(16, 16, 1.0f, 0.0f);
    // The left half holds red 0, the right half red 1. The UV ranges stop short of the middle: u =
    // 0.4 reads columns 5 and 6, u = 0.6 columns 8 and 9, so neither quad mixes the two.
    for (int y = 0; y < 16; ++y)
        for (int x = 8; x < 16; ++x) atlas[(y * 16 + x) * 4 + 1] = 1.0f;
    auto quad = [](Mesh& m, float u0, float u1, float z) {
        const int b = m.verts();
        m.add_vertex(2, 2, z);
        m.add_vertex(14, 2, z);
        m.add_vertex(14, 14, z);
        m.add_vertex(2, 14, z);
        m.add_tri(b, b + 1, b + 2, u0, 0.9f, u1, 0.9f, u1, 0.1f);
        m.add_tri(b, b + 2, b + 3, u0, 0.9f, u1, 0.1f, u0, 0.1f);
    };
    for (bool near_first : {true, false}) {
        Mesh m;
        if (near_first) {
            quad(m, 0.1f, 0.4f, 1.0f);
            quad(m, 0.6f, 0.9f, 2.0f);
        } else {
            quad(m, 0.6f, 0.9f, 2.0f);
            quad(m, 0.1f, 0.4f, 1.0f);
        }
        const auto with = rewrap(m, atlas, 16, 16, 16, 16, 0, 0, true);
        EXPECT_EQ(at(with, 16, 8, 8, 1), 0.0f) << near_first;
        const auto without = rewrap(m, atlas, 16, 16, 16, 16, 0, 0, false);
        // Without depth the quad drawn last shows, so the answer flips with the order.
        EXPECT_EQ(at(without, 16, 8, 8, 1), near_first ? 1.0f : 0.0f) << near_first;
    }
}

// Two quads over the same pixels at the same depth: the earlier one keeps
// the pixels where they tie, even when the later one has a nearer corner
// (a negative depth too small to change most of its samples' sums) and so
// may be drawn first; where that corner does make the later quad nearer,
// the later quad wins.
TEST(UvRewrap, EquallyNearTrianglesLeaveThePixelToTheEarlierOne) {
    std::vector<float> atlas = solid_atlas(16, 16, 1.0f, 0.0f);
    for (int y = 0; y < 16; ++y)
        for (int x = 8; x < 16; ++x) atlas[(y * 16 + x) * 4 + 1] = 1.0f;
    auto quad = [](Mesh& m, float u0, float u1, float corner_z) {
        const int b = m.verts();
        m.add_vertex(2, 2, 0.0f);
        m.add_vertex(14, 2, 0.0f);
        m.add_vertex(14, 14, corner_z);
        m.add_vertex(2, 14, 0.0f);
        m.add_tri(b, b + 1, b + 2, u0, 0.9f, u1, 0.9f, u1, 0.1f);
        m.add_tri(b, b + 2, b + 3, u0, 0.9f, u1, 0.1f, u0, 0.1f);
    };
    Mesh m;
    quad(m, 0.1f, 0.4f, 0.0f);
    // The smallest positive float, negated: times a weight up to 0.5 it rounds to zero, above that
    // to itself. This needs denormals enabled; flushed to zero, the quads would tie at each pixel.
    quad(m, 0.6f, 0.9f, -std::numeric_limits<float>::denorm_min());
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "content taps");
        const auto out = rewrap(m, atlas, 16, 16, 16, 16, 0, 0, true, false, replace);
        // Pixel (8, 4): the far corner's weight is about 0.2, its product
        // rounds to zero and the quads tie.
        EXPECT_EQ(at(out, 16, 8, 4, 1), 0.0f);
        // This pixel is in the quad's other triangle, where the far corner's weight follows x:
        // (4.5 - 2) / 12, about 0.21.
        EXPECT_EQ(at(out, 16, 4, 8, 1), 0.0f);
        // Pixel (12, 10): its weight is about 0.7, the later quad is nearer.
        EXPECT_EQ(at(out, 16, 12, 10, 1), 1.0f);
    }
}

TEST(UvRewrap, BoxOf2001PixelsDrawsAnd2002DoesNot) {
    const auto atlas = solid_atlas(4, 4, 1.0f, 1.0f);
    for (float right : {1999.5f, 2000.5f}) {
        Mesh m;
        m.add_vertex(0, 0);
        m.add_vertex(right, 0);
        m.add_vertex(0, 3);
        m.add_tri(0, 1, 2, 0, 1, 1, 1, 0, 0);
        // The image is wider than both triangles, so clipping to it can't hide the limit. Over the
        // limit the triangle is dropped whole: even pixel (0, 0), which it covers fully, stays 0.
        const auto out = rewrap(m, atlas, 4, 4, 2100, 4);
        EXPECT_EQ(at(out, 2100, 0, 0, 0), right < 2000.0f ? 1.0f : 0.0f) << right;
    }
}

TEST(UvRewrap, MatteOutIsTheMatteApplied) {
    const int w = 6, h = 1;
    // Bits count wherever they sit: 0x00FF and 0x0F0F both give 0.5. Entry 4 is covered but not
    // written, so it gets a matte while its pixel is left alone; entry 3 is written but uncovered
    // and loses its alpha.
    const uint16_t mask[w] = {0xFFFF, 0x00FF, 0x000F, 0, 0xFFFF, 0x0F0F};
    const uint8_t written[w] = {1, 1, 1, 1, 0, 1};
    std::vector<float> img(w * 4, 1.0f), matte(w, -1.0f);
    ApplyRewrapCoverageShaping(img.data(), w, h, mask, written, 0, 0, false, false, matte.data());
    const float want[w] = {1.0f, 0.5f, 0.25f, 0.0f, 1.0f, 0.5f};
    for (int i = 0; i < w; ++i) {
        EXPECT_FLOAT_EQ(matte[i], want[i]);
        EXPECT_FLOAT_EQ(img[i * 4], written[i] ? want[i] : 1.0f);
        EXPECT_FLOAT_EQ(img[i * 4 + 1], 1.0f);
    }
    // A null matte and a width of 0 have to be accepted; getting past these two calls is the
    // check.
    BuildRewrapCoverageMatte(nullptr, w, h, mask, 0, 0);
    BuildRewrapCoverageMatte(matte.data(), 0, h, mask, 0, 0);
}

TEST(UvRewrap, BadInputDoesNotCrash) {
    std::vector<float> out(16 * 4, 0.25f);
    const auto atlas = solid_atlas(4, 4, 1, 1);
    Mesh m;
    m.add_vertex(NAN, 1);
    m.add_vertex(1e30f, 2);
    m.add_vertex(3, 3);
    m.add_tri(0, 1, 2, 0, 1, 1, 1, 0, 0);
    // Index 9 with only three vertices: the triangle has to be rejected before its vertices are
    // read.
    m.add_tri(0, 9, 2, NAN, NAN, 1, 1, 0, 0);
    UVProjectRewrap(out.data(), 4, 4, atlas.data(), 4, 4, m.tris.data(), m.count(), m.uvs.data(),
                    m.xy.data(), m.verts(), m.flag_ptr(), &kDepthOn, m.xyz.data(), 2, 1, false, false);
    UVProjectRewrap(out.data(), 4, 4, nullptr, 4, 4, nullptr, 0, nullptr, nullptr, 0, nullptr,
                    nullptr, nullptr, 0, 0, false, false);
    UVProjectRewrap(nullptr, 4, 4, atlas.data(), 4, 4, m.tris.data(), m.count(), m.uvs.data(),
                    m.xy.data(), m.verts(), m.flag_ptr(), nullptr, nullptr, 0, 0, false, false);
    for (float v : out) EXPECT_TRUE(std::isfinite(v));
}

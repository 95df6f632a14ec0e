/*
 * Draws single textured triangles into a 12 by 12 image and checks which pixels change, then
 * checks the face mask built from a head model. TexScene holds the geometry, texture and target
 * together: a test adds triangles, sets the texture, calls run and reads the pixels back. run
 * returns the number of pixels drawn, so zero stands for a triangle that was culled, masked,
 * hidden or refused.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "effect/render/add_texture.h"
#include "effect/render/face_region.h"
#include "model/vez_model.h"
#include "render_test_head.h"

namespace {

using hostweave::ImageBuf;
using hostweave::Pixel;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct TexScene {
    // The point arrays have full model size but start as NaN, so only vertices a test has placed
    // can form a usable triangle.
    std::vector<float> screen = std::vector<float>(2 * kx2::kVezVerts, kNaN);
    std::vector<float> cam = std::vector<float>(3 * kx2::kVezVerts, kNaN);
    Eigen::MatrixXi tris;
    Eigen::MatrixXf uvs;
    std::vector<Pixel> dst_px = std::vector<Pixel>(12 * 12);
    // dst draws straight into dst_px, which must be declared first because members are initialised
    // in declaration order. A copied scene would still draw into the original's pixels.
    ImageBuf dst = ImageBuf::wrap(dst_px.data(), 12, 12, 12);
    std::vector<Pixel> tex_px;
    ImageBuf tex;

    void vertex(int v, float x, float y, float z) {
        screen[2 * v] = x, screen[2 * v + 1] = y;
        cam[3 * v] = 0, cam[3 * v + 1] = 0, cam[3 * v + 2] = z;
    }
    // Triangle over (1,1), (9,1), (1,9) from vertices base..base+2, all at depth z, one UV.
    void triangle(int base, float z, float u, float v) {
        vertex(base, 1, 1, z), vertex(base + 1, 9, 1, z), vertex(base + 2, 1, 9, z);
        const Eigen::Index t = tris.rows();
        // conservativeResize keeps the rows already there; plain resize may discard them. UVs are
        // stored per corner, so triangle t owns rows 3t to 3t + 2.
        tris.conservativeResize(t + 1, 3);
        tris.row(t) << base, base + 1, base + 2;
        uvs.conservativeResize(3 * (t + 1), 2);
        for (int k = 0; k < 3; ++k) uvs.row(3 * t + k) << u, v;
    }
    void texture(std::vector<Pixel> px, int w, int h) {
        // The pixels move into the member before being wrapped, because the image keeps pointing
        // at them after this call returns.
        tex_px = std::move(px);
        tex = ImageBuf::wrap(tex_px.data(), w, h, w);
    }
    int run(const kx2::TextureMaskWeights& w = {}, bool flip = false, float front = 1.f, float min_area = 0.f) {
        return kx2::rasterize_vez_texture(dst, screen, cam, tris, uvs, tex, front, 0.01f, min_area, flip, w);
    }
    const Pixel& at(int x, int y) const { return dst_px[static_cast<size_t>(y * 12 + x)]; }
};

std::vector<float> weights(std::initializer_list<std::pair<int, float>> set) {
    std::vector<float> w(kx2::kVezVerts, 0.f);
    for (auto [v, x] : set) w[static_cast<size_t>(v)] = x;
    return w;
}

TEST(AddTexture, DrawsAnOpaqueTriangleFrontFacesOnly) {
    TexScene s;
    s.triangle(0, 1.f, 0.5f, 0.5f);
    s.texture({{1, 0, 0, 1}}, 1, 1);
    // Row 1 covers x from 1 to 8 and each following row one pixel less: 8 + 7 + ... + 1 = 36.
    // Centres on the slanted edge count as inside.
    const int n = s.run();
    // Pixel centres strictly inside or on the edges of the right triangle of legs 8: 36 of them.
    EXPECT_EQ(n, 36);
    EXPECT_FLOAT_EQ(s.at(2, 2).r, 1.f);
    EXPECT_FLOAT_EQ(s.at(2, 2).a, 1.f);
    EXPECT_FLOAT_EQ(s.at(10, 10).a, 0.f);
    TexScene back;
    back.triangle(0, 1.f, 0.5f, 0.5f);
    back.texture({{1, 0, 0, 1}}, 1, 1);
    EXPECT_EQ(back.run({}, false, -1.f), 0);
    // The triangle's doubled area is 8 * 8 = 64, just under the limit of 65.
    EXPECT_EQ(back.run({}, false, 1.f, 65.f), 0);  // below the minimum doubled area
}

// One oral-cavity vertex at 0.5 hides the triangle although the mean is only 0.17, while three at
// 0.4 do not, so vertices are judged singly. Eye sockets need more than one marked vertex.
TEST(AddTexture, OralCavityAndEyeSocketRules) {
    struct Case { std::vector<float> oral, sockets; bool drawn; };
    const std::vector<Case> cases = {
        {weights({{0, 0.4f}, {1, 0.4f}, {2, 0.4f}}), {}, true},
        {weights({{1, 0.5f}}), {}, false},
        {{}, weights({{0, 1.f}}), true},
        {{}, weights({{0, 1.f}, {2, 1.f}}), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        TexScene s;
        s.triangle(0, 1.f, 0.5f, 0.5f);
        s.texture({{0, 1, 0, 1}}, 1, 1);
        kx2::TextureMaskWeights w;
        // An empty list is passed as a null pointer, which means that the mask is not applied.
        w.oral_cavity = cases[i].oral.empty() ? nullptr : cases[i].oral.data();
        w.eye_sockets = cases[i].sockets.empty() ? nullptr : cases[i].sockets.data();
        EXPECT_EQ(s.run(w) > 0, cases[i].drawn) << "case " << i;
    }
}

TEST(AddTexture, NearlyTransparentTexelsStillHideWhatLiesBehind) {
    TexScene s;
    s.triangle(0, 1.f, 0.25f, 0.5f);  // near, samples the faint texel
    s.triangle(3, 2.f, 1.f, 0.5f);    // far, samples the opaque texel
    s.texture({{0.003f, 0, 0, 0.003f}, {0, 0, 1, 1}}, 2, 1);
    // Zero pixels means that the faint near texel was not drawn yet still claimed the depth, so
    // the opaque triangle at depth 2 stays hidden.
    EXPECT_EQ(s.run(), 0);
    EXPECT_FLOAT_EQ(s.at(2, 2).b, 0.f);
}

TEST(AddTexture, RowOrderFollowsTheFlipFlag) {
    // Row 0 red, row 1 blue.
    for (bool flip : {false, true}) {
        for (float v : {1.f, 0.f}) {
            TexScene s;
            s.triangle(0, 1.f, 0.f, v);
            s.texture({{1, 0, 0, 1}, {0, 0, 1, 1}}, 1, 2);
            s.run({}, flip);
            // Without the flip v = 1 picks row 0; with it v = 0 does.
            const bool top = (v == 1.f) != flip;
            EXPECT_FLOAT_EQ(s.at(2, 2).r, top ? 1.f : 0.f) << "flip " << flip << " v " << v;
            EXPECT_FLOAT_EQ(s.at(2, 2).b, top ? 0.f : 1.f) << "flip " << flip << " v " << v;
        }
    }
}

TEST(AddTexture, PremultipliedTexelIsUnpremultipliedAndBlended) {
    TexScene s;
    std::fill(s.dst_px.begin(), s.dst_px.end(), Pixel{1, 1, 1, 0.25f});
    s.triangle(0, 1.f, 0.5f, 0.5f);
    s.texture({{0.25f, 0.25f, 0.25f, 0.5f}}, 1, 1);
    s.run();
    EXPECT_FLOAT_EQ(s.at(2, 2).r, 0.5f * 1.f + 0.5f * 0.5f);
    // The texel's colour is 0.25 / 0.5 = 0.5 once unpremultiplied. The expected alpha equals 0.25
    // + 0.5; the usual "over" formula would give 0.625.
    EXPECT_FLOAT_EQ(s.at(2, 2).a, 0.75f);
}

TEST(AddTexture, SkinPoorTrianglesAreSkippedAndBadInputDrawsNothing) {
    TexScene s;
    s.triangle(0, 1.f, 0.5f, 0.5f);
    s.texture({{1, 1, 1, 1}}, 1, 1);
    const std::vector<float> skin = weights({{0, 0.4f}});  // mean 0.133
    kx2::TextureMaskWeights w;
    w.skin_exterior = skin.data();
    EXPECT_EQ(s.run(w), 0);
    // Short UV table, empty texture, short point arrays, NaN texels.
    TexScene bad;
    bad.triangle(0, 1.f, 0.5f, 0.5f);
    bad.texture({{kNaN, 0, 0, 1}}, 1, 1);
    EXPECT_EQ(bad.run(), 0);
    bad.uvs.conservativeResize(2, 2);
    EXPECT_EQ(bad.run(), 0);
    bad.tex = ImageBuf{};
    EXPECT_EQ(bad.run(), 0);
    TexScene shortpts;
    shortpts.triangle(0, 1.f, 0.5f, 0.5f);
    shortpts.texture({{1, 1, 1, 1}}, 1, 1);
    // Ten floats still cover vertices 0 to 2, so it is the short array itself that makes the call
    // draw nothing.
    shortpts.screen.resize(10);
    EXPECT_EQ(shortpts.run(), 0);
    // Out-of-range indices and huge triangles are skipped.
    TexScene odd;
    odd.texture({{1, 1, 1, 1}}, 1, 1);
    odd.tris.resize(2, 3);
    odd.tris << -1, 0, 1, 0, 1, 2;
    odd.uvs = Eigen::MatrixXf::Constant(6, 2, 0.5f);
    odd.vertex(0, -5000, 0, 1), odd.vertex(1, 5000, 0, 1), odd.vertex(2, 0, 9, 1);
    EXPECT_EQ(odd.run(), 0);
    // A small triangle far off the frame.
    odd.vertex(0, 3e9f, 3e9f, 1), odd.vertex(1, 3e9f + 512.f, 3e9f, 1), odd.vertex(2, 3e9f, 3e9f + 512.f, 1);
    // 3e9 is beyond the range of a 32-bit int, so the bounds must be limited before conversion.
    // Floats near it are 256 apart, so the 512 offsets keep the corners distinct.
    EXPECT_EQ(odd.run(), 0);
}

TEST(FaceRegion, SyntheticHeadFrontFaces) {
    KX2_REQUIRE_HEAD(m);
    const std::vector<uint8_t> face = kx2::build_vez_face_region(*m);
    ASSERT_EQ(face.size(), static_cast<size_t>(kx2::kVezVerts));
    // Every face vertex has a forward-facing template normal: it sits in front
    // of the head's axis (z > 0) on the skin cylinder.
    int front = 0, face_behind = 0;
    for (int v = 0; v < kx2::kVezVerts; ++v) {
        // Mask entries are 0 or 1, so their sum is the number of face vertices.
        front += face[static_cast<size_t>(v)];
        if (face[static_cast<size_t>(v)] && v < 50 * 251 && m->template_verts(v, 2) < 0) ++face_behind;
    }
    EXPECT_GT(front, 1000);
    EXPECT_LT(front, kx2::kVezVerts / 2 + 1000);
    EXPECT_EQ(face_behind, 0);
    // A model without triangles has no face.
    kx2::VezModel bare;
    // Copying only the vertices leaves no triangles to derive normals from, and the result must
    // then mark nothing.
    bare.template_verts = m->template_verts;
    const std::vector<uint8_t> none = kx2::build_vez_face_region(bare);
    EXPECT_EQ(std::count(none.begin(), none.end(), 1), 0);
}

}  // namespace

// Reshape anatomy on small hand-made meshes: normals, group lookups, surface
// distances and the per-vertex fields.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "beauty/reshape_anatomy.h"
#include "model/vez_model.h"

using namespace kx2;

namespace {

// Names the toy meshes loop over to give every group a row of weights. A group is absent from a
// model only when a test leaves it out on purpose, so the missing-group errors can be provoked one
// name at a time.
const char* const kAllGroups[] = {
    "left_cheek_region", "right_cheek_region", "left_zygomatic_region", "right_zygomatic_region",
    "left_parotid_region", "right_parotid_region", "eyes", "eye_sockets", "eye_interiors", "eye_exteriors",
    "scleras", "irises", "pupils", "left_orbital_region", "right_orbital_region", "nose_region", "upper_lip",
    "lower_lip", "upper_lip_region", "lower_lip_region", "mouth_sock", "tongue", "gums", "teeth",
    "upper_teeth_and_gums", "lower_teeth_and_gums", "skin_exterior", "hockey_mask", "ears", "left_temple_region",
    "right_temple_region"};

// Two triangles sharing the edge 0-1 in the z = 0 plane, plus vertex 4 on no
// triangle. Every anatomy group exists, all empty unless set.
VezModel toy_model(const std::vector<std::string>& leave_out = {}) {
    VezModel m;
    m.template_verts.resize(5, 3);
    // Edge 0-1 has length 1 and edges 0-2 and 0-3 have length sqrt(0.25 + 1) = sqrt(1.25). Both
    // triangles are wound so that their normals point along +z.
    m.template_verts << 0, 0, 0, 1, 0, 0, 0.5, 1, 0, 0.5, -1, 0, 3, 3, 3;
    m.triangles.resize(2, 3);
    m.triangles << 0, 1, 2, 1, 0, 3;
    for (const char* g : kAllGroups) {
        if (std::find(leave_out.begin(), leave_out.end(), g) != leave_out.end()) continue;
        m.group_names.emplace_back(g);
        // Weights lie group after group, one per vertex, so group g starts at g * 5. A left-out
        // name must skip this append too, or the later names would point at the wrong rows.
        m.group_weights.insert(m.group_weights.end(), 5, 0.f);
    }
    m.loaded = true;
    return m;
}

// Works on toy_model meshes only, since the row length of 5 is written in. It returns void because
// ASSERT_GE needs that; a failed assertion leaves this helper, not the calling test.
void set_group(VezModel& m, const std::string& name, const std::vector<int>& verts) {
    const int g = m.group_index(name);
    ASSERT_GE(g, 0);
    for (int v : verts) m.group_weights[static_cast<size_t>(g) * 5 + static_cast<size_t>(v)] = 1.f;
}

// Gives the message of the runtime_error thrown by the build, or an empty string when the build
// succeeds. Other exception types pass through and fail the test.
std::string error_of(const VezModel& m) {
    try {
        build_reshape_anatomy(m);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ReshapeAnatomy, NormalsOfOneTriangle) {
    Eigen::MatrixXd v(3, 3);
    v << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    Eigen::MatrixXi t(1, 3);
    t << 0, 1, 2;
    const Eigen::MatrixXd n = reshape_vertex_normals(v, t);
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(n(i, 0), 0.0);
        EXPECT_DOUBLE_EQ(n(i, 1), 0.0);
        EXPECT_DOUBLE_EQ(n(i, 2), 1.0);
    }
}

TEST(ReshapeAnatomy, NormalsSkipTrianglesOffTheMesh) {
    Eigen::MatrixXd v(3, 3);
    v << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    Eigen::MatrixXi t(2, 3);
    // Index 7 does not exist among three vertices, so the second triangle must be dropped before
    // its corners are read. Vertex 2 then keeps the plain +z normal of the first triangle.
    t << 0, 1, 2, 0, 1, 7;
    const Eigen::MatrixXd n = reshape_vertex_normals(v, t);
    EXPECT_DOUBLE_EQ(n(2, 2), 1.0);
}

TEST(ReshapeAnatomy, MissingGroupsAreNamedInSetOrder) {
    EXPECT_EQ(error_of(toy_model({"ears"})), "Reshape: missing anatomy group ears");
    // With two groups missing the builder's own order decides, not the order given here: ears is
    // listed first, yet tongue is reported.
    EXPECT_EQ(error_of(toy_model({"ears", "tongue"})), "Reshape: missing anatomy group tongue");
    EXPECT_EQ(error_of(toy_model({"left_temple_region"})), "Reshape: missing anatomy group left_temple_region");
    EXPECT_EQ(error_of(toy_model()), "");
}

TEST(ReshapeAnatomy, ModelsWithoutAMeshAreRefused) {
    VezModel empty;
    EXPECT_THROW(build_reshape_anatomy(empty), std::runtime_error);
    VezModel no_tris = toy_model();
    no_tris.triangles.resize(0, 3);
    EXPECT_THROW(build_reshape_anatomy(no_tris), std::runtime_error);
    VezModel bad_index = toy_model();
    // Index 9 is past the last of the five vertices. The build refuses such a mesh, whereas
    // reshape_vertex_normals on its own skips the triangle.
    bad_index.triangles(1, 2) = 9;
    EXPECT_THROW(build_reshape_anatomy(bad_index), std::runtime_error);
    VezModel nan_tmpl = toy_model();
    nan_tmpl.template_verts(2, 1) = NAN;
    EXPECT_THROW(build_reshape_anatomy(nan_tmpl), std::runtime_error);
}

TEST(ReshapeAnatomy, SharedEdgesCountTwice) {
    VezModel m = toy_model();
    // Vertex 0 is the only seed. Edge 0-1 has length 1 but lies in both triangles, so it costs 2.
    // Vertex 2 is reached directly for about 1.118, because the way round through vertex 1 would
    // cost more.
    set_group(m, "left_temple_region", {0});
    const ReshapeAnatomy a = build_reshape_anatomy(m);
    ASSERT_EQ(a.temple_distance.size(), 5u);
    EXPECT_FLOAT_EQ(a.temple_distance[0], 0.f);
    EXPECT_FLOAT_EQ(a.temple_distance[1], 2.f);                         // shared edge: twice its length
    EXPECT_FLOAT_EQ(a.temple_distance[2], static_cast<float>(std::sqrt(1.25)));  // border edge: once
    EXPECT_TRUE(std::isinf(a.temple_distance[4]));                      // on no triangle
}

TEST(ReshapeAnatomy, EmptySeedsGiveInfiniteDistancesAndNoSlimming) {
    VezModel m = toy_model();
    // All vertices are skin, so the zero slimming comes from the empty seed groups and not from a
    // lack of skin.
    set_group(m, "skin_exterior", {0, 1, 2, 3, 4});
    const ReshapeAnatomy a = build_reshape_anatomy(m);
    for (int v = 0; v < 5; ++v) {
        EXPECT_TRUE(std::isinf(a.jaw_distance[static_cast<size_t>(v)]));
        EXPECT_TRUE(std::isinf(a.temple_distance[static_cast<size_t>(v)]));
        EXPECT_EQ(a.slim_weight[static_cast<size_t>(v)], 0.f);
    }
}

TEST(ReshapeAnatomy, VertexOnNoTriangleHasNoDirection) {
    VezModel m = toy_model();
    set_group(m, "skin_exterior", {0, 1, 2, 3, 4});
    // Vertex 4 is both skin and cheek, so only its lack of a triangle, and hence of a normal, can
    // keep its direction at zero.
    set_group(m, "left_cheek_region", {4});
    const ReshapeAnatomy a = build_reshape_anatomy(m);
    EXPECT_EQ(a.slim_direction.rows(), 5);
    EXPECT_DOUBLE_EQ(a.slim_direction.row(4).norm(), 0.0);
    EXPECT_EQ(a.chin_weight[4], 0.f);
    EXPECT_FLOAT_EQ(a.template_x[4], 3.f);
}

TEST(ReshapeAnatomy, SidewaysCheeksSlimAndDownwardSkinLifts) {
    // A vertical strip facing +x (normal along x): sideways-facing skin.
    VezModel m;
    const int n = 5;
    m.template_verts.resize(6, 3);
    // Three pairs of vertices at y = 0, 0.01 and 0.02, all with x = 0. The four triangles are
    // wound alike, so each normal points along +x.
    m.template_verts << 0, 0, 0, 0, 0, 0.01, 0, 0.01, 0, 0, 0.01, 0.01, 0, 0.02, 0, 0, 0.02, 0.01;
    m.triangles.resize(4, 3);
    m.triangles << 0, 2, 1, 1, 2, 3, 2, 4, 3, 3, 4, 5;
    for (const char* g : kAllGroups) {
        m.group_names.emplace_back(g);
        m.group_weights.insert(m.group_weights.end(), 6, 0.f);
    }
    // A local setter is needed because this mesh has 6 vertices per group row, where set_group
    // assumes 5.
    auto set = [&](const char* name, std::vector<int> verts) {
        const int g = m.group_index(name);
        for (int v : verts) m.group_weights[static_cast<size_t>(g) * 6 + static_cast<size_t>(v)] = 1.f;
    };
    set("skin_exterior", {0, 1, 2, 3, 4, 5});
    set("left_cheek_region", {0, 1});
    set("eyes", {5});
    // Vertex 5 is both skin and eye, which checks that the feature mask overrides the skin
    // membership.
    const ReshapeAnatomy a = build_reshape_anatomy(m);
    (void)n;
    EXPECT_GT(a.slim_weight[0], 0.f);
    EXPECT_LE(a.slim_weight[0], 1.f);
    EXPECT_EQ(a.slim_weight[5], 0.f);  // a feature never slims
    EXPECT_EQ(a.feature_mask[5], 1);
    EXPECT_EQ(a.eye_mask[5], 1);
    // The direction is minus the weight times the outward normal (here +-x).
    for (int v = 0; v < 6; ++v)
        EXPECT_NEAR(std::abs(a.slim_direction(v, 0)), a.slim_weight[static_cast<size_t>(v)], 1e-6);
    for (float c : a.chin_weight) EXPECT_EQ(c, 0.f);  // no downward-facing skin
}

// The failing call has to come first: once a build has succeeded in this process, even a bad model
// gets the kept anatomy back, as the last call shows, and the expected throw would not happen.
TEST(ReshapeAnatomy, BuiltOnceAndKeptAfterAFailure) {
    VezModel bad = toy_model({"ears"});
    EXPECT_THROW(reshape_anatomy_once(bad), std::runtime_error);
    VezModel good = toy_model();
    set_group(good, "left_temple_region", {0});
    const ReshapeAnatomy& a = reshape_anatomy_once(good);
    EXPECT_EQ(a.temple_distance.size(), 5u);
    const ReshapeAnatomy& b = reshape_anatomy_once(bad);  // already built: not rebuilt
    EXPECT_EQ(&a, &b);
}

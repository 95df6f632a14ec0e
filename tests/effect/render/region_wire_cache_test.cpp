/*
 * Checks how mesh quads are sorted into named wire regions and how vertices get their region
 * colour. Both start from per-vertex group weights: a quad must have all four vertices in the skin
 * group, then goes to the first region in a fixed order that holds at least two of them, with
 * plain skin taking the rest. Small hand-made meshes settle ties, thresholds and missing groups,
 * and a full head then confirms that no quad is listed twice.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/region_wire_cache.h"
#include "model/vez_model.h"
#include "render_test_head.h"

namespace {

using kx2::VezModel;

// A hand-made mesh of n vertices on a line, quads as given, groups as lists.
VezModel tiny_model(int n, const std::vector<std::array<int, 4>>& quads,
                    const std::vector<std::pair<std::string, std::vector<float>>>& groups) {
    VezModel m;
    m.template_verts = VezModel::MatX3d::Zero(n, 3);
    // Only x varies. The y of 0 matters to the neck rule mentioned further down.
    for (int i = 0; i < n; ++i) m.template_verts(i, 0) = 0.001 * i;
    m.quads.resize(static_cast<Eigen::Index>(quads.size()), 4);
    for (size_t q = 0; q < quads.size(); ++q)
        for (int k = 0; k < 4; ++k) m.quads(static_cast<Eigen::Index>(q), k) = quads[q][k];
    for (const auto& g : groups) {
        m.group_names.push_back(g.first);
        // Weights lie end to end, n per group in the order of the names, so a list of any other
        // length would shift the groups after it.
        m.group_weights.insert(m.group_weights.end(), g.second.begin(), g.second.end());
    }
    return m;
}

// Gives one weight per vertex, w for the listed indices and 0 for the others. Indices must lie in
// 0..n-1, as the write is unchecked.
std::vector<float> member(int n, std::initializer_list<int> v, float w = 1.f) {
    std::vector<float> out(static_cast<size_t>(n), 0.f);
    for (int i : v) out[static_cast<size_t>(i)] = w;
    return out;
}

// Null means the region has no entry, which is how the tests see that it got no quads. The pointer
// goes into c.wires, so rebuilding the cache invalidates it.
const kx2::RegionWire* wire(const kx2::RegionWireCache& c, const std::string& name) {
    for (const auto& w : c.wires)
        if (w.name == name) return &w;
    return nullptr;
}

TEST(RegionWireCache, FirstRegionInTableOrderTakesTheQuad) {
    const int n = 12;
    const std::vector<float> skin(n, 1.f);
    // Quad 0: 2 eyes + 2 nose. Quad 1: one vertex each of eyes, nose, lips.
    // Quad 2: vertices 8..11, two of them off the skin.
    VezModel m = tiny_model(n, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}},
                            {{"skin_exterior", member(n, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
                             {"eyes", member(n, {0, 1, 4, 7})},
                             {"nose_region", member(n, {2, 3, 5, 7})},
                             {"upper_lip_region", member(n, {6})}});
    kx2::RegionWireCache c;
    kx2::build_region_wire_cache(m, c);
    const kx2::RegionWire* eyes = wire(c, "eyes");
    ASSERT_NE(eyes, nullptr);
    // Quad 0 is a tie, two eyes vertices against two nose vertices, and table order settles it.
    // Quad 2 is dropped because 10 and 11 are off the skin.
    EXPECT_EQ(eyes->quads, (std::vector<int32_t>{0, 1}));
    // Quad 1 has 2 vertices in eyes (4, 7) and 2 in nose (5, 7): eyes again.
    EXPECT_FLOAT_EQ(eyes->r, 180.f / 255.f);
    EXPECT_FLOAT_EQ(eyes->b, 1.f);
    const kx2::RegionWire* skin_wire = wire(c, "skin");
    // Nose also had two vertices in both quads, but a quad is given out once, and a region left
    // with none gets no entry.
    EXPECT_EQ(wire(c, "nose"), nullptr);
    EXPECT_EQ(skin_wire, nullptr);
    // Vertex 7 is in eyes and nose: eyes colour wins.
    EXPECT_FLOAT_EQ(c.vertex_rgb[3 * 7 + 0], 180.f / 255.f);
    EXPECT_FLOAT_EQ(c.vertex_rgb[3 * 7 + 1], 200.f / 255.f);
    // Colour follows the vertex's own groups, not the region of its quad: vertex 5 is green
    // although quad 1 went to eyes.
    EXPECT_FLOAT_EQ(c.vertex_rgb[3 * 5 + 1], 1.f);             // nose green
    EXPECT_FLOAT_EQ(c.vertex_rgb[3 * 6 + 0], 1.f);             // mouth red
    EXPECT_FLOAT_EQ(c.vertex_rgb[3 * 11 + 2], 240.f / 255.f);  // plain skin colour
}

TEST(RegionWireCache, OneVertexPerRegionEndsInSkinAndNonSkinQuadsInNone) {
    const int n = 12;
    VezModel m = tiny_model(n, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}},
                            {{"skin_exterior", member(n, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
                             {"eyes", member(n, {0})},
                             {"nose_region", member(n, {1})},
                             {"lower_lip_region", member(n, {2})}});
    kx2::RegionWireCache c;
    kx2::build_region_wire_cache(m, c);
    // With no hockey mask every skin vertex with y < 0 would be neck; all sit at y = 0.
    ASSERT_FALSE(c.wires.empty());
    EXPECT_EQ(c.wires.back().name, "skin");
    // In quad 0 eyes, nose and mouth hold one vertex each, short of the two needed, so it falls
    // through to skin. Quad 1 touches none of them and ends there too.
    EXPECT_EQ(c.wires.back().quads, (std::vector<int32_t>{0, 1}));
    for (const auto& w : c.wires) EXPECT_EQ(std::count(w.quads.begin(), w.quads.end(), 2), 0) << w.name;
}

TEST(RegionWireCache, WithoutSkinGroupThereAreNoWires) {
    const int n = 4;
    VezModel m = tiny_model(n, {{0, 1, 2, 3}}, {{"eyes", member(n, {0, 1, 2, 3})}});
    kx2::RegionWireCache c;
    // Stale entries show that a build clears old wires instead of adding to them.
    c.wires.resize(3);
    kx2::build_region_wire_cache(m, c);
    EXPECT_TRUE(c.wires.empty());
    // Colours do not need the skin group: 4 vertices times 3 floats.
    EXPECT_EQ(c.vertex_rgb.size(), 12u);
    // An empty model leaves the cache empty.
    kx2::build_region_wire_cache(VezModel{}, c);
    EXPECT_TRUE(c.wires.empty());
    EXPECT_TRUE(c.vertex_rgb.empty());
}

TEST(RegionWireCache, GroupThresholds) {
    const int n = 3;
    VezModel m = tiny_model(n, {}, {{"a", {0.5f, 0.51f, 0.f}}, {"a", {1.f, 1.f, 1.f}}, {"b", {0.f, 0.f, 0.9f}}});
    const float* a = kx2::vez_group_weights(m, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], 0.5f);  // first match wins
    EXPECT_EQ(kx2::vez_group_weights(m, "A"), nullptr);
    EXPECT_EQ(kx2::vez_group_weights(m, "missing"), nullptr);
    // The comparison with 0.5 is strict here, so 0.5 is out and 0.51 is in.
    EXPECT_EQ(kx2::grp(m, {"a"}), (std::vector<uint8_t>{0, 1, 0}));
    // Several names form a union: vertex 2 comes in through b at 0.9, and an unknown name adds
    // nothing.
    EXPECT_EQ(kx2::grp(m, {"a", "b", "missing"}), (std::vector<uint8_t>{0, 1, 1}));
    EXPECT_EQ(kx2::grp(m, {"missing"}), (std::vector<uint8_t>{0, 0, 0}));
    // This threshold is inclusive, unlike the one in grp, so the two disagree on a vertex at
    // exactly 0.5.
    EXPECT_TRUE(kx2::vez_vert_in_group(a, 0, 0.5f));
    EXPECT_FALSE(kx2::vez_vert_in_group(a, 2, 0.5f));
    // Null, as returned for a missing group, means not a member even at threshold 0, which a
    // weight of 0 would otherwise meet.
    EXPECT_FALSE(kx2::vez_vert_in_group(nullptr, 0, 0.f));
    // Weights 0.5, 0.51 and 0.5 all pass; putting in vertex 2, with weight 0, fails the triangle.
    EXPECT_TRUE(kx2::vez_tri_fully_in_group(a, 0, 1, 0, 0.5f));
    EXPECT_FALSE(kx2::vez_tri_fully_in_group(a, 0, 1, 2, 0.5f));
    EXPECT_FALSE(kx2::vez_tri_fully_in_group(nullptr, 0, 1, 2, 0.f));
}

TEST(RegionWireCache, SyntheticHeadSortsEverySkinQuadOnce) {
    KX2_REQUIRE_HEAD(m);
    kx2::RegionWireCache c;
    kx2::build_region_wire_cache(*m, c);
    ASSERT_EQ(c.vertex_rgb.size(), static_cast<size_t>(3 * kx2::kVezVerts));
    const std::vector<uint8_t> skin = kx2::grp(*m, {"skin_exterior"});
    size_t skin_quads = 0;
    for (Eigen::Index q = 0; q < m->quads.rows(); ++q) {
        bool all = true;
        // One vertex off the skin is enough to leave the quad out of the expected count.
        for (int k = 0; k < 4; ++k) all = all && skin[static_cast<size_t>(m->quads(q, k))];
        skin_quads += all ? 1 : 0;
    }
    std::set<int32_t> seen;
    const std::vector<std::string> order = {"eyes", "nose", "mouth", "ear", "crown", "forehead",
                                            "cheek", "neck", "shoulder", "skin"};
    size_t last = 0;
    for (const auto& w : c.wires) {
        // An unknown name makes find return the end, so pos equals order.size() and the next check
        // stops the test.
        const size_t pos = static_cast<size_t>(std::find(order.begin(), order.end(), w.name) - order.begin());
        ASSERT_LT(pos, order.size()) << w.name;
        EXPECT_GE(pos, last);
        last = pos;
        EXPECT_FALSE(w.quads.empty());
        // insert reports false for a quad already seen, in this wire or an earlier one.
        for (int32_t q : w.quads) EXPECT_TRUE(seen.insert(q).second) << "quad " << q << " twice";
    }
    // With repeats ruled out above, this compares the number of sorted quads with the number lying
    // wholly on skin. Neck, shoulder and skin are not in the list below, so those may stay empty.
    EXPECT_EQ(seen.size(), skin_quads);
    // Every region of the table finds quads on the synthetic head; the crown
    // is the skin above the forehead and off the face.
    for (const char* name : {"eyes", "nose", "mouth", "ear", "crown", "forehead", "cheek"})
        EXPECT_NE(wire(c, name), nullptr) << name;
}

}  // namespace

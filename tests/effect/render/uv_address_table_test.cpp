/*
 * Checks when the UV address table is built, reused, replaced or refused. The first test is one
 * sequence over shared state: a refused side, a build at 1024, a repeat, then a build at 512, so
 * its steps depend on their order.
 */
#include <vector>

#include <gtest/gtest.h>

#include "effect/render/uv_address_table.h"
#include "model/vez_model.h"
#include "render_test_head.h"

namespace {

TEST(UvAddressTable, BuildsOncePerSideAndKeepsOldSnapshotsIntact) {
    KX2_REQUIRE_HEAD(m);
    EXPECT_FALSE(kx2::ensure_uv_addr(*m, 4));
    EXPECT_EQ(kx2::uv_addr_snapshot(), nullptr);  // nothing was built for the refusal

    ASSERT_TRUE(kx2::ensure_uv_addr(*m, 1024));
    const auto first = kx2::uv_addr_snapshot();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->side, 1024);
    EXPECT_EQ(first->tri_count, m->triangles.rows());
    EXPECT_EQ(first->tri_verts.size(), static_cast<size_t>(3 * m->triangles.rows()));
    // Index 3 is the first corner of triangle 1, which pins the flat layout of three vertex
    // indices per triangle.
    EXPECT_EQ(first->tri_verts[3], m->triangles(1, 0));
    EXPECT_GT(first->table.covered, 1024 * 1024 / 4);

    ASSERT_TRUE(kx2::ensure_uv_addr(*m, 1024));
    EXPECT_EQ(kx2::uv_addr_snapshot(), first);  // not rebuilt

    ASSERT_TRUE(kx2::ensure_uv_addr(*m, 512));
    const auto second = kx2::uv_addr_snapshot();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->side, 512);
    // The render that still holds the 1024 table reads it unchanged.
    EXPECT_EQ(first->side, 1024);
    EXPECT_EQ(first->table.tri.size(), static_cast<size_t>(1024 * 1024));

    // A texel's surface address predicts a point inside the atlas from the
    // vertices' own atlas positions.
    const at::AddressTable& t = second->table;
    int checked = 0;
    // The stride is two rows of 512 less 27, so samples shift column as well as row: i = 997 is x
    // 485, y 1.
    for (int i = 0; i < 512 * 512 && checked < 20; i += 997) {
        if (t.tri[static_cast<size_t>(i)] < 0) continue;
        const at::SurfaceAddress a = at::AddressAt(t, second->tri_verts.data(), second->tri_count,
                                                   static_cast<float>(i % 512), static_cast<float>(i / 512));
        EXPECT_TRUE(a.valid);
        ++checked;
    }
    // Keeps the loop from passing with every sample skipped as uncovered.
    EXPECT_GT(checked, 5);
}

TEST(UvAddressTable, ModelWithoutTrianglesOrUvsIsRefused) {
    kx2::VezModel bare;
    EXPECT_FALSE(kx2::ensure_uv_addr(bare, 64));
    bare.triangles.resize(2, 3);
    bare.triangles << 0, 1, 2, 0, 2, 3;
    // Two triangles need 2 * 3 = 6 rows, one per corner.
    bare.triangle_uvs = Eigen::MatrixXf::Zero(5, 2);  // one corner short
    EXPECT_FALSE(kx2::ensure_uv_addr(bare, 64));
}

}  // namespace

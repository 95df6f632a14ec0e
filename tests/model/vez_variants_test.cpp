// Loading the error and optional-member variants of the synthetic head.
#include <gtest/gtest.h>

#include "model/vez_model.h"
#include "tests/model/model_test_util.h"

using namespace kx2;

// ---- variants ----

struct VariantCase {
    // Path stem of the fixture, which also becomes the test's name suffix, so it must be unique in
    // the table and use only letters, digits and underscores.
    const char* file;
    bool loads;
    bool triangles;
    bool uvs;
    bool groups;
};

class VezVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(VezVariants, LoadOutcome) {
    const VariantCase& c = GetParam();
    VezModel m;
    std::string err;
    const bool ok = m.load(kx2test::fixture(std::string("vez_variants/") + c.file + ".npz"), &err);
    EXPECT_EQ(ok, c.loads) << err;
    EXPECT_EQ(m.loaded, c.loads);
    // A failing row ends here, so its last three columns are never compared; what counts is that
    // the load left a message.
    if (!ok) {
        EXPECT_FALSE(err.empty());
        return;
    }
    EXPECT_EQ(m.triangles.rows() > 0, c.triangles);
    EXPECT_EQ(m.triangle_uvs.rows() > 0, c.uvs);
    EXPECT_EQ(!m.group_names.empty(), c.groups);
    // Names and weights must appear together or not at all, which is why a file holding just one
    // of the two expects groups to be false.
    EXPECT_EQ(m.group_weights.empty(), !c.groups);
    EXPECT_TRUE(m.skin_weights == m.skin_weights_loaded);
}

// Bad required data or an out-of-range index fails the whole load, while unusable groups or UVs
// are dropped and the rest still loads. For example, uvs_odd loses its UVs but keeps triangles and
// groups.
INSTANTIATE_TEST_SUITE_P(
    Table, VezVariants,
    ::testing::Values(VariantCase{"lite", true, true, true, true},
                      VariantCase{"id_basis_short", false, false, false, false},
                      VariantCase{"template_f64", false, false, false, false},
                      VariantCase{"template_nan", false, false, false, false},
                      VariantCase{"quads_int64", true, true, true, true},
                      VariantCase{"quads_empty", false, false, false, false},
                      VariantCase{"quads_missing", false, false, false, false},
                      VariantCase{"quad_out_of_range", false, false, false, false},
                      VariantCase{"triangle_out_of_range", false, false, false, false},
                      VariantCase{"no_optional", true, false, false, false},
                      VariantCase{"groups_without_names", true, true, true, false},
                      VariantCase{"names_without_groups", true, true, true, false},
                      VariantCase{"groups_17820_cols", true, true, true, false},
                      VariantCase{"groups_row_mismatch", true, true, true, false},
                      VariantCase{"uvs_odd", true, true, false, true}),
    [](const ::testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.file); });

// One object goes through two failures and then a good load, and must end up equal to a fresh one.
// The last file yields no triangles or groups, so leftovers from the earlier attempts would show.
TEST(VezLoad, FailedThenGoodLoadLeavesNoTrace) {
    VezModel m;
    EXPECT_FALSE(m.load(kx2test::fixture("vez_variants/triangle_out_of_range.npz")));
    EXPECT_FALSE(m.load(kx2test::fixture("vez_variants/does_not_exist.npz")));
    ASSERT_TRUE(m.load(kx2test::fixture("vez_variants/no_optional.npz")));
    EXPECT_EQ(m.triangles.size(), 0);
    EXPECT_TRUE(m.group_names.empty());
    VezModel n;
    ASSERT_TRUE(n.load(kx2test::fixture("vez_variants/no_optional.npz")));
    EXPECT_TRUE(m.template_verts == n.template_verts);
    EXPECT_TRUE(m.quads == n.quads);
}

// Zone table, per-vertex zone weights and the settings records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/beauty_zones.h"
#include "beauty_test_head.h"

namespace {

using kx2::kBeautyVertexCount;
using Weights = std::vector<float>;

// The named group's weights as the model holds them. Expected values in the tests below are put
// together from this and vmax, so a test checks how a builder combines groups, not what the head
// file contains.
Weights group(const kx2::VezModel& m, const char* name) { return kx2::build_group_weights(m, name); }

// The result takes its length from a, so b must be at least as long. Where 0.5 meets 0.25 the
// result is 0.5; a sum would give 0.75, which is how the comparisons tell a join by maximum from
// an addition.
Weights vmax(const Weights& a, const Weights& b) {
    Weights r(a.size());
    for (size_t i = 0; i < a.size(); ++i) r[i] = std::max(a[i], b[i]);
    return r;
}

// A sawtooth over the vertex index that runs from 0 up to scale and starts again after period
// vertices. With scale 0.5 and period 11, vertex 5 gets 0.25, vertex 10 gets 0.5 and vertex 11 is
// back at 0. The period must be at least 2, since the divisor is period - 1.
Weights ramp(float scale, int period) {
    Weights w(kBeautyVertexCount);
    for (int v = 0; v < kBeautyVertexCount; ++v) w[v] = scale * static_cast<float>(v % period) / (period - 1);
    return w;
}

// Gives each test its own copy of the head's groups, so a test may add or overwrite groups, or
// move vertices, without changing what the next one sees. The loaded model itself is shared and
// stays const.
class BeautyZones : public ::testing::Test {
protected:
    void SetUp() override {
        const kx2::VezModel* m = kx2test::head_model();
        // A skip in SetUp also keeps the test body from running, so the bodies can use model_
        // without a check of their own.
        if (m == nullptr) GTEST_SKIP() << "no head fixture";
        model_ = kx2test::light_copy(*m);
    }
    kx2::VezModel model_;
};

// A row's position is its zone index, so the order matters and there must be one row for each of
// the kBeautyZoneCount zones.
TEST(BeautyZoneTable, RowsKeysGroupsAndDefaults) {
    struct Row {
        const char* name;
        const char* key;
        std::vector<std::string> groups;
        int enabled;
    };
    const Row rows[] = {
        {"Face", "face", {"hockey_mask"}, 1},
        {"Eyes", "eyes", {"eye_sockets", "eye_exteriors"}, 0},
        {"Nasolabial", "nasolabial", {}, 0},
        {"Cheeks", "cheeks", {}, 0},
        {"Jawline", "jawline", {}, 0},
        {"Neck", "neck", {"skin_exterior"}, 0},
        {"Forehead", "forehead", {"forehead_region"}, 0},
        {"Chin", "chin", {"chin_region"}, 0},
        {"T-Zone", "tzone", {"forehead_region", "nose_region"}, 0},
        {"Upper Lip", "upperlip", {"upper_lip_region"}, 0},
        {"Lips", "lips", {}, 0},
        {"Custom 1", "custom1", {}, 0},
        {"Custom 2", "custom2", {}, 0},
        {"Custom 3", "custom3", {}, 0},
    };
    for (int z = 0; z < kx2::kBeautyZoneCount; ++z) {
        const kx2::BeautyZoneDef& d = kx2::beauty_zone_def(z);
        EXPECT_STREQ(d.display_name, rows[z].name);
        EXPECT_STREQ(d.key, rows[z].key);
        // Stops here on a mismatch, because the next loop uses this count to index the expected
        // groups.
        ASSERT_EQ(d.group_count, static_cast<int>(rows[z].groups.size())) << z;
        for (int g = 0; g < d.group_count; ++g) EXPECT_EQ(d.groups[g], rows[z].groups[g]);
        EXPECT_EQ(d.enabled_by_default, rows[z].enabled);
    }
    // The nearest index on either side of the table and one far outside it yield an empty
    // definition that can still be read.
    for (int z : {-1, 14, 1000}) {
        const kx2::BeautyZoneDef& d = kx2::beauty_zone_def(z);
        EXPECT_STREQ(d.display_name, "");
        EXPECT_STREQ(d.key, "");
        EXPECT_EQ(d.group_count, 0);
        EXPECT_EQ(d.enabled_by_default, 0);
    }
    // Indexed by zone like the table: 6 is Forehead and 10 is Lips, the two checked here as having
    // no painted group.
    EXPECT_EQ(kx2::kPaintedGroup[6], nullptr);
    EXPECT_EQ(kx2::kPaintedGroup[10], nullptr);
    EXPECT_STREQ(kx2::kPaintedGroup[9], "painted_upper_lip");
    EXPECT_STREQ(kx2::kPaintedGroup[13], "painted_custom3");
}

TEST(BeautyZoneWeights, ModelWithoutGroupsGivesZeros) {
    const kx2::VezModel empty;
    const Weights zero(kBeautyVertexCount, 0.f);
    EXPECT_EQ(kx2::build_lips_native_weights(empty), zero);
    EXPECT_EQ(kx2::build_mouth_side_native_weights(empty, true), zero);
    EXPECT_EQ(kx2::build_face_exclusion_weights(empty), zero);
    EXPECT_EQ(kx2::build_exclusion_weights(empty), zero);
    EXPECT_EQ(kx2::build_oral_cavity_weights(empty), zero);
    // Runs one step past the table at both ends, so out-of-range zones must also give a
    // full-length vector of zeros.
    for (int z = -1; z <= kx2::kBeautyZoneCount; ++z) EXPECT_EQ(kx2::build_zone_weights(empty, z, true, nullptr), zero);
}

TEST_F(BeautyZones, FixedBuildersTakeTheMaximumOfTheirGroups) {
    const Weights lips = vmax(group(model_, "upper_lip"), group(model_, "lower_lip"));
    EXPECT_EQ(kx2::build_lips_native_weights(model_), lips);
    // Without a positive weight somewhere, the equality above would hold for two all-zero vectors
    // and prove nothing.
    EXPECT_GT(*std::max_element(lips.begin(), lips.end()), 0.f);
    EXPECT_EQ(kx2::build_exclusion_weights(model_), vmax(group(model_, "eye_sockets"), group(model_, "mouth_sock")));
    EXPECT_EQ(kx2::build_oral_cavity_weights(model_),
              vmax(vmax(group(model_, "upper_teeth_and_gums"), group(model_, "lower_teeth_and_gums")),
                   vmax(group(model_, "tongue"), group(model_, "mouth_sock"))));
    // The face exclusion joins the lips with the eye margin, brows and nostrils.
    Weights excl = lips;
    for (const char* g : {"excl_eyes_margin", "left_brow_region", "right_brow_region", "excl_nostrils"}) {
        const Weights w = group(model_, g);
        ASSERT_GT(*std::max_element(w.begin(), w.end()), 0.f) << g;
        excl = vmax(excl, w);
    }
    EXPECT_EQ(kx2::build_face_exclusion_weights(model_), excl);
    // The mouth sides are the lips times the side group; the two halves split the lips.
    const Weights left = group(model_, "left"), right = group(model_, "right");
    // The flag picks the side: true multiplies by "left", false by "right".
    const Weights lside = kx2::build_mouth_side_native_weights(model_, true);
    const Weights rside = kx2::build_mouth_side_native_weights(model_, false);
    int nl = 0, nr = 0;
    for (int v = 0; v < kBeautyVertexCount; ++v) {
        ASSERT_EQ(lside[v], lips[v] * left[v]) << v;
        ASSERT_EQ(rside[v], lips[v] * right[v]) << v;
        // Counts vertices with a positive weight, not the sum of the weights, so the symmetry
        // check below does not depend on rounding.
        nl += lside[v] > 0.f;
        nr += rside[v] > 0.f;
    }
    EXPECT_GT(nl, 0);
    EXPECT_EQ(nl, nr);  // the head is symmetric
    // Face exclusion groups join by maximum, whatever their weights.
    const Weights margin = ramp(0.5f, 11);
    // These are fractional weights up to 0.5, so adding or overwriting would show up as a
    // difference from the maximum.
    ASSERT_TRUE(kx2test::set_group(model_, "excl_eyes_margin", margin));
    Weights excl2 = vmax(lips, margin);
    for (const char* g : {"left_brow_region", "right_brow_region", "excl_nostrils"}) excl2 = vmax(excl2, group(model_, g));
    EXPECT_EQ(kx2::build_face_exclusion_weights(model_), excl2);
}

TEST_F(BeautyZones, RegionZonesUseTheirGroups) {
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneChin, false, nullptr), group(model_, "chin_region"));
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneUpperLip, false, nullptr), group(model_, "upper_lip_region"));
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneTZone, false, nullptr),
              vmax(group(model_, "forehead_region"), group(model_, "nose_region")));
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneForehead, false, nullptr), group(model_, "forehead_region"));
    // The zone table lists no groups for Lips; its weights come from the same join as the native
    // lips builder.
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneLips, false, nullptr), kx2::build_lips_native_weights(model_));
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneCheeks, false, nullptr), Weights(kBeautyVertexCount, 0.f));
    // The head's top stays below the forehead curve, so the face is the
    // hockey mask with the middle of the brow.
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneFace, false, nullptr),
              vmax(group(model_, "hockey_mask"), group(model_, "middle_brow_region")));
}

TEST_F(BeautyZones, NeckIsSkinLessTheMaskNeverNegative) {
    const Weights neck = kx2::build_zone_weights(model_, kx2::kZoneNeck, false, nullptr);
    const Weights skin = group(model_, "skin_exterior"), mask = group(model_, "hockey_mask");
    // The table names only skin_exterior for this zone; the mask is subtracted while the weights
    // are built. Skin 1 with mask 0.25 leaves 0.75, while skin 0.2 with mask 3 would be -2.8 and
    // is held at 0.
    for (int v = 0; v < kBeautyVertexCount; ++v) ASSERT_EQ(neck[v], std::max(0.f, skin[v] - mask[v]));
    // A painted mask higher than the skin at a vertex: still 0 there.
    kx2::VezModel m = kx2test::light_copy(model_);
    const int g = m.group_index("hockey_mask");
    // Weights are stored group after group, one per vertex, so this is vertex 5 of the mask.
    m.group_weights[static_cast<size_t>(g) * kBeautyVertexCount + 5] = 3.f;
    EXPECT_EQ(kx2::build_zone_weights(m, kx2::kZoneNeck, false, nullptr)[5], 0.f);
}

// Groups added here stay in model_ for the rest of the test, so the order counts: the fallback to
// zeros for Custom 1 has to be checked before painted_custom1 exists.
TEST_F(BeautyZones, PaintedGroupsCustomWeightsAndEyeSides) {
    const Weights painted = ramp(0.9f, 13), brow = ramp(0.3f, 5);
    kx2test::add_group(model_, "painted_face", painted);
    ASSERT_TRUE(kx2test::set_group(model_, "middle_brow_region", brow));
    // The painted group takes the place of hockey_mask, while the middle brow still joins by
    // maximum. The different periods let each side win somewhere: vertex 12 takes 0.9 from the
    // paint, vertex 14 takes 0.3 from the brow.
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneFace, false, nullptr), vmax(painted, brow));

    // Custom 1: painted weights of the right length win; else its painted
    // group; else zeros.
    const Weights custom = ramp(0.7f, 17);
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneCustom1, false, &custom), custom);
    const Weights wrong(100, 1.f), none;
    // A vector of 100 weights does not match the vertex count, so it is ignored as a whole and not
    // padded.
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneCustom1, false, &wrong), Weights(kBeautyVertexCount, 0.f));
    const Weights pc1 = ramp(0.4f, 3);
    kx2test::add_group(model_, "painted_custom1", pc1);
    // An empty vector behind a non-null pointer counts as a wrong length too, so the painted group
    // is used.
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneCustom1, false, &none), pc1);

    const Weights sides = ramp(1.f, 19);
    kx2test::add_group(model_, "painted_eye_sides", sides);
    const Weights eyes = group(model_, "eye_sockets");
    // The side group is already in the model here, so this shows that the flag, not the group's
    // presence, brings it in.
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneEyes, false, nullptr), eyes);
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneEyes, true, nullptr), vmax(eyes, sides));
    // Forehead never takes a painted group.
    kx2test::add_group(model_, "painted_forehead", ramp(1.f, 2));
    EXPECT_EQ(kx2::build_zone_weights(model_, kx2::kZoneForehead, false, nullptr), group(model_, "forehead_region"));
}

// Brute-force forehead extension straight from its definition.
double smooth(double e0, double e1, double x) {
    double c = (x - e0) / (e1 - e0);
    c = std::min(1.0, std::max(0.0, c));
    return c * c * (3 - 2 * c);
}

TEST_F(BeautyZones, FaceReachesUpOverTheForehead) {
    // Raise the head so its top reaches the forehead curve, then mark a
    // forehead band on the upper front rows.
    model_.template_verts.col(1).array() += 0.05;
    const Weights skin = group(model_, "skin_exterior");
    Weights forehead(kBeautyVertexCount, 0.f);
    for (int v = 0; v < kBeautyVertexCount; ++v) {
        const double x = model_.template_verts(v, 0), y = model_.template_verts(v, 1), z = model_.template_verts(v, 2);
        if (skin[v] > 0.f && y > 0.33 && z > 0.0 && std::fabs(x) < 0.04) forehead[v] = 1.f;
    }
    ASSERT_TRUE(kx2test::set_group(model_, "forehead_region", forehead));
    // Half the width of the band: the largest distance from the middle among vertices with a
    // forehead weight above 0.5. The forehead group enters the expected extension only through
    // this number; its weights are not multiplied in.
    double half = 0;
    for (int v = 0; v < kBeautyVertexCount; ++v)
        if (forehead[v] > 0.5f) half = std::max(half, std::fabs(model_.template_verts(v, 0)));
    ASSERT_GT(half, 0.0);
    const Weights face = kx2::build_zone_weights(model_, kx2::kZoneFace, false, nullptr);
    const Weights mask = vmax(group(model_, "hockey_mask"), group(model_, "middle_brow_region"));
    int raised = 0;
    for (int v = 0; v < kBeautyVertexCount; ++v) {
        const double x = model_.template_verts(v, 0), y = model_.template_verts(v, 1), z = model_.template_verts(v, 2);
        double w = 0;
        if (skin[v] > 0.f) {
            // The upper limit drops towards the sides: 0.39 in the middle, and 0.39 - 0.0072 =
            // 0.3828 at x = 0.03.
            const double curve = 0.39 - 8 * x * x;
            // Skin weight times four fades: in from the front, in from below, out under the curve
            // and out towards the sides. In the middle with z at 0.02 or more, y = 0.36 keeps the
            // full skin weight if half is at least 0.012, while y = 0.3375 and y = 0.385 each keep
            // half of it.
            w = skin[v] * smooth(0, 0.02, z) * smooth(0.33, 0.345, y) * (1 - smooth(curve - 0.01, curve, y)) *
                (1 - smooth(half - 0.012, half, std::fabs(x)));
        }
        const float expect = std::max(mask[v], static_cast<float>(w));
        // The expected value is worked out in double and then narrowed, so a small rounding
        // difference is allowed.
        ASSERT_NEAR(face[v], expect, 1e-6) << v;
        if (static_cast<float>(w) > mask[v]) ++raised;
    }
    // At least one vertex must rise above the mask; otherwise the loop would also pass for a face
    // with no extension.
    EXPECT_GT(raised, 0);
    // No forehead vertex above 0.5: the extension adds nothing.
    kx2::VezModel m = kx2test::light_copy(model_);
    const int g = m.group_index("forehead_region");
    // The copy keeps the raised vertices, so only the 0.4 weights, all under the 0.5 limit, can
    // switch the extension off.
    std::fill(m.group_weights.begin() + static_cast<size_t>(g) * kBeautyVertexCount,
              m.group_weights.begin() + static_cast<size_t>(g + 1) * kBeautyVertexCount, 0.4f);
    EXPECT_EQ(kx2::build_zone_weights(m, kx2::kZoneFace, false, nullptr), mask);
}

TEST(BeautySettings, SkinScaleFromThePlateSize) {
    struct Case {
        int w, h;
        float scale;
    };
    // The expected scales fit the smaller side, held to at least 1, divided by 1080: 2160 / 1080 =
    // 2, while 1x500, 0x0 and -5x100 all end at 1 / 1080. The scale therefore stays positive for
    // empty or negative sizes.
    const Case cases[] = {{1920, 1080, 1.f}, {3840, 2160, 2.f}, {1, 500, 1.f / 1080.f}, {0, 0, 1.f / 1080.f},
                          {-5, 100, 1.f / 1080.f}};
    for (const Case& c : cases) {
        // Fresh records for each case, so a value left from the previous size cannot pass the
        // check.
        kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
        kx2::set_skin_scale(zones, c.w, c.h, 0.5f);
        for (const auto& z : zones) {
            EXPECT_FLOAT_EQ(z.resolution_scale, c.scale) << c.w << "x" << c.h;
            // The skin scale is stored as given, whatever the plate size.
            EXPECT_FLOAT_EQ(z.skin_scale, 0.5f);
        }
    }
    kx2::set_skin_scale(nullptr, 100, 100, 1.f);  // no records: nothing happens
    // Records never passed to set_skin_scale start with neutral scales of 1.
    const kx2::BeautyZoneConfig fresh;
    EXPECT_EQ(fresh.resolution_scale, 1.f);
    EXPECT_EQ(fresh.skin_scale, 1.f);
    EXPECT_EQ(fresh.fixed_blur_size, 10.f);
    const kx2::BeautyGlobalConfig global;
    EXPECT_FALSE(global.enable);
    EXPECT_EQ(global.debug, 0);
}

}  // namespace

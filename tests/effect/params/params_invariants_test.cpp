// Properties of the parameter list that hold whatever the golden file says:
// counts, uniqueness, nesting, numbering rules and the zone blocks.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "beauty/beauty_zones.h"
#include "effect/kadrix2_plugin.h"
#include "effect/params/param_sections.h"
#include "effect/params/record_interpolation.h"

namespace {

using T = hostweave::ParamType;

// The list is built on the first call and then shared, so the tests must only read it. The plugin
// is gone once the lambda returns; the list outlives it.
const hostweave::ParamList& effect_list() {
    static const hostweave::ParamList list = [] {
        Kadrix2Plugin plugin(kx2::HostBuild::AfterEffects);
        hostweave::ParamList l;
        plugin.describe_params(l);
        return l;
    }();
    return list;
}

TEST(ParamInvariants, KindCounts) {
    std::map<T, int> n;
    for (const auto& d : effect_list()) ++n[d.type];
    EXPECT_EQ(effect_list().size(), 867u);
    // The counts add up to 867, the full list size, so an entry of a kind not named here can't
    // slip in without another count dropping. A kind that never occurs reads as 0, because
    // operator[] on the map creates it.
    const std::vector<std::pair<T, int>> want = {
        {T::Float, 450}, {T::Bool, 108},    {T::GroupBegin, 87}, {T::GroupEnd, 87}, {T::Color, 61},
        {T::Choice, 20}, {T::Button, 18},   {T::Arbitrary, 14},  {T::Int, 9},       {T::Point2D, 7},
        {T::Angle, 3},   {T::Layer, 3},     {T::Point3D, 0},     {T::Text, 0},      {T::FilePath, 0}};
    for (const auto& w : want) EXPECT_EQ(n[w.first], w.second) << "kind " << static_cast<int>(w.first);
}

TEST(ParamInvariants, IdsAreUniqueApartFromGroupEnds) {
    std::set<std::string> seen;
    for (const auto& d : effect_list()) {
        // A group end repeats the id of its begin, so only the begin takes part in the uniqueness
        // check.
        if (d.type == T::GroupEnd) continue;
        EXPECT_TRUE(seen.insert(d.id).second) << d.id;
        for (char c : d.id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << d.id;
        if (d.type == T::GroupBegin) {
            // With a start position of 0, rfind can match only at the very front, which makes it a
            // prefix test.
            EXPECT_EQ(d.id.rfind("grp_", 0), 0u) << d.id;
        }
    }
}

// Unlike the text ids, the numbers must differ for group ends as well: a begin and its end share
// an id but not a host_id.
TEST(ParamInvariants, NumericIdsAreUniqueAndNonZero) {
    std::set<int> seen;
    for (const auto& d : effect_list()) {
        EXPECT_GT(d.host_id, 0) << d.id;
        EXPECT_TRUE(seen.insert(d.host_id).second) << d.id << " " << d.host_id;
    }
}

TEST(ParamInvariants, GroupsPairUpAndNestAtMostFourDeep) {
    // Holds the ids of the groups open at the current entry, innermost last. Each end must name
    // the innermost one, so groups can't overlap.
    std::vector<std::string> stack;
    size_t deepest = 0;
    for (const auto& d : effect_list()) {
        if (d.type == T::GroupBegin) {
            stack.push_back(d.id);
            deepest = std::max(deepest, stack.size());
        } else if (d.type == T::GroupEnd) {
            // Must stop the test here, since back() and pop_back() on an empty vector are
            // undefined.
            ASSERT_FALSE(stack.empty()) << d.id;
            EXPECT_EQ(stack.back(), d.id);
            EXPECT_TRUE(d.label.empty() && d.tooltip.empty()) << d.id;
            stack.pop_back();
        }
    }
    EXPECT_TRUE(stack.empty());
    // An exact match: a list that reaches only three levels fails just like one that reaches five.
    EXPECT_EQ(deepest, 4u);
}

TEST(ParamInvariants, HostLimitsOnTexts) {
    for (const auto& d : effect_list()) {
        // After Effects keeps a parameter name in 32 bytes including the terminator. size() counts
        // bytes, so a non-ASCII character uses up more than one of the 31.
        EXPECT_LE(d.label.size(), 31u) << d.id;
        // After Effects takes the choices of a popup as one string split at '|', so a '|' inside
        // an option would break it in two.
        for (const auto& o : d.choice.options) EXPECT_EQ(o.find('|'), std::string::npos) << d.id;
        EXPECT_FALSE(d.custom_ui) << d.id;
        if (d.type == T::Layer) {
            EXPECT_TRUE(d.layer_optional);
            EXPECT_FALSE(d.layer_is_mask);
        }
        if (d.type == T::Button) {
            EXPECT_TRUE(d.supervised) << d.id;
        }
    }
}

TEST(ParamInvariants, KeepValueRuleFollowsTheNumbers) {
    for (const auto& d : effect_list()) {
        const int n = d.host_id;
        // Numbers below 71 don't keep the value, and from 71 up they do, apart from the holes. For
        // example 113 is true, 114 to 649 false, 650 true, 998 to 1007 false, 1008 true, and 9001
        // and 9004 are false while 9002 is true.
        const bool expected = n >= 71 && !(n >= 114 && n <= 649) && !(n >= 998 && n <= 1007) && n != 9001 &&
                              n != 9004;
        EXPECT_EQ(d.keep_value_for_old_projects, expected) << d.id << " " << n;
    }
}

TEST(ParamInvariants, FirstLastAndTemplatePoint) {
    const auto& l = effect_list();
    EXPECT_EQ(l[0].id, "grp_kadrix2");
    EXPECT_EQ(l[0].host_id, 5);
    EXPECT_EQ(l[866].id, "neck_mode");
    EXPECT_EQ(l[866].host_id, 9102);
    EXPECT_EQ(l[858].id, "script_load_track");
    // find gives the begin of a group, number 41 here. The end with the same id sits at index 844
    // and has its own number, 998.
    EXPECT_EQ(l.find("grp_beauty")->host_id, 41);
    EXPECT_EQ(l[844].id, "grp_beauty");
    EXPECT_EQ(l[844].type, T::GroupEnd);
    EXPECT_EQ(l[844].host_id, 998);
    EXPECT_EQ(l.find("grp_kadrix2")->host_id, 5);
    EXPECT_EQ(l[l.index_of("vez_track_k") + 1].host_id, 1001);
}

TEST(ParamInvariants, RecordsAndTheirInterpolation) {
    const auto& l = effect_list();
    const std::vector<std::pair<const char*, uint64_t>> sizes = {
        {"vez_data", 3328},      {"vez_identity", 2032}, {"custom1_data", 71292},   {"custom2_data", 71292},
        {"custom3_data", 71292}, {"vez_instance_id", 16}, {"zerirora_state", 16},   {"zerirora_cache", 0},
        {"vez_track_k", 40},     {"vez_shelf_data", 80},  {"kx2_raw_pose", 3552},   {"kx2_expr_trust", 20},
        {"kx2_body_kp", 208},    {"pin_data", 98696}};
    for (const auto& s : sizes) {
        const hostweave::ParamDef* d = l.find(s.first);
        ASSERT_NE(d, nullptr) << s.first;
        EXPECT_EQ(d->type, T::Arbitrary);
        EXPECT_EQ(d->arbitrary_size, s.second) << s.first;
        // The records other than these two must have no interpolation function, so adding one to
        // another record has to be reflected here.
        hostweave::ArbitraryInterpFn want = nullptr;
        if (std::string(s.first) == "vez_data") want = &InterpolateVezArb;
        if (std::string(s.first) == "vez_shelf_data") want = &InterpolateShelfArb;
        EXPECT_EQ(d->arbitrary_interp, want) << s.first;
    }
}

TEST(ParamInvariants, ZoneBlocksFollowTheirNumbering) {
    const auto& l = effect_list();
    // Runs on across the zones and is not reset per block, so an entry added to one zone moves the
    // numbers of every later one.
    int next = kx2::params::kZoneFirstRunningId;
    for (int z = 0; z < kx2::kBeautyZoneCount; ++z) {
        const std::string key = kx2::beauty_zone_def(z).key;
        const long begin = l.index_of("grp_bz_" + key);
        ASSERT_GE(begin, 0) << key;
        EXPECT_EQ(l[begin].label, kx2::beauty_zone_def(z).display_name);
        // Zone 1 has the extra eyes_add_sides entry and zones 11 to 13 a load_paint entry. Both
        // counts include the group's begin and end.
        const bool extra = z == 1 || z >= 11;
        const size_t entries = extra ? 43 : 42;
        EXPECT_EQ(l[begin + entries - 1].id, "grp_bz_" + key);
        EXPECT_EQ(l[begin + entries - 1].type, T::GroupEnd);
        for (size_t i = 0; i < entries; ++i) {
            const hostweave::ParamDef& d = l[begin + i];
            // These four settings have fixed numbers by zone and don't advance next. For zone 3
            // they are 12006, 12007, 12103 and 12203. The other entries take the running number in
            // list order.
            if (d.id == key + "_smoothing") EXPECT_EQ(d.host_id, 12000 + 2 * z);
            else if (d.id == key + "_skin_detail") EXPECT_EQ(d.host_id, 12001 + 2 * z);
            else if (d.id == key + "_contrast") EXPECT_EQ(d.host_id, 12100 + z);
            else if (d.id == key + "_shine") EXPECT_EQ(d.host_id, 12200 + z);
            else EXPECT_EQ(d.host_id, next++) << d.id;
        }
        EXPECT_EQ(l.find(key + "_enable")->bool_default, z == 0) << key;
    }
    EXPECT_EQ(next, kx2::params::kZoneEndRunningId);
    // Face uses 114 to 151, which is 42 entries less the four fixed ones. Eyes therefore starts at
    // 152, and its fourth entry gets 155.
    EXPECT_EQ(l.find("eyes_add_sides")->host_id, 155);
    EXPECT_EQ(l[l.index_of("grp_bz_eyes") + 3].id, "eyes_add_sides");
    EXPECT_EQ(l.find("custom1_load_paint")->host_id, 536);
    EXPECT_EQ(l.find("custom2_load_paint")->host_id, 575);
    EXPECT_EQ(l.find("custom3_load_paint")->host_id, 614);
    // From 252 on, ten blocks of 42 and four of 43 take 592 entries and reach 843, right before
    // the end of Beauty at 844.
    EXPECT_EQ(l.index_of("grp_bz_face"), 252);
    EXPECT_EQ(l.index_of("grp_occl") - 1, 844);  // end of Beauty, entry 845
}

TEST(ParamInvariants, EmptyGroupsStayEmpty) {
    const auto& l = effect_list();
    for (const char* g : {"grp_occl", "grp_zerirora_status", "grp_mesh_draw", "grp_track_sidecar"}) {
        // Gives the begin, the first of the two entries with this id, so the next entry has to be
        // the matching end.
        const long i = l.index_of(g);
        ASSERT_GE(i, 0);
        EXPECT_EQ(l[i + 1].type, T::GroupEnd) << g;
        EXPECT_EQ(l[i + 1].id, g);
    }
}

TEST(ParamInvariants, DescribeBeautyZoneIgnoresBadZones) {
    hostweave::ParamList l;
    // Passed by reference and advanced by the call. The zones -1 and 14 must leave both it and the
    // list alone; zone 0 then adds 42 entries but uses only 38 numbers, 114 to 151.
    int next = 114;
    kx2::describe_beauty_zone(l, -1, next);
    kx2::describe_beauty_zone(l, 14, next);
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(next, 114);
    kx2::describe_beauty_zone(l, 0, next);
    EXPECT_EQ(l.size(), 42u);
    EXPECT_EQ(next, 152);
}

}  // namespace

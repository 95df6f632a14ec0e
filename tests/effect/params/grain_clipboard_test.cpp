// Copy and paste of the grain and per-zone grain settings over a fake host.
#include <gtest/gtest.h>

#include <cmath>

#include <string>

#include "effect/params/grain_clipboard.h"
#include "effect/kadrix2_plugin.h"
#include "tests/effect/fake_ae_host.h"

namespace {

using kx2::HostBuild;

// Drives the copy and paste buttons through param_changed and checks what reaches a fake host.
// Describing the parameters fills a global template of carried ids; copy reads those ids from the
// host into a global clipboard, and paste writes them back inside one undo group. Template and
// clipboard outlive a plugin instance, so tests describe and reset first. Each fake host installs
// itself as the current services when built and removes the services when destroyed, so the
// lifetimes of two hosts must not be mixed up.
void reset_clipboard() {
    kx2::g_grain_clipboard.clear();
    kx2::g_grain_clip_has_data = false;
}

// The plugin and the list are thrown away; what stays is the template that describe_params
// captures as a side effect.
void describe_once() {
    Kadrix2Plugin p(HostBuild::AfterEffects);
    hostweave::ParamList list;
    p.describe_params(list);
}

// Every carried parameter gets a distinct value in the fake host.
void fill_host(kx2test::FakeAeHost& host, double base) {
    // The index advances for colours and numbers alike. With base 10, entry 0 gets 10 and entry 1
    // gets 11, while a colour at entry 5 would get 15, 15.25 and 15.5, so a value pasted to the
    // wrong id shows up.
    int i = 0;
    for (const auto& e : kx2::g_grain_clip_template) {
        if (e.kind == static_cast<int>(hostweave::ParamType::Color))
            host.colors[e.id] = {base + i, base + i + 0.25, base + i + 0.5};
        else
            host.values[e.id] = base + i;
        ++i;
    }
}

TEST(GrainClipboard, TemplateHoldsTheGrainGroupThenTheZones) {
    describe_once();
    const auto& t = kx2::g_grain_clip_template;
    // Entries 0 to 23 are the grain group and 24 to 51 are two per zone for 14 zones: 24 + 28 =
    // 52. Adding a carried parameter or a zone changes this number and the counts in the messages
    // tested below.
    ASSERT_EQ(t.size(), 52u);
    EXPECT_EQ(t[0].id, "uvproj_grain_mode");
    EXPECT_EQ(t[1].id, "uvproj_grain_preserve");
    EXPECT_EQ(t[2].id, "uvproj_grain_sensitivity");
    EXPECT_EQ(t[3].id, "uvproj_show_grain_mask");
    EXPECT_EQ(t[4].id, "uvproj_sg_intensity");
    EXPECT_EQ(t[22].id, "uvproj_sg_aspect");
    EXPECT_EQ(t[23].id, "uvproj_grain_size");
    EXPECT_EQ(t[24].id, "face_grain_preserve");
    EXPECT_EQ(t[25].id, "face_grain_size");
    EXPECT_EQ(t[51].id, "custom3_grain_size");
    for (const auto& e : t) EXPECT_NE(e.id, "script_load_track");
}

TEST(GrainClipboard, TemplateWithoutGrainGroupAndWithNestedGroups) {
    // There is no grain group in this list, so its two number entries are picked by id alone. The
    // button is left out although its id ends like a zone's grain setting.
    hostweave::ParamList list;
    list.add_float("uvproj_grain_sensitivity", "S", 0, 1, 0);
    list.add_float("a_grain_size", "A", 0, 1, 0);
    list.add_button("b_grain_preserve", "not carried");
    Kadrix2Plugin::capture_grain_clip_template(list);
    ASSERT_EQ(kx2::g_grain_clip_template.size(), 2u);
    EXPECT_EQ(kx2::g_grain_clip_template[1].id, "a_grain_size");

    hostweave::ParamList nested;
    nested.begin_group("grp_uvproj_grain", "Grain");
    nested.add_bool("first", "F", false);
    nested.begin_group("grp_inner", "Inner");
    nested.add_int("inner_value", "I", 0, 5, 0);
    nested.end_group("grp_inner");
    nested.add_button("copy_grain_settings", "Copy");
    nested.add_color("after_inner", "C", 1, 1, 1, 1);
    nested.end_group("grp_uvproj_grain");
    nested.add_float("outside", "O", 0, 1, 0);
    Kadrix2Plugin::capture_grain_clip_template(nested);
    // The three are first, inner_value and after_inner: closing the inner group must not end the
    // outer one. The button and the parameter after the outer group are left out, and the two
    // entries of the earlier capture are gone.
    ASSERT_EQ(kx2::g_grain_clip_template.size(), 3u);
    EXPECT_EQ(kx2::g_grain_clip_template[2].id, "after_inner");
    // Puts the real template back, because the captures above replaced the one that the whole
    // process shares.
    describe_once();
}

TEST(GrainClipboard, PasteBeforeCopyOpensNoUndoGroup) {
    describe_once();
    // Without this the outcome would depend on whether an earlier test in the same process had
    // copied something.
    reset_clipboard();
    kx2test::FakeAeHost host;
    Kadrix2Plugin p(HostBuild::AfterEffects);
    p.host_in = kx2test::fake_in();
    p.host_out = kx2test::fake_out();
    p.param_changed("paste_grain_settings");
    EXPECT_TRUE(host.events.empty());
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0], "Nothing to paste - click Copy Grain & Beauty first");
}

TEST(GrainClipboard, CopyInOneInstancePasteInAnother) {
    describe_once();
    reset_clipboard();
    Kadrix2Plugin p(HostBuild::AfterEffects);
    p.host_out = kx2test::fake_out();
    {
        // Lives in its own scope because its destructor sets the host services to null. If it
        // outlived the target host, the paste would find no host at all.
        kx2test::FakeAeHost source;
        fill_host(source, 10);
        p.host_in = kx2test::fake_in();
        p.param_changed("copy_grain_settings");
        ASSERT_EQ(source.messages.size(), 1u);
        EXPECT_EQ(source.messages[0], "Grain & Beauty copied (52 params)");
    }
    kx2test::FakeAeHost target;
    p.param_changed("paste_grain_settings");
    ASSERT_EQ(target.messages.size(), 1u);
    EXPECT_EQ(target.messages[0], "Grain & Beauty pasted (52 params)");
    ASSERT_GE(target.events.size(), 2u);
    EXPECT_EQ(target.events.front(), "begin:Kadrix 2 Paste Grain & Beauty");
    EXPECT_EQ(target.events.back(), "end");
    // Only its maps are used. Building it takes over as the current host, so it must come after
    // the last call into the plugin.
    kx2test::FakeAeHost expected_host;
    fill_host(expected_host, 10);
    // Comparing whole maps also catches extra ids that paste might write, not just wrong values.
    EXPECT_EQ(target.values, expected_host.values);
    EXPECT_EQ(target.colors, expected_host.colors);
}

TEST(GrainClipboard, UnreadValuesAreCountedButNeverPasted) {
    describe_once();
    reset_clipboard();
    Kadrix2Plugin p(HostBuild::AfterEffects);
    p.host_in = kx2test::fake_in();
    p.host_out = kx2test::fake_out();
    {
        kx2test::FakeAeHost source;
        fill_host(source, 1);
        // Two ways for a value to be unusable: a missing id makes read_value return false, while
        // the NaN below is read successfully and has to be rejected by its value.
        source.values.erase("face_grain_size");
        source.values["neck_grain_preserve"] = NAN;
        p.param_changed("copy_grain_settings");
        ASSERT_EQ(source.messages.size(), 1u);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(source.messages[0].rfind("Grain & Beauty copied (52 params)", 0), 0u);
        EXPECT_NE(source.messages[0].find("2 could not be read"), std::string::npos);
    }
    kx2test::FakeAeHost target;
    target.values["face_grain_size"] = 3.5;
    target.refuse_writes.insert("uvproj_grain_mode");
    p.param_changed("paste_grain_settings");
    // An entry that could not be read leaves the target's own value alone instead of overwriting
    // it with a default.
    EXPECT_EQ(target.values["face_grain_size"], 3.5);
    EXPECT_EQ(target.values.count("neck_grain_preserve"), 0u);
    ASSERT_EQ(target.messages.size(), 1u);
    // 52 carried less 2 unread and 1 refused by the host leaves 49. The refused write lowers the
    // pasted count but is not among the skipped ones.
    EXPECT_EQ(target.messages[0], "Grain & Beauty pasted (49 params) - 2 skipped (not read at Copy)");
    EXPECT_EQ(target.events.back(), "end");
}

TEST(GrainClipboard, NothingWithoutInputHandleOrInOpenFx) {
    describe_once();
    reset_clipboard();
    kx2test::FakeAeHost host;
    fill_host(host, 1);
    Kadrix2Plugin ae(HostBuild::AfterEffects);
    ae.host_out = kx2test::fake_out();
    ae.param_changed("copy_grain_settings");
    // Here host_in is still null. The second plugin below has both handles, so there the build
    // alone prevents the copy.
    EXPECT_FALSE(kx2::g_grain_clip_has_data);
    Kadrix2Plugin ofx(HostBuild::OpenFX);
    ofx.host_in = kx2test::fake_in();
    ofx.host_out = kx2test::fake_out();
    ofx.param_changed("copy_grain_settings");
    EXPECT_FALSE(kx2::g_grain_clip_has_data);
    EXPECT_TRUE(host.messages.empty());
}

TEST(GrainClipboard, MessagesAreCutTo255Characters) {
    kx2test::FakeAeHost host;
    hostweave::ae::set_out_message(kx2test::fake_out(), std::string(400, 'x'));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].size(), 255u);
}

}  // namespace

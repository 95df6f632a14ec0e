// Registration, the command entry, about and global set-up.
#include <cstring>
#include <new>
#include <stdexcept>

#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;

// Checks how the plugin registers itself, answers commands that need no layer, and turns
// exceptions into host error codes. The registration test hands over a recording callback that
// stores its arguments in a global, while the other tests run commands on the fake host and read
// its output fields, its call counts and the log. Tests that need parameters set describe before
// start(). Because the log keeps growing, a test that wants to show a line is absent searches only
// the text added after a remembered length.
struct Registration {
    std::string name, match, category, entry, url;
    int32_t kind = 0, major = 0, minor = 0, reserved = 0;
    int calls = 0;
};
Registration g_reg;

// Returns 42 so the test can see that the host's result is passed back unchanged. The old call
// count is read before g_reg is overwritten, so repeated calls add up.
PF_Err record_registration(PF_PluginDataPtr, const char* name, const char* match, const char* category,
                           const char* entry, int32_t kind, int32_t major, int32_t minor, int32_t reserved,
                           const char* url) {
    g_reg = Registration{name, match, category, entry, url, kind, major, minor, reserved, g_reg.calls + 1};
    return 42;
}

using EntryTest = AdapterTest;

TEST_F(EntryTest, RegistrationRecordFollowsPluginInfo) {
    // An empty match name falls back to "ADBE " plus the plugin's name, and the support address is
    // preferred to the website when both are set.
    struct Case {
        std::string match, support, website, want_match, want_url;
    } cases[] = {
        {"", "", "https://w", "ADBE Test FX", "https://w"},
        {"ORW TestFX", "https://s", "https://w", "ORW TestFX", "https://s"},
        {"", "", "", "ADBE Test FX", ""},
    };
    for (const Case& c : cases) {
        config().info.match_name = c.match;
        config().info.support_url = c.support;
        config().info.website_url = c.website;
        g_reg = Registration{};
        EXPECT_EQ(ae::RegisterEffect(nullptr, &record_registration), 42);
        EXPECT_EQ(g_reg.calls, 1);
        EXPECT_EQ(g_reg.name, "Test FX");
        EXPECT_EQ(g_reg.match, c.want_match);
        EXPECT_EQ(g_reg.url, c.want_url);
        EXPECT_EQ(g_reg.entry, "EffectMain");
        EXPECT_EQ(g_reg.kind, 0x65464B54);
        EXPECT_EQ(g_reg.major, 13);
        EXPECT_EQ(g_reg.minor, 29);
        EXPECT_EQ(g_reg.reserved, 8);
    }
}

TEST_F(EntryTest, GlobalSetupDeclaresFlagsVersionAndRegistersOnce) {
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    EXPECT_EQ(host.out.out_flags, 0x06008406);
    EXPECT_EQ(host.out.out_flags2, 0x2A221509);
    EXPECT_EQ(host.out.my_version, 0x00080000u);
    EXPECT_EQ(ae::g_aegp_plugin_id, 77);
    EXPECT_TRUE(ae::g_aegp_idle_registered);
    // A second set-up must not register again, so both host counters stay at 1.
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    EXPECT_EQ(host.register_with_aegp_calls, 1);
    EXPECT_EQ(host.register_idle_calls, 1);
    EXPECT_TRUE(log_has("LOADED Test FX v1.0.0 built "));
    for (const auto& e : host.acquired) EXPECT_EQ(e.second, 0) << e.first;
}

TEST_F(EntryTest, GlobalSetupWithoutAegpSuitesStillSucceeds) {
    // Both suites are optional for set-up: without them the command succeeds, the id stays 0 and
    // no idle hook is registered.
    host.missing_suites = {ae::kSuiteUtility, ae::kSuiteRegister};
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    EXPECT_EQ(ae::g_aegp_plugin_id, 0);
    EXPECT_FALSE(ae::g_aegp_idle_registered);
}

TEST_F(EntryTest, AboutTextIsBuiltAndCut) {
    ASSERT_EQ(host.run(ae::kCmdAbout), 0);
    EXPECT_EQ(std::string(host.out.return_msg), std::string("Test FX by Orwick\nv1.0.0 (") + ae::build_date() + ")");
    // The fields left empty in the first text add nothing to it; once filled they add the year,
    // the contact line, the address and the description.
    config().info.year = 2026;
    config().info.support_email = "help@orwick.test";
    config().info.website_url = "https://orwick.test";
    config().info.description = std::string(400, 'x');
    ASSERT_EQ(host.run(ae::kCmdAbout), 0);
    const std::string text = host.out.return_msg;
    EXPECT_EQ(text.size(), 255u);
    // Finding the text at position 0 with rfind limited to 0 is a prefix test.
    EXPECT_EQ(text.rfind("Test FX by Orwick 2026\nv1.0.0 (", 0), 0u);
    EXPECT_NE(text.find("\nFor support contact help@orwick.test\nhttps://orwick.test\n\nxxx"), std::string::npos);
}

TEST_F(EntryTest, UnlistedCommandsDoNothing) {
    for (PF_Cmd cmd : {2, 7, 9, 10, 11, 12, 16, 17, 19, 20, 21, 25, 26, 27, 28, 29, 30, 34, 99}) {
        EXPECT_EQ(host.run(cmd), 0) << cmd;
    }
    // None of these commands may create the effect as a side effect.
    EXPECT_EQ(ae::g_plugin, nullptr);
}

TEST_F(EntryTest, EscapingExceptionsBecomeErrorCodes) {
    config().describe = [](hostweave::ParamList& p) { p.add_button("go", "Go"); };
    start();
    PF_UserChangedParamExtra extra{index_of("go")};
    // A thrown PF_Err is returned as its own number and bad_alloc as 4; other exceptions, standard
    // or not, become 512.
    struct Case {
        std::function<void()> thrower;
        PF_Err want;
        std::string line;
    } cases[] = {
        {[] { throw static_cast<PF_Err>(13); }, 13, "PF_Err thrown out of the plugin: 13 (cmd=13)"},
        {[] { throw std::bad_alloc(); }, 4,
         "UNHANDLED std::bad_alloc escaped the plugin (cmd=13) - returning PF_Err_OUT_OF_MEMORY"},
        {[] { throw std::runtime_error("boom"); }, 512,
         "UNHANDLED C++ exception escaped the plugin: boom (cmd=13) - returning PF_Err_INTERNAL_STRUCT_DAMAGED"},
        {[] { throw 2.5; }, 512,
         "UNHANDLED non-std exception escaped the plugin (cmd=13) - returning PF_Err_INTERNAL_STRUCT_DAMAGED"},
    };
    for (const Case& c : cases) {
        // The throw happens inside the effect's own callback, so it has to pass through the
        // adapter to reach the command entry.
        config().param_changed = [&](const std::string&) { c.thrower(); };
        EXPECT_EQ(host.run(ae::kCmdUserChangedParam, &extra), c.want);
        EXPECT_TRUE(log_has(c.line)) << c.line;
        EXPECT_TRUE(log_has("EffectMain: returning error " + std::to_string(c.want) + " to AE (cmd=13)"));
        // The effect is left clean for the next command.
        EXPECT_EQ(ae::g_plugin->host_in, nullptr);
        EXPECT_FALSE(static_cast<bool>(ae::g_plugin->progress_hook));
    }
    config().param_changed = [](const std::string&) { throw static_cast<PF_Err>(517); };
    // Code 517 is returned like the others but without the error line, so only the log text after
    // this point is searched.
    const size_t before = log_text().size();
    EXPECT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 517);
    EXPECT_EQ(log_text().substr(before).find("returning error 517"), std::string::npos);
}

TEST_F(EntryTest, MissingParamUtilsSuiteFailsUpdateWith13) {
    config().describe = [](hostweave::ParamList& p) { p.add_bool("b", "B", false, "", true); };
    start();
    // Taken away after start(), so that only the update command meets the missing suite.
    host.missing_suites = {ae::kSuiteParamUtils};
    EXPECT_EQ(host.run(ae::kCmdUpdateParamsUI), 13);
    EXPECT_TRUE(log_has("PF_Err thrown out of the plugin: 13 (cmd=14)"));
    EXPECT_STREQ(host.out.return_msg, "Not able to acquire AEFX Suite.");
}

TEST_F(EntryTest, PostAnalysisTraceCountsDown) {
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    // With 1 left, the first event is traced and brings the counter to 0; the second must add no
    // trace line.
    ae::g_post_analysis_trace = 1;
    PF_EventExtra ev{};
    ev.e_type = 3;
    EXPECT_EQ(host.run(ae::kCmdEvent, &ev), 0);
    EXPECT_TRUE(log_has("EffectMain: cmd=15 event=3 noctx (post-analysis trace 0 left)"));
    EXPECT_TRUE(log_has("EffectMain: cmd=15 done, err=0"));
    const size_t before = log_text().size();
    EXPECT_EQ(host.run(ae::kCmdEvent, &ev), 0);
    EXPECT_EQ(log_text().substr(before).find("EffectMain: cmd=15"), std::string::npos);
}

}  // namespace
}  // namespace fakeae

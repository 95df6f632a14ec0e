/*
 * Puts the adapter's process-wide state back to a known start around each test and offers short
 * ways to drive the fake host. SetUp replaces the shared configuration record and installs a
 * factory whose effects answer from it. A test then fills in the record and calls start(), which
 * sends the global, parameter and sequence set-up commands in that order. TearDown puts back the
 * factory that SetUp saved.
 */
#include "tests/src/ae/test_support.h"

#include <cstdlib>
#include <string>

#include "src/ae/ae_progress_dialog.h"

namespace fakeae {

namespace {
// The log goes to a folder of this test run, never the user's.
const bool kLogHome = [] {
    // A std::string must not be built from a null pointer, so an unset variable falls back to
    // /tmp.
    const char* bin = std::getenv("KX2_BINARY_DIR");
    const std::string dir = std::string(bin != nullptr ? bin : "/tmp") + "/ae_test_home";
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    // Usage events of the effect never leave the machine in tests.
    setenv("KX2_ANALYTICS_HOST", "off", 1);
    return true;
}();
}  // namespace

TestConfig& config() {
    static TestConfig c;
    return c;
}

hostweave::Plugin* make_test_plugin() { return new TestPlugin; }

void AdapterTest::SetUp() {
    (void)kLogHome;
    namespace ae = hostweave::ae;
    config() = TestConfig{};
    config().info.name = "Test FX";
    config().info.vendor = "Orwick";
    config().info.version_major = 1;
    saved_factory = g_hostweave_plugin_factory;
    ae::HandleGlobalSetdown();
    g_hostweave_plugin_factory = &make_test_plugin;
    ae::g_aegp_plugin_id = 0;
    ae::g_aegp_idle_registered = false;
    ae::g_post_analysis_trace = 0;
    ae::g_post_analysis_idle_trace = 0;
    ae::g_analysis_teardown_delay = 0;
    ae::g_have_cached_in_data = false;
    ae::g_pending_touch_active = false;
    ae::g_arb_interpolators.clear();
}

void AdapterTest::TearDown() {
    // Runs while the test factory is still installed; the saved one returns only afterwards.
    hostweave::ae::HandleGlobalSetdown();
    g_hostweave_plugin_factory = saved_factory;
}

void AdapterTest::start() {
    ASSERT_EQ(host.run(hostweave::ae::kCmdGlobalSetup), 0);
    ASSERT_EQ(host.run(hostweave::ae::kCmdParamsSetup), 0);
    ASSERT_EQ(host.run(hostweave::ae::kCmdSequenceSetup), 0);
}

void set_number(Host& host, int index, double v) {
    PF_ParamDef& def = host.params.at(static_cast<size_t>(index));
    double stream = v;
    switch (def.param_type) {
    case PF_Param_FLOAT_SLIDER: def.u.fs_d.value = v; break;
    case PF_Param_CHECKBOX: def.u.bd.value = v != 0.0 ? 1 : 0; break;
    // Angles are stored as 16.16 fixed point: 45 degrees becomes 45 x 65536 = 2949120.
    case PF_Param_ANGLE: def.u.ad.value = static_cast<PF_Fixed>(v * 65536.0); break;
    case PF_Param_SLIDER: def.u.sd.value = static_cast<int32_t>(v); break;
    case PF_Param_POPUP:
        // Callers count popup entries from 0 but the host counts from 1, so entry 0 is stored as 1
        // in both the parameter and the stream.
        def.u.pd.value = static_cast<int32_t>(v) + 1;
        stream = v + 1.0;
        break;
    // Any other type fails the test and returns before a stream value is written.
    default: ADD_FAILURE() << "parameter " << index << " of type " << def.param_type; return;
    }
    AEGP_StreamValue2 s{};
    s.val.one_d = stream;
    host.static_values[index] = s;
}

bool log_has(const std::string& line) { return log_text().find(line) != std::string::npos; }

}  // namespace fakeae

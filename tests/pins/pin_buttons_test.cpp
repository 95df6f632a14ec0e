/*
 * Drives the plugin's pin buttons against a fake host and checks the pin record they leave behind.
 * A test seeds host values or a stored record, calls param_changed, then reads the record back;
 * the write hook puts bytes into the same host map that store() fills, and counts its calls so
 * that needless writes show up. The fixture must load the head model and install the hooks before
 * any button is pressed. The closing tests cover the time fallback and the shared deformer without
 * the fixture.
 */
#include <gtest/gtest.h>

#include "tests/pins/global_head.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "effect/kadrix2_plugin.h"
#include "model/vez_globals.h"
#include "model/vez_model_hooks.h"
#include "model/vez_model.h"
#include "pins/pin_buttons.h"
#include "pins/pin_deformer.h"
#include "pins/pin_record.h"
#include "pins/pin_set.h"
#include "tests/effect/fake_ae_host.h"

using namespace kx2::pins;

namespace {

// The hooks are free functions, so they reach the current fixture's host through this pointer,
// which SetUp renews for each test.
kx2test::FakeAeHost* g_host = nullptr;
int g_writes = 0;
// Ticks at 24 per second, so 24 means 1 s. SetUp leaves it alone; a test that depends on the time
// must set it.
int64_t g_time_value = 0;

bool write_arb(void*, const std::string& id, const uint8_t* bytes, size_t size) {
    ++g_writes;
    g_host->arb[id].assign(bytes, bytes + size);
    return true;
}

bool current_time(void*, int64_t& value, int64_t& scale) {
    value = g_time_value;
    scale = 24;
    return true;
}


struct PinButtons : ::testing::Test {
    kx2test::FakeAeHost host;
    Kadrix2Plugin plugin{kx2::HostBuild::AfterEffects};
    Kadrix2Plugin::InstanceData inst;

    void SetUp() override {
        pinstest::load_global_head();
        ASSERT_TRUE(kx2::g_vez_model_ready.load());
        g_host = &host;
        g_writes = 0;
        PinHostHooks hooks;
        hooks.write_arb = write_arb;
        hooks.current_time = current_time;
        set_pin_host_hooks(hooks);
        plugin.current_instance = &inst;
        plugin.host_in = kx2test::fake_in();
    }
    // Removes the hooks before the host they write to is destroyed with the fixture.
    void TearDown() override { set_pin_host_hooks(PinHostHooks()); }

    std::unique_ptr<PinArb> stored() {
        auto a = std::make_unique<PinArb>();
        pin_read(kx2test::fake_in(), *a);
        return a;
    }
    void store(const PinArb& a) { host.arb["pin_data"] = pin_record_bytes(a); }
    int qualifying_defaults() {
        int n = 0;
        // A negative vertex marks a default pin with no place on this head; it is not counted.
        for (const DefaultPin& d : model_default_pins()) n += d.vertex >= 0;
        return n;
    }
};

}  // namespace

TEST_F(PinButtons, EditOnAddsDefaultsOnceAndSwitchesTheOtherControls) {
    // Starts with face editing on and pins disabled, the opposite of what switching pin editing on
    // should leave.
    host.values["pin_edit"] = 1;
    host.values["fc_edit"] = 1;
    host.values["pin_enable"] = 0;
    plugin.param_changed("pin_edit");
    EXPECT_EQ(g_writes, 1);
    EXPECT_EQ(host.values["fc_edit"], 0.0);
    EXPECT_EQ(host.values["pin_enable"], 1.0);
    const int n = qualifying_defaults();
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 10);
    auto a = stored();
    EXPECT_EQ(a->pin_count, n);
    for (int i = 0; i < a->pin_count; ++i) EXPECT_EQ(a->pins[i].kind, 0);
    plugin.param_changed("pin_edit");
    EXPECT_EQ(g_writes, 1);  // nothing missing the second time
}

TEST_F(PinButtons, DeleteKeyAtCurrentFrame) {
    auto a = std::make_unique<PinArb>();
    arb_clear(*a);
    // Pin 0 gets keys at 1 s and 2 s, pin 2 one at 1 s, and pin 1 none, so each deletion below can
    // be told apart by its key counts.
    for (int v : {10, 20, 30}) add_pin(*a, v, 1, -1);
    set_key(a->pins[0], 1.0, {{1, 0, 0}}, kPinKeyTolerance);
    set_key(a->pins[0], 2.0, {{1, 0, 0}}, kPinKeyTolerance);
    set_key(a->pins[2], 1.0, {{1, 0, 0}}, kPinKeyTolerance);
    store(*a);
    g_time_value = 24;  // 1 s
    plugin.pin_ui_for(&inst).selected = 2;
    plugin.param_changed("pin_delete_key");
    EXPECT_EQ(g_writes, 1);
    auto b = stored();
    EXPECT_EQ(b->pins[0].key_count, 2);  // not the selected pin
    EXPECT_EQ(b->pins[2].key_count, 0);

    // With nothing selected the button is not limited to one pin: pin 0 loses its 1 s key and
    // keeps the one at 2 s.
    plugin.pin_ui_for(&inst).selected = -1;
    plugin.param_changed("pin_delete_key");
    EXPECT_EQ(g_writes, 2);
    b = stored();
    EXPECT_EQ(b->pins[0].key_count, 1);
    EXPECT_EQ(double{b->pins[0].keys[0].time}, 2.0);

    plugin.param_changed("pin_delete_key");  // no key left at 1 s
    EXPECT_EQ(g_writes, 2);
}

TEST_F(PinButtons, ResetKeepsOnlyDefaultPinsWithoutKeys) {
    auto a = std::make_unique<PinArb>();
    arb_clear(*a);
    add_pin(*a, 77, 1, -1);
    set_key(a->pins[0], 0.0, {{1, 0, 0}}, kPinKeyTolerance);
    store(*a);
    plugin.pin_ui_for(&inst).selected = 0;
    // Filled only so that the reset has something to clear; the check at the end expects it empty.
    plugin.pin_ui_for(&inst).identity.assign(253, 1.0);
    plugin.param_changed("pin_reset");
    EXPECT_EQ(g_writes, 1);
    auto b = stored();
    EXPECT_EQ(b->pin_count, qualifying_defaults());
    for (int i = 0; i < b->pin_count; ++i) {
        EXPECT_EQ(b->pins[i].kind, 0);
        EXPECT_EQ(b->pins[i].key_count, 0);
    }
    EXPECT_EQ(plugin.pin_ui().at(&inst).selected, -1);
    EXPECT_TRUE(plugin.pin_ui().at(&inst).identity.empty());
}

TEST_F(PinButtons, StoredRecordsLongShortAndBroken) {
    auto a = std::make_unique<PinArb>();
    arb_clear(*a);
    add_pin(*a, 5, 1, -1);
    auto bytes = pin_record_bytes(*a);
    // Extra zeros after the record are tolerated, but the cut to 98000 bytes makes it read as
    // having no pins, not as a partial record.
    bytes.resize(98700, 0);
    host.arb["pin_data"] = bytes;
    EXPECT_EQ(stored()->pin_count, 1);
    bytes.resize(98000);
    host.arb["pin_data"] = bytes;
    EXPECT_EQ(stored()->pin_count, 0);
    // With no stored record at all, reading still has to give a valid, empty one.
    host.arb.erase("pin_data");
    auto c = stored();
    EXPECT_TRUE(arb_valid(*c));
    EXPECT_EQ(c->pin_count, 0);
}

TEST(PinTime, UnknownTimeIsZero) {
    // Default hooks provide no clock, which is the case that must fall back to zero.
    set_pin_host_hooks(PinHostHooks());
    EXPECT_EQ(pin_current_time(nullptr), 0.0);
}

TEST(PinDeformerProcess, BuiltOnceFromTheLoadedHeadModel) {
    pinstest::load_global_head();
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    Deformer* d = kx2_pin_deformer();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->vertex_count, kx2::kVezVerts);
    // A second call returns the same object, so callers share one deformer.
    EXPECT_EQ(kx2_pin_deformer(), d);
    const auto defaults = model_default_pins();
    // The constraint below needs a real vertex, so this default must have found one.
    ASSERT_GE(defaults[4].vertex, 0);
    Eigen::Matrix<double, Eigen::Dynamic, 3> out;
    PinConstraint c;
    c.vertex = defaults[4].vertex;
    c.offset = {{0.0, 0.0, 0.003}};
    ASSERT_TRUE(d->displacement({c}, DeformSettings(), out));
    // Compared exactly, not within a tolerance: a single pinned vertex must land on its offset.
    EXPECT_EQ(out(c.vertex, 2), 0.003);
}

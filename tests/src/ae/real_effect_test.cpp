// The real effect under the fake After Effects host: a pin button reads the
// stored pins through the host services, deletes the key at the host's
// current time and writes the record back; the viewer's draw event reaches
// the effect's overlay through the host's drawing suites.
#include <cstring>

#include "pins/pin_set.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
namespace pins = kx2::pins;

class RealEffectTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        g_hostweave_plugin_factory = saved_factory;  // the effect this library was built with
        start();
    }
};

TEST_F(RealEffectTest, DeleteKeyUsesTheHostsCurrentTimeAndStoresThePins) {
    ASSERT_GT(index_of("pin_delete_key"), 0);
    ASSERT_GT(index_of("pin_data"), 0);
    auto arb = std::make_unique<pins::PinArb>();
    pins::arb_clear(*arb);
    arb->pin_count = 1;
    pins::Pin& pin = arb->pins[0];
    pin.vertex = 10;
    pin.kind = 1;
    pin.enabled = 1;
    pin.default_index = -1;
    const pins::Offset3 offset{1.0, 2.0, 3.0};
    ASSERT_TRUE(pins::set_key(pin, 1.0, offset, pins::kPinKeyTolerance));
    ASSERT_TRUE(pins::set_key(pin, 2.0, offset, pins::kPinKeyTolerance));
    PF_Handle block = host.new_handle(pins::kPinArbBytes);
    std::memcpy(Host::handle_data(block), arb.get(), pins::kPinArbBytes);
    AEGP_StreamValue2 v{};
    v.val.arbH = block;
    host.static_values[index_of("pin_data")] = v;

    host.in.current_time = 48;  // 2 s at 24 per second
    PF_UserChangedParamExtra extra{index_of("pin_delete_key")};
    ASSERT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
    const auto* stored = static_cast<const pins::PinArb*>(Host::handle_data(block));
    ASSERT_EQ(stored->pin_count, 1);
    ASSERT_EQ(stored->pins[0].key_count, 1);
    EXPECT_EQ(stored->pins[0].keys[0].time, 1.0);
    EXPECT_EQ(host.undo_groups, (std::vector<std::string>{"Quill: edit mesh", "<end>"}));
}

TEST_F(RealEffectTest, CreateHeadNullMakesAThreeDNullWithExpressions) {
    ASSERT_GT(index_of("create_head_null"), 0);
    host.effect_layer_ref().name = "Plate";
    PF_UserChangedParamExtra extra{index_of("create_head_null")};
    ASSERT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
    ASSERT_EQ(host.created, (std::vector<std::string>{"null:Head Null"}));
    Layer& null_layer = *host.layers.back();
    EXPECT_TRUE(null_layer.is_3d);
    ASSERT_FALSE(null_layer.expressions.empty());
    for (const auto& e : null_layer.expressions) {
        EXPECT_NE(e.second.find("thisComp.layer(\"Plate\")"), std::string::npos) << e.second;
        EXPECT_TRUE(null_layer.expression_on[e.first]);
    }
    ASSERT_GE(host.undo_groups.size(), 2u);
    EXPECT_EQ(host.undo_groups.front(), "Kadrix 2: Create Head Null");
    EXPECT_EQ(host.undo_groups.back(), "<end>");
    EXPECT_EQ(host.live_streams, 0);
    EXPECT_EQ(host.mem_handles_out, 0);
}

TEST_F(RealEffectTest, DrawEventsOfTheRealEffectGiveEverythingBack) {
    PF_ContextRecord context{PF_Window_COMP};
    PF_EventExtra ev{};
    ev.contextH = &context;
    ev.e_type = PF_Event_DRAW;
    ASSERT_EQ(host.run(ae::kCmdEvent, &ev), 0);
    EXPECT_EQ(host.draw.live_objects, 0);
    for (const auto& e : host.acquired) EXPECT_EQ(e.second, 0) << e.first;
}

}  // namespace
}  // namespace fakeae

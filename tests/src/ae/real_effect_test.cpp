// The real effect under the fake After Effects host: a pin button reads the
// stored pins through the host services, deletes the key at the host's
// current time and writes the record back; the viewer's draw event reaches
// the effect's overlay through the host's drawing suites; a face-grab drag
// in the viewer keys the grabbed zone's control through the adapter.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/vez_globals.h"

#include "pins/pin_set.h"
#include "src/ae/ae_render.h"
#include "tests/pins/front_pose_record.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
namespace pins = kx2::pins;

// Sends button, pre-render, render and viewer events to the real effect and reads the results from
// the fake host's state. SetUp swaps the factory between the base setup and start(), since start()
// brings up whichever plugin the factory then gives. Tests supply stored data as host handles and
// stream values, run one command or a sequence of them, then look at handles, keys, layers and
// undo groups. Counters of live streams, memory handles and acquired suites must return to zero.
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
    // Two keys with the same offset differ only in time, so the surviving key's time tells which
    // one was deleted.
    ASSERT_TRUE(pins::set_key(pin, 1.0, offset, pins::kPinKeyTolerance));
    ASSERT_TRUE(pins::set_key(pin, 2.0, offset, pins::kPinKeyTolerance));
    PF_Handle block = host.new_handle(pins::kPinArbBytes);
    std::memcpy(Host::handle_data(block), arb.get(), pins::kPinArbBytes);
    AEGP_StreamValue2 v{};
    // The stream value and the test share this handle, so the record the effect writes back can be
    // read from the same block afterwards.
    v.val.arbH = block;
    host.static_values[index_of("pin_data")] = v;

    host.in.current_time = 48;  // 2 s at 24 per second
    PF_UserChangedParamExtra extra{index_of("pin_delete_key")};
    ASSERT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
    const auto* stored = static_cast<const pins::PinArb*>(Host::handle_data(block));
    ASSERT_EQ(stored->pin_count, 1);
    // The host time of 48 / 24 = 2 s matches the second key, so the key at 1 s must be the one
    // left.
    ASSERT_EQ(stored->pins[0].key_count, 1);
    EXPECT_EQ(double{stored->pins[0].keys[0].time}, 1.0);
    EXPECT_EQ(host.undo_groups, (std::vector<std::string>{"Quill: edit mesh", "<end>"}));
}

// The masks on the effect's own layer join the host's cache key at every
// pre-render: a moved vertex changes the key, the same masks give the same
// key, and a layer without masks mixes zero.
TEST_F(RealEffectTest, PreRenderMixesTheEffectLayersMasksIntoTheCacheKey) {
    host.checkout_result.result_rect = PF_Rect{0, 0, 10, 10};
    // Runs one pre-render and returns the bytes it mixed. The old bytes are cleared first and the
    // pre-render data is deleted each time, so calls don't affect each other; each run must mix
    // exactly once.
    const auto key = [&] {
        host.mixed_key.clear();
        const int before = host.mix_calls;
        EXPECT_EQ(host.run(ae::kCmdSmartPreRender, host.prerender_extra(PF_Rect{0, 0, 10, 10})), 0);
        ae::DeleteAEPreRenderData(host.pre_out.pre_render_data);
        EXPECT_EQ(host.mix_calls, before + 1);
        return host.mixed_key;
    };
    const std::vector<uint8_t> zero(4, 0);
    EXPECT_EQ(key(), zero);
    Mask square;
    square.vertices = {AEGP_MaskVertex{0, 0, 0, 0, 0, 0}, AEGP_MaskVertex{8, 0, 0, 0, 0, 0},
                       AEGP_MaskVertex{8, 8, 0, 0, 0, 0}, AEGP_MaskVertex{0, 8, 0, 0, 0, 0}};
    host.effect_layer_ref().masks = {square};
    const std::vector<uint8_t> first = key();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_NE(first, zero);
    EXPECT_EQ(key(), first);
    // Moves one corner from x = 8 to 8.5, a change of half a unit in a single vertex.
    host.effect_layer_ref().masks[0].vertices[1].x += 0.5;
    const std::vector<uint8_t> moved = key();
    EXPECT_NE(moved, first);
    EXPECT_NE(moved, zero);
    host.effect_layer_ref().masks.clear();
    EXPECT_EQ(key(), zero);
}

TEST_F(RealEffectTest, CreateHeadNullMakesAThreeDNullWithExpressions) {
    ASSERT_GT(index_of("create_head_null"), 0);
    // The expressions address the layer by name, so a known name is set before the button is
    // pressed.
    host.effect_layer_ref().name = "Plate";
    PF_UserChangedParamExtra extra{index_of("create_head_null")};
    ASSERT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
    ASSERT_EQ(host.created, (std::vector<std::string>{"null:Head Null"}));
    Layer& null_layer = *host.layers.back();
    EXPECT_TRUE(null_layer.is_3d);
    ASSERT_FALSE(null_layer.expressions.empty());
    for (const auto& e : null_layer.expressions) {
        EXPECT_NE(e.second.find("thisComp.layer(\"Plate\")"), std::string::npos) << e.second;
        // An expression that was never switched on would read as false here, because operator[]
        // inserts a default entry.
        EXPECT_TRUE(null_layer.expression_on[e.first]);
    }
    // The first group opens the edit and the last entry must be the closing mark, so the whole
    // creation sits inside an undo group.
    ASSERT_GE(host.undo_groups.size(), 2u);
    EXPECT_EQ(host.undo_groups.front(), "Kadrix 2: Create Head Null");
    EXPECT_EQ(host.undo_groups.back(), "<end>");
    EXPECT_EQ(host.live_streams, 0);
    EXPECT_EQ(host.mem_handles_out, 0);
}

// Builds a click or drag event for the viewer. The two kinds keep their data in different members
// of u, so the type picks which one gets the point; last marks the final drag, which is the
// release.
PF_EventExtra mouse_event(PF_ContextRecord& context, int32_t type, int h, int v, bool last) {
    PF_EventExtra ev{};
    ev.contextH = &context;
    ev.e_type = type;
    PF_DoClickEventInfo& c = type == PF_Event_DRAG ? ev.u.drag : ev.u.do_click;
    c.screen_point = PF_Point{h, v};
    c.last_time = last ? 1 : 0;
    return ev;
}

TEST_F(RealEffectTest, FaceGrabDragInTheViewerKeysTheZonesControl) {
    const char* fixtures = std::getenv("KX2_FIXTURE_DIR");
    ASSERT_NE(fixtures, nullptr);
    // The model directory must be set before the load call, which is expected to find the model
    // there.
    setenv("KX2_ONNX_MODELS", fixtures, 1);
    kx2::ensure_vez_model_loaded();
    ASSERT_TRUE(kx2::g_vez_model_ready.load());

    // A rendered frame of a solved head publishes what the viewer edits.
    const std::vector<uint8_t> record = kx2test::front_pose_record();
    PF_Handle pose = host.new_handle(record.size());
    std::memcpy(Host::handle_data(pose), record.data(), record.size());
    // The same handle is offered as the parameter's value and as its stream value, so both ways of
    // reading the record give the same pose.
    param("vez_data").u.arb_d.value = pose;
    AEGP_StreamValue2 pv{};
    pv.val.arbH = pose;
    host.static_values[index_of("vez_data")] = pv;
    set_number(host, index_of("scale"), 0.9);
    set_number(host, index_of("pitch"), 180.0);
    set_number(host, index_of("mesh_opacity"), 100.0);
    // Pin editing is switched off and face editing on, so the press belongs to the face grab.
    set_number(host, index_of("pin_edit"), 0.0);
    set_number(host, index_of("fc_edit"), 1.0);
    host.item_w = 320;
    host.item_h = 240;
    host.in.width = 320;
    host.in.height = 240;
    host.input_world = World(320, 240, 32);
    host.output_world = World(320, 240, 32);
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(nullptr)), 0);

    // Press on the chin, drag it down three pixels and let go.
    const int fc_jaw_open = index_of("fc_jaw_open");
    ASSERT_GT(fc_jaw_open, 0);
    // Starting from no keys means whatever is found later came from this drag.
    host.keys.clear();
    PF_ContextRecord context{PF_Window_COMP};
    PF_EventExtra down = mouse_event(context, PF_Event_DO_CLICK, 160, 110, false);
    ASSERT_EQ(host.run(ae::kCmdEvent, &down), 0);
    EXPECT_TRUE(down.evt_out_flags & PF_EO_HANDLED_EVENT);
    // The effect has to ask for drag events, or the host would send none after the click.
    EXPECT_EQ(down.u.do_click.send_drag, 1);
    PF_EventExtra move = mouse_event(context, PF_Event_DRAG, 160, 113, false);
    ASSERT_EQ(host.run(ae::kCmdEvent, &move), 0);
    EXPECT_TRUE(move.evt_out_flags & PF_EO_HANDLED_EVENT);
    EXPECT_TRUE(host.keys.empty() || host.keys[fc_jaw_open].empty());  // keyed on release only
    // The release repeats the last position; only the last_time mark differs from the move before
    // it.
    PF_EventExtra up = mouse_event(context, PF_Event_DRAG, 160, 113, true);
    ASSERT_EQ(host.run(ae::kCmdEvent, &up), 0);

    EXPECT_TRUE(log_has("face grab: zone 5 keyed 1 control(s)")) << log_text();
    std::vector<int> keyed;
    // Reading host.keys[...] above may have inserted an empty list, so empty entries are skipped.
    for (const auto& k : host.keys)
        if (!k.second.empty()) keyed.push_back(k.first);
    EXPECT_EQ(keyed, std::vector<int>{fc_jaw_open});
    ASSERT_EQ(host.keys[fc_jaw_open].size(), 1u);
    EXPECT_EQ(host.keys[fc_jaw_open][0].time.value, 0);
    const double jaw = host.keys[fc_jaw_open][0].value.val.one_d;
    // The exact amount depends on the solved pose, so the test asks only for a finite, non-zero
    // value.
    EXPECT_TRUE(std::isfinite(jaw) && jaw != 0.0) << jaw;
    EXPECT_EQ(host.live_streams, 0);
}

TEST_F(RealEffectTest, DrawEventsOfTheRealEffectGiveEverythingBack) {
    PF_ContextRecord context{PF_Window_COMP};
    PF_EventExtra ev{};
    ev.contextH = &context;
    ev.e_type = PF_Event_DRAW;
    ASSERT_EQ(host.run(ae::kCmdEvent, &ev), 0);
    EXPECT_EQ(host.draw.live_objects, 0);
    // Each suite's count must be back at 0, so every acquire during drawing had its release.
    for (const auto& e : host.acquired) EXPECT_EQ(e.second, 0) << e.first;
}

}  // namespace
}  // namespace fakeae

// Viewer events reach the effect's overlay operations; idle events run idle
// work and an analysis the effect asked for.
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
using hostweave::OverlayMouseEvent;

// The viewer shows the layer at half size: frame = source / 2.
PF_Err frame_to_source(void*, PF_FixedPoint* p) {
    // The point is rewritten in place, so the click sent at (10, 20) below must reach the plugin
    // as (20, 40).
    p->x *= 2;
    p->y *= 2;
    return 0;
}

class EventTest : public AdapterTest {
protected:
    // The configuration is filled in before start(). The button id is the same text that the idle
    // test later stores in pending_analysis.
    void SetUp() override {
        AdapterTest::SetUp();
        config().overlay = true;
        config().describe = [](hostweave::ParamList& p) { p.add_button("analyze", "Analyze"); };
        config().buttons = {"analyze"};
        start();
    }
    // The record starts zeroed, so a test can read evt_out_flags of 0 as "the effect left this
    // event alone". It points at the fixture's context and must not outlive it.
    PF_EventExtra event(int type) {
        PF_EventExtra ev{};
        ev.contextH = &context;
        ev.e_type = type;
        ev.cbs.frame_to_source = &frame_to_source;
        return ev;
    }
    PF_ContextRecord context{PF_Window_COMP};
};

// Keeps the events it is given and answers with a value the test can flip, so one plugin plays
// both the accepting and the refusing case.
class RecordingPlugin : public TestPlugin {
public:
    std::vector<OverlayMouseEvent> mice;
    std::vector<hostweave::OverlayKeyEvent> keys;
    bool answer = true;
    bool on_overlay_mouse(const OverlayMouseEvent& ev) override {
        mice.push_back(ev);
        // host_in must be set while the callback runs. The test checks after host.run() that it is
        // null again.
        EXPECT_NE(host_in, nullptr);
        return answer;
    }
    bool on_overlay_key(const hostweave::OverlayKeyEvent& ev) override {
        keys.push_back(ev);
        return answer;
    }
};

TEST_F(EventTest, ClicksDragsKeysAndHover) {
    ae::HandleGlobalSetdown();
    auto* rec = new RecordingPlugin;
    // The recorder goes straight into g_plugin, and rec is kept to read what it collected. The
    // parameters are cached again afterwards, now for this plugin.
    ae::g_plugin = rec;
    ae::EnsureParamsCached();

    PF_EventExtra click = event(PF_Event_DO_CLICK);
    click.u.do_click.screen_point = PF_Point{10, 20};
    click.u.do_click.modifiers = PF_Mod_SHIFT_KEY | PF_Mod_OPT_ALT_KEY;
    ASSERT_EQ(host.run(ae::kCmdEvent, &click), 0);
    ASSERT_EQ(rec->mice.size(), 1u);
    EXPECT_EQ(rec->mice[0].type, OverlayMouseEvent::Type::Down);
    EXPECT_EQ(rec->mice[0].x, 20.f);
    EXPECT_EQ(rec->mice[0].y, 40.f);
    // The two host modifier keys arrive as two separate bits of the overlay's own mask: 4 + 1 = 5.
    EXPECT_EQ(rec->mice[0].modifiers, 5);
    EXPECT_EQ(click.evt_out_flags & PF_EO_HANDLED_EVENT, PF_EO_HANDLED_EVENT);
    EXPECT_EQ(click.u.do_click.send_drag, 1);
    EXPECT_NE(host.out.out_flags & ae::kOutFlagForceRerender, 0);
    EXPECT_EQ(rec->host_in, nullptr);
    EXPECT_EQ(rec->host_event_params, nullptr);

    PF_EventExtra drag = event(PF_Event_DRAG);
    // A drag marked as the last one must arrive as the release of the button, not as another move.
    drag.u.drag.last_time = 1;
    ASSERT_EQ(host.run(ae::kCmdEvent, &drag), 0);
    EXPECT_EQ(rec->mice.back().type, OverlayMouseEvent::Type::Up);

    // With the hand tool active a click belongs to the viewer: the flags stay 0 and the count
    // stays at the Down and Up recorded so far.
    host.current_tool = PF_SuiteTool_HAND;
    PF_EventExtra panned = event(PF_Event_DO_CLICK);
    ASSERT_EQ(host.run(ae::kCmdEvent, &panned), 0);
    EXPECT_EQ(panned.evt_out_flags, 0);
    EXPECT_EQ(rec->mice.size(), 2u);
    host.current_tool = 0;

    PF_EventExtra hover = event(PF_Event_ADJUST_CURSOR);
    ASSERT_EQ(host.run(ae::kCmdEvent, &hover), 0);
    EXPECT_EQ(hover.u.adjust_cursor.set_cursor, PF_Cursor_CROSSHAIRS);
    // The same record is sent again, so the cursor must be actively changed from crosshairs to
    // none when the plugin refuses.
    rec->answer = false;
    ASSERT_EQ(host.run(ae::kCmdEvent, &hover), 0);
    EXPECT_EQ(hover.u.adjust_cursor.set_cursor, PF_Cursor_NONE);

    PF_EventExtra key = event(PF_Event_KEYDOWN);
    // The top bit marks a control key: 0x80000041 must arrive as key 0x41 with control set.
    key.u.key_down.key_code = static_cast<int32_t>(0x80000041u);
    rec->answer = true;
    ASSERT_EQ(host.run(ae::kCmdEvent, &key), 0);
    ASSERT_EQ(rec->keys.size(), 1u);
    EXPECT_EQ(rec->keys[0].key, 0x41);
    EXPECT_TRUE(rec->keys[0].control);
}

TEST_F(EventTest, IdleInvalidatesRunsIdleWorkAndAPendingAnalysisOnce) {
    ae::HandleGlobalSetdown();
    ae::EnsureParamsCached();
    int runs = 0;
    config().analyze = [&](hostweave::AnalysisContext&, const std::string& id) {
        EXPECT_EQ(id, "analyze");
        ++runs;
    };
    PF_EventExtra idle = event(PF_Event_IDLE);
    ASSERT_EQ(host.run(ae::kCmdEvent, &idle), 0);
    EXPECT_EQ(host.invalidations, 1);
    EXPECT_EQ(idle.evt_out_flags, PF_EO_UPDATE_NOW);
    EXPECT_EQ(config().idle_calls, 1);
    EXPECT_TRUE(ae::g_have_cached_in_data);

    // The id is cleared by the idle event that runs it, so the third idle event below finds
    // nothing to run and the count stays at 1.
    ae::g_plugin->pending_analysis = "analyze";
    ASSERT_EQ(host.run(ae::kCmdEvent, &idle), 0);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(ae::g_plugin->pending_analysis.empty());
    // Right after a run the teardown delay holds the redraw back.
    const int before = host.invalidations;
    ASSERT_EQ(host.run(ae::kCmdEvent, &idle), 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(host.invalidations, before);
}

}  // namespace
}  // namespace fakeae

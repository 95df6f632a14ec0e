// Analysis runs from a button press: buffered key writes committed when the
// run ends, deletions, reads of the old keys, the progress dialog.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "src/ae/ae_analysis_context.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
using hostweave::AnalysisContext;

// Runs analyses through the host's changed-parameter command and checks what they leave behind in
// the fake host. Each test installs a callback in config(), presses a parameter by id, and then
// looks at the host's keys, dialog, log and return message. Writes made through the context are
// buffered during the callback and reach the host's keys when the run ends, even if the callback
// throws. The adapter's globals are set for the length of a run and must be cleared after it.
class AnalysisTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        config().describe = [](hostweave::ParamList& p) {
            p.add_button("analyze", "Analyze");
            p.add_float("pitch", "Pitch", -90, 90, 0);
            p.add_point2d("left_eye_pos", "Left eye", 0, 0);
            p.add_arbitrary("vez_data", "Pose", 16);
            p.add_float("smoothing", "Smoothing", 0, 1, 0, -1, -1, 0.1, 1, "", true);
            p.add_color("tint", "Tint", 0.f, 0.f, 0.f, 1.f);
        };
        config().buttons = {"analyze"};
        // An id in buttons runs analyze with a progress hook and an id in edits runs it without
        // one; other ids, such as pitch, go to param_changed.
        config().edits = {"smoothing"};
        start();
    }
    PF_Err press(const std::string& id) {
        PF_UserChangedParamExtra extra{index_of(id)};
        return host.run(ae::kCmdUserChangedParam, &extra);
    }
    static A_Time at(int frame) { return A_Time{frame, 24}; }
    // Puts a key straight into the host's list, past the adapter, to stand for what the user had
    // before the run. Nothing is sorted here, so add keys in time order.
    void key(const std::string& id, int frame, double v) {
        AEGP_StreamValue2 s{};
        s.val.one_d = v;
        host.keys[index_of(id)].push_back(Key{at(frame), s});
    }
};

TEST_F(AnalysisTest, ButtonRunCommitsBufferedWritesAfterAnalyze) {
    // The starting values differ from the expected ones, so a callback that never ran cannot pass
    // the checks after the press.
    double old_pitch = -1.0, seen_rate = 0.0;
    int frames = 0;
    bool hooked = false;
    key("pitch", 3, 11.0);
    key("pitch", 30, 99.0);  // a frame the run does not write: replaced with the whole track
    // The pixel's fields run alpha, red, green, blue: 128 is the red that tint_r must report as
    // 128 / 255, and the last 255 is blue.
    param("tint").u.cd.value = PF_Pixel{255, 128, 0, 255};
    const int handles_before = host.live_handles;
    std::unordered_map<std::string, double> params_seen;
    config().analyze = [&](AnalysisContext& ctx, const std::string& id) {
        EXPECT_EQ(id, "analyze");
        EXPECT_TRUE(ae::g_analysis_running);
        hooked = static_cast<bool>(ctx.progress_hook);
        // Copied here because the map is emptied when the run ends.
        params_seen = ae::g_plugin->current_params;
        frames = ctx.frame_count();
        seen_rate = ctx.frame_rate();
        ctx.write_float("pitch", 3, 1.0);
        // A second write to the same frame wins, so frame 3 ends up with 2.0.
        ctx.write_float("pitch", 3, 2.0);
        ctx.write_float("pitch", 4, std::numeric_limits<double>::quiet_NaN());
        ctx.write_float("pitch", 5, 5.0);
        // One non-finite coordinate drops the whole point, so the track gets no key at frame 2.
        ctx.write_point2d("left_eye_pos", 2, 10.5, std::nan(""));
        ctx.write_point2d("left_eye_pos", 6, 10.5, 20.0);
        const uint8_t rec[4] = {1, 2, 3, 4};
        ctx.write_arbitrary("vez_data", 7, rec, sizeof(rec));
        ctx.write_float("not_a_param", 1, 1.0);
        // Reads see the host's keys as they were before the run.
        EXPECT_TRUE(ctx.read_float("pitch", 3, old_pitch));
        // Nothing reached the host yet.
        EXPECT_EQ(host.keys[index_of("pitch")].size(), 2u);
    };
    ASSERT_EQ(press("analyze"), 0);
    EXPECT_EQ(old_pitch, 11.0);
    EXPECT_TRUE(hooked);
    EXPECT_EQ(frames, 240);
    EXPECT_EQ(seen_rate, 24.0);
    EXPECT_NEAR(params_seen.at("tint_r"), 128.0 / 255.0, 1e-12);
    EXPECT_EQ(params_seen.at("tint_g"), 0.0);
    EXPECT_EQ(params_seen.at("tint_b"), 1.0);
    EXPECT_EQ(params_seen.at("tint_a"), 1.0);

    const auto& pitch = host.keys[index_of("pitch")];
    // The track had two keys before the run as well, so the count alone proves little; the times 3
    // and 5 show that the old key at frame 30 is gone.
    ASSERT_EQ(pitch.size(), 2u);
    EXPECT_EQ(pitch[0].time.value, 3);
    EXPECT_EQ(pitch[0].value.val.one_d, 2.0);
    EXPECT_EQ(pitch[1].time.value, 5);
    const auto& eye = host.keys[index_of("left_eye_pos")];
    ASSERT_EQ(eye.size(), 1u);
    EXPECT_EQ(eye[0].value.val.two_d.y, 20.0);
    const auto& arb = host.keys[index_of("vez_data")];
    ASSERT_EQ(arb.size(), 1u);
    EXPECT_EQ(Host::handle_size(arb[0].value.val.arbH), 4u);
    EXPECT_EQ(static_cast<uint8_t*>(Host::handle_data(arb[0].value.val.arbH))[3], 4);
    // The key holds the host's copy; the handle the run made for it is gone.
    EXPECT_EQ(host.live_handles, handles_before);

    EXPECT_TRUE(log_has("write_float: dropping non-finite value for 'pitch' at frame 4"));
    EXPECT_TRUE(log_has("write_point2d: dropping non-finite value for 'left_eye_pos' at frame 2"));
    // The dropped values are not counted: of the two point writes only the one at frame 6 is left.
    EXPECT_TRUE(log_has("flush_writes: begin (3 float, 1 point, 1 arb keyframes)"));
    EXPECT_TRUE(log_has("RunAnalysis: returning to AE (post-analysis command trace armed)"));
    // The flush's final report made the dialog at 1000 of 1000, and the run disposed it.
    EXPECT_EQ(host.dialog.created, 1);
    ASSERT_FALSE(host.dialog.updates.empty());
    EXPECT_EQ(host.dialog.updates.back(), std::make_pair(1000, 1000));
    EXPECT_EQ(host.dialog.disposed, 1);
    EXPECT_FALSE(ae::g_analysis_running);
    EXPECT_EQ(ae::g_analysis_teardown_delay, 2);
    EXPECT_EQ(ae::g_post_analysis_trace, 400);
    // The next checks cover what must not outlive the command: the parameter snapshot, the host
    // pointers, the effect references and the suites, whose acquire counts must return to zero.
    EXPECT_TRUE(ae::g_plugin->current_params.empty());
    EXPECT_EQ(ae::g_plugin->host_in, nullptr);
    EXPECT_EQ(ae::g_plugin->current_instance, nullptr);
    EXPECT_EQ(host.effect_refs_made, host.effect_refs_disposed);
    for (const auto& e : host.acquired) EXPECT_EQ(e.second, 0) << e.first;
}

TEST_F(AnalysisTest, DeleteRangesKeepHalfFrameMarginsAndOtherKeys) {
    // Keys at 4, 5 - 1/3, 10 + 1/3 and 11 frames, in 72ths of a second.
    for (int t : {12, 14, 31, 33}) {
        AEGP_StreamValue2 s{};
        host.keys[index_of("pitch")].push_back(Key{A_Time{t, 72}, s});
    }
    // The ends are given in reverse and still mean frames 5 to 10. At 3 units of 1/72 s per frame
    // that is 15 to 30, and half a frame on each side widens it to 13.5 to 31.5, so 14 and 31 go
    // while 12 and 33 stay.
    config().analyze = [](AnalysisContext& ctx, const std::string&) { ctx.delete_keys("pitch", 10, 5); };
    ASSERT_EQ(press("analyze"), 0);
    const auto& k = host.keys[index_of("pitch")];
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].time.value, 12);
    EXPECT_EQ(k[1].time.value, 33);
    // No key writes: no wait, no begin line, but the final progress report.
    EXPECT_EQ(host.dialog.updates.back(), std::make_pair(1000, 1000));
}

TEST_F(AnalysisTest, EditRunHasNoProgressAndOrdinaryParamsGoToTheEffect) {
    // Starts true so that the later EXPECT_FALSE also proves that the callback ran.
    bool hooked = true;
    config().analyze = [&](AnalysisContext& ctx, const std::string& id) {
        EXPECT_EQ(id, "smoothing");
        hooked = static_cast<bool>(ctx.progress_hook);
    };
    ASSERT_EQ(press("smoothing"), 0);
    EXPECT_FALSE(hooked);
    EXPECT_EQ(host.dialog.created, 0);

    std::string changed;
    config().param_changed = [&](const std::string& id) {
        changed = id;
        EXPECT_EQ(ae::g_plugin->host_in, &host.in);
        // The hook takes a fraction and the dialog counts in thousandths, so 0.5 shows as 500 of
        // 1000. True means the work may go on.
        EXPECT_TRUE(ae::g_plugin->progress_hook(0.5));
    };
    ASSERT_EQ(press("pitch"), 0);
    EXPECT_EQ(changed, "pitch");
    EXPECT_EQ(host.dialog.updates.back(), std::make_pair(500, 1000));
    EXPECT_EQ(host.dialog.disposed, 1);
    EXPECT_FALSE(static_cast<bool>(ae::g_plugin->progress_hook));
}

TEST_F(AnalysisTest, ThrowingAnalyzeStillCommitsAndEndsTheRun) {
    config().analyze = [](AnalysisContext& ctx, const std::string&) {
        ctx.write_float("pitch", 1, 4.0);
        throw std::runtime_error("model missing");
    };
    // The exception becomes error code 512, yet the key written before the throw is still
    // committed.
    EXPECT_EQ(press("analyze"), 512);
    EXPECT_TRUE(log_has("UNHANDLED C++ exception escaped the plugin: model missing (cmd=13) - returning "
                        "PF_Err_INTERNAL_STRUCT_DAMAGED"));
    ASSERT_EQ(host.keys[index_of("pitch")].size(), 1u);
    EXPECT_FALSE(ae::g_analysis_running);
    EXPECT_EQ(ae::g_plugin->host_in, nullptr);
}

TEST_F(AnalysisTest, CancelInTheDialogReachesTheAnalysis) {
    host.dialog.cancel = true;
    bool go_on = true;
    // A cancel shows up only as a false return from report_progress. The command itself still
    // succeeds.
    config().analyze = [&](AnalysisContext& ctx, const std::string&) { go_on = ctx.report_progress(0.1); };
    ASSERT_EQ(press("analyze"), 0);
    EXPECT_FALSE(go_on);
}

TEST_F(AnalysisTest, ContextWithoutEffectReferenceDiscardsWrites) {
    // Without this suite the context has no effect reference: it reports zero frames, and its
    // writes are discarded without failing the command.
    host.missing_suites = {ae::kSuitePFInterface};
    config().analyze = [](AnalysisContext& ctx, const std::string&) {
        EXPECT_EQ(ctx.frame_count(), 0);
        EXPECT_EQ(ctx.debug_resolve_source_path(7), "<resolve failed> [idx=7]");
        ctx.write_float("pitch", 1, 4.0);
    };
    ASSERT_EQ(press("analyze"), 0);
    EXPECT_TRUE(host.keys[index_of("pitch")].empty());
}

TEST_F(AnalysisTest, CurrentFrameIndexRoundsToTheNearestFrame) {
    host.layer_in_point = A_Time{48, 24};
    int index = -2;
    config().analyze = [&](AnalysisContext& ctx, const std::string&) {
        // The layer starts at 48 / 24 = 2 s, so its frame 24 lies at 3 s of comp time.
        EXPECT_DOUBLE_EQ(ctx.frame_time(24), 3.0);
        index = ctx.current_frame_index();
    };
    // Times are taken from the layer's start at 2 s. 191/96 s is a quarter frame early and rounds
    // to 0, while 189/96 s is three quarters early and gives -1. 287/24 s is the last frame, 239,
    // and 1152/96 = 12 s would be frame 240, past the end, so it gives -1 too.
    struct Case {
        A_Time now;
        int want;
    } cases[] = {{A_Time{191, 96}, 0}, {A_Time{189, 96}, -1}, {A_Time{72, 24}, 24}, {A_Time{287, 24}, 239},
                 {A_Time{1152, 96}, -1}};
    for (const Case& c : cases) {
        host.comp_time = c.now;
        ASSERT_EQ(press("analyze"), 0);
        EXPECT_EQ(index, c.want) << c.now.value << "/" << c.now.scale;
    }
}

TEST_F(AnalysisTest, ClosingMessageOfARunReachesTheHost) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, std::string>> posted;
        std::string shown;  // the command's return message
        bool alert;         // raised for the host to show
    };
    // A failure outranks a note whichever is posted first, and only a failure sets the alert flag.
    // A text of 400 characters is cut to 255.
    const std::vector<Case> cases = {
        {"none", {}, "", false},
        {"done", {{false, "Kadrix 2: done"}}, "Kadrix 2: done", false},
        {"failure", {{true, "no head"}}, "no head", true},
        {"failure kept over a later note", {{true, "no head"}, {false, "done"}}, "no head", true},
        {"later failure wins", {{false, "note"}, {true, "broken"}}, "broken", true},
        {"cut to the field", {{true, std::string(400, 'x')}}, std::string(255, 'x'), true},
    };
    for (const Case& c : cases) {
        // Message and flags are cleared for each case, or the text and alert of the case before
        // could satisfy this one.
        std::memset(host.out.return_msg, 0, sizeof host.out.return_msg);
        host.out.out_flags = 0;
        config().analyze = [&](AnalysisContext& ctx, const std::string&) {
            for (const auto& m : c.posted) ctx.post_message(m.first, m.second);
        };
        ASSERT_EQ(press("analyze"), 0) << c.name;
        EXPECT_EQ(std::string(host.out.return_msg), c.shown) << c.name;
        EXPECT_EQ((host.out.out_flags & ae::kOutFlagDisplayErrorMessage) != 0, c.alert) << c.name;
    }
}

}  // namespace
}  // namespace fakeae

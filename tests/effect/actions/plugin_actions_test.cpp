// The action buttons reached the way hosts reach them, through the effect's
// analyze: the After Effects build over a stand-in of the host services
// (host scripts run by node against our scripting-object model), and the
// OpenFX build.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "effect/actions/action_services.h"
#include "effect/actions/landmark_sidecar.h"
#include "effect/actions/track_file.h"
#include "effect/analysis/pose_keyframes.h"
#include "effect/kadrix2_plugin.h"
#include "effect/render/render_pose.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "node_mock.h"
#include "src/ae_host_services.h"

using namespace kx2test;

namespace {

// What the plug-in did to one created layer, kept for the tests to inspect; expressions are keyed
// by stream name.
struct FakeLayer {
    std::string name;
    bool three_d = false;
    std::map<std::string, std::string> expressions;
    std::vector<double> key_times, key_values;
};

// Stands in for the After Effects services. Most calls are recorded or answered with fixed values,
// while execute_script answers the track path requests itself and hands other scripts to node.
class FakeAeServices : public hostweave::ae::HostServices {
public:
    // Layers are handed out as raw pointers, so each is allocated on its own; storing them by
    // value would leave those handles dangling when the vector grows.
    std::vector<std::unique_ptr<FakeLayer>> layers;
    std::map<std::string, double> written;
    std::vector<std::string> undo;
    std::vector<std::string> scripts;
    // The quotes in the name make the tests fail if a generated expression or script does not
    // escape it.
    std::string layer_name = "Plate \"1\"";
    std::string track_global;  // $.global.kx2TrackPath
    // Only its address matters, as the composition handle that create_null_layer checks for.
    int comp = 1;

    bool read_value(void*, const std::string&, double&) override { return false; }
    bool read_color(void*, const std::string&, double*) override { return false; }
    bool write_value(void*, const std::string& id, double v) override {
        written[id] = v;
        return true;
    }
    bool write_color(void*, const std::string&, double, double, double) override { return false; }
    // Opening a group records its name and closing it records "end", so a comparison shows both
    // the order and that the group was closed.
    void begin_undo_group(void*, const std::string& name) override { undo.push_back(name); }
    void end_undo_group(void*) override { undo.push_back("end"); }
    bool arb_data(void*, const std::string&, std::vector<uint8_t>&) override { return false; }
    void set_message(void*, const std::string&) override {}

    void* effect_parent_comp(void*) override { return &comp; }
    void* create_null_layer(void*, void* c, const std::string& name) override {
        EXPECT_EQ(c, &comp);
        layers.push_back(std::make_unique<FakeLayer>());
        layers.back()->name = name;
        return layers.back().get();
    }
    bool set_layer_3d(void*, void* layer, bool on) override {
        static_cast<FakeLayer*>(layer)->three_d = on;
        return true;
    }
    bool set_layer_stream_expression(void*, void* layer, const std::string& stream, const std::string& e) override {
        static_cast<FakeLayer*>(layer)->expressions[stream] = e;
        return true;
    }
    // The stream name and the last argument are not kept, and a second call replaces the keys of
    // the first. Values are flat, so a layer with two 3D keys holds six numbers.
    bool keyframe_layer_stream(void*, void* layer, const std::string&, const std::vector<double>& t,
                               const std::vector<double>& v, int) override {
        static_cast<FakeLayer*>(layer)->key_times = t;
        static_cast<FakeLayer*>(layer)->key_values = v;
        return true;
    }
    std::string get_effect_layer_name(void*) override { return layer_name; }
    bool get_effect_layer_context(void*, std::string& layer, std::string& c, int32_t& index) override {
        layer = layer_name;
        c = "Main";
        index = 1;
        return true;
    }
    bool execute_script(void*, const std::string& script, std::string& result, std::string& error) override {
        scripts.push_back(script);
        // This test must come before the read below, because the clearing script contains the text
        // that the read looks for too.
        if (script.find("$.global.kx2TrackPath = undefined") != std::string::npos) {
            track_global.clear();
            return true;
        }
        if (script.find("$.global.kx2TrackPath") != std::string::npos) {
            result = track_global;
            return true;
        }
        // Without node, scripts report success without running. Tests that check a script's real
        // message must skip or guard that check.
        if (!node_available()) {
            result = "OK:(node not found)";
            return true;
        }
        // A project with the effect's layer, its effect as registered.
        Kadrix2Plugin p(kx2::HostBuild::AfterEffects);
        // Names come from the plug-in itself, so a script that looks for the effect under any
        // other name fails to find it in the scene.
        const kx2::EffectHostNames fx = kx2::effect_host_names(p);
        const std::string scene = R"({"comps":[{"name":"Main","layers":[{"name":)" + kx2::js_string_literal(layer_name) +
                                  R"(,"effects":[{"name":")" + fx.display + R"(","matchName":")" + fx.match +
                                  R"(","params":[1,0,0,0,1,1]}]}]}]})";
        const std::string out = run_mock("script", scene, script);
        const std::string tag = "{\"result\":\"";
        const size_t a = out.find(tag);
        if (a == std::string::npos) {
            error = "mock failed: " + out;
            return false;
        }
        // Cuts out the raw text up to the closing quote and comma. JSON escapes are not decoded,
        // so a quoted layer name reaches the log with its backslashes.
        const size_t b = out.find("\",", a + tag.size());
        result = out.substr(a + tag.size(), b - a - tag.size());
        return true;
    }
    // Numbers the six parameters from 1 in list order and gives 0 for an unknown id; the paint
    // comp test expects these same numbers in its script.
    int32_t param_index(const std::string& id) override {
        const char* ids[] = {"uvproj_mode", "uvproj_layer", "uvproj_clean_layer", "uvproj_managed_clean",
                             "uvproj_rewrap_blend", "uvproj_atlas_resolution"};
        for (int i = 0; i < 6; ++i)
            if (id == ids[i]) return i + 1;
        return 0;
    }
};

struct AeBuild {
    FakeAeServices services;
    Kadrix2Plugin plugin{kx2::HostBuild::AfterEffects};
    int in_data = 0;
    AeBuild() {
        hostweave::ae::install_host_services(&services);
        plugin.host_in = &in_data;
    }
    ~AeBuild() { hostweave::ae::install_host_services(nullptr); }
    // Returns the first layer of that name, or null, so callers can also check that a layer was
    // not made.
    FakeLayer* layer(const std::string& name) {
        for (auto& l : services.layers)
            if (l->name == name) return l.get();
        return nullptr;
    }
};

}  // namespace

TEST(AeActions, CreateHeadNullFollowsTheRegisteredEffect) {
    LogCapture log;
    AeBuild ae;
    // This clip holds no solve: the null follows the effect through expressions and does not need
    // one.
    auto ctx = clip(2);
    ae.plugin.analyze(ctx, "create_head_null");
    FakeLayer* head = ae.layer("Head Null");
    ASSERT_NE(head, nullptr);
    EXPECT_TRUE(head->three_d);
    ASSERT_EQ(head->expressions.size(), 5u);
    const std::string name = kx2::effect_host_names(ae.plugin).display;
    // The expression must address the effect by the display name it registers with, written as an
    // escaped script string.
    EXPECT_NE(head->expressions["rotateY"].find(".effect(" + kx2::js_string_literal(name) + ")(\"Yaw\")"),
              std::string::npos);
    EXPECT_NE(head->expressions["position"].find("thisComp.layer(\"Plate \\\"1\\\"\")"), std::string::npos);
    EXPECT_EQ(ae.services.undo, (std::vector<std::string>{"Kadrix 2: Create Head Null", "end"}));
    EXPECT_TRUE(log.has("Kadrix 2: Head Null created"));
}

// Covers the three modes in turn: live expressions when no mode is set, keys baked from the solve
// for 1, and landmark data for 2.
TEST(AeActions, FaceNullsByExpressionAndBaked) {
    ASSERT_TRUE(load_model_once());
    {
        LogCapture log;
        AeBuild ae;
        auto ctx = clip(2);
        ae.plugin.analyze(ctx, "export_face_nulls");  // no mode value: expressions
        ASSERT_EQ(ae.services.layers.size(), 6u);
        EXPECT_NE(ae.layer("Lips Null")->expressions["position"].find("e(\"Lips Pos\")"), std::string::npos);
        EXPECT_TRUE(log.has("Kadrix 2: Export Face Nulls created 6/6 null(s), 6/6 expression(s) on layer"));
    }
    {
        LogCapture log;
        AeBuild ae;
        auto ctx = clip(4);
        store_solve(ctx, 4, {2});
        ae.plugin.current_params["face_nulls_mode"] = 1;
        ae.plugin.analyze(ctx, "export_face_nulls");
        ASSERT_EQ(ae.services.layers.size(), 6u);
        FakeLayer* nose = ae.layer("Nose Null");
        ASSERT_EQ(nose->key_times.size(), 3u);  // frame 2 has no solve
        // Keys are numbered by solved frame, so with frame 2 missing the third key is frame 3, at
        // 3 / 25 = 0.12 seconds.
        EXPECT_DOUBLE_EQ(nose->key_times[2], 3.0 / 25.0);
        // The nose key matches the point the Analyze writer keys (percent of the plate).
        hostweave::MemoryAnalysisContext keyed = clip(4);
        // Works out the nose point a second way, through the writer that Analyze uses, so that the
        // two paths cannot drift apart unnoticed.
        const kx2::FaceRegionWeights w = kx2::build_face_region_weights(kx2::g_vez_model);
        kx2::VezRecord r;
        // Starts from the stored record and not from solved_pose, so both sides share whatever the
        // encoding did to the numbers.
        ASSERT_TRUE(kx2::decode_vez_record(ctx.records["vez_data"][0], r));
        const auto v = kx2::vez_camera_verts(kx2::g_vez_model, r, test_identity(), false, nullptr, nullptr);
        std::vector<double> xyz(static_cast<size_t>(v.rows()) * 3);
        for (Eigen::Index i = 0; i < v.rows(); ++i)
            for (int c = 0; c < 3; ++c) xyz[static_cast<size_t>(i) * 3 + c] = v(i, c);
        kx2::write_face_region_point2ds(keyed, 0, 1920, 1080, xyz, false, r.t.data(), test_camera(), w);
        const auto pct = keyed.point_keys["nose_pos"].at(0);
        // The writer keys percentages while the null is keyed in pixels: 50 percent of a 1920 wide
        // plate is 960.
        EXPECT_NEAR(nose->key_values[0], pct.first / 100.0 * 1920.0, 1e-6);
        EXPECT_NEAR(nose->key_values[1], pct.second / 100.0 * 1080.0, 1e-6);
        EXPECT_TRUE(log.has("Kadrix 2: Bake Face Nulls created 6/6 null(s), baked Position on ")) << log.text();
        EXPECT_TRUE(log.has("/6 (3 tracked frame(s))")) << log.text();
    }
    {
        LogCapture log;
        AeBuild ae;
        auto ctx = clip(3);
        {
            // The loaded landmarks are global state, so they are cleared under their mutex; data
            // left by another test would otherwise hide the missing-data message.
            std::lock_guard<std::mutex> lock(kx2::g_loaded_lmk_mtx);
            kx2::g_loaded_lmk = kx2::LmkSidecar();
        }
        ae.plugin.current_params["face_nulls_mode"] = 2;
        ae.plugin.analyze(ctx, "export_face_nulls");
        EXPECT_TRUE(ae.services.layers.empty());
        EXPECT_TRUE(log.has("Export Landmark + Shoulder Nulls: no landmark data."));
    }
}

TEST(AeActions, LandmarkNullsAndSubset) {
    // Three landmarks: 0 and 1 close together, 1 weighted higher; 2 far away.
    const std::vector<std::vector<double>> pos = {{}, {100, 100, 101, 100, 300, 400}};
    const std::vector<std::vector<double>> wts = {{}, {0.5, 0.9, 0.1}};
    // Landmarks 0 and 1 are one pixel apart in a box 200 by 300, well inside a 0.09 spacing of
    // either side. The heavier one, 1, survives. The empty first frame does not get in the way.
    EXPECT_EQ(kx2::SparseLandmarkSubset(pos, wts, 0.09), (std::vector<int>{1, 2}));
    // Zero spacing drops nothing, and missing weights are accepted.
    EXPECT_EQ(kx2::SparseLandmarkSubset(pos, {}, 0.0), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(kx2::SparseLandmarkSubset({{}, {}}, {}, 0.09).empty());
    EXPECT_TRUE(kx2::SparseLandmarkSubset({{5, 5}}, {}, 0.09).empty());  // no box to measure

    LogCapture log;
    AeBuild ae;
    auto ctx = clip(3, 1920, 1080);
    kx2::LmkSidecar lmk;
    lmk.loaded = true;
    lmk.num_frames = 2;
    // The landmarks were measured on a plate half the clip's size, so positions must double: x 101
    // becomes 202 and shoulder y 60 becomes 120.
    lmk.plate_w = 960;
    lmk.plate_h = 540;
    lmk.landmarks = pos;
    lmk.landmark_weights = wts;
    // Seventeen body points as x, y pairs. Point 5 is the left shoulder, so its position is at 10
    // and 11 and its score at 5. The other scores stay zero, which rules out the right shoulder.
    std::vector<float> body(34, 0.f);
    body[10] = 50.f;  // left shoulder x
    body[11] = 60.f;
    std::vector<float> scores(17, 0.f);
    scores[5] = 0.9f;
    lmk.body_points = {body, body};
    lmk.body_scores = {scores, scores};
    kx2::export_landmark_nulls(ctx, &ae.in_data, lmk);
    ASSERT_NE(ae.layer("L Shoulder Null"), nullptr);
    EXPECT_EQ(ae.layer("R Shoulder Null"), nullptr);  // score below 0.3 on every frame
    // The body points exist on two frames, giving two keys of x, y, z.
    EXPECT_EQ(ae.layer("L Shoulder Null")->key_values, (std::vector<double>{100, 120, 0, 100, 120, 0}));
    ASSERT_NE(ae.layer("Landmark 01 Null"), nullptr);
    // Frame 0 has no landmarks, so there is a single key, from frame 1.
    EXPECT_EQ(ae.layer("Landmark 01 Null")->key_values, (std::vector<double>{202, 200, 0}));
    EXPECT_NE(ae.layer("Landmark 02 Null"), nullptr);
    // Four nulls were requested, but the right shoulder is not created, which leaves three.
    EXPECT_TRUE(log.has("created 3 null(s), baked Position on 3 (2 landmark + 2 shoulder requested)"));
}

// The button press only queues the script; the idle call runs it and empties the queue. Both
// halves are checked, as is a second idle call with nothing left to do.
TEST(AeActions, StabilizedPrecompRunsAtIdle) {
    ASSERT_TRUE(load_model_once());
    LogCapture log;
    AeBuild ae;
    auto ctx = clip(3);
    store_solve(ctx, 3);
    ae.plugin.analyze(ctx, "stabilized_precomp");
    // The side is read while the job is still queued and compared with the size in the log
    // message.
    const int S = kx2::pending_stabilized_precomp_side();
    EXPECT_TRUE(log.has("Stabilized Precomp: queued for idle (" + std::to_string(S) + "x" + std::to_string(S) + ")"));
    EXPECT_TRUE(ae.services.scripts.empty());  // nothing runs inside the button press
    ae.plugin.on_effect_idle();
    ASSERT_EQ(ae.services.scripts.size(), 1u);
    EXPECT_TRUE(kx2::pending_stabilized_precomp_script().empty());
    if (node_available())
        EXPECT_TRUE(log.has("Kadrix 2: created stabilized precomp 'Plate \\\"1\\\" Stab' (")) << log.text();
    ae.plugin.on_effect_idle();  // consumed: nothing runs twice
    EXPECT_EQ(ae.services.scripts.size(), 1u);

    // A second capture starts after the earlier messages, so it shows just the press on the clip
    // without a solve.
    LogCapture empty;
    auto none = clip(3);
    ae.plugin.analyze(none, "stabilized_precomp");
    EXPECT_TRUE(empty.has("Stabilized Precomp: no valid tracked frames - run Analyze first"));
}

TEST(AeActions, HalfPaintCompRunsItsScript) {
    // The success message comes from really running the script, so the test means nothing without
    // node.
    KX2_REQUIRE_NODE();
    LogCapture log;
    AeBuild ae;
    // A plain name keeps escapes out of the expected message.
    ae.services.layer_name = "Plate";
    auto ctx = clip(2);
    ae.plugin.analyze(ctx, "half_paint_comp");
    ASSERT_EQ(ae.services.scripts.size(), 1u);
    // The indices must be those param_index gives, because the script addresses the parameters by
    // number.
    EXPECT_NE(ae.services.scripts[0].find(",MODE=1,WORK=2,CLEAN=3,MANAGED=4,BLEND=5,RES=6;"), std::string::npos);
    EXPECT_TRUE(log.has("Half-size Paint Comp: Plate - Paint (960x540), clean reference connected.")) << log.text();
}

TEST(AeActions, ScriptLoadTrackOnlyWhenTicked) {
    ASSERT_TRUE(load_model_once());
    const std::string path = scratch("script.kxtrack");
    {
        auto src = clip(3);
        store_solve(src, 3);
        kx2::ExportTrackServices es;
        es.save_path = [&] { return path; };
        // The track file is written directly through the export with its own services, so no
        // dialog is involved.
        es.model_ready = [] { return true; };
        kx2::run_export_track(src, es);
    }
    AeBuild ae;
    // The space and newline around the path check that it is trimmed before the file is opened.
    ae.services.track_global = " " + path + "\n";
    auto ctx = clip(3);
    ae.plugin.current_params["script_load_track"] = 0;  // switched off: not a request
    ae.plugin.analyze(ctx, "script_load_track");
    EXPECT_TRUE(ctx.records.empty());
    // With the box off, not even the script that reads the global may run, so the path is still
    // there for the real request below.
    EXPECT_TRUE(ae.services.scripts.empty());

    ae.plugin.current_params["script_load_track"] = 1;
    ae.plugin.analyze(ctx, "script_load_track");
    EXPECT_EQ(ctx.records["vez_data"].size(), 3u);
    EXPECT_TRUE(ae.services.track_global.empty());  // used once
    // The box is switched back off, so that one tick gives one load.
    EXPECT_EQ(ae.services.written["script_load_track"], 0.0);
}

// No After Effects services are installed here. The buttons must answer with a log line instead of
// reaching for a host that is not there.
TEST(OfxActions, AeOnlyButtonsSaySoAndOthersWork) {
    LogCapture log;
    Kadrix2Plugin plugin(kx2::HostBuild::OpenFX);
    auto ctx = clip(2);
    plugin.analyze(ctx, "create_head_null");
    plugin.analyze(ctx, "export_face_nulls");
    plugin.analyze(ctx, "stabilized_precomp");
    plugin.analyze(ctx, "half_paint_comp");
    EXPECT_TRUE(log.has("Create Head Null: AE-only feature"));
    EXPECT_TRUE(log.has("Export Face Nulls: AE-only feature"));
    EXPECT_TRUE(log.has("Stabilized Precomp: AE-only feature"));
    // Half-size Paint Comp does not exist outside After Effects: nothing happens.
    EXPECT_FALSE(log.has("Half-size Paint Comp"));
    EXPECT_TRUE(kx2::pending_stabilized_precomp_script().empty());
}

TEST(OfxActions, ExportTrackCarriesTheKeyedPose) {
    ASSERT_TRUE(load_model_once());
    LogCapture log;
    Kadrix2Plugin plugin(kx2::HostBuild::OpenFX);
    auto ctx = clip(3);
    store_solve(ctx, 3);
    // The user keyed frame 1 by hand in the Head Tracking group.
    ctx.float_keys["pitch"][1] = 20.0;
    ctx.float_keys["yaw"][1] = -10.0;
    ctx.float_keys["roll"][1] = 5.0;
    ctx.float_keys["scale"][1] = 0.7;
    ctx.point_keys["head_pos"][1] = {55.0, 45.0};
    const std::string path = scratch("keyed");
    // Kept so that PATH can be put back right after the export, before any assertion can leave the
    // test early. Meanwhile the test data folder comes first, so a dialog program there wins over
    // an installed one.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(KX2_ACTIONS_TEST_DATA) + ":" + old_path).c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("FAKE_ZENITY_OUT", (path + "\\n").c_str(), 1);
    plugin.analyze(ctx, "export_track");
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("FAKE_ZENITY_OUT");
    kx2::TrackSidecar sc;
    std::string err;
    // The dialog's answer had no extension, so finding the file here also shows that the export
    // adds .kxtrack.
    ASSERT_TRUE(kx2::LoadTrackSidecar(sc, path + ".kxtrack", &err)) << err;
    double pitch, yaw, roll;
    // Turns the stored rotation back into angles, which are compared with a tolerance because they
    // have been through a matrix.
    kx2::pose_override_angles(sc.frames[1].R.data(), pitch, yaw, roll);
    EXPECT_NEAR(pitch, 20.0, 1e-6);
    EXPECT_NEAR(yaw, -10.0, 1e-6);
    EXPECT_NEAR(roll, 5.0, 1e-6);
    // The scale key lands unchanged in the depth of the translation, so it is compared exactly.
    EXPECT_EQ(sc.frames[1].t[2], 0.7);
    EXPECT_EQ(sc.frames[0].R, solved_pose(0).R);  // frames without keys keep the solve's pose
    EXPECT_TRUE(log.has("Export Track: Head Tracking keys applied on 1/3 frames (new-way, sens=0.15)"));
}

// Pieces of the Analyze run: the progress plan and its callbacks, the staged
// writes that reach the layer only on completion, the subject pick, the
// pre-pass boxes brought to the source size, the pipeline configurations,
// and the block counter and message of an early way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "effect/analysis/analysis_frame_source.h"
#include "effect/analysis/analysis_progress.h"
#include "effect/analysis/clip_solve_paths.h"
#include "effect/analysis/staged_writes.h"
#include "effect/analysis/subject_pick.h"
#include "effect/analysis/tracking_prepass.h"
#include "effect/kadrix2_plugin.h"
#include "uv/kx2_uv_gpu.h"
#include "zerirora/analyze_frame_cache.h"

namespace {

// Records every write in order; answers reads from what it holds.
class RecordingContext : public hostweave::AnalysisContext {
public:
    // One log for all kinds of write and delete, so tests can check the order across ids as well
    // as the content. Entries are compared as exact strings, such as "float yaw@1" or "delete
    // yaw@0-3", so a change of format here breaks those checks.
    std::vector<std::string> log;
    // Tests also fill this map directly to stand for keys already on the host. That leaves no log
    // entry, so an empty log still means that no write came through the interface.
    std::map<std::pair<std::string, int>, double> floats;
    std::map<std::pair<std::string, int>, std::vector<uint8_t>> arbs;
    std::vector<std::string> messages;

    int frame_count() override { return 4; }
    double frame_time(int i) override { return i; }
    double frame_rate() override { return 25; }
    int source_width() override { return 64; }
    int source_height() override { return 48; }
    hostweave::SourceFrame get_source_frame(int, hostweave::SourceColorTransform) override { return {}; }
    void write_float(const std::string& id, int frame, double v) override {
        log.push_back("float " + id + "@" + std::to_string(frame));
        floats[{id, frame}] = v;
    }
    // The coordinates are dropped: point writes show up in the log but cannot be read back, and
    // delete_keys has nothing to erase for them.
    void write_point2d(const std::string& id, int frame, double, double) override {
        log.push_back("point " + id + "@" + std::to_string(frame));
    }
    void write_arbitrary(const std::string& id, int frame, const void* b, size_t n) override {
        log.push_back("arb " + id + "@" + std::to_string(frame));
        // The bytes are copied, so the caller's buffer need not outlive the call. A write of zero
        // bytes still creates a record, which read_arbitrary then reports as present.
        const uint8_t* p = static_cast<const uint8_t*>(b);
        arbs[{id, frame}] = std::vector<uint8_t>(p, p + n);
    }
    // Logs the range as one entry however many keys it holds, then erases both ends inclusive.
    // Frames without a key are passed over, and from > to erases nothing.
    void delete_keys(const std::string& id, int from, int to) override {
        log.push_back("delete " + id + "@" + std::to_string(from) + "-" + std::to_string(to));
        for (int f = from; f <= to; ++f) {
            floats.erase({id, f});
            arbs.erase({id, f});
        }
    }
    // A missing record returns false and leaves out as it was; a found one replaces its contents.
    bool read_arbitrary(const std::string& id, int frame, std::vector<uint8_t>& out) override {
        auto it = arbs.find({id, frame});
        if (it == arbs.end()) return false;
        out = it->second;
        return true;
    }
    bool read_float(const std::string& id, int frame, double& v) override {
        auto it = floats.find({id, frame});
        if (it == floats.end()) return false;
        v = it->second;
        return true;
    }
};

TEST(AnalyzeProgress, PlansOnlyMoveForward) {
    struct Case {
        bool landmark, prepass;
        double prepass_end, pass1_end, identity_end, pass3_end;
    };
    // All four flag pairs. The landmark flag moves the later stage ends, while the pre-pass flag
    // changes prepass_end alone. With a pre-pass, that stage takes a quarter of pass1_end in both
    // families: 0.18 of 0.72 and 0.225 of 0.9.
    const Case cases[] = {{false, false, 0.0, 0.72, 0.84, 0.97},
                          {false, true, 0.18, 0.72, 0.84, 0.97},
                          {true, true, 0.225, 0.9, 0.95, 0.99},
                          {true, false, 0.0, 0.9, 0.95, 0.99}};
    for (const Case& c : cases) {
        const kx2::ProgressPlan p = kx2::progress_plan(c.landmark, c.prepass);
        EXPECT_DOUBLE_EQ(p.prepass_end, c.prepass_end);
        EXPECT_DOUBLE_EQ(p.pass1_end, c.pass1_end);
        EXPECT_DOUBLE_EQ(p.identity_end, c.identity_end);
        EXPECT_DOUBLE_EQ(p.pass3_end, c.pass3_end);
        // The exact values above leave out identity_start and temporal_end, so these inequalities
        // are what holds those two in place.
        EXPECT_LE(p.prepass_end, p.pass1_end);
        EXPECT_LE(p.identity_start, p.identity_end);
        EXPECT_LE(p.identity_end, p.pass3_end);
        EXPECT_LE(p.pass3_end, p.temporal_end);
    }
}

TEST(AnalyzeProgress, PermilleMapsOntoTheRangeAndPassesTheCancelBack) {
    RecordingContext ctx;
    const auto none = kx2::permille_progress(ctx, 0.2, 0.6);
    EXPECT_TRUE(none(500));  // no hook: go on
    std::vector<double> seen;
    bool answer = true;
    // The hook captures answer by reference, so setting it to false further down turns the next
    // report into a cancel without installing a new hook.
    ctx.progress_hook = [&](double f) {
        seen.push_back(f);
        return answer;
    };
    // The two numbers are the start and end of the range, not start and length: 500 gives 0.2 +
    // 0.4 * 0.5 = 0.4, and 1000 gives 0.6.
    const auto p = kx2::permille_progress(ctx, 0.2, 0.6);
    EXPECT_TRUE(p(0));
    EXPECT_TRUE(p(500));
    EXPECT_TRUE(p(1000));
    EXPECT_TRUE(p(2000));  // clamped
    answer = false;
    EXPECT_FALSE(p(700));
    // Five reports: the cancelled one is counted too, since the hook sees the value before it
    // answers. The earlier none(500) ran with no hook and left nothing here.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_DOUBLE_EQ(seen[0], 0.2);
    EXPECT_DOUBLE_EQ(seen[1], 0.4);
    EXPECT_DOUBLE_EQ(seen[2], 0.6);
    EXPECT_DOUBLE_EQ(seen[3], 0.6);
    EXPECT_NEAR(seen[4], 0.48, 1e-12);
}

TEST(StagedWrites, NothingReachesTheHostBeforeCommit) {
    RecordingContext host;
    // Seeded past the interface, so this key is host state and not a logged write.
    host.floats[{"pitch", 2}] = 7.0;
    {
        // The inner scope destroys the staged context before the host is checked, so a write made
        // by its destructor would be caught as well as one made by discard().
        kx2::StagedAnalysisContext staged(host);
        staged.write_float("pitch", 1, 3.0);
        staged.write_arbitrary("vez_data", 1, "ab", 2);
        EXPECT_EQ(staged.staged_writes(), 2u);
        double v = 0;
        EXPECT_TRUE(staged.read_float("pitch", 1, v));  // the run sees its own writes
        EXPECT_EQ(v, 3.0);
        EXPECT_TRUE(staged.read_float("pitch", 2, v));  // and the host's
        EXPECT_EQ(v, 7.0);
        staged.discard();
    }
    EXPECT_TRUE(host.log.empty());
    // What remains is the seeded pitch key at frame 2; the staged one at frame 1 is gone.
    EXPECT_EQ(host.floats.size(), 1u);
}

TEST(StagedWrites, CommitClearsThePreviousRunOverTheRangeThenWritesInOrder) {
    RecordingContext host;
    for (int f = 0; f < 4; ++f) host.floats[{"yaw", f}] = 10.0 + f;  // an earlier run's keys
    host.floats[{"yaw", 9}] = 99.0;  // outside the analysed range: kept
    kx2::StagedAnalysisContext staged(host);
    // The range includes both ends, so frames 0 to 3 are the whole clip of the recording context.
    // Nothing is deleted yet: the clear is only noted until commit.
    staged.clear_on_commit({"yaw", "vez_data"}, 0, 3);
    double v = 0;
    // The host still holds 12.0 at this frame. The pending clear must hide it, or the new run
    // would read the old run's result as its own.
    EXPECT_FALSE(staged.read_float("yaw", 2, v));  // cleared for the run's own reads
    staged.write_float("yaw", 1, 1.5);  // the new run solved frame 1 only
    staged.write_arbitrary("vez_data", 1, "x", 1);
    staged.commit();
    EXPECT_EQ(staged.staged_writes(), 0u);
    // One delete for each id, in the order given to clear_on_commit, then the writes in the order
    // they were staged. Deletes must come first, or they would erase the new keys in the same
    // range.
    ASSERT_EQ(host.log.size(), 4u);
    EXPECT_EQ(host.log[0], "delete yaw@0-3");
    EXPECT_EQ(host.log[1], "delete vez_data@0-3");
    EXPECT_EQ(host.log[2], "float yaw@1");
    EXPECT_EQ(host.log[3], "arb vez_data@1");
    // Five keys were seeded; the delete takes frames 0 to 3, which leaves frame 9, and the commit
    // adds frame 1.
    EXPECT_EQ(host.floats.size(), 2u);  // frame 1 of the new run and frame 9
    // make_pair rather than a braced key: the preprocessor would split the macro's arguments at a
    // comma inside braces.
    EXPECT_EQ(host.floats[std::make_pair(std::string("yaw"), 1)], 1.5);
    EXPECT_EQ(host.floats[std::make_pair(std::string("yaw"), 9)], 99.0);
}

TEST(StagedWrites, PerFrameIdsCoverKeysAndRecords) {
    const std::vector<std::string>& ids = kx2::analyze_per_frame_ids();
    // Checks membership alone, so the list may hold further ids. A dropped or renamed id fails
    // with its name printed.
    for (const char* id : {"head_pos", "pitch", "yaw", "roll", "scale", "left_eye_pos", "lips_pos", "vez_data",
                           "kx2_raw_pose", "kx2_expr_trust", "kx2_body_kp", "vez_shelf_data"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

// Sets the corners only; other fields keep what PersonBox gives them by default.
kx2::PersonBox box(float x0, float y0, float x1, float y1) {
    kx2::PersonBox b;
    b.x0 = x0;
    b.y0 = y0;
    b.x1 = x1;
    b.y1 = y1;
    return b;
}

TEST(SubjectPick, TableOfPlayheadsAndPeople) {
    struct Case {
        kx2::HostBuild build;
        int playhead;
        int people_at_playhead;
        int people_at_0;
        int head_select;
        kx2::PickOutcome outcome;
        int locked_index;  // -1 none
        int pick_frame;
        int detections;
    };
    const kx2::HostBuild ofx = kx2::HostBuild::OpenFX, ae = kx2::HostBuild::AfterEffects;
    // An empty playhead frame falls back to frame 0 at the cost of a second detection (first row:
    // playhead 5, locked at frame 0). With the playhead at 0 or below there is one detection and
    // no retry. head_select counts from 0 and is held to the last person, so 7 among three people
    // locks index 2. The After Effects row arms a pick in the viewer and locks nobody.
    const Case cases[] = {
        {ofx, 5, 0, 1, 0, kx2::PickOutcome::Locked, 0, 0, 2},
        {ofx, 0, 1, 0, 0, kx2::PickOutcome::NoPeople, -1, 0, 1},
        {ofx, -1, 0, 0, 0, kx2::PickOutcome::NoPeople, -1, 0, 1},
        {ofx, 3, 1, 0, 0, kx2::PickOutcome::Locked, 0, 3, 1},
        {ofx, 3, 3, 0, 7, kx2::PickOutcome::Locked, 2, 3, 1},
        {ofx, 3, 3, 0, 1, kx2::PickOutcome::Locked, 1, 3, 1},
        {ae, 3, 3, 0, 0, kx2::PickOutcome::ViewerPickArmed, -1, 3, 1},
    };
    for (const Case& c : cases) {
        Kadrix2Plugin::InstanceData inst;
        // An embedding left from an earlier subject, so that the checks below can show that a lock
        // drops it.
        inst.reference_embedding = {1.f, 2.f};
        inst.has_reference_embedding = true;
        int calls = 0;
        // Stands in for the detector and counts its calls. Person i spans x from 10 + 100i to 60 +
        // 100i, so a box's left edge tells which person was chosen.
        const kx2::PickDetect detect = [&](int frame, int& w, int& h) {
            ++calls;
            w = 640;
            h = 360;
            std::vector<kx2::PersonBox> out;
            // Frame 0 has its own head count, even when the playhead itself is at 0; this is why
            // the second row finds nobody although it lists one person at the playhead.
            const int k = frame == 0 ? c.people_at_0 : c.people_at_playhead;
            for (int i = 0; i < k; ++i) out.push_back(box(10.f + 100 * i, 20, 60.f + 100 * i, 90));
            return out;
        };
        kx2::PickRequest req;
        req.build = c.build;
        req.pick_frame = c.playhead;
        req.head_select = c.head_select;
        int found = -1;
        EXPECT_EQ(kx2::pick_subject(req, detect, &inst, &found), c.outcome) << c.playhead << " " << c.head_select;
        EXPECT_EQ(calls, c.detections);
        if (c.locked_index >= 0) {
            EXPECT_TRUE(inst.head_locked);
            EXPECT_FLOAT_EQ(inst.locked_subject.x0, 10.f + 100 * c.locked_index);
            // The lock point is the centre of the box: (10 + 60) / 2 = 35 plus 100 for each index,
            // and (20 + 90) / 2 = 55 in y.
            EXPECT_FLOAT_EQ(inst.lock_point_x, 35.f + 100 * c.locked_index);
            EXPECT_FLOAT_EQ(inst.lock_point_y, 55.f);
            EXPECT_TRUE(inst.reference_embedding.empty());
            EXPECT_FALSE(inst.has_reference_embedding);
            // The frame where the person was found, which after a fallback is 0 and not the
            // playhead.
            EXPECT_EQ(inst.pick_frame, c.pick_frame);
        } else {
            EXPECT_FALSE(inst.head_locked);
        }
        if (c.outcome == kx2::PickOutcome::ViewerPickArmed) {
            EXPECT_TRUE(inst.pick_pending);
            // All three detected people are offered, with no candidate hovered yet.
            EXPECT_EQ(inst.pick_candidates.size(), 3u);
            EXPECT_EQ(inst.pick_hover, -1);
        }
    }
}

// A 3840-wide source: boxes follow the size of the frames the pre-pass really
// saw, whether or not the host honoured the downsample factor.
TEST(TrackingPrepass, BoxesScaleByTheDeliveredSizeNotByTheFactor) {
    // Delivered at 1920 the factor is 3840 / 1920 = 2, so x0 goes from 100 to 200; delivered at
    // 3840 it is 1 and the boxes stay put.
    for (int delivered : {1920, 3840}) {
        kx2::TrackPipelineResult r;
        r.boxes = {box(100, 50, 300, 250)};
        r.valid = {1};
        r.source_widths = {delivered};
        r.source_heights = {delivered * 9 / 16};
        r.track_boxes = {{kx2::TrackPipelineResult::TrackBoxId{box(400, 60, 500, 160), 7}}};
        kx2::scale_prepass_boxes(r, 3840, 2160);
        const float k = 3840.f / delivered;
        EXPECT_FLOAT_EQ(r.boxes[0].x0, 100 * k) << delivered;
        EXPECT_FLOAT_EQ(r.boxes[0].y1, 250 * k) << delivered;
        EXPECT_FLOAT_EQ(r.track_boxes[0][0].box.x1, 500 * k) << delivered;
        // The recorded width must move together with the boxes, as it names the pixel space they
        // are in.
        EXPECT_EQ(r.source_widths[0], 3840);
    }
}

TEST(AnalyzeFrameSource, CacheBudgetIsAQuarterOfMemoryAtMost) {
    const uint64_t gib = 1ull << 30;
    EXPECT_EQ(kx2::analysis_frame_cache_budget_for(16 * gib), 4 * gib);
    // A quarter of 4096 GiB would be 1024 GiB, so here the cap decides.
    EXPECT_EQ(kx2::analysis_frame_cache_budget_for(4096 * gib), kx2::AnalyzeFrameCache::kDefaultBudget);
    EXPECT_EQ(kx2::analysis_frame_cache_budget_for(0), kx2::AnalyzeFrameCache::kDefaultBudget);  // unknown
    // This form depends on the machine running the test, so only its bounds can be checked.
    EXPECT_LE(kx2::analysis_frame_cache_budget(), kx2::AnalyzeFrameCache::kDefaultBudget);
    EXPECT_GT(kx2::analysis_frame_cache_budget(), 0u);
}

TEST(ClipSolvePaths, ExpressionWeightsByFacialMovement) {
    const double dense[] = {0.0, 1.0, 5.0, 10.0, 25.0};
    const double landmark[] = {3.0, 10.0, 25.0, 50.0, 100.0};
    for (int m = 0; m < 5; ++m) {
        EXPECT_EQ(kx2::dense_expression_weight(m), dense[m]);
        EXPECT_EQ(kx2::landmark_expression_weight(m), landmark[m]);
    }
    // Values outside 0 to 4 get the weight of level 1 in both tables, not that of the nearest
    // level.
    for (int m : {-1, 5, 99}) {
        EXPECT_EQ(kx2::dense_expression_weight(m), 1.0);
        EXPECT_EQ(kx2::landmark_expression_weight(m), 10.0);
    }
}

TEST(ClipSolvePaths, ConfigurationsFollowTheRun) {
    kx2::AnalysisSettings s;
    s.mode.corr_source = 0;
    s.mode.orthographic = true;
    s.solver = 2;
    // Answers two ids and returns the caller's fallback for the rest, so the remaining parameters
    // keep their defaults in both configurations.
    const kx2::ParamLookup param = [](const char* id, double fallback) {
        if (std::string(id) == "smoothing") return 2.0;
        if (std::string(id) == "facial_movement") return 3.0;
        return fallback;
    };
    const kx2::SolvePipelineConfig d = kx2::dense_pipeline_config(s, param, kx2::SolverConfig(), 1.5);
    EXPECT_TRUE(d.orthographic);
    EXPECT_FALSE(d.depth_seed);  // never without a perspective camera
    EXPECT_DOUBLE_EQ(d.temporal_lambda, 0.3);
    // Facial movement 3 gives 10 in the dense table; the same level gives 50 in the landmark table
    // further down.
    EXPECT_DOUBLE_EQ(d.expr_weight, 10.0);
    EXPECT_DOUBLE_EQ(d.pixel_aspect, 1.5);
    s.mode.orthographic = false;
    EXPECT_TRUE(kx2::dense_pipeline_config(s, param, kx2::SolverConfig(), 1.0).depth_seed);
    s.mode.corr_source = 4;
    s.mode.landmark_led = true;
    // The last argument turns the body pose on; DedUzarazeruSettings passes false and expects 0.
    const kx2::SapiensOnlyPipelineConfig l = kx2::landmark_pipeline_config(s, param, 1.0, true);
    EXPECT_EQ(l.body_pose, 1);
    EXPECT_EQ(l.body_pin_in_pipeline, 0);  // the result writer pins the body, once
    EXPECT_DOUBLE_EQ(l.facial_movement, 50.0);
    EXPECT_EQ(l.teeth_back, 0);
}

// Every setting a DedUzarazeru run gives its landmark-led solve, against the
// pipeline's own defaults (the pin-kind gate and the per-frame expression
// priors are the run's, not the pipeline's).
TEST(ClipSolvePaths, DedUzarazeruSettings) {
    kx2::AnalysisSettings s;
    s.mode.corr_source = 4;
    s.mode.landmark_led = true;
    s.hot_landmarks = true;
    // Every lookup yields the fallback, so the table below pins the values used when no parameter
    // is set.
    const kx2::ParamLookup param = [](const char*, double fallback) { return fallback; };
    const kx2::SapiensOnlyPipelineConfig l = kx2::landmark_pipeline_config(s, param, 1.0, false);
    struct Want {
        const char* name;
        double got, want;
    };
    // Integer and flag settings are widened to double so that one loop can compare them all and
    // print the name of a wrong one.
    const Want table[] = {
        {"solver_mode", double(l.solver_mode), 4.0},
        {"facial_movement", l.facial_movement, 10.0},
        {"hot_landmarks", double(l.hot_landmarks), 1.0},
        {"a1_helper", double(l.a1_helper), 1.0},
        {"a1_role", l.a1_role, 0.1},
        {"lm_smooth_sigma", l.lm_smooth_sigma, 1.0},
        {"lm_smooth_conf", double(l.lm_smooth_conf), 1.0},
        {"expr_warm_start", double(l.expr_warm_start), 1.0},
        {"joint_prior_override", l.joint_prior_override, 0.1},
        {"expr_shrink", l.expr_shrink, 1.0},
        {"expr_temporal_prior", l.expr_temporal_prior, 8.0},
        {"expr_bundle_lam_t", l.expr_bundle_lam_t, 20.0},
        {"expr_bundle_lam_abs", l.expr_bundle_lam_abs, 1.0},
        {"solve_workers", double(l.solve_workers), 0.0},
        {"lip_seam", double(l.lip_seam), 1.0},
        {"teeth_back", double(l.teeth_back), 0.0},
        {"occ_pin_drop", double(l.occ_pin_drop), 1.0},
        {"solve_reject", double(l.solve_reject), 1.0},
        {"pin_kind_gate", double(l.pin_kind_gate), 1.0},
        {"pin_kind_gate_a1", double(l.pin_kind_gate_a1), 0.0},
        {"body_pose", double(l.body_pose), 0.0},
        {"temporal_smoothing", l.temporal_smoothing, 0.0},
        {"sam2_isolation", double(l.sam2_isolation), 1.0},
    };
    for (const Want& w : table) EXPECT_DOUBLE_EQ(w.got, w.want) << w.name;
    EXPECT_TRUE(l.active_expr.empty());
}

// The lines a run names a missing head model or A1 helper with, by mode.
TEST(ClipSolvePaths, MissingModelLines) {
    kx2::AnalysisSettings s;
    s.mode.corr_source = 0;
    s.mode.landmark_led = false;
    EXPECT_EQ(kx2::missing_head_model_message(s), "Kadrix 2: Dense/V1 shared solve needs vez_head.npz");
    s.mode.corr_source = 4;
    s.mode.landmark_led = true;
    EXPECT_EQ(kx2::missing_head_model_message(s), "Kadrix 2: DedUzarazeru shared solve needs vez_head.npz");
    EXPECT_EQ(kx2::a1_helper_unavailable_message(s),
              "Kadrix 2: A1 helper unavailable (a1_sapiens2_segaug_full_518_ts.onnx) - DedUzarazeru runs landmarks "
              "only");
    // landmark_led stays true from the block above, so the change of wording comes from
    // corr_source alone.
    s.mode.corr_source = 1;
    EXPECT_EQ(kx2::missing_head_model_message(s), "Kadrix 2: landmark solve needs vez_head.npz");
    EXPECT_EQ(kx2::a1_helper_unavailable_message(s),
              "Kadrix 2: A1 helper unavailable (a1_sapiens2_segaug_full_518_ts.onnx) - landmarks only");
}

// Without the head model the run ends at once: the block counter is back
// where it was and the user is told why.
TEST(AnalyzeRun, EarlyExitLowersTheCounterAndTellsTheUser) {
    // The last argument overwrites a value already in the environment, so models installed on the
    // machine cannot be found and the early exit is certain.
    setenv("KX2_ONNX_MODELS", "/nonexistent-kx2-models", 1);
    Kadrix2Plugin plugin(kx2::HostBuild::OpenFX);
    Kadrix2Plugin::InstanceData inst;
    plugin.current_instance = &inst;
    RecordingContext ctx;
    std::vector<std::pair<bool, std::string>> shown;
    ctx.message_hook = [&](bool error, const std::string& text) { shown.emplace_back(error, text); };
    // The counter is global, so it is compared with its value before the run and not with zero.
    const int32_t before = kx2::g_analyze_render_block.load();
    plugin.analyze(ctx, "analyze");
    EXPECT_EQ(kx2::g_analyze_render_block.load(), before);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].first);
    EXPECT_EQ(shown[0].second, "VEZ model not found (vez_head.npz)");
    EXPECT_TRUE(ctx.log.empty());  // nothing written
    // inst is declared after plugin and so is destroyed first; clearing the pointer keeps plugin
    // from holding a dangling one while it is destroyed.
    plugin.current_instance = nullptr;
}

}  // namespace

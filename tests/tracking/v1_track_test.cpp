/*
 * Checks how detected heads are linked into tracks over time, and the pipeline that turns the
 * chosen track into correspondences. The MatchHeads tests pass hand-placed detections to
 * MatchHeadsAcrossFrames and read the cache's tracks and the global log hook. The V1Track tests
 * that track a clip install a table-driven detector through init_with_detector, then call
 * run_v1_track_pipeline, which gets its detections from that table by frame index and logs through
 * the function it is given. The installed detector outlasts the call that installed it, so each of
 * these tests installs its own clip first.
 */
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/test_util.h"
#include "tracking/head_matching.h"
#include "tracking/kadrix_log.h"
#include "tracking/v1_track.h"
#include "tracking/v1_track_detail.h"

using kx2::HeadTrackingFrame;
using kx2::KadrixResult;

namespace {

struct Lines {
    std::vector<std::string> v;
    Lines() {
        kx2::set_kadrix_log_hook([this](const std::string& l) { v.push_back(l); });
    }
    // The hook is global and points at this object, so it has to be removed before the object
    // dies; otherwise the next line logged would be written into a dead vector.
    ~Lines() { kx2::set_kadrix_log_hook({}); }
    bool has(const std::string& s) const {
        for (const auto& l : v)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

HeadTrackingFrame head(float cx, float cy, float identity0 = 0.f, float scale = 400.f) {
    HeadTrackingFrame h;
    h.cx = cx;
    h.cy = cy;
    h.scale = scale;
    h.params[0] = identity0;
    h.box = {cx - 50, cy - 50, cx + 50, cy + 50};
    h.valid = true;
    return h;
}

}  // namespace

TEST(MatchHeads, CanvasScaleLine) {
    Lines lines;
    kx2::MultiHeadCache cache;
    cache.canvas_width = 3840;
    cache.canvas_height = 2160;
    EXPECT_EQ(kx2::MatchHeadsAcrossFrames({}, 0, cache), 0);
    // A 3840-pixel canvas doubles the threshold, so the normal one is 100 at scale 1.
    EXPECT_TRUE(lines.has("HeadTracker: canvas_max=3840.000000 threshold_scale=2.000000 normal_thresh=200.000000"));
    EXPECT_TRUE(lines.has("HeadTracker: 0 unique heads tracked"));
}

TEST(MatchHeads, AtMostEightHeads) {
    std::vector<kx2::FrameDetections> frames(3);
    for (int k = 0; k < 10; ++k) frames[0].push_back(head(100.f + 180.f * k, 100.f, 40.f * k));
    frames[2].push_back(head(1000.f, 900.f, 999.f));
    kx2::MultiHeadCache cache;
    cache.canvas_width = 1920;
    cache.canvas_height = 1080;
    EXPECT_EQ(kx2::MatchHeadsAcrossFrames(frames, 3, cache), 8);
    EXPECT_EQ(cache.tracks.size(), 8u);
    // A track has one slot per frame, filled or not.
    for (const auto& kv : cache.tracks) EXPECT_EQ(kv.second.size(), 3u);
}

TEST(MatchHeads, GhostReacquiredAfterOcclusion) {
    // Head 0 drifts right beside a still head 1, hides on frames 21-29, returns on 30.
    std::vector<kx2::FrameDetections> frames(31);
    for (int f = 0; f <= 30; ++f) {
        // The still head 1 is there on each frame, so the hidden frames do have detections and the
        // matcher works through them.
        if (f <= 20 || f == 30) frames[f].push_back(head(500.f + f, 500.f, 0.f));
        frames[f].push_back(head(580.f, 500.f, 1000.f));
    }
    Lines lines;
    kx2::MultiHeadCache cache;
    cache.canvas_width = 1920;
    cache.canvas_height = 1080;
    ASSERT_EQ(kx2::MatchHeadsAcrossFrames(frames, 31, cache), 2);
    EXPECT_TRUE(lines.has("Frame 21: head 0 ghosted"));
    EXPECT_TRUE(lines.has("Frame 30: ghost 0 re-acquired"));
    EXPECT_TRUE(cache.tracks[0][30].valid);
    // Head 0 was last seen at 520 on frame 20 and drifts 1 pixel a frame, so 10 frames later it is
    // at 530.
    EXPECT_FLOAT_EQ(cache.tracks[0][30].cx, 530.f);
    EXPECT_FALSE(cache.tracks[0][25].valid);
}

TEST(MatchHeads, GhostExpiresAndEmptyFramesDoNotAge) {
    std::vector<kx2::FrameDetections> frames(60);
    for (int f = 0; f <= 20; ++f) frames[f].push_back(head(500.f + f, 500.f, 0.f));
    // After frame 20 the still head is seen on even frames only, so odd frames are empty and must
    // not count towards the ghost's age.
    for (int f = 0; f < 60; ++f)
        if (f <= 20 || f % 2 == 0) frames[f].push_back(head(580.f, 500.f, 1000.f));
    Lines lines;
    kx2::MultiHeadCache cache;
    cache.canvas_width = 1920;
    cache.canvas_height = 1080;
    kx2::MatchHeadsAcrossFrames(frames, 60, cache);
    // Ghosted on frame 22 (the next frame with detections); the fourteenth
    // frame with detections after it is frame 22 + 2 * 14 = 50.
    EXPECT_TRUE(lines.has("Frame 22: head 0 ghosted"));
    EXPECT_TRUE(lines.has("Frame 50: ghost 0 expired"));
    EXPECT_FALSE(lines.has("Frame 48: ghost 0 expired"));
}

TEST(MatchHeads, ReacquiredGhostKeepsAPerFrameVelocity) {
    // Head 0 moves 21 px a frame beside a still head 1, is hidden on frames
    // 12-14 and moves on from frame 15. Both are crowded (large scales).
    std::vector<kx2::FrameDetections> frames(20);
    for (int f = 0; f < 20; ++f) {
        // Head 0 is at 731 on frame 11 and at 815 on frame 15: 84 pixels in 4 frames, 21 each.
        // Taken as one frame's step, 84 would predict 899 for frame 16, while the head is at 836.
        if (f < 12 || f >= 15) frames[f].push_back(head(500.f + 21.f * f, 500.f, 0.f));
        frames[f].push_back(head(780.f, 500.f, 1000.f));
    }
    Lines lines;
    kx2::MultiHeadCache cache;
    cache.canvas_width = 1920;
    cache.canvas_height = 1080;
    EXPECT_EQ(kx2::MatchHeadsAcrossFrames(frames, 20, cache), 2);
    EXPECT_TRUE(lines.has("Frame 12: head 0 ghosted"));
    EXPECT_TRUE(lines.has("Frame 15: ghost 0 re-acquired"));
    for (int f = 15; f < 20; ++f) EXPECT_TRUE(cache.tracks[0][f].valid) << f;
}

// ---------------------------------------------------------------- V1 track

namespace {

// Frames carry their index in the first pixel; the fake detector answers
// from a per-frame table of heads in letterbox pixels.
struct FakeClip {
    // Equal to the 640 letterbox size, so letterbox and frame pixels coincide at aspect 1.
    int width = 640, height = 640;
    std::map<int, std::vector<KadrixResult>> heads;
    std::vector<int> fail_fetch;

    // The heads made here share the same parameters apart from position and scale, so the pipeline
    // can tell them apart only by those.
    static KadrixResult at(float cx, float cy, float scale = 500.f, float score = 0.9f) {
        KadrixResult r;
        r.params[403] = 1.f;
        r.params[407] = 1.f;
        r.params[409] = cx;
        r.params[410] = cy;
        r.params[412] = scale;
        r.score = score;
        r.valid = true;
        return r;
    }
    kx2::V1FetchFn fetch() {
        return [this](int f, std::vector<uint8_t>& px, int& w, int& h) {
            for (int x : fail_fetch)
                if (x == f) return false;
            w = width;
            h = height;
            px.assign(static_cast<size_t>(w) * h * 3, 0);
            px[0] = static_cast<uint8_t>(f);
            return true;
        };
    }
    // Returns void because ASSERT_TRUE can only be used in such functions. The detector keeps a
    // pointer to this clip, so the clip must live through every run made with it.
    void install() {
        std::string err;
        ASSERT_TRUE(kx2::v1_detail::init_with_detector(
            kx2_test::fixture_dir() + "/flame_data",
            [this](const uint8_t* bgr, int w, int h, float aspect, float, std::vector<KadrixResult>& out,
                   kx2::LetterboxInfo& info) {
                info = kx2::letterbox_geometry(w, h, 640, aspect);
                auto it = heads.find(bgr[0]);
                if (it != heads.end()) out = it->second;
                // A frame without heads is a success with no results, not a detector failure.
                return true;
            },
            err))
            << err;
    }
};

std::vector<std::string> g_log;
// Clears the shared list, so each run's checks start from an empty log.
kx2::V1LogFn logger() {
    g_log.clear();
    return [](const std::string& l) { g_log.push_back(l); };
}

}  // namespace

TEST(V1Track, InitFailuresLeaveItNotReady) {
    std::string err;
    EXPECT_FALSE(kx2::v1_track_init("", false, err));
    EXPECT_EQ(err, "v1_track_init: empty flame_data_dir");
    EXPECT_FALSE(kx2::v1_track_ready());
    EXPECT_FALSE(kx2::v1_track_init("/nonexistent/flame", false, err));
    EXPECT_EQ(err, "v1_track_init: FlameData::Load failed at /nonexistent/flame");
    std::vector<kx2::Correspondence> rows;
    const uint8_t px[12] = {};
    // The size is checked before readiness: a width of 1 is reported as a bad frame although
    // nothing is initialized.
    EXPECT_FALSE(kx2::v1_landmarks_to_correspondences(px, 1, 2, 1.f, 0.5f, rows, err));
    EXPECT_EQ(err, "v1_landmarks: bad frame");
    EXPECT_FALSE(kx2::v1_landmarks_to_correspondences(px, 2, 2, 1.f, 0.5f, rows, err));
    EXPECT_EQ(err, "v1_landmarks: not initialized");
    const auto r = kx2::run_v1_track_pipeline(3, {}, [](int, std::vector<uint8_t>&, int&, int&) { return false; },
                                              {}, logger());
    EXPECT_FALSE(r.started);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "run_v1_track_pipeline: v1_track not ready (call v1_track_init first)");
}

TEST(V1Track, NoFramesAndCancel) {
    FakeClip clip;
    clip.install();
    // Each fetch fails: the run starts and flags all 5 frames invalid, but has nothing to track.
    clip.fail_fetch = {0, 1, 2, 3, 4};
    auto r = kx2::run_v1_track_pipeline(5, {}, clip.fetch(), {}, logger());
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.valid, std::vector<uint8_t>(5, 0));
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[0], "run_v1_track_pipeline: VGGHeads 0 dets / 5 frames");
    EXPECT_EQ(g_log[1], "run_v1_track_pipeline: no VGGHeads detections");

    clip.fail_fetch.clear();
    for (int f = 0; f < 6; ++f) clip.heads[f] = {FakeClip::at(320, 320)};
    int calls = 0;
    // Says stop on the fourth call. An aborted run leaves no log line.
    r = kx2::run_v1_track_pipeline(6, {}, clip.fetch(), [&](int) { return ++calls < 4; }, logger());
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(r.locked_frames, 0);
}

TEST(V1Track, AlternatingHeadsFoldIntoOneTrack) {
    FakeClip clip;
    clip.install();
    // One head that jumps 350 pixels at frame 10; both stretches must end up in one track.
    for (int f = 0; f < 20; ++f) clip.heads[f] = {FakeClip::at(f < 10 ? 150.f : 500.f, 320)};
    const auto r = kx2::run_v1_track_pipeline(20, {}, clip.fetch(), {}, logger());
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.track_count, 1);
    EXPECT_EQ(r.locked_frames, 20);
    for (int f = 0; f < 20; ++f) {
        ASSERT_EQ(r.correspondences[f].size(), 820u) << f;
        EXPECT_EQ(r.correspondences[f][0].vertex, 1541);
    }
    EXPECT_EQ(g_log.back(), "run_v1_track_pipeline: 1 heads, subject id=0, 20/20 frames");
}

TEST(V1Track, RankingPickAndIndexRule) {
    FakeClip clip;
    clip.install();
    // Head A (left) on every frame, B (middle) on 0-9, C (right) on 0-4.
    for (int f = 0; f < 12; ++f) {
        std::vector<KadrixResult> v = {FakeClip::at(100, 320)};
        if (f < 10) v.push_back(FakeClip::at(320, 320));
        if (f < 5) v.push_back(FakeClip::at(540, 320));
        clip.heads[f] = v;
    }
    kx2::V1TrackConfig cfg;
    auto r = kx2::run_v1_track_pipeline(12, cfg, clip.fetch(), {}, logger());
    // Track lengths are 12, 10 and 5, so ranking gives A id 0, B id 1 and C id 2.
    ASSERT_EQ(r.track_count, 3);
    EXPECT_EQ(r.subject_id, 0);
    EXPECT_EQ(r.locked_frames, 12);
    EXPECT_LT(r.boxes[0].x1, 250.f);  // the longest track is the left head

    // Only ids 0 to 2 exist; an index out of range falls back to 0.
    cfg.track_index = 5;
    EXPECT_EQ(kx2::run_v1_track_pipeline(12, cfg, clip.fetch(), {}, logger()).subject_id, 0);
    cfg.track_index = 2;
    r = kx2::run_v1_track_pipeline(12, cfg, clip.fetch(), {}, logger());
    EXPECT_EQ(r.subject_id, 2);
    EXPECT_EQ(r.locked_frames, 5);

    cfg.track_index = 0;
    // A pick point overrides track_index: the index says 0, but the point lies on B, id 1.
    cfg.pick_x = 320;
    cfg.pick_y = 320;
    cfg.pick_frame = 3;
    r = kx2::run_v1_track_pipeline(12, cfg, clip.fetch(), {}, logger());
    EXPECT_EQ(r.subject_id, 1);
    EXPECT_EQ(r.locked_frames, 10);
    cfg.pick_x = 630;  // inside no box: the nearest centre (the right head)
    cfg.pick_y = 10;
    r = kx2::run_v1_track_pipeline(12, cfg, clip.fetch(), {}, logger());
    EXPECT_EQ(r.subject_id, 2);
    cfg.pick_frame = 11;  // only track 0 has a slot there
    cfg.pick_x = 320;
    r = kx2::run_v1_track_pipeline(12, cfg, clip.fetch(), {}, logger());
    EXPECT_EQ(r.subject_id, 0);
}

TEST(V1Track, NonFiniteBlockDropsTheHeadAndBordersClamp) {
    FakeClip clip;
    clip.install();
    KadrixResult bad = FakeClip::at(320, 320);
    bad.params[5] = std::numeric_limits<float>::quiet_NaN();
    clip.heads[0] = {FakeClip::at(320, 320)};
    clip.heads[1] = {bad};
    clip.heads[2] = {FakeClip::at(630, 320, 900.f)};  // partly outside the frame
    const auto r = kx2::run_v1_track_pipeline(3, {}, clip.fetch(), {}, logger());
    EXPECT_EQ(r.valid[0], 1);
    // The frame stays invalid although both neighbours are good: the pipeline does not fill this
    // hole.
    EXPECT_EQ(r.valid[1], 0);
    EXPECT_TRUE(r.correspondences[1].empty());
    ASSERT_EQ(r.valid[2], 1);
    ASSERT_EQ(r.correspondences[2].size(), 820u);
    int on_border = 0;
    for (const auto& c : r.correspondences[2]) {
        // 639 is the last column of a 640-wide frame; points beyond it are moved onto it, not
        // dropped, which keeps the row count at 820.
        EXPECT_LE(c.x, 639.0);
        on_border += c.x == 639.0;
    }
    EXPECT_GT(on_border, 0);
    EXPECT_FLOAT_EQ(r.boxes[2].x1, 639.f);

    std::vector<kx2::Correspondence> rows;
    const kx2::LetterboxInfo info = kx2::letterbox_geometry(640, 640, 640, 1.f);
    EXPECT_FALSE(kx2::v1_detail::params_to_correspondences(bad.params.data(), 0.9f, info, 640, 640, rows));
    EXPECT_TRUE(rows.empty());
    std::string err;
    std::vector<uint8_t> frame(640 * 640 * 3, 0);
    // A frame of zeros reads as frame 0 and gets that frame's single head.
    EXPECT_TRUE(kx2::v1_landmarks_to_correspondences(frame.data(), 640, 640, 1.f, 0.5f, rows, err)) << err;
    EXPECT_EQ(rows.size(), 820u);
    // The weight is the float score widened to double, so the expected value has to be 0.9f; a
    // double 0.9 would differ.
    EXPECT_DOUBLE_EQ(rows[0].weight, 0.9f);
}

TEST(V1Track, VertexPairTables) {
    EXPECT_EQ(kx2::kV1FlameVert[0], 16);
    EXPECT_EQ(kx2::kV1VezVert[4], 7669);
    EXPECT_EQ(kx2::kV1FlameVert[819], 3927);
    EXPECT_EQ(kx2::kV1VezVert[819], 4559);
    std::vector<int32_t> vez(kx2::kV1VezVert.begin(), kx2::kV1VezVert.end());
    for (int i = 1; i < 820; ++i) EXPECT_LT(kx2::kV1FlameVert[i - 1], kx2::kV1FlameVert[i]);
    // unique only drops neighbouring repeats, so the copy must be sorted first; an unchanged end
    // then means no duplicates.
    std::sort(vez.begin(), vez.end());
    EXPECT_EQ(std::unique(vez.begin(), vez.end()), vez.end());
    EXPECT_GE(vez.front(), 438);
    EXPECT_LE(vez.back(), 17715);
}

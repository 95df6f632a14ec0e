// Two heads cross and one hides behind the other; the user clicked the one
// that hides. The pre-pass runs the stand-in networks through the engine, and
// the V1 track runs the stand-in detection core from its container.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/engine.h"
#include "src/onnx_session.h"
#include "tests/tracking/kxm_writer.h"
#include "tests/tracking/synthetic_clip.h"
#include "tests/tracking/test_util.h"
#include "tracking/box_kalman.h"
#include "tracking/kadrix_engine.h"
#include "tracking/kadrix_log.h"
#include "tracking/track_pipeline.h"
#include "tracking/v1_track.h"

namespace {

const kx2_test::TwoHeadClip kClip;
// The head matcher's gates are sized for full-HD frames; with smaller heads
// the hidden head is still beside the other one when the core's suppression
// first drops it, so the matcher keeps it as a ghost.
const kx2_test::TwoHeadClip kClipHd(3, 25.f);

std::string standin(const char* name) {
    return kx2_test::fixture_dir() + "/standin_networks/" + name;
}
std::string own(const char* name) {
    return kx2_test::fixture_dir() + "/tracking_standin/" + name;
}

bool fetch_from(const kx2_test::TwoHeadClip& clip, int f, std::vector<uint8_t>& px, int& w, int& h) {
    if (f < 0 || f >= clip.frames) return false;
    clip.render(f, px);
    w = clip.width;
    h = clip.height;
    return true;
}
bool fetch(int f, std::vector<uint8_t>& px, int& w, int& h) { return fetch_from(kClip, f, px, w, h); }
bool fetch_hd(int f, std::vector<uint8_t>& px, int& w, int& h) { return fetch_from(kClipHd, f, px, w, h); }

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
        ::setenv("KX2_KXM_KEY", kx2_test::kTestKey, 1);
        kadrix_engine::detail::set_search_start(own(""));
    }
    void SetUp() override {
        if (std::string(KX2_TEST_ORT_LIB).empty()) GTEST_SKIP() << "no ONNX Runtime configured";
    }
    std::vector<std::string> log;
    kx2::TrackLogFn logger() {
        return [this](const std::string& l) { log.push_back(l); };
    }
    std::string dump() const {
        std::string s;
        for (const auto& l : log)
            if (l.rfind("  pre-pass frame", 0) != 0) s += l + "\n";
        return s;
    }
};

}  // namespace

TEST_F(EndToEnd, PrePassKeepsTheClickedHeadThroughTheOcclusion) {
    kx2::Kx2Engine engine;
    ASSERT_TRUE(engine.init(own("ONNX_models/rtmdet_m.onnx"), standin("pose_0.4b_fp32_768x576_ts.onnx"), false));
    const kx2::PersonBox click = kClip.truth_b(0);
    std::vector<float> lock;
    const kx2::TrackPipelineResult r = kx2::run_track_pipeline(
        kClip.frames, kClip.width, kClip.height, click, lock, engine, standin("glintr100.onnx"), false,
        fetch, {}, logger(), false, 0, false, kClip.bx(0), kClip.y);
    ASSERT_TRUE(r.ran) << dump();
    EXPECT_FALSE(lock.empty()) << dump();
    ASSERT_EQ(r.valid.size(), static_cast<size_t>(kClip.frames));
    for (int f = 0; f < kClip.frames; ++f) {
        ASSERT_EQ(r.valid[f], 1) << "frame " << f << "\n" << dump();
        EXPECT_GT(kx2::person_iou(r.boxes[f], kClip.truth_b(f)), 0.9f)
            << "frame " << f << " box " << r.boxes[f].x0 << "," << r.boxes[f].y0 << ","
            << r.boxes[f].x1 << "," << r.boxes[f].y1 << " truth x0 " << kClip.truth_b(f).x0;
    }
    EXPECT_EQ(r.locked_frames, kClip.frames);
    EXPECT_EQ(r.track_boxes.size(), static_cast<size_t>(kClip.frames));
}

TEST_F(EndToEnd, V1TrackGivesCorrespondencesOnEveryFrameOfTheClickedHead) {
    std::string err;
    ASSERT_TRUE(kx2::v1_track_init(kx2_test::fixture_dir() + "/flame_data", false, err)) << err;
    ASSERT_TRUE(kx2::v1_track_ready());
    kx2::V1TrackConfig cfg;
    cfg.pick_x = kClipHd.bx(0);
    cfg.pick_y = kClipHd.y;
    cfg.pick_frame = 0;
    std::vector<std::string> lines;
    kx2::set_kadrix_log_hook([&](const std::string& l) { lines.push_back(l); });
    const kx2::V1TrackPipelineResult r =
        kx2::run_v1_track_pipeline(kClipHd.frames, cfg, fetch_hd, {}, [&](const std::string& l) { lines.push_back(l); });
    kx2::set_kadrix_log_hook({});
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    ASSERT_TRUE(r.ran) << all;
    EXPECT_EQ(r.track_count, 2) << all;
    int visible = 0;
    for (int f = 0; f < kClipHd.frames; ++f) {
        // Frames on which head B is not touched by head A at all.
        if (std::fabs(kClipHd.ax(f) - kClipHd.bx(f)) < 2 * kClipHd.radius + 2) continue;
        ++visible;
        ASSERT_EQ(r.valid[f], 1) << "frame " << f;
        ASSERT_EQ(r.correspondences[f].size(), 820u) << "frame " << f;
        double mx = 0, my = 0;
        for (const auto& c : r.correspondences[f]) {
            mx += c.x;
            my += c.y;
        }
        mx /= 820;
        my /= 820;
        EXPECT_NEAR(mx, kClipHd.bx(f), 0.5 * kClipHd.radius) << "frame " << f;
        EXPECT_NEAR(my, kClipHd.y, 0.5 * kClipHd.radius) << "frame " << f;
    }
    EXPECT_GT(visible, 40);
    // Wherever the subject has rows (also while half hidden), they sit on
    // head B, never on the head in front of it.
    for (int f = 0; f < kClipHd.frames; ++f) {
        if (!r.valid[f]) continue;
        double mx = 0;
        for (const auto& c : r.correspondences[f]) mx += c.x;
        mx /= static_cast<double>(r.correspondences[f].size());
        EXPECT_NEAR(mx, kClipHd.bx(f), 0.5 * kClipHd.radius) << "frame " << f;
    }
    // The same head, one frame alone, through the per-frame entry.
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    fetch_hd(0, px, w, h);
    std::vector<kx2::Correspondence> rows;
    EXPECT_TRUE(kx2::v1_landmarks_to_correspondences(px.data(), w, h, 1.f, 0.5f, rows, err)) << err;
    EXPECT_EQ(rows.size(), 820u);
}

// The pre-pass over a scripted backend: detections come from a table keyed
// by the frame index written into the first pixel.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/test_util.h"
#include "tracking/track_pipeline.h"

using kx2::PersonBox;
using kx2::TrackPipelineResult;
using kx2_test::box;

namespace {

// A scripted clip: it supplies the frames and the backend's answers and records what the pipeline
// asked for. The functions it hands out write into this object, so it must stay in place until the
// run has returned.
struct Script {
    int width = 1920, height = 1080;
    // The key is read back from one byte, so clips here must stay within 256 frames.
    std::map<int, std::vector<PersonBox>> dets;  // tracking-resolution boxes
    std::vector<int> fail;
    std::vector<std::pair<int, int>> detect_sizes;
    std::vector<std::string> lines;
    int embeds = 0;

    kx2::TrackPipelineBackend backend() {
        kx2::TrackPipelineBackend b;
        b.detector_backend = [] { return 0; };
        b.redazadadu_loaded = [] { return false; };
        b.facerec_loaded = [] { return true; };
        b.init_facerec = [](const std::string&, bool) { return true; };
        b.set_reid_ref_kind = [](int) {};
        auto det = [this](const uint8_t* px, int w, int h, float) {
            detect_sizes.push_back({w, h});
            // The first pixel still holds the frame index after downscaling, because fetch fills
            // the whole frame with that one value and an average of equal bytes is the same byte.
            auto it = dets.find(px[0]);
            return it == dets.end() ? std::vector<PersonBox>() : it->second;
        };
        // One function serves all three detectors, so the boxes do not depend on which of them the
        // pipeline picks.
        b.detect_faces_scrfd = det;
        b.detect_heads_redazadadu = det;
        b.detect_persons = det;
        b.embed_person_aligned = [this](const uint8_t*, int, int, const PersonBox& p, std::vector<float>& e) {
            ++embeds;
            // Boxes starting left of 500 and the rest get perpendicular vectors, similarity 0, so
            // they read as different people.
            e = {p.x0 < 500.f ? 1.f : 0.f, p.x0 < 500.f ? 0.f : 1.f};
            return true;
        };
        b.run_sapiens_head = [](const uint8_t*, int, int, const PersonBox&, int, kx2::HeadBox& h) {
            h.score = 0.8f;
            return true;
        };
        return b;
    }
    kx2::TrackFetchFn fetch() {
        return [this](int f, std::vector<uint8_t>& px, int& w, int& h) {
            for (int x : fail)
                if (x == f) return false;
            w = width;
            h = height;
            px.assign(static_cast<size_t>(w) * h * 3, static_cast<uint8_t>(f));
            return true;
        };
    }
    kx2::TrackLogFn log() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    bool logged(const std::string& s) const {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    // lock is both input and output: it starts empty in these tests, and a captured embedding is
    // left in it. A click point of -1, -1 means none.
    TrackPipelineResult run(int n, const PersonBox& click, std::vector<float>& lock,
                            const kx2::TrackProgressFn& progress = {}, bool keep = false, int click_frame = 0,
                            float cx = -1.f, float cy = -1.f) {
        return kx2::run_track_pipeline(n, width, height, click, lock, backend(), "glintr100.onnx", false,
                                       fetch(), progress, log(), keep, click_frame, false, cx, cy);
    }
};

}  // namespace

TEST(TrackPipeline, NoFrames) {
    Script s;
    std::vector<float> lock;
    const auto r = s.run(0, box(0, 0, 10, 10), lock);
    // With nothing to do the pipeline returns before it logs or sizes any result.
    EXPECT_FALSE(r.ran);
    EXPECT_TRUE(r.valid.empty());
    EXPECT_TRUE(s.lines.empty());
}

TEST(TrackPipeline, FourKRunsAtTrackingResolutionAndScalesBack) {
    Script s;
    s.width = 3840;
    s.height = 2160;
    // Given at tracking size, half the source; the head moves one pixel per frame.
    for (int f = 0; f < 12; ++f) s.dets[f] = {box(100.f + f, 100, 200.f + f, 200)};
    std::vector<float> lock;
    // The click box is in source pixels: 200 to 400 there is 100 to 200 at tracking size, the head
    // on frame 0.
    const auto r = s.run(12, box(200, 200, 400, 400), lock, {}, true, 0, 300, 300);
    ASSERT_FALSE(s.detect_sizes.empty());
    for (auto wh : s.detect_sizes) EXPECT_EQ(wh, std::make_pair(1920, 1080));
    ASSERT_EQ(r.locked_frames, 12);
    // Frame 5 starts at 105 when tracked, 210 in the source.
    EXPECT_NEAR(r.boxes[5].x0, 2.f * 105.f, 1.f);
    EXPECT_NEAR(r.boxes[5].y1, 400.f, 1.f);
    EXPECT_EQ(r.track_widths[3], 1920);
    EXPECT_EQ(r.source_widths[3], 3840);
    EXPECT_EQ(r.frames[3].size(), 1920u * 1080 * 3);
    ASSERT_EQ(r.track_boxes[5].size(), 1u);
    EXPECT_NEAR(r.track_boxes[5][0].box.x1, 2.f * 205.f, 1.f);
    EXPECT_FALSE(lock.empty());  // captured on the click frame
    EXPECT_TRUE(s.logged("Kadrix 2: pre-pass lock embedding captured on frame 0 (AuraFace-v1, aligned face"));
    EXPECT_TRUE(s.logged("Kadrix 2: SORT tracking pre-pass - 12/12 frames locked"));
}

TEST(TrackPipeline, TinyClickIsNoLock) {
    Script s;
    s.width = 640;
    s.height = 360;
    for (int f = 0; f < 12; ++f) s.dets[f] = {box(100, 100, 200, 200)};
    std::vector<float> lock;
    // Half a pixel of width is too little for a lock, and the run must carry on without one.
    const auto r = s.run(12, box(10, 10, 10.5f, 30), lock);
    EXPECT_TRUE(s.logged("[track] no click lock"));
    EXPECT_TRUE(lock.empty());
    EXPECT_EQ(r.locked_frames, 12);
    EXPECT_TRUE(s.logged("face-kp fallback"));
}

TEST(TrackPipeline, CancelKeepsNothingButTheKeptFrames) {
    Script s;
    s.width = 64;
    s.height = 36;
    std::vector<float> lock;
    // Frame 40 of 100 is 400 permille, where the callback first says stop, so 39 is the last frame
    // kept.
    const auto r = s.run(100, box(0, 0, 0, 0), lock, [](int permille) { return permille < 400; }, true);
    EXPECT_TRUE(r.ran);
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(r.valid.empty());
    EXPECT_EQ(r.locked_frames, 0);
    EXPECT_FALSE(r.frames[39].empty());
    EXPECT_TRUE(r.frames[40].empty());
}

TEST(TrackPipeline, FailedFetchIsFilledFromTheTrack) {
    Script s;
    s.width = 640;
    s.height = 360;
    for (int f = 0; f < 20; ++f) s.dets[f] = {box(100.f + 2 * f, 100, 200.f + 2 * f, 200)};
    s.fail = {7};
    std::vector<float> lock;
    const auto r = s.run(20, box(0, 0, 0, 0), lock);
    ASSERT_EQ(r.valid.size(), 20u);
    EXPECT_EQ(r.valid[7], 1);
    ASSERT_EQ(r.track_boxes[7].size(), 1u);
    // Frames 6 and 8 start at 112 and 116, so the filled one lies at 114.
    EXPECT_NEAR(r.track_boxes[7][0].box.x0, 114.f, 1.5f);
    EXPECT_TRUE(s.logged("[track] fill_track_gaps: interpolated 1 hole frame(s) (same id, gap <= 8)"));
}

// The frames are fetched on the thread that runs the pre-pass (a host's
// images may only be asked for there), each once and in order, while the
// tracking follows on a thread of its own; a failed fetch reaches the
// tracking as a skipped frame, and a tracking failure reaches the caller.
TEST(TrackPipeline, FetchesStayOnTheCallersThreadInOrder) {
    Script s;
    s.width = 640;
    s.height = 360;
    for (int f = 0; f < 30; ++f) s.dets[f] = {box(100.f + f, 100, 200.f + f, 200)};
    s.fail = {4, 5};
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> fetched;
    std::vector<std::thread::id> fetch_threads, detect_threads;
    kx2::TrackPipelineBackend be = s.backend();
    // Copied before the member is replaced, because the wrapper below calls it. Reading the member
    // instead would make it call itself.
    const auto detect = be.detect_persons;
    be.detect_persons = [&](const uint8_t* px, int w, int h, float t) {
        detect_threads.push_back(std::this_thread::get_id());
        return detect(px, w, h, t);
    };
    const kx2::TrackFetchFn inner = s.fetch();
    const kx2::TrackFetchFn fetch = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
        fetched.push_back(f);
        fetch_threads.push_back(std::this_thread::get_id());
        return inner(f, px, w, h);
    };
    std::vector<float> lock;
    const auto r = kx2::run_track_pipeline(30, s.width, s.height, box(0, 0, 0, 0), lock, be, "", false, fetch, {},
                                           s.log(), false, 0, false, -1.f, -1.f);
    ASSERT_EQ(r.valid.size(), 30u);
    // Only the first 30 fetches are checked for order; later ones may follow.
    std::vector<int> loop(fetched.begin(), fetched.begin() + std::min<size_t>(30, fetched.size()));
    for (int f = 0; f < 30; ++f) EXPECT_EQ(loop[size_t(f)], f);
    for (const std::thread::id& t : fetch_threads) EXPECT_EQ(t, caller);
    ASSERT_EQ(detect_threads.size(), 28u);  // every frame but the two that failed
    EXPECT_NE(detect_threads.front(), caller);
    EXPECT_TRUE(r.track_boxes[4].size() == 1 && r.track_boxes[5].size() == 1);  // filled from the track
    // The log counts from 1: index 4, which failed, would be 5/30, and index 6, the first good one
    // after it, is 7/30.
    EXPECT_FALSE(s.logged("pre-pass frame 5/30"));
    EXPECT_TRUE(s.logged("pre-pass frame 7/30"));

    kx2::TrackPipelineBackend failing = s.backend();
    // The return type is spelled out because an empty brace list gives the compiler nothing to
    // deduce from.
    failing.detect_persons = [](const uint8_t* px, int, int, float) -> std::vector<PersonBox> {
        // Thrown on the tracking thread, where an exception that escapes would end the process, so
        // the pipeline has to carry it over to the caller.
        if (px[0] == 9) throw std::runtime_error("detector failed on frame 9");
        return {};
    };
    std::vector<float> lock2;
    EXPECT_THROW(kx2::run_track_pipeline(30, s.width, s.height, box(0, 0, 0, 0), lock2, failing, "", false,
                                         s.fetch(), {}, s.log(), false, 0, false, -1.f, -1.f),
                 std::runtime_error);
}

TEST(TrackPipeline, LockCaptureRetriesLaterFrames) {
    Script s;
    s.width = 640;
    s.height = 360;
    std::vector<float> lock;
    int kinds = 0;
    auto be = s.backend();
    std::vector<int> tried;
    be.set_reid_ref_kind = [&](int) { ++kinds; };
    // No embedding ever succeeds, so tried records the whole series of attempts.
    be.embed_person_aligned = [&](const uint8_t* px, int, int, const PersonBox&, std::vector<float>& e) {
        tried.push_back(px[0]);
        e.clear();
        return false;
    };
    kx2::run_track_pipeline(100, 640, 360, box(10, 10, 100, 100), lock, be, "x.onnx", false, s.fetch(), {},
                            s.log(), false, 98, false, -1, -1);
    EXPECT_EQ(kinds, 2);
    ASSERT_GE(tried.size(), 20u);
    EXPECT_EQ(tried[0], 98);
    EXPECT_EQ(tried[1], 99);
    // Attempts past the end of the clip stay on the last frame, 99.
    EXPECT_EQ(tried[2], 99);
    EXPECT_TRUE(s.logged("Kadrix 2: pre-pass lock embedding NOT captured"));
}

TEST(TrackPipeline, SameIdTwiceOnAFrameKeepsTheLaterBox) {
    Script s;
    s.width = 640;
    s.height = 360;
    s.dets[0] = {box(0, 0, 100, 100)};
    // Two new heads, both 70 wide, so neither can be compared with the first and each starts a
    // track of its own.
    s.dets[1] = {box(300, 0, 370, 100), box(500, 0, 570, 100)};
    // The left one is now 100 wide and can be embedded; it matches the first head, so its track is
    // merged into id 1.
    s.dets[2] = {box(300, 0, 400, 100), box(500, 0, 570, 100)};
    // Now the first head is back at 0 as well, so id 1 has two boxes on this frame.
    s.dets[3] = {box(0, 0, 100, 100), box(300, 0, 400, 100), box(500, 0, 570, 100)};
    auto be = s.backend();
    // Width 100 looks like the first head; width 70 cannot be embedded.
    be.embed_person_aligned = [](const uint8_t*, int, int, const PersonBox& p, std::vector<float>& e) {
        // Rounded so that the exact comparisons below still hold when a box is a fraction of a
        // pixel off.
        const float w = std::round(p.x1 - p.x0);
        if (w == 70.f) return false;
        e = {w == 100.f ? 1.f : 0.f, w == 100.f ? 0.f : 1.f};
        return true;
    };
    std::vector<float> lock;
    const auto r = kx2::run_track_pipeline(4, 640, 360, box(0, 0, 0, 0), lock, be, "", false, s.fetch(), {},
                                           s.log(), false, 0, false, -1, -1);
    ASSERT_EQ(r.track_boxes.size(), 4u);
    int ones = 0;
    for (const auto& tb : r.track_boxes[3])
        if (tb.id == 1) {
            ++ones;
            EXPECT_NEAR(tb.box.x0, 300.f, 5.f);  // the merged track, reported after the first
        }
    EXPECT_EQ(ones, 1);
}

// The Zerirora pipeline called directly on the sliding-skin clip: frame
// prefetch, the prepare-only ending, cancellation, too short clips, missing
// networks and a frame that cannot be fetched.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "sliding_skin_scene.h"
#include "zerirora/zerirora_pipeline.h"

namespace {

using namespace sliding_skin;

// Bundles the inputs, settings and recordings of one pipeline call. The fetch callback can run on
// threads other than the test's, so the counter is atomic and the set of thread ids has a mutex.
struct Call {
    kx2::ZeriroraPipelineConfig cfg;
    std::vector<float> all640;
    std::vector<std::string> log;
    std::set<std::thread::id> fetch_threads;
    std::mutex mu;
    // The default of -1 matches no index inside the clip, so no fetch is made to fail unless a
    // test sets this.
    int fail_frame = -1;
    std::atomic<int> fetches{0};

    explicit Call(int T) {
        const Scene& sc = scene();
        // The same sc.p640 block is appended T times, so the points never move and only the pixels
        // of sc.frames can differ between frames.
        for (int t = 0; t < T; ++t) all640.insert(all640.end(), sc.p640.begin(), sc.p640.end());
        cfg.plate_width = kW;
        cfg.plate_height = kH;
        cfg.fmaps_model_path = fixture("alltracker_standin/alltracker_fmaps.onnx");
        cfg.window_model_path = fixture("alltracker_standin/alltracker_window.onnx");
    }
    kx2::ZeriroraFetchModal modal;
    // Set cfg, modal and fail_frame before calling this, because they are handed over as they
    // stand at that moment. T has to be the count given to the constructor, which sized all640.
    kx2::ZeriroraPipelineResult run(int T, const kx2::ZeriroraProgress& progress = nullptr) {
        const Scene& sc = scene();
        const kx2::ZeriroraFetchFrame fetch = [&](int32_t i, std::vector<uint8_t>& b, int32_t& w, int32_t& h) {
            ++fetches;
            {
                // The lock covers only the insertion and is released before the frame copy, so
                // parallel fetches do not wait on each other's pixels.
                std::lock_guard<std::mutex> lock(mu);
                fetch_threads.insert(std::this_thread::get_id());
            }
            // The range check comes before sc.frames is indexed. A refused fetch returns with b, w
            // and h untouched.
            if (i == fail_frame || i < 0 || i >= static_cast<int>(sc.frames.size())) return false;
            b = sc.frames[i];
            w = kW;
            h = kH;
            return true;
        };
        return kx2::run_zerirora_pipeline(kx2::g_vez_model, T, all640, cfg, nullptr, fetch, modal, progress,
                                          [&](const std::string& s) { log.push_back(s); });
    }
    bool logged(const std::string& text) const {
        for (const auto& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST(ZeriroraPipeline, PrefetchedPrepareOnlyWritesThePackage) {
    ASSERT_TRUE(scene().frames.size() == static_cast<size_t>(kT));
    Call c(kT);
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kx2_zerirora_pipe_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    c.cfg.package_path = dir + "/clip.hlpkg";
    c.cfg.prepare_only = true;
    c.cfg.prefetch_window = 3;
    c.cfg.mesh_hash = c.cfg.source_hash = 7;
    const auto r = c.run(kT);
    EXPECT_EQ(r.message, "prepare_only ok");
    EXPECT_TRUE(r.package_written);
    // A prepare-only run leaves ok false even when it succeeds; package_written and the message
    // carry the outcome.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.birth_mask.size(), 1024u * 1024u);
    EXPECT_GT(r.births, 16);
    EXPECT_EQ(r.reference_count, 1);
    // Prefetch fetched on threads of its own.
    EXPECT_FALSE(c.fetch_threads.count(std::this_thread::get_id()));
    EXPECT_TRUE(c.logged("Zerirora: prepared input package finalized"));
    remove_scratch_dir(dir);
}

TEST(ZeriroraPipeline, SegmentationKeepsBirthsOffHair) {
    // Segmentation maps of every frame: hair over the top quarter of the
    // frame (the upper part of the face), skin below. Births on texels that show hair are excluded.
    auto prepare = [](Call& c) {
        char tmpl[] = "/tmp/kx2_zerirora_pipe_XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        c.cfg.package_path = dir + "/clip.hlpkg";
        c.cfg.prepare_only = true;
        c.cfg.birth_grid = 1;
        c.cfg.grid_spacing = 8;
        c.cfg.mesh_hash = c.cfg.source_hash = 7;
        return dir;
    };
    Call plain(kT);
    const std::string d1 = prepare(plain);
    const auto without = plain.run(kT);
    // With modal left empty the run still completes and logs that the segmentation half had no
    // source.
    EXPECT_TRUE(plain.logged("birth_grid=geo+seg but no modal fetch"));
    Call seg(kT);
    const std::string d2 = prepare(seg);
    int calls = 0;
    seg.modal = [&calls](int32_t, int32_t w, int32_t h, std::vector<uint8_t>& map, int32_t& mw, int32_t& mh,
                         float* box) {
        ++calls;
        // Four rows in one column, stretched by the box over the whole frame: the value 2 covers
        // the top quarter and 1 the remaining three.
        map = {2, 1, 1, 1};
        mw = 1;
        mh = 4;
        box[0] = box[1] = 0;
        box[2] = static_cast<float>(w);
        box[3] = static_cast<float>(h);
        return true;
    };
    const auto with = seg.run(kT);
    EXPECT_EQ(calls, kT);
    EXPECT_TRUE(seg.logged("Zerirora: A1 skin/hair exclusion"));
    // For a grid_spacing of 8 the run is expected to report a spacing of 4.
    EXPECT_EQ(with.birth_spacing, 4.0f);
    EXPECT_GT(with.births, 16);
    EXPECT_LT(with.births, without.births);
    remove_scratch_dir(d1);
    remove_scratch_dir(d2);
}

TEST(ZeriroraPipeline, EarlyStops) {
    {
        Call c(kT);
        // Progress refuses at its first report, and the fetch count of 0 below shows that this
        // happens before any frame is requested.
        const auto r = c.run(kT, [](double) { return false; });
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(r.message, "cancelled");
        EXPECT_EQ(c.fetches.load(), 0);
    }
    {
        // Cancelled inside the tracker: reported as cancelled, never as a
        // tracker failure.
        Call c(kT);
        // Reports below 0.4 let the run go on and the first one at or above it cancels: 0.39
        // continues, 0.4 stops.
        const auto r = c.run(kT, [](double f) { return f < 0.4; });
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(r.message, "cancelled");
        EXPECT_FALSE(c.logged("tracker failed"));
    }
    {
        Call c(2);
        const auto r = c.run(2);
        EXPECT_EQ(r.message, "Zerirora: fewer than 3 frames could be unwrapped");
    }
    {
        Call c(kT);
        // Index 4 lies inside the clip, so the refusal comes from fail_frame and not from the
        // range check, and the message has to name that frame.
        c.fail_frame = 4;
        const auto r = c.run(kT);
        EXPECT_EQ(r.message, "Zerirora: source frame 4 could not be rendered; analysis stopped before tracking");
    }
    {
        Call c(kT);
        c.cfg.prepare_only = true;
        EXPECT_EQ(c.run(kT).message, "Zerirora: prepare_only requires package_path");
    }
    {
        Call c(kT);
        // Only one of the two model paths is emptied, which shows that a single missing network is
        // enough for this ending.
        c.cfg.window_model_path.clear();
        const auto r = c.run(kT);
        EXPECT_EQ(r.message, "Zerirora: AllTracker ONNX models not found");
        EXPECT_GT(r.births, 16);  // the first half's fields stay filled
    }
}

}  // namespace

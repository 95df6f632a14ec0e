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

struct Call {
    kx2::ZeriroraPipelineConfig cfg;
    std::vector<float> all640;
    std::vector<std::string> log;
    std::set<std::thread::id> fetch_threads;
    std::mutex mu;
    int fail_frame = -1;
    std::atomic<int> fetches{0};

    explicit Call(int T) {
        const Scene& sc = scene();
        for (int t = 0; t < T; ++t) all640.insert(all640.end(), sc.p640.begin(), sc.p640.end());
        cfg.plate_width = kW;
        cfg.plate_height = kH;
        cfg.fmaps_model_path = fixture("alltracker_standin/alltracker_fmaps.onnx");
        cfg.window_model_path = fixture("alltracker_standin/alltracker_window.onnx");
    }
    kx2::ZeriroraPipelineResult run(int T, const kx2::ZeriroraProgress& progress = nullptr) {
        const Scene& sc = scene();
        const kx2::ZeriroraFetchFrame fetch = [&](int32_t i, std::vector<uint8_t>& b, int32_t& w, int32_t& h) {
            ++fetches;
            {
                std::lock_guard<std::mutex> lock(mu);
                fetch_threads.insert(std::this_thread::get_id());
            }
            if (i == fail_frame || i < 0 || i >= static_cast<int>(sc.frames.size())) return false;
            b = sc.frames[i];
            w = kW;
            h = kH;
            return true;
        };
        return kx2::run_zerirora_pipeline(kx2::g_vez_model, T, all640, cfg, nullptr, fetch, nullptr, progress,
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
    char tmpl[] = "/tmp/kx2_zerirora_pipe_XXXXXX";
    c.cfg.package_path = std::string(mkdtemp(tmpl)) + "/clip.hlpkg";
    c.cfg.prepare_only = true;
    c.cfg.prefetch_window = 3;
    c.cfg.mesh_hash = c.cfg.source_hash = 7;
    const auto r = c.run(kT);
    EXPECT_EQ(r.message, "prepare_only ok");
    EXPECT_TRUE(r.package_written);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.birth_mask.size(), 1024u * 1024u);
    EXPECT_GT(r.births, 16);
    EXPECT_EQ(r.reference_count, 1);
    // Prefetch fetched on threads of its own.
    EXPECT_FALSE(c.fetch_threads.count(std::this_thread::get_id()));
    EXPECT_TRUE(c.logged("Zerirora: prepared input package finalized"));
}

TEST(ZeriroraPipeline, EarlyStops) {
    {
        Call c(kT);
        const auto r = c.run(kT, [](double) { return false; });
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(r.message, "cancelled");
        EXPECT_EQ(c.fetches.load(), 0);
    }
    {
        Call c(2);
        const auto r = c.run(2);
        EXPECT_EQ(r.message, "Zerirora: fewer than 3 frames could be unwrapped");
    }
    {
        Call c(kT);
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
        c.cfg.window_model_path.clear();
        const auto r = c.run(kT);
        EXPECT_EQ(r.message, "Zerirora: AllTracker ONNX models not found");
        EXPECT_GT(r.births, 16);  // the first half's fields stay filled
    }
}

}  // namespace

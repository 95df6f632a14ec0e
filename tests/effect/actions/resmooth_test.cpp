/*
 * Runs run_resmooth on in-memory clips and checks the records, keys and log lines it leaves
 * behind. A test loads the model first, fills a clip context with store_solve or store_raw, then
 * hands it over together with the services held by a Smoother. The raw poses written by store_raw
 * are the input, while the result is read back from vez_data and the head_pos keys. The last two
 * cases cover a track that has no raw poses yet and a clip that has no solve at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "effect/actions/resmooth.h"
#include "log_capture.h"
#include "model_fixture.h"

using namespace kx2test;

namespace {

// Holds the services together with what they point at: current_params is the address of params and
// the callback captures this, so an instance must stay where it was built. Parameters set after
// construction are still seen, because only the pointer was stored.
struct Smoother {
    kx2::ResmoothServices s;
    std::unordered_map<std::string, double> params;
    std::vector<std::string> invalidated;
    Smoother() {
        s.current_params = &params;
        s.model_ready = [] { return load_model_once(); };
        s.invalidate_zerirora = [this](hostweave::AnalysisContext&, const std::string& r) { invalidated.push_back(r); };
    }
};

// Raw per-frame solves moving steadily in x with alternating jitter.
void store_raw(hostweave::MemoryAnalysisContext& ctx, int n, double jitter) {
    // The solve goes in first so vez_data exists for the frames that then receive a raw pose.
    store_solve(ctx, n);
    for (int k = 0; k < n; ++k) {
        const kx2::VezRecord pose = solved_pose(k);
        kx2::RawPoseRecord raw;
        raw.R = pose.R;
        raw.t = pose.t;
        // Only x is replaced; depth stays that of solved_pose, which the perspective check below
        // divides by.
        raw.t[0] = 0.002 * k + (k % 2 == 0 ? jitter : -jitter);
        raw.joints = pose.joints;
        // Steps of 7 walk the diagonal of a 6x6 matrix (0, 7, ... 35), giving unit weight to each
        // degree of freedom.
        for (int d = 0; d < 6; ++d) raw.information[static_cast<size_t>(d * 7)] = 1.0;
        raw.has_expression = true;
        raw.expression = pose.expression;
        kx2::write_raw_pose_record(ctx, k, raw);
    }
}

// RMS of the second differences of the keyed x translation.
double jitter_of(hostweave::MemoryAnalysisContext& ctx, int n) {
    std::vector<double> x;
    for (int k = 0; k < n; ++k) {
        kx2::VezRecord r;
        EXPECT_TRUE(kx2::decode_vez_record(ctx.records["vez_data"][k], r)) << k;
        x.push_back(r.t[0]);
    }
    double ss = 0.0;
    for (int k = 1; k + 1 < n; ++k) {
        // The steady 0.002 per frame cancels here, leaving four times the jitter: 0.004
        // alternating gives 0.016. The end frames lack a neighbour, hence n - 2 terms, and n must
        // be above 2.
        const double d = x[k - 1] - 2 * x[k] + x[k + 1];
        ss += d * d;
    }
    return std::sqrt(ss / (n - 2));
}

}  // namespace

TEST(Resmooth, StrengthSetsHowMuchJitterStays) {
    ASSERT_TRUE(load_model_once());
    const int n = 24;
    std::vector<double> jitter;
    for (double smoothing : {0.0, 2.0, 20.0}) {
        LogCapture log;
        auto ctx = clip(n);
        store_raw(ctx, n, 0.004);
        Smoother S;
        S.params["smoothing"] = smoothing;
        kx2::run_resmooth(ctx, S.s);
        jitter.push_back(jitter_of(ctx, n));
        EXPECT_EQ(S.invalidated, std::vector<std::string>{"Smooth Pose/Expressions"});
        char want[96];
        std::snprintf(want, sizeof want, "re-smoothed %d frame(s) pose_lam=%.2f expr_lam=0.00 (perspective)", n,
                      smoothing * 0.15);
        EXPECT_TRUE(log.has(want)) << log.text();
    }
    EXPECT_NEAR(jitter[0], 0.016, 1e-6);  // untouched: +-0.004 alternating
    EXPECT_LT(jitter[1], 0.8 * jitter[0]);
    EXPECT_LT(jitter[2], jitter[1]);
}

TEST(Resmooth, UsesTheTracksOwnCameraAndProjection) {
    ASSERT_TRUE(load_model_once());
    {
        // Parameters say perspective; the stored track is orthographic.
        LogCapture log;
        auto ctx = clip(4);
        store_raw(ctx, 4, 0.0);
        kx2::write_track_camera_record(ctx, kx2::TrackCameraKind::Ortho, kx2::CameraK{});
        Smoother S;
        S.params["camera_model"] = 0;
        S.params["smoothing"] = 2.9;  // truncated: 2 x 0.15
        kx2::run_resmooth(ctx, S.s);
        EXPECT_TRUE(log.has("pose_lam=0.30 expr_lam=0.00 (weak-persp)")) << log.text();
        // Frame 1 sits at x = 0.002, which the orthographic track takes as pixels directly, with
        // no focal length or centre offset.
        EXPECT_NEAR(ctx.point_keys["head_pos"][1].first, 0.002 / 1920.0 * 100.0, 1e-9);
    }
    {
        // A perspective track keys head positions through its own camera,
        // not the default one of the plate.
        auto ctx = clip(4);
        store_raw(ctx, 4, 0.0);
        Smoother S;
        S.params["camera_model"] = 1;  // stale parameter: the record decides
        kx2::run_resmooth(ctx, S.s);
        const kx2::VezRecord p = solved_pose(2);
        // Frame 2 has x = 0.004, projected with focal length 1500 and centre 960, then turned into
        // a percentage of the 1920 width.
        const double u = 1500.0 * 0.004 / p.t[2] + 960.0;
        EXPECT_NEAR(ctx.point_keys["head_pos"][2].first, u / 1920.0 * 100.0, 1e-6);
    }
}

TEST(Resmooth, SeedsTheRawCacheFromALoadedTrack) {
    ASSERT_TRUE(load_model_once());
    LogCapture log;
    auto ctx = clip(5);
    store_solve(ctx, 5, {3});
    Smoother S;
    kx2::run_resmooth(ctx, S.s);
    EXPECT_TRUE(log.has("Kadrix 2: seeded raw-pose cache from vez_data (Load Track / copied effect had none)"));
    // Frame 3 is the unsolved one, so it gets no raw pose although the trust records cover all
    // five frames.
    EXPECT_EQ(ctx.records["kx2_raw_pose"].size(), 4u);
    EXPECT_EQ(ctx.records["kx2_raw_pose"].count(3), 0u);
    EXPECT_EQ(ctx.records["kx2_expr_trust"].size(), 5u);
    LogCapture again;
    kx2::run_resmooth(ctx, S.s);
    EXPECT_FALSE(again.has("seeded raw-pose cache"));
}

TEST(Resmooth, NothingToSmoothWritesNothing) {
    ASSERT_TRUE(load_model_once());
    LogCapture log;
    auto ctx = clip(3);
    Smoother S;
    kx2::run_resmooth(ctx, S.s);
    EXPECT_TRUE(log.has("there's no solve on this effect - run Analyze or Load Track first."));
    EXPECT_TRUE(ctx.records.empty() && ctx.float_keys.empty());
    EXPECT_TRUE(S.invalidated.empty());
}

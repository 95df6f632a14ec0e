/*
 * Checks the cleanup that deletes keys over a span of frames and rebuilds the mesh and shelf
 * records from the frames on either side. Records are built byte by byte with vez and shelf,
 * stored in the context of a Clip, and read back by slot number after run_track_cleanup. The span
 * comes from the cleanup_in and cleanup_out parameters or from the playhead, depending on the flag
 * passed. The helpers below that entry point, kx2_slerp_R, read_vez_at, read_shelf_at and
 * blend_slots, are also called directly with small known inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "effect/params/record_interpolation.h"
#include "effect/actions/track_cleanup.h"
#include "log_capture.h"
#include "src/memory_analysis_context.h"

using namespace kx2test;

namespace {

// Row-major, so the angle comes back as atan2(R[3], R[0]).
void rot_z(double deg, double R[9]) {
    const double a = deg * M_PI / 180.0;
    const double r[9] = {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
    std::memcpy(R, r, sizeof r);
}

// Builds a full record of 416 eight-byte slots. Slot 0 carries the tag, slots 1 to 9 the rotation,
// and each later slot i holds base + i, so a value read from the wrong slot or the wrong neighbour
// shows up.
std::vector<uint8_t> vez(double yaw_deg, double base) {
    std::vector<uint8_t> b(3328, 0);
    const uint32_t tag = kx2::kVezArbTag;
    std::memcpy(b.data(), &tag, 4);
    double s[416] = {};
    rot_z(yaw_deg, s + 1);
    for (int i = 10; i < 416; ++i) s[i] = base + i;
    // Copying starts at slot 1 so the tag already written in slot 0 survives.
    std::memcpy(b.data() + 8, s + 1, 415 * 8);
    return b;
}

// Same start as a mesh record, the tag in slot 0 and the rotation from slot 1, but it ends there:
// 8 + 72 = 80 bytes.
std::vector<uint8_t> shelf(double deg) {
    std::vector<uint8_t> b(80, 0);
    const uint32_t tag = kx2::kShelfArbTag;
    std::memcpy(b.data(), &tag, 4);
    double R[9];
    rot_z(deg, R);
    std::memcpy(b.data() + 8, R, 72);
    return b;
}

double slot(const std::vector<uint8_t>& b, int i) {
    double v;
    std::memcpy(&v, b.data() + 8 * i, 8);
    return v;
}

// Slots 4 and 1 are R[3] and R[0], in mesh and shelf records alike.
double angle_z(const std::vector<uint8_t>& b) { return std::atan2(slot(b, 4), slot(b, 1)) * 180.0 / M_PI; }

// A clip of n frames with pose and head keys on each one but no mesh or shelf records; tests add
// those they need. The services hold pointers to this object's own members, so it must not be
// copied or moved.
struct Clip {
    hostweave::MemoryAnalysisContext ctx;
    std::unordered_map<std::string, double> params;
    std::vector<std::string> invalidated;
    kx2::TrackCleanupServices services;

    explicit Clip(int n) : ctx(64, 64, std::vector<std::vector<uint8_t>>(static_cast<size_t>(n))) {
        services.current_params = &params;
        services.invalidate_zerirora = [this](hostweave::AnalysisContext&, const std::string& why) {
            invalidated.push_back(why);
        };
        for (int k = 0; k < n; ++k) {
            for (const char* id : {"pitch", "yaw", "roll", "scale"}) ctx.float_keys[id][k] = k;
            ctx.point_keys["head_pos"][k] = {50.0, 50.0};
        }
    }
    bool has_vez(int k) { return ctx.records["vez_data"].count(k) != 0; }
};

}  // namespace

TEST(TrackCleanup, SlerpKnownAnswers) {
    double A[9], B[9], out[9];
    rot_z(0, A);
    rot_z(90, B);
    kx2::kx2_slerp_R(A, B, 0.5, out);
    EXPECT_NEAR(std::atan2(out[3], out[0]) * 180 / M_PI, 45.0, 1e-9);
    kx2::kx2_slerp_R(A, B, 0.0, out);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(out[i], A[i], 1e-12);
    kx2::kx2_slerp_R(A, B, 1.0, out);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(out[i], B[i], 1e-12);
    // Equal rotations: linear weights give the rotation itself.
    kx2::kx2_slerp_R(B, B, 0.3, out);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(out[i], B[i], 1e-12);
    // Half a turn apart (trace -1 path): still a rotation.
    rot_z(180, B);
    kx2::kx2_slerp_R(A, B, 0.5, out);
    for (double v : out) EXPECT_TRUE(std::isfinite(v));
    // For a turn about z the upper-left 2x2 block has determinant 1, whichever way round the half
    // turn was taken.
    EXPECT_NEAR(out[0] * out[4] - out[1] * out[3], 1.0, 1e-9);
    // The shorter arc: 170 to -170 degrees passes through 180.
    rot_z(170, A);
    rot_z(-170, B);
    kx2::kx2_slerp_R(A, B, 0.5, out);
    // 180 and -180 are the same rotation and atan2 may return either, hence the absolute value.
    EXPECT_NEAR(std::fabs(std::atan2(out[3], out[0]) * 180 / M_PI), 180.0, 1e-9);
}

TEST(TrackCleanup, RangeInterpolatesBetweenNeighbours) {
    LogCapture log;
    Clip c(20);
    // Frame 9 differs from all others, and frames 10 to 12 start with the values of frame 13, so a
    // frame left as it was fails the blend checks below.
    for (int k = 0; k < 20; ++k) c.ctx.records["vez_data"][k] = vez(k == 9 ? 0.0 : 80.0, k == 9 ? 0.0 : 400.0);
    c.ctx.records["vez_shelf_data"][9] = shelf(0);
    c.ctx.records["vez_shelf_data"][13] = shelf(40);
    c.params["cleanup_in"] = 12.7;  // truncated toward zero, either order
    c.params["cleanup_out"] = 10;
    kx2::run_track_cleanup(c.ctx, false, c.services);

    EXPECT_TRUE(log.has("Track Cleanup: frames 10..12 (range)"));
    EXPECT_TRUE(log.has("Track Cleanup: done. Re-run Analyze Zerirora to rebuild the fold."));
    EXPECT_EQ(c.invalidated, std::vector<std::string>{"Track Cleanup"});
    for (const char* id : {"pitch", "yaw", "roll", "scale"}) {
        // The keys inside the span are removed and not rebuilt, while frame 13, just outside,
        // keeps its own.
        EXPECT_EQ(c.ctx.float_keys[id].count(10) + c.ctx.float_keys[id].count(12), 0u) << id;
        EXPECT_EQ(c.ctx.float_keys[id].count(13), 1u) << id;
    }
    EXPECT_EQ(c.ctx.point_keys["head_pos"].count(11), 0u);
    for (int j = 10; j <= 12; ++j) {
        // The survivors are frames 9 and 13, four apart. Frame 10 gives t = 0.25, so 20 degrees
        // and 110 in slot 10.
        const double t = (j - 9) / 4.0;
        const auto& r = c.ctx.records["vez_data"][j];
        ASSERT_EQ(r.size(), 3328u);
        EXPECT_NEAR(angle_z(r), 80.0 * t, 1e-9) << j;
        EXPECT_NEAR(slot(r, 10), 400.0 * t + 10, 1e-9) << j;
        EXPECT_NEAR(slot(r, 407), 400.0 * t + 407, 1e-9) << j;
        // Neck, teeth and the mouth rig come from the neighbours too.
        for (int i : {408, 410, 411, 413, 415}) EXPECT_NEAR(slot(r, i), 400.0 * t + i, 1e-9) << j << " " << i;
        const auto& sh = c.ctx.records["vez_shelf_data"][j];
        ASSERT_EQ(sh.size(), 80u);
        EXPECT_NEAR(angle_z(sh), 40.0 * t, 1e-9) << j;
    }
}

TEST(TrackCleanup, PlayheadAtFirstFrameHoldsTheNextPose) {
    LogCapture log;
    Clip c(5);
    for (int k = 0; k < 5; ++k) c.ctx.records["vez_data"][k] = vez(30.0, 100.0);
    c.ctx.records["vez_shelf_data"][1] = shelf(15);
    c.ctx.current_index = 0;
    kx2::run_track_cleanup(c.ctx, true, c.services);
    EXPECT_TRUE(log.has("Track Cleanup: frames 0..0 (playhead)"));
    const auto& r = c.ctx.records["vez_data"][0];
    EXPECT_NEAR(angle_z(r), 30.0, 1e-9);
    EXPECT_NEAR(slot(r, 200), 300.0, 1e-9);
    EXPECT_NEAR(slot(r, 409), 509.0, 1e-9);  // the neck held from the next pose
    // Frame 0 had no shelf record before the run, so these 15 degrees can only come from frame 1.
    EXPECT_NEAR(angle_z(c.ctx.records["vez_shelf_data"][0]), 15.0, 1e-9);
}

TEST(TrackCleanup, RangesClampAndEdgeRuns) {
    struct Case {
        double in, out;
        int first, last;
    };
    // On ten frames, both ends above the clip collapse onto frame 9, both below onto frame 0, and
    // -2..99 becomes 0..9. No mesh records exist here, so there is nothing to blend from.
    for (const Case& k : {Case{50, 40, 9, 9}, Case{-3, -8, 0, 0}, Case{-2, 99, 0, 9}}) {
        LogCapture log;
        Clip c(10);
        c.params["cleanup_in"] = k.in;
        c.params["cleanup_out"] = k.out;
        kx2::run_track_cleanup(c.ctx, false, c.services);
        EXPECT_TRUE(log.has("Track Cleanup: frames " + std::to_string(k.first) + ".." + std::to_string(k.last) +
                            " (range)"));
        EXPECT_TRUE(log.has("no surviving mesh keys either side of the range"));
    }
    {
        LogCapture log;
        Clip c(1);
        c.ctx.records["vez_data"][0] = vez(10, 1);
        kx2::run_track_cleanup(c.ctx, false, c.services);  // no parameters: range 0..0
        // With no neighbour on either side the record is still removed, not kept as it was.
        EXPECT_FALSE(c.has_vez(0));
        EXPECT_EQ(c.ctx.float_keys["pitch"].count(0), 0u);
        EXPECT_TRUE(log.has("the mesh has nothing to interpolate from"));
        EXPECT_TRUE(log.has("Track Cleanup: done."));
    }
    {
        LogCapture log;
        Clip c(3);
        // A playhead outside the clip is not clamped as a range is: the run stops before it
        // touches a key or invalidates anything.
        c.ctx.current_index = -1;
        kx2::run_track_cleanup(c.ctx, true, c.services);
        EXPECT_TRUE(log.has("Track Cleanup: the playhead is outside the clip"));
        EXPECT_EQ(c.ctx.float_keys["pitch"].size(), 3u);
        EXPECT_TRUE(c.invalidated.empty());
    }
    {
        LogCapture log;
        Clip c(0);
        kx2::run_track_cleanup(c.ctx, true, c.services);
        EXPECT_TRUE(log.has("Track Cleanup: no clip"));
    }
}

TEST(TrackCleanup, NeighbourRecordsMustBeWholeAndTagged) {
    Clip c(4);
    c.ctx.records["vez_data"][0] = std::vector<uint8_t>(3263, 0);
    auto bad = vez(10, 1);
    // Flipping one bit of the tag is enough to have a full-length record refused.
    bad[0] ^= 1;
    c.ctx.records["vez_data"][3] = bad;
    kx2::VezArbSlots out{};
    out[5] = 7.0;
    EXPECT_FALSE(kx2::read_vez_at(c.ctx, 0, out));
    EXPECT_FALSE(kx2::read_vez_at(c.ctx, 3, out));
    EXPECT_FALSE(kx2::read_vez_at(c.ctx, 2, out));
    // A refused read leaves the caller's slots as they were.
    EXPECT_EQ(out[5], 7.0);
    auto short_ok = vez(10, 1);
    // 3264 bytes is 408 slots, the shortest record accepted here. Slots 408 and up are then 0.
    short_ok.resize(3264);
    c.ctx.records["vez_data"][2] = short_ok;
    ASSERT_TRUE(kx2::read_vez_at(c.ctx, 2, out));
    EXPECT_EQ(out[407], 408.0);
    EXPECT_EQ(out[408], 0.0);
    kx2::ShelfRotation sh{};
    c.ctx.records["vez_shelf_data"][1] = std::vector<uint8_t>(79, 0);
    EXPECT_FALSE(kx2::read_shelf_at(c.ctx, 1, sh));
}

TEST(TrackCleanup, MouthRigSwitchFollowsTheNearerSide) {
    kx2::VezArbSlots P{}, N{};
    P[411] = 2.0;   // teeth
    N[411] = 4.0;
    P[412] = 1.0;   // one-jaw on before the range only
    P[413] = 0.3;
    P[414] = 0.1;
    P[415] = 5.0;
    kx2::VezArbSlots r{};
    kx2::blend_slots(P, N, 0.25, r);
    // 2.0 + 0.25 * (4.0 - 2.0): the teeth slot blends whatever the rig switch says.
    EXPECT_DOUBLE_EQ(r[411], 2.5);
    EXPECT_EQ(r[412], 1.0);
    EXPECT_DOUBLE_EQ(r[413], 0.3);  // the side that has the rig on
    EXPECT_DOUBLE_EQ(r[415], 5.0);
    kx2::blend_slots(P, N, 0.75, r);
    // Past the midpoint the switch follows N, which has it off.
    EXPECT_EQ(r[412], 0.0);
    N[412] = 1.0;
    N[413] = 0.7;
    kx2::blend_slots(P, N, 0.75, r);
    EXPECT_EQ(r[412], 1.0);
    // With the rig on at both sides its values blend again: 0.3 + 0.75 * 0.4 = 0.6.
    EXPECT_DOUBLE_EQ(r[413], 0.6);
}

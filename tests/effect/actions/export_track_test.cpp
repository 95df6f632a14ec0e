/*
 * Runs the track export against an in-memory context and checks the saved files and the log. The
 * record builders write values that encode their own frame and slot, so a value read back through
 * LoadTrackSidecar shows exactly where it came from. Fixture supplies the services, with a fake
 * pose override that leaves visible marks in the record, and zerirora() adds an optional
 * dense-track cache. The tests cover early exits, merging of keys and camera, the paired sidecar
 * file, and the rule that a failed or cancelled export leaves earlier files untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "effect/actions/export_track.h"
#include "effect/params/param_ui.h"
#include "effect/params/record_interpolation.h"
#include "effect/actions/track_file.h"
#include "src/memory_analysis_context.h"
#include "log_capture.h"
#include "test_files.h"

using namespace kx2test;

namespace {

// Writes little-endian at a byte offset, whereas put_f64 below takes the index of an 8-byte slot.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_f64(std::vector<uint8_t>& b, size_t slot, double v) { std::memcpy(b.data() + 8 * slot, &v, 8); }

// Slot s of frame k holds k * 1000 + s, so slot 411 of frame 1 reads 1411. The tag occupies slot
// 0. Values stop at slot 415, the end of a 3328-byte record, and further bytes stay zero.
std::vector<uint8_t> vez_record(int frame, size_t size) {
    std::vector<uint8_t> b(size, 0);
    put_u32(b, 0, kx2::kVezArbTag);
    const size_t slots = std::min<size_t>(size / 8, 416);
    for (size_t s = 1; s < slots; ++s) put_f64(b, s, frame * 1000.0 + s);
    return b;
}

// The fixed fy, cx and cy differ from the default camera's 1920, 960 and 540, so a test can tell
// which camera was used.
std::vector<uint8_t> camera_record(uint32_t tag, double fx) {
    std::vector<uint8_t> b(40, 0);
    put_u32(b, 0, tag);
    put_f64(b, 1, fx);
    put_f64(b, 2, 1800.0);
    put_f64(b, 3, 955.0);
    put_f64(b, 4, 545.0);
    return b;
}

// The callbacks capture this, so a Fixture must stay where it was built. Tests change records,
// keys or single services before the run.
struct Fixture {
    hostweave::MemoryAnalysisContext ctx;
    kx2::ExportTrackServices services;
    std::string path;
    bool dialog_shown = false;
    std::vector<kx2::CameraK> override_K;  // fx of the camera handed to the override, one per call
    int override_calls = 0;

    explicit Fixture(int n, const std::string& name)
        : ctx(1920, 1080, std::vector<std::vector<uint8_t>>(static_cast<size_t>(n))), path(scratch(name)) {
        services.save_path = [this] {
            dialog_shown = true;
            return path;
        };
        services.model_ready = [] { return true; };
        // Instead of solving a pose, the fake writes the pitch key to R[0] and the head x key to
        // t[0]. Those two values in the saved track then prove which frame's keys arrived.
        services.apply_pose_override = [this](kx2::VezRecord& r, const kx2::PoseOverride& po,
                                              const std::vector<double>&, bool, const kx2::CameraK* K, int, double,
                                              int) {
            ++override_calls;
            // A null camera is recorded as all -1 so that it cannot be mistaken for a real one.
            override_K.push_back(K ? *K : kx2::CameraK{-1, -1, -1, -1});
            r.R[0] = po.pitch_deg;
            r.t[0] = po.head_pos_x;
        };
        // 2032 bytes are 254 slots: the tag and 253 identity values. Value i sits in slot i + 1 as
        // 0.001 * (i + 1), so the last one is 0.253.
        std::vector<uint8_t> id(2032, 0);
        put_u32(id, 0, 0x49444E54u);
        for (size_t s = 1; s <= 253; ++s) put_f64(id, s, 0.001 * s);
        ctx.records["vez_identity"][0] = id;
    }
    // Sets all five keys of one frame. A frame lacking one of them counts as having no readable
    // keys.
    void keys(int k, double pitch, double head_x) {
        ctx.float_keys["pitch"][k] = pitch;
        ctx.float_keys["yaw"][k] = 1.0;
        ctx.float_keys["roll"][k] = 2.0;
        ctx.float_keys["scale"][k] = 3.0;
        ctx.point_keys["head_pos"][k] = {head_x, 40.0};
    }
};

// Stores the cache with a 16-byte state record: tag, the value 1, cache size in bytes and the
// FNV-1a hash of the cache. Passing good_hash as false shifts the hash by one, so the cache no
// longer matches its state.
void zerirora(Fixture& f, const std::vector<uint8_t>& cache, bool good_hash) {
    std::vector<uint8_t> state(16, 0);
    put_u32(state, 0, 0x484C5354u);
    put_u32(state, 4, 1);
    put_u32(state, 8, static_cast<uint32_t>(cache.size()));
    put_u32(state, 12, at::Fnv1a32(cache.data(), cache.size()) + (good_hash ? 0 : 1));
    f.ctx.records["zerirora_state"][0] = state;
    f.ctx.records["zerirora_cache"][0] = cache;
    // A fake fold cache: its first byte is the frame count.
    f.services.fold_tracks.frames = [](const std::vector<uint8_t>& c) { return c.empty() ? -1 : int(c[0]); };
    f.services.fold_tracks.rebuild = [](const std::vector<uint8_t>&) { return true; };
    // Writes the cache bytes unchanged, which lets a test compare the sidecar file directly with
    // the record.
    f.services.fold_tracks.save = [](const std::vector<uint8_t>& c, const std::string& p, std::string&) {
        write_file(p, c);
        return true;
    };
}

}  // namespace

TEST(ExportTrack, NoFramesShowsNoDialog) {
    LogCapture log;
    Fixture f(0, "none.kxtrack");
    kx2::run_export_track(f.ctx, f.services);
    EXPECT_FALSE(f.dialog_shown);
    EXPECT_TRUE(log.has("Export Track: no frames"));
}

TEST(ExportTrack, CancelledDialogWritesNothing) {
    LogCapture log;
    Fixture f(2, "cancel.kxtrack");
    // A valid record makes sure the cancelled dialog is what stops the export.
    f.ctx.records["vez_data"][0] = vez_record(0, 3328);
    f.services.save_path = [] { return std::string(); };
    kx2::run_export_track(f.ctx, f.services);
    EXPECT_FALSE(exists(f.path));
    EXPECT_EQ(log.text().find("Export Track"), std::string::npos);
}

TEST(ExportTrack, NoValidFramesWritesNoFile) {
    LogCapture log;
    Fixture f(3, "empty.kxtrack");
    // 3263 bytes is one less than the shortest record accepted elsewhere in these tests, 3264.
    // Frame 0 has no record at all, so the three frames cover missing, short and wrongly tagged.
    f.ctx.records["vez_data"][1] = std::vector<uint8_t>(3263, 0);  // too short
    auto wrong_tag = vez_record(2, 3328);
    put_u32(wrong_tag, 0, 0x12345678u);
    f.ctx.records["vez_data"][2] = wrong_tag;
    kx2::run_export_track(f.ctx, f.services);
    EXPECT_TRUE(log.has("Export Track: no valid frames - nothing exported"));
    EXPECT_FALSE(exists(f.path));
}

TEST(ExportTrack, FramesKeysCameraAndRecordSizes) {
    LogCapture log;
    Fixture f(4, "main.kxtrack");
    f.ctx.records["vez_track_k"][0] = camera_record(0x53484F54u, 0.0);  // perspective without a focal length
    // Three accepted sizes: 3264 ends after the joints, 3328 is the full record, and 3400 carries
    // extra bytes that are ignored. Frame 2 is left out to give an invalid frame.
    f.ctx.records["vez_data"][0] = vez_record(0, 3264);
    f.ctx.records["vez_data"][1] = vez_record(1, 3328);
    f.ctx.records["vez_data"][3] = vez_record(3, 3400);
    f.keys(0, 11.0, 60.0);
    f.keys(1, 12.0, 61.0);
    f.keys(3, 13.0, 62.0);
    f.ctx.point_keys["head_pos"].erase(3);  // frame 3 lacks one key
    kx2::run_export_track(f.ctx, f.services);

    kx2::TrackSidecar sc;
    std::string err;
    ASSERT_TRUE(kx2::LoadTrackSidecar(sc, f.path, &err)) << err << "\n" << log.text();
    EXPECT_EQ(sc.num_frames, 4);
    // A zero fx replaces the whole camera in the file, so the record's 1800, 955 and 545 are gone
    // too.
    EXPECT_EQ(sc.K.fx, 1920.0);  // the default camera for a square-pixel 1920 x 1080 plate
    EXPECT_EQ(sc.K.fy, 1920.0);
    EXPECT_EQ(sc.K.cx, 960.0);
    EXPECT_EQ(sc.K.cy, 540.0);
    EXPECT_EQ(sc.plate_w, 1920);
    EXPECT_FALSE(sc.ortho);
    EXPECT_DOUBLE_EQ(sc.identity[252], 0.253);
    // Only frames 0 and 1 have both a record and a full set of keys.
    ASSERT_EQ(f.override_calls, 2);
    EXPECT_EQ(f.override_K[0].fx, 0.0);   // the override gets the record's own camera
    EXPECT_EQ(f.override_K[0].fy, 1800.0);

    EXPECT_TRUE(sc.frames[0].valid);
    EXPECT_EQ(sc.frames[0].R[0], 11.0);        // overridden
    EXPECT_EQ(sc.frames[0].t[0], 60.0);
    EXPECT_EQ(sc.frames[0].R[1], 2.0);         // slot 2
    // Expression starts at slot 13, so index 382 is slot 395. Joints follow from slot 396, neck_t
    // from 408 and teeth_mm in 411.
    EXPECT_EQ(sc.frames[0].expression[382], 395.0);
    EXPECT_EQ(sc.frames[0].joints[11], 407.0);
    EXPECT_EQ(sc.frames[0].neck_t[0], 0.0);    // a 3,264-byte record ends after the joints
    EXPECT_EQ(sc.frames[0].teeth_mm, 0.0);
    EXPECT_EQ(sc.frames[1].teeth_mm, 1411.0);
    // Frame 0 has no teeth value, yet the flag is set, so it does not need every frame to carry
    // one.
    EXPECT_TRUE(sc.teeth);
    EXPECT_FALSE(sc.frames[2].valid);
    EXPECT_EQ(sc.frames[3].R[0], 3001.0);      // the solve's own pose
    EXPECT_EQ(sc.frames[3].neck_t[2], 3410.0);

    // The denominator counts the valid frames, 3, not the clip length of 4.
    EXPECT_TRUE(log.has("Export Track: Head Tracking keys applied on 2/3 frames (new-way, sens=0.15)"));
    EXPECT_TRUE(log.has("Export Track: 1 frame(s) had no readable Head Tracking keys; those frames exported the "
                        "solve's own pose"));
    EXPECT_TRUE(log.has("Export Track: 3/4 frames 1920x1080 -> " + f.path));
    EXPECT_FALSE(exists(f.path + ".stage"));
    EXPECT_FALSE(exists(f.path + ".bak"));
}

TEST(ExportTrack, OrthoOldWayAndModelMissing) {
    LogCapture log;
    Fixture f(2, "ortho.kxtrack");
    f.ctx.records["vez_track_k"][0] = camera_record(0x4F525448u, 0.0);
    f.ctx.records["vez_data"][0] = vez_record(0, 3328);
    f.ctx.records["vez_data"][1] = vez_record(1, 3328);
    f.keys(0, 5.0, 50.0);
    f.keys(1, 5.0, 50.0);
    // A zero pose_rebuild selects the old way, and the sensitivity is a percentage: 40 is logged
    // as 0.40.
    f.services.pose_rebuild = 0.0;
    f.services.pos_sensitivity = 40.0;
    // Without the model the override is not called even though both frames have keys. They are
    // reported as unreadable, and the export goes on with the solve's own poses.
    f.services.model_ready = [] { return false; };
    kx2::run_export_track(f.ctx, f.services);
    EXPECT_EQ(f.override_calls, 0);
    EXPECT_TRUE(log.has("applied on 0/2 frames (old-way, sens=0.40)"));
    EXPECT_TRUE(log.has("Export Track: 2 frame(s) had no readable Head Tracking keys"));
    EXPECT_TRUE(log.has("Export Track: 2/2 frames 1920x1080 ortho -> " + f.path));
    kx2::TrackSidecar sc;
    ASSERT_TRUE(kx2::LoadTrackSidecar(sc, f.path));
    EXPECT_TRUE(sc.ortho);
    EXPECT_EQ(sc.K.fx, 1920.0);
}

TEST(ExportTrack, DenseTracksGoAlongOnlyWhenIntact) {
    struct Case {
        const char* name;
        uint8_t cache_frames;
        bool good_hash;
        bool with_tracks;
        const char* error;  // logged, or null
    };
    // The clip has three frames. A cache claiming two is reported as an error, whereas a hash
    // mismatch drops the cache without that message. The track itself is written in all three
    // cases.
    const Case cases[] = {
        {"intact", 3, true, true, nullptr},
        {"frame_mismatch", 2, true, false,
         "Export Track: embedded Zerirora cache frame count does not match; exported .kxtrack only"},
        {"bad_hash", 3, false, false, nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Fixture f(3, std::string("dense_") + c.name + ".kxtrack");
        const std::string A = kx2_sibling_path(f.path, ".attracks");
        write_file(A, {'o', 'l', 'd'});  // an older dense-track file never outlives its track
        for (int k = 0; k < 3; ++k) f.ctx.records["vez_data"][k] = vez_record(k, 3328);
        zerirora(f, {c.cache_frames, 9, 9, 9}, c.good_hash);
        kx2::run_export_track(f.ctx, f.services);
        EXPECT_TRUE(exists(f.path)) << c.name;
        // For the two rejected caches this also proves that the older file was removed, since it
        // existed before the run.
        EXPECT_EQ(exists(A), c.with_tracks) << c.name;
        if (c.with_tracks) {
            EXPECT_EQ(read_file(A), (std::vector<uint8_t>{c.cache_frames, 9, 9, 9}));
            EXPECT_TRUE(log.has("Export Track: Zerirora sidecar -> " + A));
        }
        if (c.error) {
            EXPECT_TRUE(log.has(c.error)) << c.name;
        } else {
            EXPECT_FALSE(log.has("[ERROR] Export Track: embedded")) << c.name;
        }
        EXPECT_FALSE(exists(A + ".stage")) << c.name;
        EXPECT_FALSE(exists(A + ".bak")) << c.name;
    }
}

TEST(ExportTrack, FailedTracksWriteKeepsPreviousFiles) {
    LogCapture log;
    Fixture f(2, "keep.kxtrack");
    const std::string A = kx2_sibling_path(f.path, ".attracks");
    write_file(f.path, {'o', 'l', 'd'});
    write_file(A, {'o', 'l', 'd'});
    for (int k = 0; k < 2; ++k) f.ctx.records["vez_data"][k] = vez_record(k, 3328);
    zerirora(f, {2, 1}, true);
    // The save callback receives the ".stage" path, so its failure comes before either target is
    // replaced. The track has to be held back too, or a new track would sit beside old dense
    // tracks.
    f.services.fold_tracks.save = [](const std::vector<uint8_t>&, const std::string& p, std::string& err) {
        err = "cannot write " + p;
        return false;
    };
    kx2::run_export_track(f.ctx, f.services);
    EXPECT_TRUE(log.has("Export Track: Zerirora sidecar: cannot write " + A + ".stage"));
    EXPECT_EQ(read_file(f.path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(read_file(A), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_FALSE(exists(f.path + ".stage"));
}

TEST(ExportTrack, CancelDuringScanLeavesTheUsersFileAlone) {
    LogCapture log;
    Fixture f(4, "stopped.kxtrack");
    write_file(f.path, {'o', 'l', 'd'});
    for (int k = 0; k < 4; ++k) f.ctx.records["vez_data"][k] = vez_record(k, 3328);
    // The hook stops the run once the fraction reaches 0.5, while frames are still being scanned.
    f.ctx.progress_hook = [](double fraction) { return fraction < 0.5; };
    kx2::run_export_track(f.ctx, f.services);
    EXPECT_EQ(read_file(f.path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_FALSE(exists(f.path + ".stage"));
    EXPECT_TRUE(log.has("Export Track: cancelled - nothing written"));
    // Frames gathered before the stop are not saved as a shorter track.
    EXPECT_FALSE(log.has("Export Track: 2/4 frames"));
}

TEST(ExportTrack, NonFiniteValuesNeverReachTheFile) {
    {
        LogCapture log;
        Fixture f(3, "nan_frame.kxtrack");
        for (int k = 0; k < 3; ++k) f.ctx.records["vez_data"][k] = vez_record(k, 3328);
        // Slot 200 is expression value 187 of frame 1. A single NaN makes that frame invalid,
        // while the other two are exported as usual.
        put_f64(f.ctx.records["vez_data"][1], 200, std::nan(""));
        kx2::run_export_track(f.ctx, f.services);
        EXPECT_TRUE(log.has("Export Track: 1 frame(s) held pose values that are not finite; exported as unsolved"));
        kx2::TrackSidecar sc;
        ASSERT_TRUE(kx2::LoadTrackSidecar(sc, f.path));
        EXPECT_TRUE(sc.frames[0].valid);
        EXPECT_FALSE(sc.frames[1].valid);
        EXPECT_TRUE(log.has("Export Track: 2/3 frames"));
    }
    {
        LogCapture log;
        Fixture f(2, "nan_camera.kxtrack");
        // A NaN focal length is not swapped for the default as a zero one is. The camera applies
        // to all frames, so the save is refused as a whole.
        f.ctx.records["vez_track_k"][0] = camera_record(0x53484F54u, std::nan(""));
        for (int k = 0; k < 2; ++k) f.ctx.records["vez_data"][k] = vez_record(k, 3328);
        kx2::run_export_track(f.ctx, f.services);
        EXPECT_TRUE(log.has("Export Track: SaveTrackSidecar: camera or identity holds a value that is not finite"));
        EXPECT_FALSE(exists(f.path));
        EXPECT_FALSE(exists(f.path + ".stage"));
    }
}

/*
 * Tests loading a track file into a clip's records and keyframes, from finding the path to the
 * event sent at the end. Loader supplies the services and keeps the events and invalidations they
 * receive, so a test can read the result of a load as well as what was written to the clip.
 * track_file makes files with a chosen plate size, gaps and camera kind, and one test loads what
 * the exporter itself wrote. Refused loads must leave the clip without records or keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "effect/actions/export_track.h"
#include "effect/actions/landmark_file.h"
#include "effect/actions/landmark_sidecar.h"
#include "effect/actions/load_track.h"
#include "effect/actions/track_file.h"
#include "model/onejaw_file.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "test_files.h"

using namespace kx2test;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The callbacks capture this, and the services point at params, so a Loader must stay where it was
// built and not be copied.
struct Loader {
    kx2::LoadTrackServices s;
    std::unordered_map<std::string, double> params;
    std::vector<Pairs> events;
    std::vector<std::string> invalidated;
    Loader() {
        s.model_ready = [] { return load_model_once(); };
        s.current_params = &params;
        s.invalidate_zerirora = [this](hostweave::AnalysisContext&, const std::string& r) { invalidated.push_back(r); };
        s.send_event = [this](const char* name, const Pairs& p) {
            // The event name is checked here, once for every load in these tests.
            EXPECT_STREQ(name, "kadrix2_load_track");
            events.push_back(p);
        };
    }
    std::string value(const std::string& key) const {
        for (const auto& kv : events.back())
            if (kv.first == key) return kv.second;
        return "<none>";
    }
};

// Writes a track file of n frames solved on a w x h plate.
std::string track_file(const std::string& name, int n, int w, int h, const std::vector<int>& gaps = {},
                       bool ortho = false) {
    kx2::TrackSidecar sc;
    sc.num_frames = n;
    sc.K = test_camera();
    // The test camera belongs to a 1920x1080 plate and is scaled to the requested size, so a proxy
    // file holds a matching camera.
    kx2::ScaleCameraK(sc.K, 1920, 1080, w, h);
    sc.plate_w = w;
    sc.plate_h = h;
    sc.identity = test_identity();
    sc.ortho = ortho;
    sc.frames.resize(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        kx2::TrackSidecarFrame& f = sc.frames[static_cast<size_t>(k)];
        // Gap frames get the full number of coefficients too, although they are not marked valid.
        f.expression.assign(383, 0.0);
        bool gap = false;
        for (int g : gaps) gap = gap || g == k;
        if (gap) continue;
        const kx2::VezRecord r = solved_pose(k);
        f.valid = true;
        f.R = r.R;
        // An ortho translation is in plate pixels, so it grows with the plate size. The proxy test
        // relies on this: 901 and 1200 in frame 1 become 1802 and 2400.
        f.t = ortho ? std::array<double, 3>{900.0 + k, 500.0, 1200.0} : r.t;
        f.expression = r.expression;
        f.joints = r.joints;
        f.neck_t = r.neck_t;
        f.teeth_mm = r.teeth_mm;
    }
    const std::string path = scratch(name);
    std::string err;
    EXPECT_TRUE(kx2::SaveTrackSidecar(sc, path, &err)) << err;
    return path;
}

// The inner at() throws if the frame has no key, where the index operator would add one with the
// value zero.
double key(hostweave::MemoryAnalysisContext& c, const char* id, int f) { return c.float_keys[id].at(f); }

}  // namespace

TEST(LoadTrack, ExportThenLoadGivesBackTheSameRecords) {
    ASSERT_TRUE(load_model_once());
    LogCapture log;
    const int n = 6;
    auto src = clip(n);
    store_solve(src, n);
    const std::string path = scratch("round.kxtrack");
    kx2::ExportTrackServices es;
    es.save_path = [&] { return path; };
    es.model_ready = [] { return true; };
    kx2::run_export_track(src, es);
    ASSERT_TRUE(exists(path));

    // A fresh clip, so whatever is found in it came from the file and not from the solve stored in
    // src.
    auto dst = clip(n);
    Loader L;
    kx2::load_track_from_path(dst, path, L.s);
    EXPECT_EQ(L.value("result"), "ok");
    // The records must match exactly, not within a tolerance, so the file has to keep the full
    // precision of the numbers.
    for (int k = 0; k < n; ++k) EXPECT_EQ(dst.records["vez_data"][k], src.records["vez_data"][k]) << k;
    EXPECT_EQ(dst.records["vez_identity"][0], src.records["vez_identity"][0]);
    EXPECT_EQ(dst.records["vez_track_k"][0], src.records["vez_track_k"][0]);
    // One entry means that the load invalidated once, giving its own name as the reason.
    EXPECT_EQ(L.invalidated, std::vector<std::string>{"Load Track"});
    // Pose keys, raw poses, face points and trust for every frame.
    for (const char* id : {"pitch", "yaw", "roll", "scale"}) EXPECT_EQ(dst.float_keys[id].size(), 6u) << id;
    for (const char* id : {"head_pos", "left_eye_pos", "nose_pos"}) EXPECT_EQ(dst.point_keys[id].size(), 6u) << id;
    EXPECT_EQ(dst.records["kx2_raw_pose"].size(), 6u);
    EXPECT_EQ(dst.records["kx2_raw_pose"][2].size(), 3552u);
    EXPECT_EQ(dst.records["kx2_expr_trust"].size(), 6u);
    // Known answers: roll of frame 3 and the head position of a centred camera.
    EXPECT_NEAR(key(dst, "roll", 3), 0.06 * 57.29577951308232, 1e-9);
    // The position is projected as focal length times x over z plus the centre, then turned into a
    // percentage. For y this is 1500 * -0.02 / 0.6 + 540 = 490, and 490 of 1080 is about 45.37.
    const auto hp = dst.point_keys["head_pos"][0];
    EXPECT_NEAR(hp.first, (1500.0 * 0.0 / 0.6 + 960.0) / 1920.0 * 100.0, 1e-9);
    EXPECT_NEAR(hp.second, (1500.0 * -0.02 / 0.6 + 540.0) / 1080.0 * 100.0, 1e-9);
    const Pairs want_keys = {{"sidecar_frames", "6"}, {"sidecar_plate", "1920x1080"}, {"ortho", "0"},
                             {"mouth_frames", "0"},   {"layer_frames", "6"},        {"layer_size", "1920x1080"},
                             {"loaded_frames", "6"},  {"result", "ok"}};
    // Pairs are compared in order, so moving a key within the event fails here as well.
    EXPECT_EQ(L.events.back(), want_keys);
    EXPECT_TRUE(log.has("Load Track: 6/6 frames loaded from '" + path + "' (persp K=1500.0,1500.0,960.0,540.0"));
}

TEST(LoadTrack, ProxyTracksAreRescaled) {
    ASSERT_TRUE(load_model_once());
    const std::string path = track_file("proxy.kxtrack", 3, 1920, 1080);
    {
        LogCapture log;
        // The layer is twice the size of the solved plate, so the focal length goes from 1500 to
        // 3000 and the centre from 960 to 1920.
        auto dst = clip(3, 3840, 2160);
        Loader L;
        kx2::load_track_from_path(dst, path, L.s);
        EXPECT_TRUE(log.has("Load Track: scaling sidecar camera from 1920x1080 to this layer's 3840x2160 (x2.000, x2.000)\n"))
            << log.text();
        kx2::TrackCameraKind kind;
        kx2::CameraK K;
        ASSERT_TRUE(kx2::decode_track_camera_record(dst.records["vez_track_k"][0], kind, K, nullptr));
        EXPECT_EQ(K.fx, 3000.0);
        EXPECT_EQ(K.cx, 1920.0);
    }
    {
        LogCapture log;
        // Plate, layer and reference size agree here, so the factor is 1. The [override] mark in
        // the log shows that the parameters were still taken into account.
        auto dst = clip(3, 1920, 1080);
        Loader L;
        L.params["track_ref_width"] = 1920;
        L.params["track_ref_height"] = 1080;
        kx2::load_track_from_path(dst, path, L.s);
        EXPECT_TRUE(log.has("(x1.000, x1.000) [override]")) << log.text();
    }
    {
        LogCapture log;
        auto dst = clip(3, 1920, 1080);
        Loader L;
        // A width without a height gives no usable reference size, so the load is refused before
        // anything is written.
        L.params["track_ref_width"] = 1920;
        kx2::load_track_from_path(dst, path, L.s);
        EXPECT_EQ(L.value("result"), "ref_size_one_sided");
        EXPECT_TRUE(dst.records.empty());
    }
    {
        // The layer is twice the plate size, and in an ortho track the translation is scaled
        // instead of the camera alone.
        const std::string ortho = track_file("ortho.kxtrack", 2, 960, 540, {}, true);
        auto dst = clip(2, 1920, 1080);
        Loader L;
        kx2::load_track_from_path(dst, ortho, L.s);
        kx2::VezRecord r;
        ASSERT_TRUE(kx2::decode_vez_record(dst.records["vez_data"][1], r));
        EXPECT_EQ(r.t[0], 1802.0);
        EXPECT_EQ(r.t[2], 2400.0);
        EXPECT_EQ(kx2::record_tag(dst.records["vez_track_k"][0]), kx2::kTrackCameraOrthoTag);
    }
}

TEST(LoadTrack, RefusalsWriteNothing) {
    ASSERT_TRUE(load_model_once());
    // The file has four frames, so the clip of five in the first case does not match it.
    const std::string path = track_file("hundred.kxtrack", 4, 1920, 1080);
    // The third case has the right number of frames but all four are gaps, which is refused,
    // unlike a track with some gaps.
    struct Case {
        int frames;
        std::string file;
        std::string result;
    } cases[] = {
        {5, path, "frame_count_mismatch"},
        {4, scratch("missing.kxtrack"), "sidecar_read_failed"},
        {4, track_file("empty.kxtrack", 4, 1920, 1080, {0, 1, 2, 3}), "no_valid_frames"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto dst = clip(c.frames);
        Loader L;
        kx2::load_track_from_path(dst, c.file, L.s);
        EXPECT_EQ(L.value("result"), c.result);
        // Both maps are checked, since a load writes records as well as keyframes.
        EXPECT_TRUE(dst.records.empty() && dst.float_keys.empty()) << c.result;
        EXPECT_TRUE(L.invalidated.empty()) << c.result;
    }
    Loader L;
    // The path and the clip would load with the model present, so the missing model alone decides
    // the result.
    L.s.model_ready = [] { return false; };
    auto dst = clip(4);
    kx2::load_track_from_path(dst, path, L.s);
    EXPECT_EQ(L.value("result"), "vez_model_missing");
}

TEST(LoadTrack, GapFramesReplaceWhatAnEarlierSolveLeft) {
    ASSERT_TRUE(load_model_once());
    LogCapture log;
    const std::string path = track_file("gaps.kxtrack", 5, 1920, 1080, {2});
    write_file(kx2_sibling_path(path, ".attracks"), {'x'});  // never read for a track with gaps
    auto dst = clip(5);
    store_solve(dst, 5);  // an earlier analysis keyed every frame
    // Marks the frame that is a gap in the file. If the load merely skipped gaps, this value would
    // remain.
    dst.float_keys["pitch"][2] = 42.0;
    Loader L;
    kx2::load_track_from_path(dst, path, L.s);
    EXPECT_EQ(L.value("result"), "ok_with_gaps");
    // Frame 2 loses its record and its key, while frame 3, which the file does solve, has its
    // record.
    EXPECT_EQ(dst.records["vez_data"].count(2), 0u);
    EXPECT_EQ(dst.float_keys["pitch"].count(2), 0u);
    EXPECT_EQ(dst.records["vez_data"].count(3), 1u);
    EXPECT_TRUE(log.has("Load Track: 1 frame(s) have no solve in this track; keys an earlier solve left there were removed"));
    EXPECT_TRUE(log.has("Load Track: VEZ sidecar has gaps; skipping sibling Zerirora tracks"));
    // The one-byte file written above could not be parsed, so a missing read error shows that it
    // was not tried.
    EXPECT_FALSE(log.has("could not read it as Zerirora tracks"));
}

TEST(LoadTrack, MouthAndLandmarkFilesBesideTheTrack) {
    ASSERT_TRUE(load_model_once());
    LogCapture log;
    const std::string path = track_file("mouth.kxtrack", 3, 1920, 1080);
    // Only frame 1 has an item, and its expr list covers just the first two coefficients.
    const std::string json = R"({"offset_mm": 1.5, "items": [{"frame": 1, "jaw_deg": 9, "bend_deg": -3,
        "teeth_back_mm": 0.25, "expr": [0.7, 0.8]}]})";
    write_file(kx2::onejaw_path_for_track(path), std::vector<uint8_t>(json.begin(), json.end()));
    kx2::LmkSidecar lmk;
    lmk.num_frames = 3;
    lmk.plate_w = 1920;
    lmk.plate_h = 1080;
    lmk.landmarks = {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}};
    lmk.landmark_weights = {{1, 1}, {1, 1}, {1, 1}};
    lmk.body_points = {{}, {}, {}};
    lmk.body_scores = {{}, {}, {}};
    ASSERT_TRUE(kx2::SaveLmkSidecar(lmk, kx2::LmkSidecarPathFor(path)));
    auto dst = clip(3);
    Loader L;
    // Just the track's path is passed; both companion files are found from it.
    kx2::load_track_from_path(dst, path, L.s);
    EXPECT_EQ(L.value("mouth_frames"), "1");
    // The landmarks go to the process-wide record, not into the clip.
    EXPECT_TRUE(kx2::g_loaded_lmk.loaded);
    EXPECT_EQ(kx2::g_loaded_lmk.num_frames, 3);
    kx2::VezRecord r;
    ASSERT_TRUE(kx2::decode_vez_record(dst.records["vez_data"][1], r));
    // The first coefficient comes from the mouth file, while the third, beyond the end of its
    // list, keeps the value of the track.
    EXPECT_EQ(r.expression[0], 0.7);
    EXPECT_EQ(r.expression[2], solved_pose(1).expression[2]);
    EXPECT_EQ(r.onejaw, 1.0);
    // The file gives the jaw angle in degrees and the record holds radians: 9 degrees are about
    // 0.157.
    EXPECT_NEAR(r.jaw_rad, 9.0 * M_PI / 180.0, 1e-12);
    EXPECT_EQ(r.mouth_offset_mm, 1.5);
    EXPECT_EQ(r.teeth_mm, 0.25);
    // r still holds frame 1, so this also shows that decoding overwrites the flag. A frame without
    // an item stays unmarked.
    ASSERT_TRUE(kx2::decode_vez_record(dst.records["vez_data"][0], r));
    EXPECT_EQ(r.onejaw, 0.0);
    EXPECT_TRUE(log.has("Load Track: mouth solve "));
}

TEST(LoadTrack, FindingThePath) {
    ASSERT_TRUE(load_model_once());
    const std::string path = track_file("found.kxtrack", 2, 1920, 1080);
    {
        // A script's path is trimmed and used first.
        auto dst = clip(2);
        Loader L;
        kx2::LoadTrackPathSources src;
        src.script_path = [&] { return "  " + path + "\n"; };
        // Fails the test if the dialog is opened although the script has already given a path.
        src.open_dialog = [] { ADD_FAILURE() << "no dialog when a script gave a path"; return std::string(); };
        kx2::run_load_track(dst, true, L.s, src);
        EXPECT_EQ(L.value("result"), "ok");
    }
    {
        // The .kxtrack beside the footage.
        auto dst = clip(2);
        // Gives the footage the track's folder and base name with another extension, which is how
        // the sibling search finds the file.
        dst.source_paths[0] = kx2_sibling_path(path, ".mov");
        Loader L;
        kx2::run_load_track(dst, false, L.s, {});
        EXPECT_EQ(L.value("result"), "ok");
    }
    {
        LogCapture log;
        auto dst = clip(2);
        Loader L;
        // Neither footage path nor script path is set and the picker is not allowed, so no source
        // is left and the log tells the user why.
        kx2::run_load_track(dst, false, L.s, {});
        EXPECT_TRUE(log.has("Load Track: no $.global.kx2TrackPath and no sibling .kxtrack"));
        EXPECT_EQ(L.events.back(), (Pairs{{"result", "no_path"}, {"allow_picker", "0"}}));
    }
    {
        LogCapture log;
        auto dst = clip(2);
        Loader L;
        kx2::LoadTrackPathSources src;
        src.open_dialog = [] { return std::string(); };  // cancelled
        kx2::run_load_track(dst, true, L.s, src);
        // A cancelled dialog is the user's own choice and is not logged, yet the event is still
        // sent.
        EXPECT_FALSE(log.has("Load Track:"));
        EXPECT_EQ(L.events.back(), (Pairs{{"result", "no_path"}, {"allow_picker", "1"}}));
    }
    // Blanks, tabs and line ends go from both ends, while the space inside stays, as paths may
    // contain one.
    EXPECT_EQ(kx2::kx2_trim_copy(" \t a b \r\n"), "a b");
}

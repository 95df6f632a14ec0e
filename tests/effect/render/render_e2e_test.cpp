// The real bundle through kx2-ofxhost on a synthetic shot whose records are
// stored as Analyze stores them: eight frames rendered eight at a time come
// out byte-identical to a serial render (also with every render stage on at
// once), and every rendered frame writes one timing line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "effect/records/vez_records.h"
#include "effect/render/render_pose.h"
#include "src/ofx/arb_frames.h"
#include "tests/src/ofx/host_run_util.h"

namespace {

const std::string kBundle = KX2_KADRIX_BUNDLE;
constexpr int kFrames = 8;

std::string b64(const std::vector<uint8_t>& bytes) { return hostweave::ofx::arb_base64_encode(bytes.data(), bytes.size()); }

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The shot's records and pose keys for every frame: the head turns a little
// and moves across the plate in a SHOT camera.
std::vector<std::string> shot_args(int w, int h) {
    std::vector<std::string> a;
    std::vector<uint8_t> id(kx2::kIdentityArbBytes, 0), cam(kx2::kTrackCameraArbBytes, 0);
    const uint32_t id_tag = kx2::kIdentityArbTag, cam_tag = kx2::kTrackCameraPerspTag;
    std::memcpy(id.data(), &id_tag, 4);
    std::memcpy(cam.data(), &cam_tag, 4);
    const double k[4] = {400.0, 400.0, w / 2.0, h / 2.0};
    std::memcpy(cam.data() + 8, k, sizeof k);
    for (const char* s : {"pose_rebuild=1", "pos_sensitivity=0", "scale=0"}) a.insert(a.end(), {"--set", s});
    a.insert(a.end(), {"--set", "vez_identity=" + b64(id), "--set", "vez_track_k=" + b64(cam)});
    for (int f = 0; f < kFrames; ++f) {
        const double yaw = 0.05 * f, c = std::cos(yaw), s = std::sin(yaw);
        kx2::VezRecord rec;
        rec.R = {c, 0, s, 0, -1, 0, s, 0, -c};
        rec.t = {0.004 * f, 0.2, 0.7};
        double pitch = 0, yw = 0, roll = 0;
        kx2::pose_override_angles(rec.R.data(), pitch, yw, roll);
        const std::string t = "@" + std::to_string(f) + "=";
        a.insert(a.end(), {"--set", "vez_data" + t + b64(kx2::encode_vez_record(rec))});
        a.insert(a.end(), {"--set", "pitch" + t + std::to_string(pitch), "--set", "yaw" + t + std::to_string(yw),
                           "--set", "roll" + t + std::to_string(roll)});
    }
    return a;
}

class RenderE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KX2_ONNX_MODELS", KX2_FIXTURE_DIR, 1);
        clip_ = ofxtest::temp_dir("render_e2e_clip");
        const ofxtest::HostRun r = ofxtest::run_host(
            {"make-clip", clip_, "--count", std::to_string(kFrames), "--size", "320x240"}, ofxtest::temp_dir("e2e_home"));
        ASSERT_EQ(r.rc, 0) << r.out;
    }
    static std::string clip_;

    // Renders the clip; returns the output folder.
    std::string render(const std::string& tag, const std::vector<std::string>& settings, int threads,
                       const std::string& home, const std::vector<std::string>& clips = {}) {
        const std::string out = ofxtest::temp_dir(tag);
        std::vector<std::string> args = {"render", kBundle, "--in", clip_, "--out", out, "--rows", "down",
                                         "--render-threads", std::to_string(threads)};
        const std::vector<std::string> shot = shot_args(320, 240);
        args.insert(args.end(), shot.begin(), shot.end());
        for (const std::string& s : settings) args.insert(args.end(), {"--set", s});
        for (const std::string& c : clips) args.insert(args.end(), {"--clip", c});
        const ofxtest::HostRun r = ofxtest::run_host(args, home);
        EXPECT_EQ(r.rc, 0) << r.out.substr(0, 4000);
        return out;
    }
};
std::string RenderE2e::clip_;

// Every render stage at once: Beauty on every zone, Reshape, Rewrap of a
// painted layer, stabilisation and pins, on the CPU or the Vulkan path.
std::vector<std::string> every_stage(bool gpu) {
    std::vector<std::string> s = {"show_mesh=1", "beauty_enable=1", "face_smoothing=8", "face_skin_detail=100",
                                  "beauty_hue_tol=100", "beauty_sat_tol=100", "beauty_light_tol=100",
                                  "reshape_enable=1", "reshape_slim=40", "reshape_chin=15", "stabilize_head=1",
                                  "pin_enable=1", "uvproj_mode=Rewrap", gpu ? "uvproj_use_gpu=1" : "uvproj_use_gpu=0"};
    for (const char* zone : {"face", "eyes", "nasolabial", "cheeks", "jawline", "neck", "forehead", "chin", "tzone",
                             "upperlip", "lips", "custom1", "custom2", "custom3"})
        s.push_back(std::string(zone) + "_enable=1");
    return s;
}

TEST_F(RenderE2e, EightConcurrentRendersMatchSerialRendersByteForByte) {
    struct Setup {
        std::vector<std::string> settings;
        std::vector<std::string> clips;
        const char* vulkan_path = nullptr;  // the Vulkan path forced: what the timing line must show
    };
    // The layer a painter returns: a frame of its own at every time, so that
    // every frame rewraps.
    const std::string layer = "uvproj_layer=" + clip_;
    const std::vector<Setup> setups = {
        {{"show_mesh=1", "beauty_enable=1", "face_enable=1", "face_smoothing=8", "face_skin_detail=100",
          "beauty_hue_tol=100", "beauty_sat_tol=100", "beauty_light_tol=100"}, {}},
        {{"uvproj_mode=Unwrap", "uvproj_use_gpu=0", "beauty_enable=1", "face_enable=1", "face_smoothing=6",
          "show_mesh=1"}, {}},
        {every_stage(false), {layer}},
        // The Vulkan renderer on the software device: every render of the
        // process shares its one device and its one lock, and where triangles
        // overlap or tie its kernels pick the same one whatever order their
        // work groups run in.
        {every_stage(true), {layer}, "rewrap=GPU("},
        {{"uvproj_mode=Unwrap", "uvproj_use_gpu=1", "beauty_enable=1", "face_enable=1", "face_smoothing=6",
          "show_mesh=1"}, {}, "unwrap=GPU("},
    };
    int n = 0;
    for (const Setup& setup : setups) {
        const std::string tag = "render_e2e_" + std::to_string(n++);
        if (setup.vulkan_path) setenv("KX2_VULKAN_ALLOW_CPU", "1", 1);
        const std::string home8 = ofxtest::temp_dir(tag + "_home8");
        const std::string serial =
            render(tag + "_serial", setup.settings, 1, ofxtest::temp_dir(tag + "_home1"), setup.clips);
        const std::string parallel = render(tag + "_parallel", setup.settings, 8, home8, setup.clips);
        unsetenv("KX2_VULKAN_ALLOW_CPU");
        if (setup.vulkan_path) {
            const std::string log = ofxtest::read_file(home8 + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
            int gpu = 0;
            for (size_t at = log.find(setup.vulkan_path); at != std::string::npos; at = log.find(setup.vulkan_path, at + 1))
                ++gpu;
            EXPECT_EQ(gpu, kFrames) << log.substr(0, 3000);
        }
        int differ_from_input = 0;
        for (int f = 0; f < kFrames; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "/frame_%04d.png", f);
            const std::string a = file_bytes(serial + name), b = file_bytes(parallel + name);
            ASSERT_FALSE(a.empty()) << serial + name;
            EXPECT_TRUE(a == b) << "frame " << f << " of setup " << n;
            EXPECT_FALSE(b.empty()) << parallel + name;
            differ_from_input += a != file_bytes(clip_ + name);
        }
        EXPECT_EQ(differ_from_input, kFrames);  // every frame shows the stages' work
    }
}

TEST_F(RenderE2e, EveryRenderedFrameWritesOneTimingLine) {
    const std::string home = ofxtest::temp_dir("render_e2e_timing_home");
    render("render_e2e_timing", {"show_mesh=1"}, 1, home);
    const std::string log = ofxtest::read_file(home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
    int lines = 0;
    for (size_t at = log.find("render: 320x240 total="); at != std::string::npos;
         at = log.find("render: 320x240 total=", at + 1))
        ++lines;
    EXPECT_EQ(lines, kFrames) << log.substr(0, 3000);
}

}  // namespace

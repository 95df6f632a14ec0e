// Unwrap and Rewrap on the Vulkan path through the real bundle in
// kx2-ofxhost on a 1080p frame, then the plug-in unloaded and loaded again
// in the same process and the renders run once more: every session ends
// with the host still alive (exit status 0) and the frames of the second
// session equal to the first's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "effect/render/render_pose.h"
#include "render_shot.h"
#include "src/ofx/arb_frames.h"
#include "tests/src/ofx/host_run_util.h"
#include "tools/ofxhost/image_io.h"

namespace {

using kx2test::ShotContext;
using kx2test::ShotPose;

constexpr int W = 1920, H = 1080;

std::string b64(const std::vector<uint8_t>& bytes) {
    return hostweave::ofx::arb_base64_encode(bytes.data(), bytes.size());
}
std::string exact(double v) {
    char s[40];
    std::snprintf(s, sizeof s, "%.17g", v);
    return s;
}
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The back of the seamless head faces the camera, filling a good part of
// the frame in an ORTH track.
ShotPose pose() {
    ShotPose p;
    p.yaw = 3.14159265358979;
    p.ortho = true;
    p.tx = 960;
    p.ty = 560;
    p.tz = 1800;
    return p;
}

struct Fixture {
    bool ready = false;
    std::string plate;           // one 1080p plate
    std::vector<std::string> sets;  // records and pose keys as --set values
};

const Fixture& fixture() {
    static Fixture f = [] {
        Fixture r;
        const std::string models = ofxtest::temp_dir("gpu_unload_models");
        const std::string head = models + "/vez_head.npz";
        std::filesystem::remove(head);
        const std::string seamless = std::string(KX2_FIXTURE_DIR) + "/vez_head_seamless.npz";
        if (symlink(seamless.c_str(), head.c_str()) != 0) return r;
        setenv("KX2_ONNX_MODELS", models.c_str(), 1);
        kx2::VezModel model;
        std::string err;
        if (!model.load(head, &err)) return r;
        ShotContext ctx(W, H);
        kx2test::apply_effect_defaults(ctx);
        kx2test::store_shot_frame(ctx, pose(), W, H);
        const std::vector<hostweave::Pixel> px =
            kx2test::shot_plate(ctx, model, kx2test::skin_atlas(W, H, 0.02f), W, H);
        ofxhost::FloatImage img;
        img.width = W;
        img.height = H;
        img.rgba.resize(px.size() * 4);
        for (size_t i = 0; i < px.size(); ++i) std::memcpy(&img.rgba[4 * i], &px[i], sizeof(float) * 4);
        r.plate = ofxtest::temp_dir("gpu_unload_plate");
        if (!ofxhost::write_png(r.plate + "/frame_0000.png", img, err)) return r;
        const kx2::VezRecord rec = kx2test::shot_record(pose());
        double pitch = 0, yaw = 0, roll = 0;
        kx2::pose_override_angles(rec.R.data(), pitch, yaw, roll);
        r.sets = {"show_mesh=0", "pose_rebuild=1", "pos_sensitivity=0", "scale=0",
                  "vez_identity=" + b64(kx2test::identity_record()),
                  "vez_track_k=" + b64(kx2test::track_camera_record(pose(), W, H)),
                  "vez_data@0=" + b64(kx2::encode_vez_record(rec)), "pitch@0=" + exact(pitch),
                  "yaw@0=" + exact(yaw), "roll@0=" + exact(roll), "uvproj_use_gpu=1"};
        r.ready = true;
        return r;
    }();
    return f;
}

struct HostSessions {
    ofxtest::HostRun host;
    std::string log;
    std::vector<ofxhost::FloatImage> sessions;  // the frame of each session
};

HostSessions render(const std::string& tag, const std::vector<std::string>& settings, int sessions) {
    HostSessions run;
    const Fixture& f = fixture();
    const std::string out = ofxtest::temp_dir(tag), home = ofxtest::temp_dir(tag + "_home");
    std::vector<std::string> args = {"render", KX2_KADRIX_BUNDLE, "--in", f.plate, "--out", out, "--depth", "8",
                                     "--sessions", std::to_string(sessions)};
    for (const std::string& s : f.sets) args.insert(args.end(), {"--set", s});
    for (const std::string& s : settings) args.insert(args.end(), {"--set", s});
    if (has(settings.front(), "uvproj_mode=2")) args.insert(args.end(), {"--clip", "uvproj_layer=" + f.plate});
    run.host = ofxtest::run_host(args, home);
    run.log = ofxtest::read_file(home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
    for (int s = 0; s < sessions; ++s) {
        const std::string dir = s == 0 ? out : out + "/session_" + std::to_string(s + 1);
        run.sessions.push_back(ofxtest::frame(dir, 0));
    }
    return run;
}

}  // namespace

TEST(GpuUnloadE2E, VulkanUnwrapAndRewrapSurviveUnloadAndReload) {
    if (!fixture().ready) GTEST_SKIP() << "no seamless head fixture";
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        const char* path;  // what the timing line must show
    } cases[] = {
        {"unwrap_beauty", {"uvproj_mode=1", "beauty_enable=1", "face_enable=1", "face_smoothing=6"}, "unwrap=GPU"},
        {"rewrap", {"uvproj_mode=2", "uvproj_rewrap_blend=1"}, "rewrap=GPU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostSessions r = render(std::string("gpu_unload_") + c.name, c.settings, 2);
        EXPECT_EQ(r.host.rc, 0) << r.host.out;
        if (!has(r.log, c.path)) GTEST_SKIP() << "no Vulkan device: the stage took the CPU kernels";
        ASSERT_EQ(r.sessions.size(), 2u);
        ASSERT_EQ(r.sessions[0].width, W);
        ASSERT_EQ(r.sessions[1].width, W);
        // The second session rendered on a renderer of its own, the same frame.
        EXPECT_EQ(r.sessions[0].rgba, r.sessions[1].rgba);
    }
}

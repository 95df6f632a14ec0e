// The viewer overlay through the real bundle in kx2-ofxhost: a scripted drag
// in the OpenFX overlay keys a pin, render holds the pinned vertex on the
// release point, and the overlay drawn with OSMesa matches its golden image.
// After an intended change of the drawing, rewrite the golden with
//   KX2_UPDATE_GOLDEN=1 <build>/tests/pins/test_pins_overlay_host
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "src/ofx/arb_frames.h"
#include "tests/pins/front_pose_record.h"
#include "tests/src/ofx/host_run_util.h"

namespace {

constexpr int kW = 320, kH = 240;

// A pose record with the head in front of the camera (same as the render tests).
std::string pose_record_text() {
    const std::vector<uint8_t> b = kx2test::front_pose_record();
    return hostweave::ofx::arb_base64_encode(b.data(), b.size());
}

struct BundleRun {
    ofxtest::HostRun host;
    std::string log;
    std::string out;
};

BundleRun render(const std::string& clip, const std::string& tag, const std::vector<std::string>& extra) {
    BundleRun r;
    r.out = ofxtest::temp_dir("pins_out_" + tag);
    const std::string home = ofxtest::temp_dir("pins_home_" + tag);
    std::vector<std::string> args{"render", KX2_KADRIX_BUNDLE, "--in", clip, "--out", r.out, "--overlays",
                                  "--set", "vez_data=" + pose_record_text(), "--set", "scale=0.9", "--set",
                                  "pitch=180", "--set", "pin_edit=1", "--set", "mesh_opacity=100",
                                  "--dump-params"};
    args.insert(args.end(), extra.begin(), extra.end());
    r.host = ofxtest::run_host(args, home);
    r.log = ofxtest::read_file(home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
    return r;
}

std::string param_text(const std::string& dump, const std::string& id) {
    const size_t at = dump.find("param " + id + " ");
    if (at == std::string::npos) return std::string();
    const size_t v = dump.find("value=\"", at);
    const size_t end = v == std::string::npos ? v : dump.find('"', v + 7);
    if (end == std::string::npos || dump.find('\n', at) < v) return std::string();
    return dump.substr(v + 7, end - v - 7);
}

std::string pen(double x, double y_down) {
    char b[64];
    std::snprintf(b, sizeof b, "%.4f,%.4f", x, kH - y_down);
    return b;
}

bool amber(const float* p) { return p[0] > 0.85f && p[1] > 0.65f && p[1] < 0.95f && p[2] < 0.35f; }

// Centre of the amber pixels within r of (x, y); false when there are none.
bool amber_centre(const ofxhost::FloatImage& img, double x, double y, int r, double& cx, double& cy) {
    double sx = 0, sy = 0;
    int n = 0;
    for (int j = static_cast<int>(y) - r; j <= static_cast<int>(y) + r; ++j)
        for (int i = static_cast<int>(x) - r; i <= static_cast<int>(x) + r; ++i) {
            if (i < 0 || j < 0 || i >= img.width || j >= img.height) continue;
            if (!amber(ofxtest::px(img, i, j))) continue;
            sx += i + 0.5, sy += j + 0.5, ++n;
        }
    if (n == 0) return false;
    cx = sx / n, cy = sy / n;
    return true;
}

int amber_along(const ofxhost::FloatImage& img, double x0, double y0, double x1, double y1) {
    int n = 0;
    for (double u = 0.3; u <= 0.7; u += 0.05) {
        const int i = static_cast<int>(x0 + (x1 - x0) * u), j = static_cast<int>(y0 + (y1 - y0) * u);
        n += amber(ofxtest::px(img, i, j)) ? 1 : 0;
    }
    return n;
}

}  // namespace

TEST(PinsOverlayHost, DragInTheViewerKeysAPinThatRenderHoldsOnTheReleasePoint) {
    const char* fixtures = std::getenv("KX2_FIXTURE_DIR");
    ASSERT_NE(fixtures, nullptr);
    setenv("KX2_ONNX_MODELS", fixtures, 1);
    const std::string clip = ofxtest::temp_dir("pins_clip");
    ASSERT_EQ(ofxtest::run_host({"make-clip", clip, "--count", "2", "--size", "320x240"}, "").rc, 0);

    // A click on the face (on the neck, clear of the default pins) adds a pin
    // on the front-most vertex under it.
    const BundleRun add = render(clip, "add", {"--frames", "1", "--drag", pen(148, 142) + "," + pen(148, 142)});
    ASSERT_EQ(add.host.rc, 0) << add.host.out.substr(0, 3000);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(add.log, m,
                                  std::regex("added pin (\\d+) on vertex (\\d+) drawn at \\(([-0-9.]+), ([-0-9.]+)\\)")))
        << add.log;
    const std::string slot = m[1].str();
    EXPECT_GT(std::stoi(slot), 0);  // switching Edit Pins on stored the default pins first
    const double vx = std::stod(m[3].str()), vy = std::stod(m[4].str());
    EXPECT_LT(std::hypot(vx - 148, vy - 142), 5.01);
    const std::string pins_file = ofxtest::temp_dir("pins_record") + "/pin_data.txt";
    {
        const std::string text = param_text(add.host.out, "pin_data");
        ASSERT_FALSE(text.empty());
        FILE* f = std::fopen(pins_file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    // Press on the pin where its vertex is drawn, drag, release: the key
    // moves the pin's target onto the release point.
    const double rx = vx + 15.0, ry = vy + 10.0;
    const std::vector<std::string> drag{"--frames", "0-1", "--set-file", "pin_data=" + pins_file, "--drag",
                                        pen(vx, vy) + "," + pen(rx, ry)};
    std::vector<std::string> on = drag;
    on.insert(on.end(), {"--set", "pin_enable=1"});
    const BundleRun keyed = render(clip, "keyed", on);
    ASSERT_EQ(keyed.host.rc, 0) << keyed.host.out.substr(0, 3000);
    EXPECT_EQ(keyed.host.out.find("passed on"), std::string::npos) << keyed.host.out.substr(0, 3000);
    EXPECT_EQ(keyed.log.find("added pin"), std::string::npos);
    ASSERT_TRUE(std::regex_search(keyed.log, m, std::regex("keyed pin (\\d+) at t=0.0000, target \\(([-0-9.]+), ([-0-9.]+)\\)")))
        << keyed.log;
    EXPECT_EQ(m[1].str(), slot);
    EXPECT_NEAR(std::stod(m[2].str()), rx, 1e-2);
    EXPECT_NEAR(std::stod(m[3].str()), ry, 1e-2);
    EXPECT_FALSE(param_text(keyed.host.out, "pin_data").empty());

    // Frame 1, drawn after the drag: the pin sits on the release point and,
    // since render moved the vertex there, no line joins it to the vertex.
    const ofxhost::FloatImage img = ofxtest::frame(keyed.out, 1);
    double cx = 0, cy = 0;
    ASSERT_TRUE(amber_centre(img, rx, ry, 6, cx, cy));
    EXPECT_LT(std::hypot(cx - rx, cy - ry), 1.0) << cx << "," << cy;
    EXPECT_EQ(amber_along(img, vx, vy, rx, ry), 0);
    // With pins off in render the vertex stays put and the line shows.
    std::vector<std::string> off_args = drag;
    off_args.insert(off_args.end(), {"--set", "pin_enable=0"});  // after pin_edit, which switches pins on
    const BundleRun off = render(clip, "off", off_args);
    ASSERT_EQ(off.host.rc, 0);
    EXPECT_GE(amber_along(ofxtest::frame(off.out, 1), vx, vy, rx, ry), 4);

    // The whole picture against the golden, by tolerance.
    const std::string golden = std::string(KX2_PINS_GOLDEN_DIR) + "/overlay_pins_frame1.png";
    std::string err;
    if (std::getenv("KX2_UPDATE_GOLDEN") != nullptr) ASSERT_TRUE(ofxhost::write_png(golden, img, err)) << err;
    ofxhost::FloatImage want;
    ASSERT_TRUE(ofxhost::read_image(golden, want, err)) << err;
    ASSERT_EQ(want.width, img.width);
    ASSERT_EQ(want.height, img.height);
    double sum = 0;
    int far = 0;
    for (size_t i = 0; i < img.rgba.size(); ++i) {
        const double d = std::fabs(img.rgba[i] - want.rgba[i]);
        sum += d;
        far += d > 0.25 ? 1 : 0;
    }
    EXPECT_LT(sum / img.rgba.size(), 0.01);
    EXPECT_LT(far, static_cast<int>(img.rgba.size() / 200));
}

TEST(PinsOverlayHost, FaceGrabInTheViewerKeysTheZonesControl) {
    const char* fixtures = std::getenv("KX2_FIXTURE_DIR");
    ASSERT_NE(fixtures, nullptr);
    setenv("KX2_ONNX_MODELS", fixtures, 1);
    const std::string clip = ofxtest::temp_dir("face_clip");
    ASSERT_EQ(ofxtest::run_host({"make-clip", clip, "--count", "2", "--size", "320x240"}, "").rc, 0);
    // Grab Face switches Edit Pins off; a drag on the chin moves the jaw.
    const BundleRun grab = render(clip, "grab", {"--frames", "0-1", "--set", "fc_edit=1", "--drag",
                                                 pen(160, 110) + "," + pen(160, 113)});
    ASSERT_EQ(grab.host.rc, 0) << grab.host.out.substr(0, 3000);
    EXPECT_NE(grab.log.find("face grab: zone 5 at vertex"), std::string::npos) << grab.log;
    EXPECT_NE(grab.log.find("face grab: zone 5 keyed 1 control(s)"), std::string::npos) << grab.log;
    const std::regex keyed("param (fc_[a-z0-9_]+) [^\n]*keys=1");
    std::vector<std::string> keyed_ids;
    for (auto it = std::sregex_iterator(grab.host.out.begin(), grab.host.out.end(), keyed); it != std::sregex_iterator();
         ++it)
        keyed_ids.push_back((*it)[1].str());
    EXPECT_EQ(keyed_ids, std::vector<std::string>{"fc_jaw_open"});
    EXPECT_NE(grab.host.out.find("param pin_edit secret=1 enabled=1 keys=0 value=0"), std::string::npos);
}

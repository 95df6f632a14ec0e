// The adapter driven end to end through kx2-ofxhost with the test effect:
// descriptor dump against a golden file, renders at every depth and row
// order, and analyses whose records render reads back frame by frame on
// hosts with and without animated strings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/src/ofx/host_run_util.h"

using namespace ofxtest;

namespace {
const std::string kTestBundle = HW_TEST_BUNDLE;
const std::string kGoldenDir = HW_GOLDEN_DIR;

// The host writes the five-frame clip once for the whole suite, which is why the path is static.
// The tests read the clip and put their output in folders of their own.
class HostRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip_ = temp_dir("clip");
    const HostRun r = run_host({"make-clip", clip_, "--count", "5", "--size", "64x48"}, temp_dir("clip_home"));
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  static std::string clip_;
};
std::string HostRuns::clip_;

}  // namespace

TEST(OfxDescribe, TestBundleMatchesGolden) {
  check_describe_golden(kTestBundle, kGoldenDir + "/hostweave_test_describe.txt", false);
}

TEST(OfxDescribe, LoadsWithoutHomeAndTracesLoadingWithIt) {
  // The empty home makes run_host unset HOME, so the bundle has to load without a home folder for
  // its logs.
  const HostRun bare = run_host({"describe", kTestBundle}, "");
  EXPECT_EQ(bare.rc, 0) << bare.out.substr(0, 2000);
  const std::string home = temp_dir("scan_home");
  const HostRun r = run_host({"describe", kTestBundle}, home);
  ASSERT_EQ(r.rc, 0);
  const std::string scan = read_file(home + "/.local/share/Orwick/Hostweave/ofx_scan.log");
  // The lines are looked up one by one, so their presence is checked but not their order.
  for (const char* line : {"describe: begin", "describe: ok", "describeInContext(filter): ok",
                           "describeInContext(general/other): ok", "crash reporting init: "})
    EXPECT_NE(scan.find(line), std::string::npos) << line << "\n" << scan;
  const std::string log = read_file(home + "/.local/share/Orwick/Hostweave/logs/Hostweave Test Effect.log");
  EXPECT_NE(log.find("LOADED Hostweave Test Effect v1.2.3 built "), std::string::npos) << log;
  EXPECT_NE(log.find("OFX host "), std::string::npos);
}

TEST_F(HostRuns, RendersEveryDepthAndRowOrder) {
  std::vector<ofxhost::FloatImage> outs;
  // Padding of 4 bytes makes float rows no whole number of pixels, so the
  // context renders into its own buffer and converts back.
  for (const char* pad : {"0", "4"})
    for (const char* depth : {"8", "16", "32"})
      for (const char* rows : {"up", "down"}) {
        // Two paddings, three depths and two row orders give twelve renders. The folder name
        // carries the three values, such as render_8up0, so that no render overwrites another.
        const std::string out = temp_dir(std::string("render_") + depth + rows + pad);
        const HostRun r = run_host({"render", kTestBundle, "--in", clip_, "--out", out, "--depth", depth, "--rows",
                                    rows, "--row-padding", pad, "--frames", "2", "--set", "gain=0.5"},
                                   temp_dir("render_home"));
        ASSERT_EQ(r.rc, 0) << r.out;
        // Frame 1 is the second of the two rendered, and it is compared with frame_0001.png of the
        // clip below.
        outs.push_back(frame(out, 1));
      }
  ofxhost::FloatImage in;
  std::string err;
  ASSERT_TRUE(ofxhost::read_image(clip_ + "/frame_0001.png", in, err)) << err;
  for (const auto& o : outs) {
    ASSERT_EQ(o.width, in.width);
    ASSERT_EQ(o.height, in.height);
    // Below the banner the output is the input at half gain, right way up.
    for (int y = in.height / 2; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(px(o, x, y)[c], px(in, x, y)[c] * 0.5f, 1.01f / 255) << x << "," << y;
    // The banner lands in the top rows of the picture, whatever the row order.
    double changed_top = 0;
    // Adds up how far red is from half the input over the top 16 of the 48 rows. The sum has to
    // exceed 1, which a picture of nothing but the halved input would not be expected to reach.
    for (int y = 0; y < in.height / 3; ++y)
      for (int x = 0; x < in.width; ++x) changed_top += std::fabs(px(o, x, y)[0] - px(in, x, y)[0] * 0.5f);
    EXPECT_GT(changed_top, 1.0);
  }
  // Depths and row orders agree with each other.
  for (size_t i = 1; i < outs.size(); ++i)
    for (size_t k = 0; k < outs[0].rgba.size(); ++k) ASSERT_NEAR(outs[i].rgba[k], outs[0].rgba[k], 1.01f / 255) << i;
}

TEST_F(HostRuns, OneComponentMatteLayers) {
  // A matte whose red channel ramps across the frame, delivered as Alpha images.
  const std::string matte_dir = temp_dir("matte");
  ofxhost::FloatImage ramp;
  ramp.width = 64;
  ramp.height = 48;
  // Green, blue and alpha stay at 1 and the loop below changes red alone. A matte taken from
  // another channel would therefore be 1 everywhere and leave the picture undimmed.
  ramp.rgba.assign(64 * 48 * 4, 1.f);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ramp.rgba[(y * 64 + x) * 4] = x / 63.f;
  std::string err;
  for (int f = 0; f < 5; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%04d.png", f);
    ASSERT_TRUE(ofxhost::write_png(matte_dir + name, ramp, err)) << err;
  }
  ofxhost::FloatImage in;
  ASSERT_TRUE(ofxhost::read_image(clip_ + "/frame_0000.png", in, err)) << err;
  for (const char* depth : {"8", "16", "32"}) {
    const std::string out = temp_dir(std::string("matte_out") + depth);
    const HostRun r = run_host({"render", kTestBundle, "--in", clip_, "--clip", "matte=" + matte_dir, "--alpha",
                                "matte", "--out", out, "--frames", "1", "--depth", depth, "--set", "show_banner=0"},
                               temp_dir("matte_home"));
    ASSERT_EQ(r.rc, 0) << r.out;
    const ofxhost::FloatImage o = frame(out, 0);
    // The matte is 0 at column 0, 31/63 or about 0.49 at column 31, and 1 at column 63, so green
    // should be gone, about halved and unchanged. The tolerance is two steps of 1/255, one more
    // than in the plain render test.
    for (int x : {0, 31, 63}) {
      const int y = 40;
      EXPECT_NEAR(px(o, x, y)[1], px(in, x, y)[1] * (x / 63.f), 2.01f / 255) << depth << " x=" << x;
    }
  }
}

// Runs the analysis through both ways of storing its records, then renders all five frames and
// reads the result from one probe pixel. Both ways must give the same pixels.
TEST_F(HostRuns, AnalysisRecordsAreReadBackFrameByFrame) {
  for (bool animated : {true, false}) {
    const std::string out = temp_dir(animated ? "probe_anim" : "probe_packed");
    std::vector<std::string> args{"render", kTestBundle, "--in", clip_, "--out", out, "--depth", "8",
                                  "--set", "mode=1", "--set", "show_banner=0", "--press", "analyze",
                                  "--dump-params"};
    if (!animated) args.push_back("--no-animated-strings");
    const HostRun r = run_host(args, temp_dir("probe_home"));
    ASSERT_EQ(r.rc, 0) << r.out;
    // Analysis progress goes to the host's progress display.
    EXPECT_NE(r.out.find("progress start: Analyzing clip..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("progress end"), std::string::npos) << r.out;
    // With animated strings the five frames become five keys of the parameter. Without them a
    // single value holds everything, a header line followed by lines of time and record, and the
    // dump shows its newlines as a backslash and an n.
    if (animated)
      EXPECT_NE(r.out.find("param vez_data secret=1 enabled=1 keys=5"), std::string::npos) << r.out;
    else
      EXPECT_NE(r.out.find("value=\"HWF1\\n0 "), std::string::npos) << r.out;
    for (int f = 0; f < 5; ++f) {
      const ofxhost::FloatImage img = frame(out, f);
      const float* p = px(img, 0, img.height - 1);  // bottom-left
      // Green at 1 means that a record was found. Red carries the frame number and blue ten times
      // that number, both in steps of 1/255: frame 3 gives 3 and 30. A record read for the wrong
      // frame therefore shows up in two channels.
      EXPECT_NEAR(p[1], 1.f, 1e-6) << "frame " << f << (animated ? " animated" : " packed");
      EXPECT_NEAR(p[0] * 255, f, 0.01) << "frame " << f;
      EXPECT_NEAR(p[2] * 255, 10 * f, 0.01) << "frame " << f;
    }
  }
}

TEST_F(HostRuns, WithoutRecordsTheProbeFindsNothing) {
  const std::string out = temp_dir("probe_none");
  // Same probe mode as the analysis test but without a press of analyze, so no record exists and
  // green must stay at exactly 0.
  const HostRun r = run_host({"render", kTestBundle, "--in", clip_, "--out", out, "--frames", "1", "--set", "mode=1",
                          "--no-animated-strings"},
                         temp_dir("probe_home"));
  ASSERT_EQ(r.rc, 0) << r.out;
  const ofxhost::FloatImage img = frame(out, 0);
  EXPECT_EQ(px(img, 0, img.height - 1)[1], 0.f);
}

TEST_F(HostRuns, AnalysisEditRewritesStoredRecords) {
  for (bool animated : {true, false}) {
    const std::string out = temp_dir(animated ? "edit_anim" : "edit_packed");
    // smooth is set after the press so that the edit meets records that are already stored. Moved
    // in front of it, the test would no longer be about rewriting them.
    std::vector<std::string> args{"render", kTestBundle, "--in", clip_, "--out", out, "--set", "mode=1",
                                  "--press", "analyze", "--set", "smooth=0.7"};
    if (!animated) args.push_back("--no-animated-strings");
    const HostRun r = run_host(args, temp_dir("edit_home"));
    ASSERT_EQ(r.rc, 0) << r.out;
    for (int f = 0; f < 5; ++f) {
      const ofxhost::FloatImage img = frame(out, f);
      // After the edit red must still give the number of its own frame, so rewriting may not shift
      // records or mix them up.
      EXPECT_NEAR(px(img, 0, img.height - 1)[0] * 255, f, 0.01) << f;
    }
  }
}

TEST_F(HostRuns, StoredRecordsThatAreShortOrTimelessOrBadlyKeyed) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    // The number expected in red, in steps of 1/255. It is not looked at when found is false.
    int frame;
  } cases[] = {
      // A whole record without the header holds at every time.
      {"timeless", "VFZFWgMAAAAAAAAAAAAAAA==", true, 3},
      // Three bytes are no 16-byte record: missing, not a record with a stale tail.
      {"short", "QUJD", false, 0},
      {"short packed", "HWF1\n0 QUJD\n", false, 0},
      // Keys that are no finite number are skipped, the good line stands.
      {"bad keys", "HWF1\nnan VFZFWgEAAAAAAAAAAAAAAA==\ninf VFZFWgIAAAAAAAAAAAAAAA==\n0 VFZFWgcAAAAAAAAAAAAAAA==\n",
       true, 7},
  };
  for (const auto& c : cases) {
    const std::string out = temp_dir(std::string("stored_") + c.name);
    // The stored text contains newlines and some case names contain a blank. Both reach the host
    // unchanged because run_host passes an argument vector and no shell splits it.
    const HostRun r = run_host({"render", kTestBundle, "--in", clip_, "--out", out, "--frames", "2", "--set",
                                "mode=1", "--set", "show_banner=0", "--set", "vez_data=" + c.text,
                                "--no-animated-strings"},
                               temp_dir("stored_home"));
    ASSERT_EQ(r.rc, 0) << c.name << "\n" << r.out;
    // The second frame is read, while the one good line of the last case is written for time 0, so
    // that record also has to serve a later frame.
    const ofxhost::FloatImage img = frame(out, 1);
    const float* p = px(img, 0, img.height - 1);
    EXPECT_EQ(p[1], c.found ? 1.f : 0.f) << c.name;
    if (c.found) {
      EXPECT_NEAR(p[0] * 255, c.frame, 0.01) << c.name;
    }
  }
}

TEST_F(HostRuns, FailedAnalysisIsShownAndLogged) {
  const std::string home = temp_dir("fail_home");
  const HostRun r = run_host({"params", kTestBundle, "--in", clip_, "--press", "fail", "--no-animated-strings"}, home);
  // A failed analysis does not fail the host run: the exit code stays 0, and the failure has to
  // show in the output and in the log.
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Kadrix 2: fail failed: test analysis failed on purpose"), std::string::npos) << r.out;
  const std::string log = read_file(home + "/.local/share/Orwick/Hostweave/logs/Hostweave Test Effect.log");
  EXPECT_NE(log.find("[ERROR] "), std::string::npos) << log;
  EXPECT_NE(log.find("test analysis failed on purpose"), std::string::npos);
}

TEST_F(HostRuns, ParameterStatesFollowTheEffect) {
  const HostRun r = run_host({"params", kTestBundle, "--in", clip_, "--set", "mode=0"}, temp_dir("params_home"));
  ASSERT_EQ(r.rc, 0) << r.out;
  // Covers two separate states: in mode 0 steps is visible but disabled, while depth_bias is
  // hidden altogether. The second run, in mode 1, has to show depth_bias again.
  EXPECT_NE(r.out.find("param steps secret=0 enabled=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("param depth_bias secret=1"), std::string::npos) << r.out;
  const HostRun probe = run_host({"params", kTestBundle, "--in", clip_, "--set", "mode=1"}, temp_dir("params_home"));
  EXPECT_NE(probe.out.find("param depth_bias secret=0"), std::string::npos) << probe.out;
}

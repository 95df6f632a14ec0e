// The Kadrix2 bundle as an OpenFX host sees it: every clip and parameter with
// its default, secret and enabled state, against a golden dump. After an
// intended change of the parameter list, rewrite the golden with
//   KX2_UPDATE_GOLDEN=1 <build>/tests/src/ofx/test_ofx_kadrix2_bundle
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/src/ofx/host_run_util.h"

TEST(OfxDescribe, Kadrix2BundleMatchesGolden) {
  ofxtest::check_describe_golden(KX2_KADRIX_BUNDLE, std::string(HW_GOLDEN_DIR) + "/kadrix2_describe.txt.gz", true);
}

TEST(OfxDescribe, Kadrix2BundleRendersAndAnalyses) {
  const std::string clip = ofxtest::temp_dir("k2_clip");
  const std::string home = ofxtest::temp_dir("k2_home");
  ASSERT_EQ(ofxtest::run_host({"make-clip", clip, "--count", "2", "--size", "48x32"}, home).rc, 0);
  for (const char* strings : {"", "--no-animated-strings"}) {
    const std::string out = ofxtest::temp_dir(std::string("k2_out") + strings);
    std::vector<std::string> args{"render", KX2_KADRIX_BUNDLE, "--in", clip, "--out", out, "--press", "analyze"};
    if (*strings) args.push_back(strings);
    const ofxtest::HostRun r = ofxtest::run_host(args, home);
    EXPECT_EQ(r.rc, 0) << r.out.substr(0, 4000);
    EXPECT_EQ(ofxtest::frame(out, 1).width, 48);
  }
}

// Three loads of the bundle in one host process, each with an Analyze and a
// render, the binary unmapped between them or kept mapped (a host that loads
// the same image again): every load sets the effect up anew, and the frames
// match the first load's.
TEST(OfxDescribe, Kadrix2BundleLoadsAgainAfterItsUnload) {
  const std::string clip = ofxtest::temp_dir("k2_reload_clip");
  ASSERT_EQ(ofxtest::run_host({"make-clip", clip, "--count", "2", "--size", "48x32"}, "").rc, 0);
  for (const char* keep : {"", "--keep-loaded"}) {
    SCOPED_TRACE(keep);
    const std::string home = ofxtest::temp_dir(std::string("k2_reload_home") + keep);
    const std::string out = ofxtest::temp_dir(std::string("k2_reload_out") + keep);
    std::vector<std::string> args{"render", KX2_KADRIX_BUNDLE, "--in", clip, "--out", out, "--press", "analyze",
                                  "--sessions", "3", "--set", "show_mesh=1"};
    if (*keep) args.push_back(keep);
    const ofxtest::HostRun r = ofxtest::run_host(args, home);
    ASSERT_EQ(r.rc, 0) << r.out.substr(0, 4000);
    const std::string log = ofxtest::read_file(home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
    size_t loads = 0;
    for (size_t at = log.find("LOADED Kadrix 2"); at != std::string::npos; at = log.find("LOADED Kadrix 2", at + 1))
      ++loads;
    EXPECT_EQ(loads, 3u);
    for (const char* session : {"/session_2", "/session_3"})
      for (int f = 0; f < 2; ++f) EXPECT_EQ(ofxtest::frame(out + session, f).rgba, ofxtest::frame(out, f).rgba);
  }
}

TEST(OfxDescribe, Kadrix2InstanceShowsTheStatesOfItsOwnValues) {
  // The default tracking source leads with landmarks, which disables the
  // dense-solve controls from the moment the instance exists.
  const std::string home = ofxtest::temp_dir("k2_states");
  struct Case {
    std::vector<std::string> sets;
    const char* enabled;
  };
  const Case cases[] = {{{}, "enabled=0"}, {{"--set", "corr_source=0"}, "enabled=1"}};
  for (const Case& c : cases) {
    std::vector<std::string> args{"params", KX2_KADRIX_BUNDLE};
    args.insert(args.end(), c.sets.begin(), c.sets.end());
    const ofxtest::HostRun r = ofxtest::run_host(args, home);
    ASSERT_EQ(r.rc, 0) << r.out.substr(0, 4000);
    for (const char* id : {"camera_model", "solver", "occl_drop", "hair_drop", "off_face_weight"}) {
      const std::string key = std::string("  param ") + id + " ";
      const size_t at = r.out.find(key);
      ASSERT_NE(at, std::string::npos) << id;
      const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
      EXPECT_NE(line.find(c.enabled), std::string::npos) << line;
    }
  }
}

// The adapter driven end to end through kx2-ofxhost: descriptor dumps against
// golden files, renders at every depth and row order, and analyses whose
// records render reads back frame by frame on hosts with and without
// animated strings.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/ofxhost/image_io.h"

namespace {

const std::string kHost = KX2_OFXHOST;
const std::string kTestBundle = HW_TEST_BUNDLE;
const std::string kKadrixBundle = KX2_KADRIX_BUNDLE;
const std::string kGoldenDir = HW_GOLDEN_DIR;

struct HostRun {
  int rc = -1;
  std::string out;
};

// Runs the host with an argument vector (no shell); HOME is the given folder,
// or unset when it is empty.
HostRun run_host(const std::vector<std::string>& args, const std::string& home) {
  HostRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    unsetenv("XDG_DATA_HOME");
    if (home.empty())
      unsetenv("HOME");
    else
      setenv("HOME", home.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kHost.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kHost.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string temp_dir(const std::string& tag) {
  std::string t = std::string(std::getenv("KX2_BINARY_DIR") ? std::getenv("KX2_BINARY_DIR") : "/tmp") +
                  "/ofx_host_runs/" + tag + "_" + std::to_string(getpid());
  for (size_t i = 1; i <= t.size(); ++i)
    if (i == t.size() || t[i] == '/') mkdir(t.substr(0, i).c_str(), 0755);
  return t;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string read_gz(const std::string& path) {
  std::string out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// The build date in the version field changes with every build.
std::string normalise(const std::string& dump) {
  static const std::regex date(R"("v(\d+\.\d+\.\d+) [A-Z][a-z]{2} [ \d]\d \d{4}")");
  return std::regex_replace(dump, date, "\"v$1 <build date>\"");
}

// Splits a describe dump into the part before the contexts and one text per context.
void split_contexts(const std::string& dump, std::string& head, std::vector<std::string>& contexts) {
  size_t pos = dump.find("\ncontext ");
  head = dump.substr(0, pos == std::string::npos ? dump.size() : pos + 1);
  while (pos != std::string::npos) {
    const size_t next = dump.find("\ncontext ", pos + 1);
    contexts.push_back(dump.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
}

std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream sa(a), sb(b);
  std::string la, lb;
  int line = 1;
  while (true) {
    const bool ga = static_cast<bool>(std::getline(sa, la));
    const bool gb = static_cast<bool>(std::getline(sb, lb));
    if (!ga && !gb) return "";
    if (!ga || !gb || la != lb)
      return "line " + std::to_string(line) + ":\n  golden: " + (gb ? lb : "<end>") + "\n  actual: " + (ga ? la : "<end>");
    ++line;
  }
}

void expect_golden(const std::string& actual, const std::string& golden_path, bool gz) {
  const std::string want = gz ? read_gz(golden_path) : read_file(golden_path);
  if (std::getenv("KX2_UPDATE_GOLDEN")) {
    if (gz) {
      gzFile f = gzopen(golden_path.c_str(), "wb9");
      ASSERT_NE(f, nullptr);
      gzwrite(f, actual.data(), static_cast<unsigned>(actual.size()));
      gzclose(f);
    } else {
      std::ofstream(golden_path, std::ios::binary) << actual;
    }
    return;
  }
  ASSERT_FALSE(want.empty()) << "missing golden " << golden_path;
  EXPECT_TRUE(actual == want) << "differs from " << golden_path << " at " << first_difference(actual, want);
}

void check_describe_golden(const std::string& bundle, const std::string& golden, bool gz) {
  const HostRun r = run_host({"describe", bundle}, temp_dir("describe_home"));
  ASSERT_EQ(r.rc, 0) << r.out.substr(0, 2000);
  std::string head;
  std::vector<std::string> contexts;
  split_contexts(normalise(r.out), head, contexts);
  ASSERT_EQ(contexts.size(), 2u);
  // Both contexts describe the same clips and parameters.
  // Drop the context line itself and any trailing host report after the dump.
  const auto body = [](const std::string& c) {
    std::string b = c.substr(c.find('\n'));
    const size_t tail = b.find("\ninstance ");
    return tail == std::string::npos ? b : b.substr(0, tail + 1);
  };
  EXPECT_NE(contexts[0].find("context OfxImageEffectContextFilter kOfxStatOK"), std::string::npos);
  EXPECT_NE(contexts[1].find("context OfxImageEffectContextGeneral kOfxStatOK"), std::string::npos);
  EXPECT_TRUE(body(contexts[0]) == body(contexts[1])) << first_difference(body(contexts[1]), body(contexts[0]));
  expect_golden(head + contexts[0].substr(0, contexts[0].find('\n') + 1) + body(contexts[0]), golden, gz);
}

// Reads frame_NNNN.png of a render folder; rows top first.
ofxhost::FloatImage frame(const std::string& dir, int f) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame_%04d.png", f);
  ofxhost::FloatImage img;
  std::string err;
  EXPECT_TRUE(ofxhost::read_image(dir + name, img, err)) << err;
  return img;
}

const float* px(const ofxhost::FloatImage& img, int x, int y_from_top) {
  return &img.rgba[(static_cast<size_t>(y_from_top) * img.width + x) * 4];
}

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

TEST(OfxDescribe, Kadrix2BundleMatchesGolden) {
  check_describe_golden(kKadrixBundle, kGoldenDir + "/kadrix2_describe.txt.gz", true);
}

TEST(OfxDescribe, LoadsWithoutHomeAndTracesLoadingWithIt) {
  const HostRun bare = run_host({"describe", kTestBundle}, "");
  EXPECT_EQ(bare.rc, 0) << bare.out.substr(0, 2000);
  const std::string home = temp_dir("scan_home");
  const HostRun r = run_host({"describe", kTestBundle}, home);
  ASSERT_EQ(r.rc, 0);
  const std::string scan = read_file(home + "/.local/share/Orwick/Hostweave/ofx_scan.log");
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
        const std::string out = temp_dir(std::string("render_") + depth + rows + pad);
        const HostRun r = run_host({"render", kTestBundle, "--in", clip_, "--out", out, "--depth", depth, "--rows",
                                    rows, "--row-padding", pad, "--frames", "2", "--set", "gain=0.5"},
                                   temp_dir("render_home"));
        ASSERT_EQ(r.rc, 0) << r.out;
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
    for (int y = 0; y < in.height / 3; ++y)
      for (int x = 0; x < in.width; ++x) changed_top += std::fabs(px(o, x, y)[0] - px(in, x, y)[0] * 0.5f);
    EXPECT_GT(changed_top, 1.0);
  }
  // Depths and row orders agree with each other.
  for (size_t i = 1; i < outs.size(); ++i)
    for (size_t k = 0; k < outs[0].rgba.size(); ++k) ASSERT_NEAR(outs[i].rgba[k], outs[0].rgba[k], 1.01f / 255) << i;
}

TEST_F(HostRuns, AnalysisRecordsAreReadBackFrameByFrame) {
  for (bool animated : {true, false}) {
    const std::string out = temp_dir(animated ? "probe_anim" : "probe_packed");
    std::vector<std::string> args{"render", kTestBundle, "--in", clip_, "--out", out, "--depth", "8",
                                  "--set", "mode=1", "--set", "show_banner=0", "--press", "analyze",
                                  "--dump-params"};
    if (!animated) args.push_back("--no-animated-strings");
    const HostRun r = run_host(args, temp_dir("probe_home"));
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("[Hostweave] 100%"), std::string::npos);
    if (animated)
      EXPECT_NE(r.out.find("param vez_data secret=1 enabled=1 keys=5"), std::string::npos) << r.out;
    else
      EXPECT_NE(r.out.find("value=\"HWF1\\n0 "), std::string::npos) << r.out;
    for (int f = 0; f < 5; ++f) {
      const ofxhost::FloatImage img = frame(out, f);
      const float* p = px(img, 0, img.height - 1);  // bottom-left
      EXPECT_NEAR(p[1], 1.f, 1e-6) << "frame " << f << (animated ? " animated" : " packed");
      EXPECT_NEAR(p[0] * 255, f, 0.01) << "frame " << f;
      EXPECT_NEAR(p[2] * 255, 10 * f, 0.01) << "frame " << f;
    }
  }
}

TEST_F(HostRuns, WithoutRecordsTheProbeFindsNothing) {
  const std::string out = temp_dir("probe_none");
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
    std::vector<std::string> args{"render", kTestBundle, "--in", clip_, "--out", out, "--set", "mode=1",
                                  "--press", "analyze", "--set", "smooth=0.7"};
    if (!animated) args.push_back("--no-animated-strings");
    const HostRun r = run_host(args, temp_dir("edit_home"));
    ASSERT_EQ(r.rc, 0) << r.out;
    for (int f = 0; f < 5; ++f) {
      const ofxhost::FloatImage img = frame(out, f);
      EXPECT_NEAR(px(img, 0, img.height - 1)[0] * 255, f, 0.01) << f;
    }
  }
}

TEST_F(HostRuns, FailedAnalysisIsShownAndLogged) {
  const std::string home = temp_dir("fail_home");
  const HostRun r = run_host({"params", kTestBundle, "--in", clip_, "--press", "fail", "--no-animated-strings"}, home);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Kadrix 2: fail failed: test analysis failed on purpose"), std::string::npos) << r.out;
  const std::string log = read_file(home + "/.local/share/Orwick/Hostweave/logs/Hostweave Test Effect.log");
  EXPECT_NE(log.find("[ERROR] "), std::string::npos) << log;
  EXPECT_NE(log.find("test analysis failed on purpose"), std::string::npos);
}

TEST_F(HostRuns, ParameterStatesFollowTheEffect) {
  const HostRun r = run_host({"params", kTestBundle, "--in", clip_, "--set", "mode=0"}, temp_dir("params_home"));
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("param steps secret=0 enabled=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("param depth_bias secret=1"), std::string::npos) << r.out;
  const HostRun probe = run_host({"params", kTestBundle, "--in", clip_, "--set", "mode=1"}, temp_dir("params_home"));
  EXPECT_NE(probe.out.find("param depth_bias secret=0"), std::string::npos) << probe.out;
}

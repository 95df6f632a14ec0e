// Drives the kx2-ofxhost binary as a test or the demo would, over the small
// C plug-ins built beside this test.
#include <gtest/gtest.h>

#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the host executable through the shell, one process per call, and judges it by exit status,
// stdout, stderr and the images it writes. The suite set-up makes a temporary folder and a clip of
// three 40x24 frames that the tests read as input; run() captures each call's output in that
// folder, and fresh() gives a test an empty folder to write to. Requested results are expected on
// stdout, warnings, errors and the verbose action trace on stderr. Status 1 stands for refused
// input, 2 for a failed render and 3 for a crash inside the plug-in.
struct Result {
  // Stays -1 until run() stores a decoded status, so a Result that was never filled in cannot pass
  // for success.
  int code = -1;
  std::string out;
  std::string err;
};

// Reads in binary mode, so embedded zeros and line ends survive. A file that cannot be opened
// yields an empty string and no error, which is why callers that depend on the content check it
// first.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty string
// becomes '' and so still reaches the program as an argument, which the empty --pass case relies
// on.
std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// The folder and the clip are static, so they are built once per suite and not once per test. The
// parameterized fixtures below derive from this class and share the same two strings; each of
// those suites runs this set-up again and gets a folder of its own.
class OfxHostCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kx2_ofxhost_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    clip_ = dir_ + "/clip";
    // dir_ must be set before this call, because run() puts its capture files there.
    Result r = run({"make-clip", clip_, "--count", "3", "--size", "40x24"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    // dir_ is still empty if mkdtemp failed in the first suite, and then there is nothing to
    // remove.
    if (!dir_.empty()) std::system(("rm -rf " + shell_quote(dir_)).c_str());
  }

  // Builds one shell command from the quoted executable and arguments, sends both streams to files
  // and reads them back once the process has ended. env goes in front unquoted so that the shell
  // takes it as an assignment for this one command: KX2_ROGUE=crash does not leak into the next
  // run.
  static Result run(const std::vector<std::string> &args, const std::string &env = "") {
    std::string cmd = env + " " + shell_quote(KX2_OFXHOST_EXE);
    for (const auto &a : args) cmd += " " + shell_quote(a);
    // Numbers the capture files across all tests of the process, so a later run never reads what
    // an earlier one left behind.
    static int n = 0;
    const std::string out = dir_ + "/out" + std::to_string(++n), err = dir_ + "/err" + std::to_string(n);
    cmd += " >" + shell_quote(out) + " 2>" + shell_quote(err);
    Result r;
    int st = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code. Death by a signal is mapped the way
    // shells do it, so SIGSEGV (11) gives 139 whether the shell reports it or is itself the
    // process that died.
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  static std::string bundle(const std::string &name) {
    return std::string(KX2_TEST_BUNDLE_DIR) + "/" + name + ".ofx.bundle";
  }
  static std::string pass() { return bundle("Kx2PassThrough"); }

  // Deletes the folder before making it again, so a name used more than once, such as "o" or
  // "bad_out", starts empty and a frame from an earlier run cannot satisfy a check.
  static std::string fresh(const std::string &name) {
    const std::string d = dir_ + "/" + name;
    std::system(("rm -rf " + shell_quote(d) + " && mkdir -p " + shell_quote(d)).c_str());
    return d;
  }

  static void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }

  static std::string dir_, clip_;
};

std::string OfxHostCli::dir_;
std::string OfxHostCli::clip_;

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(OfxHostCli, DescribeMatchesGoldenDumpAndIsStable) {
  Result a = run({"describe", pass()});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.err, "");
  const std::string golden = slurp(std::string(KX2_TEST_SOURCE_DIR) + "/golden/passthrough_describe.txt");
  // A missing golden file would read as an empty string; stopping here keeps that apart from a
  // real difference in the dump.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(a.out, golden);
  // A second process must print the same bytes, which rules out addresses or unordered listings in
  // the dump.
  Result b = run({"describe", pass()});
  EXPECT_EQ(a.out, b.out);
}

TEST_F(OfxHostCli, RescanDescribesTheSameDescriptorTwice) {
  Result plain = run({"describe", pass()});
  // The verbose trace goes to stderr, so stdout can still be compared byte for byte with the plain
  // run.
  Result twice = run({"describe", pass(), "--rescan", "--verbose"});
  ASSERT_EQ(twice.code, 0) << twice.err;
  EXPECT_EQ(plain.out, twice.out);
  EXPECT_EQ(count_of(twice.err, "-> OfxActionLoad"), 2);
  // The newline limits the count to lines that end right after the action name, so a longer name
  // with the same beginning is left out.
  EXPECT_EQ(count_of(twice.err, "-> OfxActionDescribe\n"), 2);
  EXPECT_EQ(count_of(twice.err, "-> OfxActionUnload"), 2);
  EXPECT_EQ(twice.err.find("warning:"), std::string::npos) << twice.err;
}

TEST_F(OfxHostCli, DescribeLimitsToOneContext) {
  Result r = run({"describe", pass(), "--context", "general"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "context OfxImageEffectContextGeneral kOfxStatOK"), 1);
  // The filter context must be absent, which shows that --context leaves it out and does not
  // merely put the general one first.
  EXPECT_EQ(count_of(r.out, "OfxImageEffectContextFilter kOfxStatOK"), 0);
  EXPECT_NE(r.out.find("instance OfxImageEffectContextGeneral created"), std::string::npos);
}

// With --hash every frame line carries hashes of the pixels handed in and read back out.
void expect_pass_through(const Result &r, int frames, const std::string &depth, const std::string &rows) {
  // A failed ASSERT in this helper returns from the helper only; the calling test carries on with
  // its next line.
  ASSERT_EQ(r.code, 0) << r.err;
  // The groups are frame number, depth, row order, input hash and output hash. The output path is
  // matched but not captured, and it may hold no spaces.
  std::regex line("frame (\\d+) -> \\S+ depth=(\\d+) rows=(\\w+) in=([0-9a-f]{16}) out=([0-9a-f]{16})");
  int seen = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it, ++seen) {
    EXPECT_EQ((*it)[2].str(), depth);
    EXPECT_EQ((*it)[3].str(), rows);
    EXPECT_EQ((*it)[4].str(), (*it)[5].str()) << "frame " << (*it)[1].str();
  }
  // If no line matched, the loop above would check nothing and pass, so the number of matches has
  // to be verified as well.
  EXPECT_EQ(seen, frames) << r.out;
}

// The values stay strings because they go unchanged into the command line, the output folder's
// name and the test's name.
struct LayoutCase {
  const char *depth;
  const char *rows;
  const char *padding;
};

class OfxHostRender : public OfxHostCli, public ::testing::WithParamInterface<LayoutCase> {};

// Checks the same render twice: by the hashes the host prints, and by comparing the written files
// with the input, which also covers the host's own conversion to the working depth and back.
TEST_P(OfxHostRender, PassThroughKeepsEveryPixel) {
  const LayoutCase c = GetParam();
  const std::string out = fresh(std::string("render_") + c.depth + c.rows + c.padding);
  Result r = run({"render", pass(), "--in", clip_, "--out", out, "--depth", c.depth, "--rows", c.rows,
                  "--row-padding", c.padding, "--hash"});
  expect_pass_through(r, 3, c.depth, c.rows);
  EXPECT_EQ(r.err, "");
  // The PNG written for each frame equals the input frame (8-bit inputs survive any depth).
  for (int f = 0; f < 3; ++f) {
    char name[32];
    snprintf(name, sizeof name, "/frame_%04d.png", f);
    int w1, h1, n1, w2, h2, n2;
    // The last argument forces four channels whatever the file stores, so both buffers hold w * h
    // * 4 bytes: 40 * 24 * 4 = 3840 here.
    unsigned char *a = stbi_load((clip_ + name).c_str(), &w1, &h1, &n1, 4);
    unsigned char *b = stbi_load((out + name).c_str(), &w2, &h2, &n2, 4);
    // Has to stop the test on a failed load, because memcmp below would read through the null
    // pointer. The sizes are asserted for the same reason: its length comes from the first image
    // alone.
    ASSERT_TRUE(a && b);
    ASSERT_EQ(w1, w2);
    ASSERT_EQ(h1, h2);
    EXPECT_EQ(0, memcmp(a, b, size_t(w1) * h1 * 4)) << name;
    stbi_image_free(a);
    stbi_image_free(b);
  }
}

// Each depth runs with rows both up and down, and the 16-bit and 32-bit depths have one padded
// layout each. The name generator yields names such as d16_down_pad6, which keeps to the letters,
// digits and underscores that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Layouts, OfxHostRender,
                         ::testing::Values(LayoutCase{"8", "up", "0"}, LayoutCase{"8", "down", "0"},
                                           LayoutCase{"16", "up", "0"}, LayoutCase{"16", "down", "6"},
                                           LayoutCase{"32", "up", "12"}, LayoutCase{"32", "down", "0"}),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) {
                           return std::string("d") + i.param.depth + "_" + i.param.rows + "_pad" + i.param.padding;
                         });

// The press of "store" comes before the frames are rendered, so each render also has a stored
// string to read at its own time. With four threads, frames may finish in a different order, but
// the report has to list them as the serial run does.
TEST_F(OfxHostCli, ParallelRendersMatchTheSerialOnes) {
  const std::string clip = fresh("par_in");
  ASSERT_EQ(run({"make-clip", clip, "--count", "8", "--size", "24x16"}).code, 0);
  Result serial =
      run({"render", pass(), "--in", clip, "--out", fresh("serial"), "--press", "store", "--depth", "16", "--hash"});
  Result par = run({"render", pass(), "--in", clip, "--out", fresh("parallel"), "--press", "store", "--depth", "16",
                    "--render-threads", "4", "--hash"});
  expect_pass_through(par, 8, "16", "up");
  // Same frames, same order, same pixels; only the folder differs.
  std::regex lines("frame \\d+ -> \\S+/(frame_\\d+\\.png .*)");
  std::vector<std::string> a, b;
  // Group 1 starts at the file name, which drops the folder, the one part that differs. The rest
  // of the line, hashes included, stays in.
  for (std::sregex_iterator it(serial.out.begin(), serial.out.end(), lines), end; it != end; ++it) a.push_back((*it)[1]);
  for (std::sregex_iterator it(par.out.begin(), par.out.end(), lines), end; it != end; ++it) b.push_back((*it)[1]);
  // Two empty lists would also be equal, so the length is checked before the comparison can mean
  // anything.
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a, b);
  // The closing quote is part of the search text, so each frame number has to match in full.
  for (int t = 0; t < 8; ++t) {
    EXPECT_NE(par.out.find("record='frame " + std::to_string(t) + "'"), std::string::npos) << t;
  }
}

TEST_F(OfxHostCli, AlphaClipsGetOneComponentImages) {
  for (const char *depth : {"8", "16", "32"}) {
    const std::string out = fresh(std::string("alpha") + depth);
    Result r = run({"render", pass(), "--in", clip_, "--out", out, "--alpha", "Source", "--depth", depth, "--rows",
                    "down", "--frames", "0-0"});
    ASSERT_EQ(r.code, 0) << r.err;
    int w1, h1, n1, w2, h2, n2;
    unsigned char *a = stbi_load((clip_ + "/frame_0000.png").c_str(), &w1, &h1, &n1, 4);
    unsigned char *b = stbi_load((out + "/frame_0000.png").c_str(), &w2, &h2, &n2, 4);
    ASSERT_TRUE(a && b);
    // The loop below indexes both buffers with the same pixel counter, so the pixel counts must
    // agree first.
    ASSERT_EQ(w1 * h1, w2 * h2);
    // The opaque clip's red channel arrives as the one component, shown back as grey.
    int bad = 0;
    // The component is expected in alpha as well as in the grey: an input pixel with red 200 must
    // come back with 200 in red, green and alpha. Mismatches are summed, so a failure reports how
    // many pixels differ and not one message for each.
    for (int k = 0; k < w1 * h1; ++k) bad += b[4 * k] != a[4 * k] || b[4 * k + 1] != a[4 * k] || b[4 * k + 3] != a[4 * k];
    EXPECT_EQ(bad, 0) << depth;
    stbi_image_free(a);
    stbi_image_free(b);
  }
  Result refused = run({"params", pass(), "--in", clip_, "--alpha", "Output"});
  // An alpha request that a clip does not accept is reported on stderr, but the run goes on and
  // exits with 0.
  EXPECT_EQ(refused.code, 0);
  EXPECT_NE(refused.err.find("clip 'Output' does not accept OfxImageComponentAlpha"), std::string::npos);
}

TEST_F(OfxHostCli, RendersExrSequenceAndGeneralContext) {
  const std::string exr = fresh("exr_in");
  ASSERT_EQ(run({"make-clip", exr, "--count", "2", "--size", "20x10", "--format", "exr"}).code, 0);
  // Hashes are compared at 32 bits and no file is compared with the EXR input, so this covers
  // reading the sequence and passing it through, not the conversion on writing.
  Result r = run({"render", pass(), "--in", exr, "--out", fresh("exr_out"), "--depth", "32", "--context", "general",
                  "--hash"});
  expect_pass_through(r, 2, "32", "up");
}

TEST_F(OfxHostCli, ProxyRenderShrinksImagesAndWindow) {
  const std::string out = fresh("proxy");
  Result r = run({"render", pass(), "--in", clip_, "--out", out, "--render-scale", "0.25", "--depth", "16", "--hash"});
  // Equal hashes at a reduced scale mean that the input hash is taken from the shrunken image
  // handed to the plug-in, not from the full-size frame.
  expect_pass_through(r, 3, "16", "up");
  int w, h, n;
  // Reads the header only; the size is all that matters here.
  ASSERT_TRUE(stbi_info((out + "/frame_0002.png").c_str(), &w, &h, &n));
  EXPECT_EQ(w, 10);  // 40 x 24 at a quarter
  EXPECT_EQ(h, 6);
  // A scale above 1 would enlarge the frame and is refused as an argument error.
  Result bad = run({"render", pass(), "--in", clip_, "--out", out, "--render-scale", "2"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("--render-scale takes a number in 0.01..1"), std::string::npos);
}

TEST_F(OfxHostCli, RendersASingleJpegFile) {
  const std::string d = fresh("jpeg");
  std::vector<unsigned char> px(16 * 8 * 3);
  // Gives a varied pattern with values from 0 to 250: 0, 37, 74 and so on, with the eighth byte
  // wrapping from 259 to 8. JPEG is lossy, so these bytes are never compared with the result; only
  // the hashes before and after the plug-in are.
  for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<unsigned char>((k * 37) % 251);
  ASSERT_TRUE(stbi_write_jpg((d + "/still.jpg").c_str(), 16, 8, 3, px.data(), 90));
  // --in takes a file as well as a folder, and a single file counts as a sequence of one frame.
  Result r = run({"render", pass(), "--in", d + "/still.jpg", "--out", fresh("jpeg_out"), "--depth", "16", "--hash"});
  expect_pass_through(r, 1, "16", "up");
}

// Hashing costs a pass over every image, so frame lines carry hashes only when asked.
TEST_F(OfxHostCli, HashesOnlyWhenAsked) {
  Result r = run({"render", pass(), "--in", clip_, "--out", fresh("no_hash"), "--frames", "0-1"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The range 0-1 includes both ends, hence two frames. The trailing space keeps file names such
  // as frame_0000.png out of the count.
  EXPECT_EQ(count_of(r.out, "frame "), 2) << r.out;
  EXPECT_EQ(r.out.find(" in="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" out="), std::string::npos) << r.out;
}

TEST_F(OfxHostCli, ParameterEditChangesTheRender) {
  Result r = run({"render", pass(), "--in", clip_, "--out", fresh("gain"), "--set", "gain=0.5", "--frames", "0-0",
                  "--hash"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  // The match results point into r.out, so r has to stay alive and unchanged while m is in use.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("in=([0-9a-f]{16}) out=([0-9a-f]{16})")));
  // At half gain the output must differ from the input; equal hashes would mean that the edit
  // never reached the render.
  EXPECT_NE(m[1].str(), m[2].str());
  EXPECT_NE(r.out.find("changed: gain OfxChangeUserEdited"), std::string::npos);
  // Covers three forms of --set: an option by name, a plain integer, and ID@TIME=VALUE, which
  // writes a key at that time.
  Result choice = run({"params", pass(), "--set", "mode=invert", "--set", "count=7", "--set", "gain@2=3"});
  ASSERT_EQ(choice.code, 0) << choice.err;
  // The option's name is stored as its index, so "invert" reads back as 1.
  EXPECT_NE(choice.out.find("param mode secret=0 enabled=1 keys=0 value=1"), std::string::npos) << choice.out;
  EXPECT_NE(choice.out.find("param count secret=0 enabled=1 keys=0 value=7"), std::string::npos);
  // gain@2=3 leaves exactly one key, and with a single key the value shown is that key's value.
  EXPECT_NE(choice.out.find("param gain secret=0 enabled=1 keys=1 value=3"), std::string::npos);
  // Secret and disabled parameters are still listed, with their state in the flags.
  EXPECT_NE(choice.out.find("param fail secret=1 enabled=1"), std::string::npos);
  EXPECT_NE(choice.out.find("param note secret=0 enabled=0"), std::string::npos);
}

// A --pass renders at its point of the edit sequence, in its own row layout;
// the main render after it sees every edit and the host's layout again.
TEST_F(OfxHostCli, PassesRenderBetweenEditsInTheirOwnRowLayout) {
  const std::string a = fresh("pass_a"), b = fresh("pass_b"), main_out = fresh("pass_main");
  // The order of the arguments is what is tested: pass a, then the edit, then pass b, and the main
  // render last although its --out comes first on the line.
  Result r = run({"render", pass(), "--in", clip_, "--out", main_out, "--frames", "0-0", "--hash", "--pass",
                  a + ",down,pad=32", "--set", "gain=0.5", "--pass", b + ",up"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // No --depth is given, so the pattern also fixes 32 as the default depth.
  std::regex line("frame 0 -> (\\S+) depth=32 rows=(\\w+) in=([0-9a-f]{16}) out=([0-9a-f]{16})");
  std::vector<std::smatch> frames;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) frames.push_back(*it);
  // Must stop the test when frames are missing, because the lines below index the vector without a
  // check.
  ASSERT_EQ(frames.size(), 3u) << r.out;
  EXPECT_EQ(frames[0][1].str(), a + "/frame_0000.png");
  EXPECT_EQ(frames[0][2].str(), "down");
  EXPECT_EQ(frames[0][3].str(), frames[0][4].str());  // before the gain edit
  EXPECT_EQ(frames[1][1].str(), b + "/frame_0000.png");
  EXPECT_EQ(frames[1][2].str(), "up");
  EXPECT_NE(frames[1][3].str(), frames[1][4].str());  // after it
  EXPECT_EQ(frames[2][1].str(), main_out + "/frame_0000.png");
  // The first pass asked for rows down with padding; the main render must not inherit that.
  EXPECT_EQ(frames[2][2].str(), "up");
  // Pass b and the main render both come after gain=0.5 with rows up, so their output hashes have
  // to be equal.
  EXPECT_EQ(frames[2][4].str(), frames[1][4].str());
  // In turn: nothing at all, an empty folder name, an unknown row order, and padding above and
  // below 0..4096. All of them get the same usage message.
  for (const char *bad : {"", ",up", "x,sideways", "x,pad=5000", "x,pad=-1"}) {
    Result refused = run({"render", pass(), "--in", clip_, "--out", fresh("pass_bad"), "--pass", bad});
    EXPECT_EQ(refused.code, 1) << bad;
    EXPECT_NE(refused.err.find("--pass takes DIR[,up|down][,pad=0..4096]"), std::string::npos) << refused.err;
  }
}

// assignment is handed to --set as it stands, and message needs to appear somewhere in stderr, so
// the host may put a prefix in front of it.
struct BadValue {
  const char *assignment;
  const char *message;
};

class OfxHostBadValue : public OfxHostCli, public ::testing::WithParamInterface<BadValue> {};

TEST_P(OfxHostBadValue, IsRefusedWithAClearMessage) {
  Result r = run({"params", pass(), "--set", GetParam().assignment});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

// Covers the checks by parameter type: finite numbers and ranges, whole numbers, options by index
// or name, booleans, and a button that holds no value. The last three cases fail earlier or for
// another reason: an unknown name, a key on a parameter that does not animate, and a missing
// equals sign. Tests are named by index because assignments hold characters such as = and @ that
// GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Values, OfxHostBadValue,
    ::testing::Values(BadValue{"gain=nan", "parameter 'gain': value 'nan' is not a finite number"},
                      BadValue{"gain=inf", "parameter 'gain': value 'inf' is not a finite number"},
                      BadValue{"gain=5", "parameter 'gain': 5 is outside its range [0, 4]"},
                      BadValue{"gain=-0.5", "parameter 'gain': -0.5 is outside its range [0, 4]"},
                      BadValue{"gain=abc", "parameter 'gain': 'abc' is not a number"},
                      BadValue{"count=2.5", "parameter 'count': '2.5' is not an integer"},
                      BadValue{"count=1001", "parameter 'count': 1001 is outside its range [0, 1000]"},
                      BadValue{"mode=7", "parameter 'mode': option index 7 is outside 0..1"},
                      BadValue{"mode=blur", "parameter 'mode': 'blur' is neither an option nor an option index"},
                      BadValue{"fail=maybe", "parameter 'fail': 'maybe' is not a boolean"},
                      BadValue{"store=1", "parameter 'store' is a push button"},
                      BadValue{"nosuch=1", "no parameter 'nosuch'"},
                      BadValue{"note@3=x", "parameter 'note' does not animate on this host"},
                      BadValue{"gain", "--set takes ID=VALUE"}),
    [](const ::testing::TestParamInfo<BadValue> &i) { return "case" + std::to_string(i.index); });

TEST_F(OfxHostCli, ButtonPressSendsInstanceChangedAndNestedEdits) {
  // The clip is given because the button writes one record for each input frame; its three frames
  // explain the 3 in the checks below.
  Result r = run({"params", pass(), "--in", clip_, "--press", "store"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("press store"), std::string::npos);
  EXPECT_NE(r.out.find("changed: store OfxChangeUserEdited"), std::string::npos);
  // Edits the plug-in makes inside its own action are announced as plug-in edits, one for each
  // record, while the press itself counts as a user edit.
  EXPECT_EQ(count_of(r.out, "changed: record OfxChangePluginEdited"), 3);
  EXPECT_NE(r.out.find("changed: count OfxChangePluginEdited"), std::string::npos);
  EXPECT_NE(r.out.find("param count secret=0 enabled=1 keys=0 value=3"), std::string::npos);
  Result quiet = run({"params", pass(), "--in", clip_, "--press", "store", "--no-nested-changes"});
  // With nested changes switched off, no edit made by the plug-in may be announced.
  EXPECT_EQ(count_of(quiet.out, "OfxChangePluginEdited"), 0);
  Result wrong = run({"params", pass(), "--press", "gain"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("parameter 'gain' is a OfxParamTypeDouble, not a push button"), std::string::npos);
}

TEST_F(OfxHostCli, AnimatedStringsKeepOneValuePerFrame) {
  Result r = run({"params", pass(), "--in", clip_, "--press", "store", "--show-keys"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With three keys in place, the one-line summary shows the value at frame 0; the other keys
  // appear only through --show-keys.
  EXPECT_NE(r.out.find("param record secret=0 enabled=1 keys=3 value=\"frame 0\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    @1 = \"frame 1\""), std::string::npos);
  EXPECT_NE(r.out.find("    @2 = \"frame 2\""), std::string::npos);
  // A string parameter that did not ask to animate keeps one value.
  EXPECT_NE(r.out.find("param note secret=0 enabled=0 keys=0 value=\"stored 3\""), std::string::npos);
  // Repeats the press in a new process, as parameter values do not carry over between runs, and
  // then checks what each render reads at its own time.
  Result render = run({"render", pass(), "--in", clip_, "--out", fresh("strings"), "--press", "store"});
  ASSERT_EQ(render.code, 0) << render.err;
  for (int t = 0; t < 3; ++t) {
    const std::string want = "render: t=" + std::to_string(t) + " record='frame " + std::to_string(t) + "'";
    EXPECT_NE(render.out.find(want), std::string::npos) << want;
  }
}

TEST_F(OfxHostCli, HostWithoutStringAnimationKeepsTheLastValue) {
  Result r = run({"params", pass(), "--in", clip_, "--press", "store", "--no-animated-strings"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Without keys each write replaces the one before, so after frames 0, 1 and 2 the last one
  // remains.
  EXPECT_NE(r.out.find("param record secret=0 enabled=1 keys=0 value=\"frame 2\""), std::string::npos) << r.out;
  Result render =
      run({"render", pass(), "--in", clip_, "--out", fresh("nostrings"), "--press", "store", "--no-animated-strings"});
  ASSERT_EQ(render.code, 0) << render.err;
  // All three renders read the same string, since there is only one value for every time.
  EXPECT_EQ(count_of(render.out, "record='frame 2'"), 3);
}

TEST_F(OfxHostCli, SyncAndTimeDomainReachThePlugin) {
  Result r = run({"params", pass(), "--sync", "--context", "general", "--verbose"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Messages from the plug-in are printed on stdout, while the action trace checked next is on
  // stderr.
  EXPECT_NE(r.out.find("message OfxMessageLog sync: private data synced"), std::string::npos);
  EXPECT_NE(r.err.find("-> OfxImageEffectActionGetTimeDomain"), std::string::npos);
  EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
}

TEST_F(OfxHostCli, ProgressCancelReachesThePlugin) {
  Result done = run({"params", pass(), "--press", "work"});
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_NE(done.out.find("progress start: Long Work"), std::string::npos);
  EXPECT_NE(done.out.find("progress end"), std::string::npos);
  EXPECT_EQ(done.out.find("cancelled"), std::string::npos);
  // Cancelling is an answer to the plug-in's progress update, not an error: the plug-in stops its
  // work and posts a warning, and the run still exits with 0.
  Result cancel = run({"params", pass(), "--press", "work", "--cancel-at", "0.5"});
  ASSERT_EQ(cancel.code, 0) << cancel.err;
  EXPECT_NE(cancel.out.find("progress cancelled at 0.500"), std::string::npos);
  EXPECT_NE(cancel.out.find("message OfxMessageWarning work: cancelled"), std::string::npos);
}

// Renders on other threads while a button's action writes keys on the main
// thread: each render reads the record keyed at its own frame or none.
TEST_F(OfxHostCli, RendersRunWhileAPressRuns) {
  // The presses run in the order given, each with its own set of three render threads, so the
  // output holds one summary line per button.
  Result r = run({"params", pass(), "--in", clip_, "--render-during-press", "3", "--press", "store", "--press", "work",
                  "--show-keys"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
  std::smatch m;
  for (const char *id : {"store", "work"}) {
    const std::regex line(std::string("rendered (\\d+) frame\\(s\\) on 3 thread\\(s\\) while '") + id + "' ran");
    ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
    // The number of frames depends on timing, so only a lower bound is checked: at least as many
    // renders as threads.
    EXPECT_GE(std::stoi(m[1]), 3) << id;
  }
  EXPECT_NE(r.out.find("progress end"), std::string::npos);
  const std::regex seen("record='([^']*)'");
  int renders = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), seen), end; it != end; ++it, ++renders) {
    const std::string rec = (*it)[1];
    // An empty record is allowed because a render may read its frame before "store" has written
    // that key. Any other text would be a torn or foreign value.
    EXPECT_TRUE(rec.empty() || std::regex_match(rec, std::regex("frame \\d+"))) << rec;
  }
  // Two presses with at least three renders each give six. This also keeps the loop above from
  // passing without a match.
  EXPECT_GE(renders, 6);
}

TEST_F(OfxHostCli, FailedRenderExitsWithPluginStatus) {
  // The effect's "fail" parameter makes its render return an error, which ends the run with 2,
  // apart from the 1 used for refused input.
  Result r = run({"render", pass(), "--in", clip_, "--out", fresh("fail"), "--set", "fail=1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("frame 0: OfxImageEffectActionRender returned kOfxStatFailed"), std::string::npos) << r.err;
}

// A PNG whose header claims the given size, with no valid pixel data.
std::string png_with_size(uint32_t w, uint32_t h) {
  // The PNG signature, with its length given explicitly.
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // Appends the value with its highest byte first, as PNG requires: 16 becomes 00 00 00 10.
  auto be32 = [&](uint32_t v) {
    for (int k = 3; k >= 0; --k) s += char((v >> (8 * k)) & 0xff);
  };
  // The length of the IHDR data: two sizes of four bytes and the five single bytes that follow
  // them.
  be32(13);
  s += "IHDR";
  be32(w);
  be32(h);
  // The length is needed here because the literal contains zero bytes; without it the string would
  // end at the first one.
  s += std::string("\x08\x06\x00\x00\x00", 5);
  be32(0);  // checksum (not checked before the size)
  return s;
}

TEST_F(OfxHostCli, BadImagesAreRefusedClearly) {
  struct Case {
    std::string name, bytes, message;
  };
  // Zero and 0xFFFFFFFF, which is -1 when read as a signed number, test the size check in both
  // directions. junk.exr begins with the EXR magic number, so it looks like an EXR file until its
  // header is parsed.
  const std::vector<Case> cases = {
      {"zero.png", png_with_size(0, 16), "zero.png: cannot read image"},
      {"negative.png", png_with_size(0xFFFFFFFFu, 16), "negative.png: cannot read image"},
      {"junk.png", "this is not an image at all", "junk.png: cannot read image"},
      {"junk.exr", std::string("\x76\x2f\x31\x01", 4) + "broken header", "junk.exr: cannot read EXR"},
      {"empty.jpg", "", "empty.jpg: file is empty"},
  };
  for (const Case &c : cases) {
    // Each file sits alone in its folder, so it is the first and only frame of the sequence.
    const std::string d = fresh("bad_" + c.name);
    write_file(d + "/" + c.name, c.bytes);
    Result r = run({"render", pass(), "--in", d, "--out", fresh("bad_out")});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  Result missing = run({"render", pass(), "--in", dir_ + "/nowhere", "--out", fresh("o")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("nowhere: no such file or folder"), std::string::npos);
  Result empty = run({"render", pass(), "--in", fresh("empty_dir"), "--out", fresh("o")});
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("folder holds no .png, .jpg, .jpeg or .exr frames"), std::string::npos);
  // A later frame whose data is cut short: refused before the plug-in renders it.
  const std::string cut = fresh("truncated");
  ASSERT_EQ(run({"make-clip", cut, "--count", "2", "--size", "32x32"}).code, 0);
  const std::string whole = slurp(cut + "/frame_0001.png");
  // Half of the file leaves the header readable, so the size is still known and the failure comes
  // from decoding. That explains "cannot decode" here against "cannot read" above.
  write_file(cut + "/frame_0001.png", whole.substr(0, whole.size() / 2));
  Result trunc = run({"render", pass(), "--in", cut, "--out", fresh("o")});
  EXPECT_EQ(trunc.code, 1);
  EXPECT_NE(trunc.err.find("frame_0001.png: cannot decode image"), std::string::npos) << trunc.err;
  // Frame 0 is intact and has to be rendered before the run stops at frame 1.
  EXPECT_NE(trunc.out.find("frame 0 -> "), std::string::npos);
  // Frames of different sizes in one sequence.
  const std::string mixed = fresh("mixed");
  ASSERT_EQ(run({"make-clip", mixed, "--count", "1", "--size", "10x10"}).code, 0);
  // The second make-clip writes frame_0000.png again, so the first one is moved away. Its new name
  // sorts ahead of the other, which makes 10x10 the size of the sequence and 12x10 the odd one
  // out.
  std::system(("mv " + shell_quote(mixed + "/frame_0000.png") + " " + shell_quote(mixed + "/a.png")).c_str());
  ASSERT_EQ(run({"make-clip", mixed, "--count", "1", "--size", "12x10"}).code, 0);
  Result mix = run({"render", pass(), "--in", mixed, "--out", fresh("o")});
  EXPECT_EQ(mix.code, 1);
  EXPECT_NE(mix.err.find("frame is 12x10 but the sequence is 10x10"), std::string::npos) << mix.err;
}

// EXR frames whose header claims a huge data window, the first frame
// included, are refused from the header before anything is decoded.
TEST_F(OfxHostCli, HugeExrDataWindowsAreRefusedBeforeDecoding) {
  const std::string src = fresh("exr_window_src");
  ASSERT_EQ(run({"make-clip", src, "--count", "1", "--size", "20x10", "--format", "exr"}).code, 0);
  const std::string good = slurp(src + "/frame_0000.exr");
  // Attribute name and type, each with its terminating zero: 10 + 1 + 5 + 1 = 17 bytes. The
  // explicit length keeps the zeros in the string.
  const std::string key = std::string("dataWindow\0box2i\0", 17);
  const size_t at = good.find(key);
  ASSERT_NE(at, std::string::npos);
  // Returns a copy of the good file with only the window's maximum corner changed; the pixel data
  // still belongs to a 20x10 image.
  auto with_window = [&](uint32_t max_x, uint32_t max_y) {
    std::string b = good;
    const size_t v = at + key.size() + 4;  // after the attribute's size
    // A box2i holds min x, min y, max x and max y, four bytes each with the lowest byte first, so
    // the maxima sit at 8 and 12.
    for (int k = 0; k < 4; ++k) b[v + 8 + k] = char((max_x >> (8 * k)) & 0xff);
    for (int k = 0; k < 4; ++k) b[v + 12 + k] = char((max_y >> (8 * k)) & 0xff);
    return b;
  };
  struct Case {
    std::string name;
    uint32_t max_x, max_y;
    bool second;  // placed as the second frame behind a good one
    std::string message;
  };
  // The maximum is inclusive, so with a minimum of 0 a value of 40000 means 40001 pixels. The two
  // sizes draw different messages and so reach two separate limits.
  const std::vector<Case> cases = {
      {"a.exr", 40000, 40000, false, "a.exr: image size 40001x40001 is too large"},
      {"b.exr", 15999, 15999, false, "b.exr: image size 16000x16000 is more than the"},
      {"c.exr", 15999, 15999, true, "c.exr: image size 16000x16000 is more than the"},
  };
  for (const Case &c : cases) {
    const std::string d = fresh("exr_window_" + c.name);
    // "0.exr" sorts ahead of "c.exr", so the good file becomes the first frame.
    if (c.second) write_file(d + "/0.exr", good);
    write_file(d + "/" + c.name, with_window(c.max_x, c.max_y));
    Result r = run({"render", pass(), "--in", d, "--out", fresh("exr_window_out")});
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // Even with a good first frame nothing may be rendered: the sizes of all frames are checked
    // before the first render, unlike the cut-off PNG above, which fails only when its turn comes.
    EXPECT_EQ(r.out.find("frame 0 -> "), std::string::npos) << c.name;
  }
}

TEST_F(OfxHostCli, BadSizesAndArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Numbers are tried at or just beyond a limit where there is one: 0 for counts and threads, 65
  // for a maximum of 64. The range 2-7 starts on the clip's last frame, so only its end is out of
  // bounds.
  const std::vector<Case> cases = {
      {{"params", pass(), "--size", "0x10"}, "--size takes WxH with both in 1..16384"},
      {{"params", pass(), "--size", "-5x5"}, "--size takes WxH with both in 1..16384"},
      {{"make-clip", dir_ + "/mc", "--count", "0"}, "--count takes 1..10000"},
      {{"render", pass(), "--in", clip_, "--out", dir_ + "/o", "--depth", "12"}, "--depth takes 8, 16 or 32"},
      {{"render", pass(), "--in", clip_, "--out", dir_ + "/o", "--frames", "2-7"}, "--frames goes past"},
      {{"render", pass(), "--in", clip_}, "render needs --out DIR"},
      {{"render", pass(), "--in", clip_, "--out", dir_ + "/o", "--rows", "sideways"}, "--rows takes up or down"},
      {{"render", pass(), "--in", clip_, "--out", dir_ + "/o", "--render-threads", "0"}, "--render-threads takes 1..64"},
      {{"params", pass(), "--render-during-press", "65"}, "--render-during-press takes 1..64"},
      {{"params", pass(), "--set", "gain@nan=1"}, "'nan' is not a time"},
      {{"frobnicate", pass()}, "unknown command 'frobnicate'"},
      {{"describe", pass(), "--bogus"}, "unknown option --bogus"},
  };
  for (const Case &c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(OfxHostCli, BadBundlesAreRefusedClearly) {
  // An empty folder with a valid bundle name: it passes the name check and fails on the missing
  // binary.
  const std::string nobin = fresh("NoBinary.ofx.bundle");
  const std::string text = fresh("Text.ofx.bundle");
  std::system(("mkdir -p " + shell_quote(text + "/Contents/Linux-x86-64")).c_str());
  write_file(text + "/Contents/Linux-x86-64/Text.ofx", "not an ELF file");
  struct Case {
    std::string bundle, message;
  };
  // The cases follow the steps of loading: the folder exists, its name has the right ending, the
  // binary is there, it loads, it exports the entry points, and its API is supported. Each bundle
  // passes the steps before its own, so each message belongs to one step.
  const std::vector<Case> cases = {
      {dir_ + "/Missing.ofx.bundle", "Missing.ofx.bundle: no such bundle folder"},
      {clip_, "a bundle folder's name ends in .ofx.bundle"},
      {nobin, "the bundle has no binary at Contents/Linux-x86-64/NoBinary.ofx"},
      {text, "Text.ofx: cannot load"},
      {bundle("Kx2NoEntry"), "not an OpenFX plug-in: missing entry point OfxGetNumberOfPlugins"},
      {bundle("Kx2BadApi"), "not an image effect of API version 1 (pluginApi \"OfxSomeOtherAPI\", apiVersion 3)"},
  };
  for (const Case &c : cases) {
    Result r = run({"describe", c.bundle});
    EXPECT_EQ(r.code, 1) << c.bundle;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The bundle itself is good; only the requested identifier is not in it.
  Result plugin = run({"describe", pass(), "--plugin", "org.nowhere"});
  EXPECT_EQ(plugin.code, 1);
  EXPECT_NE(plugin.err.find("no plug-in 'org.nowhere'"), std::string::npos);
}

TEST_F(OfxHostCli, OverlayIsDrawnOverTheFrameAndTakesThePen) {
  const std::string out = fresh("overlay");
  // The pen goes down at 5.5,6, inside the box the effect draws, so the press is consumed while
  // the release is passed on.
  Result r = run({"render", pass(), "--in", clip_, "--out", out, "--frames", "0-0", "--overlays", "--pen", "5.5,6"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("message OfxMessageLog pen: down at 5.5,6"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pen PenDown at 5.5,6 -> consumed"), std::string::npos);
  EXPECT_NE(r.out.find("pen PenUp at 5.5,6 -> passed on"), std::string::npos);
  // The red box covers canonical (4,4)-(12,10): 8 x 6 pixels, counted from the bottom.
  EXPECT_NE(r.out.find(" overlay=48"), std::string::npos) << r.out;
  int w, h, n;
  unsigned char *px = stbi_load((out + "/frame_0000.png").c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  // Rows are stored from the top, while overlay coordinates count from the bottom. With h = 24, y
  // = 6 is row 17, so pixel (6,6) of a 40-pixel-wide frame starts at byte (17 * 40 + 6) * 4 =
  // 2744.
  auto at = [&](int x, int y_from_bottom) { return px + (size_t(h - 1 - y_from_bottom) * w + x) * 4; };
  // Red at 255 with green at 0 is the box's own colour; the green of the frame must not show
  // through.
  EXPECT_EQ(at(6, 6)[0], 255);
  EXPECT_EQ(at(6, 6)[1], 0);
  EXPECT_NE(at(20, 20)[1], 0);  // outside the box the frame shows through
  stbi_image_free(px);
  // Without overlay support the effect installs none, and a pen has nowhere to go.
  Result none = run({"params", pass(), "--pen", "1,1"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("--pen needs an effect with an overlay and --overlays"), std::string::npos);
}

// Picks one fault per run through the environment variable and checks how the host reports it.
// Faults that spoil the result end the run with an error status, while those the host can contain
// are only reported.
TEST_F(OfxHostCli, MisbehavingPluginsAreReported) {
  const std::string rogue = bundle("Kx2Rogue");
  Result crash = run({"describe", rogue}, "KX2_ROGUE=crash");
  // The host reports the fault itself and exits with 3; an unhandled signal would come back from
  // run() as 139.
  EXPECT_EQ(crash.code, 3);
  EXPECT_NE(crash.err.find("the process crashed (SIGSEGV) during OfxActionDescribe"), std::string::npos) << crash.err;

  // At 8 bits a row of 40 RGBA pixels takes 160 bytes, and the plug-in writes four more at offset
  // 160. The row padding puts bytes there that belong to no pixel, so the host has to notice a
  // write that damages no image data.
  Result overrun = run({"render", rogue, "--in", clip_, "--out", fresh("rogue1"), "--depth", "8", "--row-padding", "4"},
                       "KX2_ROGUE=overrun");
  EXPECT_EQ(overrun.code, 2);
  EXPECT_NE(overrun.err.find("the plug-in wrote outside the output image"), std::string::npos) << overrun.err;

  Result leak = run({"render", rogue, "--in", clip_, "--out", fresh("rogue2"), "--depth", "8"}, "KX2_ROGUE=leak");
  EXPECT_EQ(leak.code, 0);
  // One report for each render action, so three frames give three. A leaked image does not fail
  // the run.
  EXPECT_EQ(count_of(leak.err, "1 image(s) fetched during OfxImageEffectActionRender were not released"), 3)
      << leak.err;

  // The plug-in goes on past the NaN only if the host refuses it with kOfxStatErrValue, so the
  // next two messages also prove that it got that status.
  Result values = run({"params", rogue, "--press", "go"}, "KX2_ROGUE=values");
  EXPECT_EQ(values.code, 0) << values.err;
  EXPECT_NE(values.err.find("'level' refused a value that is not a finite number"), std::string::npos);
  EXPECT_NE(values.err.find("the plug-in set 7 outside its range [0, 1]; clamped"), std::string::npos);
  EXPECT_NE(values.err.find("message posted with a null handle"), std::string::npos);
  // The refused NaN leaves no trace, and 7 has been clamped to the upper end of the range [0, 1].
  EXPECT_NE(values.out.find("param level secret=0 enabled=1 keys=0 value=1"), std::string::npos) << values.out;

  Result norender = run({"render", rogue, "--in", clip_, "--out", fresh("rogue3")}, "KX2_ROGUE=norender");
  // Falling back to the default reply is not accepted for Render, so it counts as a failed render.
  EXPECT_EQ(norender.code, 2);
  EXPECT_NE(norender.err.find("Render returned kOfxStatReplyDefault, which the API does not allow"), std::string::npos);
}

TEST_F(OfxHostCli, HelpDocumentsTheCommands) {
  Result r = run({"help"});
  ASSERT_EQ(r.code, 0);
  // Checks for key phrases and not the whole text, so the wording around them can change freely.
  for (const char *word : {"describe BUNDLE", "params BUNDLE", "render BUNDLE", "make-clip DIR", "--no-animated-strings",
                           "--press ID", "--rows up|down", "--pass DIR", "exit status"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

}  // namespace

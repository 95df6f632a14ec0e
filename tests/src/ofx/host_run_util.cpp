/*
 * Starts the host program as a child process, gathers what it prints, and turns that text or the
 * frames it wrote into test expectations. A describe check runs the host, masks the build date,
 * splits the dump by context and then compares it with a golden file or rewrites that file.
 * Folders handed out for runs go into one list guarded by a mutex, and a global test environment
 * empties that list once the tests are over.
 */
#include "tests/src/ofx/host_run_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace ofxtest {

namespace {
const std::string kHost = KX2_OFXHOST;

// A function-local static exists from its first use, so the order in which static objects are
// initialised does not matter.
std::mutex& run_dirs_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& run_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// The run folders of a test binary (clips, homes, logs: hundreds of MB for
// some) go once every test in it has passed; a binary with a failure keeps
// them to look at, and KX2_KEEP_TEST_RUNS keeps them always.
class RemoveRunFoldersWhenAllPassed : public ::testing::Environment {
 public:
  void TearDown() override {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 || std::getenv("KX2_KEEP_TEST_RUNS")) return;
    std::lock_guard<std::mutex> lock(run_dirs_mutex());
    for (const std::string& d : run_dirs()) {
      // With an error code remove_all does not throw on a folder it cannot delete, and the loop
      // goes on to the next one.
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
    run_dirs().clear();
  }
};

// The initialiser registers the environment before main runs. GoogleTest owns the object from then
// on, so it must not be deleted here.
const ::testing::Environment* const kRemoveRunFolders =
    ::testing::AddGlobalTestEnvironment(new RemoveRunFoldersWhenAllPassed);
}  // namespace

// Runs the host with an argument vector (no shell); HOME is the given folder,
// or unset when it is empty.
HostRun run_host(const std::vector<std::string>& args, const std::string& home) {
  HostRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    // Both streams share one pipe, so errors land in r.out among the normal output.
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
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and 127 arrives as r.rc.
    _exit(127);
  }
  // While the parent holds a write end, read would not see the end of the output. The pipe is
  // drained before waitpid because a child blocked on a full pipe would not exit.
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
  // The process id keeps test binaries running side by side apart. The same tag asked for twice in
  // one process gives the same folder, hence the duplicate check below.
  std::string t = std::string(std::getenv("KX2_BINARY_DIR") ? std::getenv("KX2_BINARY_DIR") : "/tmp") +
                  "/ofx_host_runs/" + tag + "_" + std::to_string(getpid());
  // Creates each parent in turn: /tmp/ofx_host_runs/x_1 makes /tmp, /tmp/ofx_host_runs, then the
  // whole path. Folders that exist already just make mkdir fail, which is ignored.
  for (size_t i = 1; i <= t.size(); ++i)
    if (i == t.size() || t[i] == '/') mkdir(t.substr(0, i).c_str(), 0755);
  std::lock_guard<std::mutex> lock(run_dirs_mutex());
  if (std::find(run_dirs().begin(), run_dirs().end(), t) == run_dirs().end()) run_dirs().push_back(t);
  return t;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

static std::string read_gz(const std::string& path) {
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
static std::string normalise(const std::string& dump) {
  static const std::regex date(R"("v(\d+\.\d+\.\d+) [A-Z][a-z]{2} [ \d]\d \d{4}")");
  return std::regex_replace(dump, date, "\"v$1 <build date>\"");
}

// Splits a describe dump into the part before the contexts and one text per context.
static void split_contexts(const std::string& dump, std::string& head, std::vector<std::string>& contexts) {
  // Cuts fall after the newline, so head keeps its last line end and a context text starts with
  // the word context. Without a context, head is the whole dump and the list stays empty.
  size_t pos = dump.find("\ncontext ");
  head = dump.substr(0, pos == std::string::npos ? dump.size() : pos + 1);
  while (pos != std::string::npos) {
    const size_t next = dump.find("\ncontext ", pos + 1);
    contexts.push_back(dump.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
}

// The first text is reported as actual, the second as golden; when two contexts are compared, the
// first context takes the golden place.
static std::string first_difference(const std::string& a, const std::string& b) {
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

static void expect_golden(const std::string& actual, const std::string& golden_path, bool gz) {
  const std::string want = gz ? read_gz(golden_path) : read_file(golden_path);
  // Comes before the check for an empty golden, so an update run can also create a file that does
  // not exist yet.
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
    // The leading newline stays in the body, so an instance line directly after the context line
    // is found as well.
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
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void; after a failed read
  // the caller still gets img.
  EXPECT_TRUE(ofxhost::read_image(dir + name, img, err)) << err;
  return img;
}


}  // namespace ofxtest

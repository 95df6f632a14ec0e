// The diagnostic log and the data folder under a temporary home folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "src/data_folder.h"
#include "src/log.h"

namespace hostweave {
namespace {

// Drives the log through diag::write, reads the file back with slurp and matches it against
// patterns put together by header_re and line_re. The log keeps its state between calls and opens
// its file at the first write, so environment, context and prepared files have to be in place
// before that. The fixture gives each test its own home folder and resets the state; tests reset
// it again where they need a second opening. A file that can't be opened reads as an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void write_size(const std::string& path, size_t n, char fill) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(n, fill);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// The path is pasted between single quotes for the shell, so it must not hold one itself. Here it
// is the mkdtemp folder or a folder inside it.
void remove_tree(const std::string& path) {
    const std::string cmd = "rm -rf '" + path + "'";
    (void)std::system(cmd.c_str());
}

class CoreLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so this must be a writable array, not a pointer to a
        // literal.
        char tmpl[] = "/tmp/kx2_core_log_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        const char* h = std::getenv("HOME");
        // Copied, because the setenv below may invalidate the pointer from getenv.
        old_home_ = h ? h : "";
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOSTWEAVE_LOG");
        // A fixed umask makes the permission test independent of the caller's: 0755 & ~022 stays
        // 0755.
        old_umask_ = ::umask(022);
        diag::detail::reset_for_tests();
    }
    void TearDown() override {
        diag::detail::reset_for_tests();
        ::umask(old_umask_);
        ::setenv("HOME", old_home_.c_str(), 1);
        ::unsetenv("HOSTWEAVE_LOG");
        remove_tree(home_);
    }
    std::string data_dir() const { return home_ + "/.local/share/Orwick/Hostweave"; }
    std::string log_dir() const { return data_dir() + "/logs"; }
    std::string log_path(const std::string& name = "Hostweave") const { return log_dir() + "/" + name + ".log"; }

    std::string home_;
    std::string old_home_;
    mode_t old_umask_ = 022;
};

const char* kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)";
// The day takes a space in place of a leading zero, as __DATE__ writes it, hence [ 0-9] before the
// last digit.
const char* kBuilt = R"([A-Z][a-z]{2} [ 0-9]\d \d{4} \d{2}:\d{2}:\d{2})";

// Both arguments go into the pattern unescaped, which is why the host of a log without context, a
// question mark, is passed with a backslash. The pattern begins with a line end, so an empty line
// precedes each session.
std::string header_re(const std::string& plugin, const std::string& host) {
    return std::string(R"(\n=== )") + kStamp + " session start: plugin=" + plugin + " host=" + host +
           " platform=linux built=" + kBuilt + " ===\n";
}

std::string line_re(const std::string& label, const std::string& text) {
    return std::string(R"(\[)") + kStamp + R"(\] \[)" + label + R"(\] \[tid:0x[0-9a-f]+\] )" + text + "\n";
}

TEST_F(CoreLogTest, FirstWriteOpensWithHeaderAndExactLineFormat) {
    EXPECT_FALSE(exists(data_dir()));  // nothing before the first write
    diag::write(LogLevel::Info, "hello world");
    diag::write(LogLevel::Warn, "careful");
    diag::write(LogLevel::Error, "broken");
    diag::write(static_cast<LogLevel>(7), "odd level");
    const std::string text = slurp(log_path());
    // regex_match has to consume the whole file, so extra output fails too. Level 7 is expected to
    // come out as INFO.
    const std::regex want(header_re("Hostweave", "\\?") + line_re("INFO ", "hello world") +
                          line_re("WARN ", "careful") + line_re("ERROR", "broken") +
                          line_re("INFO ", "odd level"));
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(CoreLogTest, DataFolderLevelsAreCreatedWith0755) {
    diag::write(LogLevel::Info, "x");
    for (const std::string& p : {home_ + "/.local", home_ + "/.local/share", home_ + "/.local/share/Orwick",
                                 data_dir(), log_dir()}) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
    }
}

TEST_F(CoreLogTest, ThreadLabelIsLowerCaseHexPointer) {
    const std::string t = diag::detail::thread_label();
    EXPECT_TRUE(std::regex_match(t, std::regex("0x[0-9a-f]+"))) << t;
    EXPECT_NE(t.substr(0, 3), "0x0");  // no padding
}

TEST_F(CoreLogTest, SetContextRules) {
    // An empty argument leaves that value alone, so these calls end with plug-in Second and host
    // ofx.
    diag::set_context("First", "ae");
    diag::set_context("Second", "");
    diag::set_context("", "ofx");
    diag::write(LogLevel::Info, "named");
    EXPECT_FALSE(exists(log_path("First")));
    const std::string text = slurp(log_path("Second"));
    EXPECT_TRUE(std::regex_match(text, std::regex(header_re("Second", "ofx") + line_re("INFO ", "named")))) << text;
    // After the opening a new plug-in name no longer renames the file.
    diag::set_context("Third", "x");
    diag::write(LogLevel::Info, "still here");
    EXPECT_FALSE(exists(log_path("Third")));
    EXPECT_NE(slurp(log_path("Second")).find("still here"), std::string::npos);
}

TEST_F(CoreLogTest, TextWithLineEndLeavesAnEmptyLine) {
    diag::write(LogLevel::Info, "ends\n");
    const std::string text = slurp(log_path());
    // The log adds its own line end even when the text has one. If the file were empty, size() - 6
    // would wrap round and substr would throw.
    EXPECT_EQ(text.substr(text.size() - 6), "ends\n\n") << text;
}

TEST_F(CoreLogTest, SwitchedOffOnlyByExactlyZero) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case c : {Case{"0", false}, Case{"00", true}, Case{"false", true}, Case{"", true}}) {
        // Each value needs a fresh opening, and the file from the pass before has to go, or it
        // would be taken for a new one.
        diag::detail::reset_for_tests();
        remove_tree(home_ + "/.local");
        ::setenv("HOSTWEAVE_LOG", c.value, 1);
        diag::write(LogLevel::Info, "probe");
        EXPECT_EQ(exists(log_path()), c.on) << "HOSTWEAVE_LOG=\"" << c.value << "\"";
        if (!c.on) {
            EXPECT_FALSE(exists(home_ + "/.local")) << "no folder may be created";
        }
    }
}

TEST_F(CoreLogTest, MissingHomeLeavesTheLogOffWithoutComplaint) {
    ::unsetenv("HOME");
    diag::write(LogLevel::Error, "nowhere");
    // The failure is kept in the state, so restoring HOME does not bring the log back.
    EXPECT_TRUE(diag::detail::state().off);
    ::setenv("HOME", home_.c_str(), 1);
    diag::write(LogLevel::Error, "still nowhere");  // no retry within one process
    EXPECT_FALSE(exists(log_path()));
}

TEST_F(CoreLogTest, RollsOnlyAboveFourMiB) {
    ASSERT_FALSE(hostweave::data_folder().empty());
    ASSERT_TRUE(make_dir_0755(log_dir()));
    const size_t limit = 4u * 1024u * 1024u;

    // Exactly 4 MiB: kept and appended to.
    write_size(log_path(), limit, 'a');
    diag::write(LogLevel::Info, "appended");
    EXPECT_FALSE(exists(log_path() + ".prev"));
    std::string text = slurp(log_path());
    // The old bytes are compared directly and only the tail goes to the regex, which would be slow
    // on 4 MiB.
    EXPECT_EQ(text.compare(0, limit, std::string(limit, 'a')), 0);
    EXPECT_TRUE(std::regex_match(text.substr(limit), std::regex(header_re("Hostweave", "\\?") +
                                                               line_re("INFO ", "appended"))));

    // One byte more: it becomes the previous file, replacing an older one.
    diag::detail::reset_for_tests();
    // The reset makes the next write open the log again, now on a file of 4194305 bytes. The
    // ten-byte .prev must be replaced; the size and first letter checked below tell the two apart.
    write_size(log_path() + ".prev", 10, 'p');
    write_size(log_path(), limit + 1, 'b');
    diag::write(LogLevel::Info, "fresh");
    const std::string prev = slurp(log_path() + ".prev");
    EXPECT_EQ(prev.size(), limit + 1);
    EXPECT_EQ(prev[0], 'b');
    text = slurp(log_path());
    EXPECT_TRUE(std::regex_match(text, std::regex(header_re("Hostweave", "\\?") + line_re("INFO ", "fresh"))))
        << text.substr(0, 200);
}

TEST_F(CoreLogTest, TwoOpeningsAppendTwoSessions) {
    diag::write(LogLevel::Info, "one");
    diag::detail::reset_for_tests();  // a second process on the same file
    diag::write(LogLevel::Info, "two");
    const std::string text = slurp(log_path());
    EXPECT_TRUE(std::regex_match(text, std::regex(header_re("Hostweave", "\\?") + line_re("INFO ", "one") +
                                                  header_re("Hostweave", "\\?") + line_re("INFO ", "two"))));
}

TEST_F(CoreLogTest, ConcurrentWritersNeverInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, as the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) diag::write(LogLevel::Info, "thread " + std::to_string(t) + " line");
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(slurp(log_path()));
    std::string line;
    int count = 0;
    const std::regex one(std::string(R"(\[)") + kStamp + R"(\] \[INFO \] \[tid:0x[0-9a-f]+\] thread [0-3] line)");
    while (std::getline(in, line)) {
        // Skips the header and the empty line before it; rfind with position 0 tests for a prefix
        // only.
        if (line.empty() || line.rfind("===", 0) == 0) continue;
        EXPECT_TRUE(std::regex_match(line, one)) << line;
        ++count;
    }
    // 4 threads times 200 lines. A torn line fails the pattern, a lost one the count.
    EXPECT_EQ(count, 800);
}

TEST_F(CoreLogTest, DataFolderPrefersAbsoluteXdgDataHome) {
    const std::string xdg = home_ + "/xdg/data";
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    EXPECT_EQ(data_folder(), xdg + "/Orwick/Hostweave");
    ::setenv("XDG_DATA_HOME", "relative/path", 1);
    // A relative path is ignored and the folder under HOME counts again.
    EXPECT_EQ(data_folder(), data_dir());
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(diag::detail::root_dir(), data_dir());
}

TEST_F(CoreLogTest, DataFolderEmptyWhenALevelIsAFile) {
    ASSERT_TRUE(make_dir_0755(home_ + "/.local"));
    ASSERT_TRUE(make_dir_0755(home_ + "/.local/share"));
    // A plain file under the folder's name stops the chain there, and the log takes the empty
    // result as a reason to stay off.
    write_size(home_ + "/.local/share/Orwick", 3, 'f');
    EXPECT_EQ(data_folder(), "");
    diag::write(LogLevel::Info, "lost");  // silently off
    EXPECT_TRUE(diag::detail::state().off);
}

}  // namespace
}  // namespace hostweave

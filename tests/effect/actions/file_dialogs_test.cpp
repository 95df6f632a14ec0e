#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "effect/actions/file_dialogs.h"
#include "test_files.h"

using namespace kadrix;
using namespace kadrix::file_dialog_detail;
using namespace kx2test;

namespace {

// Labels and patterns alternate, separated by NULs. The literal's own terminator follows the last
// written NUL and so makes the double NUL that ends the list.
const wchar_t kTrackFilter[] = L"VEZ Track (*.kxtrack)\0*.kxtrack\0All Files\0*.*\0";

// The stand-in zenity first on PATH, a display named, and its answers set.
struct FakeZenity {
    std::string log = scratch("zenity_args.txt");
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    FakeZenity(const std::string& out, int rc) {
        const std::string dir = std::string(KX2_ACTIONS_TEST_DATA);
        ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
        ::setenv("DISPLAY", ":99", 1);
        ::setenv("FAKE_ZENITY_OUT", out.c_str(), 1);
        ::setenv("FAKE_ZENITY_RC", std::to_string(rc).c_str(), 1);
        ::setenv("FAKE_ZENITY_LOG", log.c_str(), 1);
        ::unsetenv("FAKE_ZENITY_QUESTION_RC");
        // Arguments logged by an earlier block could otherwise satisfy a later check on args().
        std::remove(log.c_str());
    }
    // Also unsets FAKE_ZENITY_QUESTION_RC, which tests set after construction, so one block's
    // answer to the overwrite question does not reach the next.
    ~FakeZenity() {
        ::setenv("PATH", old_path.c_str(), 1);
        for (const char* v : {"FAKE_ZENITY_OUT", "FAKE_ZENITY_RC", "FAKE_ZENITY_LOG", "FAKE_ZENITY_QUESTION_RC"})
            ::unsetenv(v);
    }
    std::string args() const {
        const auto b = read_file(log);
        return std::string(b.begin(), b.end());
    }
};

}  // namespace

// A dot counts as an extension only in the last path component. An empty path stays empty, so a
// dialog without an answer cannot turn into a file named .abc.
TEST(FileDialogs, EnsureExtTable) {
    struct Case {
        const char* path;
        const char* ext;
        const char* want;
    } cases[] = {
        {"/tmp/take", "kxtrack", "/tmp/take.kxtrack"},
        {"/tmp/take.txt", "kxtrack", "/tmp/take.txt"},          // another extension is kept
        {"/tmp/v1.2/take", "kxtrack", "/tmp/v1.2/take.kxtrack"},  // the only dot is in a folder
        {"/tmp/take.kxtrack", "kxtrack", "/tmp/take.kxtrack"},
        {"take", "abc", "take.abc"},
        {"", "abc", ""},
        {"/tmp/take", "", "/tmp/take"},
    };
    for (const Case& c : cases) EXPECT_EQ(ensure_ext(c.path, c.ext), c.want) << c.path;
}

TEST(FileDialogs, FiltersAndExtensions) {
    const auto pairs = parse_filter(kTrackFilter);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "VEZ Track (*.kxtrack)");
    EXPECT_EQ(pairs[0].second, "*.kxtrack");
    // The second pair's *.* names no extension, so kxtrack is the only one reported.
    EXPECT_EQ(filter_extensions(kTrackFilter), std::vector<std::string>{"kxtrack"});
    // One pattern may hold several parts split by semicolons. The part "thing" has no extension
    // and adds nothing.
    const wchar_t images[] = L"Images\0*.png;*.jpg\0Other\0thing\0";
    EXPECT_EQ(filter_extensions(images), (std::vector<std::string>{"png", "jpg"}));
    // The list ends right after the second label, so that label forms no pair and just the first
    // one counts.
    const wchar_t dangling[] = L"One\0*.a\0Label without pattern\0\0";
    EXPECT_EQ(parse_filter(dangling).size(), 1u);
    const wchar_t all[] = L"All\0*.*\0";
    EXPECT_TRUE(filter_extensions(all).empty());
    EXPECT_TRUE(parse_filter(nullptr).empty());
    // The three characters need two, three and four bytes in UTF-8. Where wchar_t has 16 bits, the
    // last one arrives as a surrogate pair that must be joined first.
    EXPECT_EQ(to_utf8(L"Caf\u00e9 \u20ac \U0001F600"), "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
}

TEST(FileDialogs, ZenityArgumentVectors) {
    // Every argument is an element of its own, so the quotes and the backslash in the title need
    // no shell escaping and must come through unchanged.
    const auto save = zenity_save_args("Export \"VEZ\" \\ Track", "Kadrix2_track.kxtrack", parse_filter(kTrackFilter));
    const std::vector<std::string> want = {"zenity",
                                           "--file-selection",
                                           "--save",
                                           "--confirm-overwrite",
                                           "--title=Export \"VEZ\" \\ Track",
                                           "--filename=Kadrix2_track.kxtrack",
                                           "--file-filter=VEZ Track (*.kxtrack) | *.kxtrack",
                                           "--file-filter=All Files | *"};
    EXPECT_EQ(save, want);
    const auto no_default = zenity_save_args("T", "", {});
    // The five are the program, --file-selection, --save, --confirm-overwrite and --title; an
    // empty filter list adds none.
    EXPECT_EQ(no_default.size(), 5u);  // no --filename without a default name
    const wchar_t images[] = L"Images\0*.png;*.jpg\0";
    const auto open = zenity_open_args("Load", parse_filter(images));
    // zenity separates patterns by spaces, so the semicolon of the filter string is replaced.
    EXPECT_EQ(open.back(), "--file-filter=Images | *.png *.jpg");
    EXPECT_EQ(std::find(open.begin(), open.end(), "--save"), open.end());
}

TEST(FileDialogs, RunCaptureTrimsAndChecksStatus) {
    bool ok = false, launched = false;
    // Trailing line ends of either kind are cut, while the space inside the path stays.
    EXPECT_EQ(run_capture({"printf", "/tmp/a b\r\n\n"}, ok, &launched), "/tmp/a b");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(launched);
    EXPECT_EQ(run_capture({"true"}, ok, &launched), "");  // no output counts as failure
    EXPECT_FALSE(ok);
    // A nonzero exit status discards the x that was already printed.
    EXPECT_EQ(run_capture({"sh", "-c", "echo x; exit 3"}, ok, nullptr), "");
    EXPECT_FALSE(ok);
    // The launched flag separates a program that could not be started from one that ran and
    // failed, which ok alone cannot tell.
    EXPECT_EQ(run_capture({"kx2-no-such-program-here"}, ok, &launched), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(launched);
    EXPECT_EQ(run_capture({}, ok, &launched), "");
}

TEST(FileDialogs, ChildEnvironmentDropsInjectedLoaderVariables) {
    ::setenv("LD_LIBRARY_PATH", "/nonexistent/kx2", 1);
    ::setenv("DYLD_INSERT_LIBRARIES", "/x.dylib", 1);
    ::setenv("KX2_DIALOG_MARK", "kept", 1);
    bool ok = false;
    // Running env as the child prints the environment it was given. The mark variable shows that
    // the rest is still passed on.
    const std::string env = run_capture({"env"}, ok, nullptr);
    ::unsetenv("LD_LIBRARY_PATH");
    ::unsetenv("DYLD_INSERT_LIBRARIES");
    ::unsetenv("KX2_DIALOG_MARK");
    // Must stop here on failure: an empty string would pass the two npos checks below.
    ASSERT_TRUE(ok);
    EXPECT_EQ(env.find("LD_LIBRARY_PATH="), std::string::npos);
    EXPECT_EQ(env.find("DYLD_INSERT_LIBRARIES="), std::string::npos);
    EXPECT_NE(env.find("KX2_DIALOG_MARK=kept"), std::string::npos);
}

TEST(FileDialogs, SaveAnswers) {
    const std::string dir = scratch_dir();
    {
        FakeZenity z(dir + "/take\\r\\n\\n", 0);  // stray line ends, no extension
        const DialogAnswer a =
            save_file_dialog_answer(L"Export VEZ Track Sidecar", L"Kadrix2_track.kxtrack", kTrackFilter, L"kxtrack");
        EXPECT_EQ(a.status, DialogStatus::chosen);
        EXPECT_EQ(a.path, dir + "/take.kxtrack");
        EXPECT_NE(z.args().find("--title=Export VEZ Track Sidecar\n"), std::string::npos);
        EXPECT_NE(z.args().find("--filename=Kadrix2_track.kxtrack\n"), std::string::npos);
    }
    {
        FakeZenity z("", 1);  // the user pressed Cancel
        EXPECT_EQ(save_file_dialog_answer(L"T", L"", kTrackFilter, L"kxtrack").status, DialogStatus::cancelled);
        EXPECT_EQ(save_file_dialog(L"T", L"", kTrackFilter, L"kxtrack"), "");
    }
    {
        FakeZenity z("", 0);  // success without an answer
        EXPECT_EQ(save_file_dialog_answer(L"T", L"", kTrackFilter, L"kxtrack").status, DialogStatus::cancelled);
    }
    {
        FakeZenity z("relative/name\\n", 0);  // not a path we can use
        EXPECT_EQ(save_file_dialog_answer(L"T", L"", kTrackFilter, L"kxtrack").status, DialogStatus::cancelled);
    }
    {
        // Trimming removes the last line end but not the one between the names, so the text is
        // refused instead of taken as one odd path.
        FakeZenity z(dir + "/a\\n" + dir + "/b\\n", 0);  // two lines: no single answer
        EXPECT_EQ(save_file_dialog_answer(L"T", L"", kTrackFilter, L"kxtrack").status, DialogStatus::cancelled);
    }
}

// The dialog confirms overwriting for the name it returned, here "keep". Once the extension is
// added the target is keep.kxtrack, an existing file the user was not asked about, so a second
// zenity call puts the question.
TEST(FileDialogs, AddedExtensionNeverReplacesAFileWithoutAYes) {
    const std::string dir = scratch_dir();
    write_file(dir + "/keep.kxtrack", {'o', 'l', 'd'});
    {
        // The question's exit code has to be set after construction, because the constructor
        // unsets it.
        FakeZenity z(dir + "/keep\\n", 0);
        ::setenv("FAKE_ZENITY_QUESTION_RC", "1", 1);
        const DialogAnswer a = save_file_dialog_answer(L"T", L"", kTrackFilter, L"kxtrack");
        EXPECT_EQ(a.status, DialogStatus::cancelled);
        EXPECT_EQ(a.path, "");
        EXPECT_NE(z.args().find("--question"), std::string::npos);
        EXPECT_NE(z.args().find("keep.kxtrack\" already exists"), std::string::npos);
    }
    {
        FakeZenity z(dir + "/keep\\n", 0);
        ::setenv("FAKE_ZENITY_QUESTION_RC", "0", 1);
        EXPECT_EQ(save_file_dialog(L"T", L"", kTrackFilter, L"kxtrack"), dir + "/keep.kxtrack");
    }
    {
        // The name the user confirmed in the dialog itself is not asked again.
        FakeZenity z(dir + "/keep.kxtrack\\n", 0);
        ::setenv("FAKE_ZENITY_QUESTION_RC", "1", 1);
        // The question would be answered with no here, so getting the path back shows that it was
        // not put.
        EXPECT_EQ(save_file_dialog(L"T", L"", kTrackFilter, L"kxtrack"), dir + "/keep.kxtrack");
        EXPECT_EQ(z.args().find("--question"), std::string::npos);
    }
}

TEST(FileDialogs, OpenDialogAndNoDialogHere) {
    const std::string dir = scratch_dir();
    {
        FakeZenity z(dir + "/in.kxtrack\\n", 0);
        const DialogAnswer a = open_file_dialog_answer(L"Load VEZ Track Sidecar", kTrackFilter);
        EXPECT_EQ(a.status, DialogStatus::chosen);
        EXPECT_EQ(a.path, dir + "/in.kxtrack");
        EXPECT_EQ(z.args().find("--save"), std::string::npos);
    }
    {
        FakeZenity z(dir + "/in.kxtrack\\n", 0);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        EXPECT_EQ(open_file_dialog_answer(L"Load", kTrackFilter).status, DialogStatus::unavailable);
    }
    {
        const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", scratch_dir().c_str(), 1);  // no zenity anywhere on it
        ::setenv("DISPLAY", ":99", 1);
        EXPECT_EQ(open_file_dialog_answer(L"Load", kTrackFilter).status, DialogStatus::unavailable);
        // The plain string form returns the same empty text for unavailable as for cancelled.
        EXPECT_EQ(open_file_dialog(L"Load", kTrackFilter), "");
        ::setenv("PATH", old.c_str(), 1);
    }
    EXPECT_NE(std::string(kNoDialogText).find("zenity"), std::string::npos);
}

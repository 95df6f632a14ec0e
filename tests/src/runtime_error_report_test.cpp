// Error reports: routing, path stripping, once-per-text and the cap.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime_test_util.h"
#include "src/error_report.h"
#include "src/usage_events.h"

using hostweave::report::route_event;
using hostweave::report::strip_paths;

// Matching depends on case and on the order of the rules: "Zerirora: Load Track failed" holds the
// words of two rules and goes to kadrix2_track. A null result means the message belongs to no
// event.
TEST(ErrorReport, RoutingFirstMatchWins) {
    struct Case {
        const char* message;
        const char* event;
    };
    const Case cases[] = {
        {"Load Track: cannot open", "kadrix2_track"},
        {"Zerirora: Load Track failed", "kadrix2_track"},
        {"Zerirora: no atlas", "kadrix2_zerirora"},
        {"engine warm-load failed", "kadrix2_load"},
        {"vez_head.npz missing", "kadrix2_load"},
        {"load track lower case", nullptr},
        {"Export ABC: disk full", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = route_event(c.message);
        if (!c.event)
            EXPECT_EQ(got, nullptr) << c.message;
        else
            EXPECT_STREQ(got, c.event) << c.message;
    }
}

// A path below /Users/, /home/ or a drive letter loses its directories and keeps the file name, so
// /Users/ann/shots/a.kxtrack becomes a.kxtrack. Other roots stay whole, and so does /users/ in
// lower case. A file name with a blank survives in full, and a bare /home/ leaves nothing.
TEST(ErrorReport, PathsBecomeFileNames) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Load Track: cannot read /Users/ann/shots/a.kxtrack now", "Load Track: cannot read a.kxtrack now"},
        {"open '/home/bob/my shot.kxtrack' failed", "open 'my shot.kxtrack' failed"},
        {"C:\\Users\\x\\clip.kxtrack was bad", "clip.kxtrack was bad"},
        {"d:/work/clip.exr gone", "clip.exr gone"},
        {"/users/lower stays", "/users/lower stays"},
        {"/opt/models/x.onnx stays", "/opt/models/x.onnx stays"},
        {"ends at /home/", "ends at "},
        {"\"/home/q/file\"", "\"file\""},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_paths(c.in), c.out) << c.in;
}

TEST(ErrorReport, SentOncePerPairCappedAndCutOnACharacterBoundary) {
    const std::string data = kx2test::make_temp_dir("report");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::unsetenv("KX2_ANALYTICS_KEY");
    // The data directory has to be in the environment by now, as this test has no fixture to set
    // it. Every later count builds on the reports already sent, so the order of the steps below
    // matters.
    hostweave::crash::init({"Kadrix 2", "2.0.0", "test"});
    const std::string queue = data + "/Orwick/Hostweave/posthog_queue";

    // Goes out as kadrix2_track with the path stripped. The second call repeats the same pair of
    // event and text and is dropped; the third matches no route, so a single file is left.
    kx2_trace_err("Load Track: cannot read /Users/ann/x.kxtrack");
    kx2_trace_err("Load Track: cannot read /Users/ann/x.kxtrack");
    kx2_trace_err("nothing to route");
    std::vector<std::string> files = kx2test::list_dir(queue, ".json");
    // Has to stop the test on failure because files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    const std::string body = kx2test::read_file(queue + "/" + files[0]);
    EXPECT_NE(body.find("\"event\":\"kadrix2_track\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"detail\":\"Load Track: cannot read x.kxtrack\""), std::string::npos) << body;

    // The same text under another event is another report.
    kx2_report_diag("kadrix2_display", "Load Track: cannot read /Users/ann/x.kxtrack");
    EXPECT_EQ(kx2test::list_dir(queue, ".json").size(), 2u);

    // 180 bytes, never half a character: 179 ASCII bytes then a 2-byte letter.
    const std::string long_text = std::string(179, 'a') + "\xC3\xA9" + std::string(300, 'b');
    kx2_report_diag("kadrix2_display", long_text);
    files = kx2test::list_dir(queue, ".json");
    ASSERT_EQ(files.size(), 3u);
    bool found = false;
    // Looks through all files so as not to depend on how the queue names or orders them. The quote
    // and brace after the last 'a' prove that nothing follows the cut.
    for (const auto& f : files) {
        const std::string b = kx2test::read_file(queue + "/" + f);
        if (b.find("\"detail\":\"" + std::string(179, 'a') + "\"}") != std::string::npos) found = true;
    }
    EXPECT_TRUE(found);

    // 24 distinct pairs in all, then nothing more.
    for (int i = 0; i < 30; ++i) kx2_report_diag("kadrix2_display", "failure " + std::to_string(i));
    // Three pairs were sent before the loop, so 21 of its 30 texts still fit and the other nine
    // are dropped.
    EXPECT_EQ(kx2test::list_dir(queue, ".json").size(), 24u);

    // Stops the reporter while its directory still exists; the directory is removed just after.
    hostweave::crash::shutdown();
    ::unsetenv("XDG_DATA_HOME");
    kx2test::remove_tree(data);
}

// Usage events: identity, start and stop, tags, breadcrumbs, event text and queue.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "runtime_test_util.h"
#include "src/usage_events.h"

namespace crash = hostweave::crash;
namespace cd = hostweave::crash::detail;

namespace {

// Points the reporter at a fresh directory and clears the analytics variables, so settings of the
// machine running the tests cannot change the outcome. Tests call init themselves, since several
// need to prepare files or make calls before the start.
struct Reporter : ::testing::Test {
    std::string root, data, queue;
    void SetUp() override {
        root = kx2test::make_temp_dir("events");
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ::unsetenv("KX2_ANALYTICS_HOST");
        ::unsetenv("KX2_ANALYTICS_KEY");
        data = root + "/Orwick/Hostweave";
        queue = data + "/posthog_queue";
        // Created ahead of init so that a test can put an install_id.txt in place for it to read.
        kx2test::make_dirs(data);
    }
    // Starts are counted, so one stop may not be enough. The loop also cleans up after tests that
    // end without a shutdown, or that leave early on a failed ASSERT.
    void TearDown() override {
        while (cd::initialized()) crash::shutdown();
        // Comes before the directory is removed, so that an upload still under way does not lose
        // its files.
        cd::wait_upload_idle(20000);
        ::unsetenv("XDG_DATA_HOME");
        kx2test::remove_tree(root);
    }
    std::vector<std::string> queued() { return kx2test::list_dir(queue, ".json"); }
    std::string only_event() {
        auto files = queued();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : kx2test::read_file(queue + "/" + files[0]);
    }
};

}  // namespace

TEST_F(Reporter, ShortIdentifierIsReplacedLongOneKept) {
    // Three characters are too few for an identifier, so a new one is made and written back. The
    // file then holds exactly the identifier, without a line end.
    kx2test::write_file(data + "/install_id.txt", "abc\n");
    crash::init({"P", "1.0.0", "ofx"});
    const std::string id = cd::install_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("anon-[0-9a-f]{32}"))) << id;
    EXPECT_EQ(kx2test::read_file(data + "/install_id.txt"), id);
    crash::shutdown();

    // Long enough to keep. The trailing line ends and blanks are trimmed, while the blanks between
    // the words stay.
    kx2test::write_file(data + "/install_id.txt", "my own identifier text\r\n  \n");
    crash::init({"P", "1.0.0", "ofx"});
    EXPECT_EQ(cd::install_id(), "my own identifier text");
    crash::shutdown();
}

TEST_F(Reporter, StartsAndStopsAreCounted) {
    EXPECT_FALSE(cd::initialized());
    crash::init({"P", "1", "h"});
    crash::init({"P", "1", "h"});
    crash::shutdown();
    EXPECT_TRUE(cd::initialized());
    crash::shutdown();
    EXPECT_FALSE(cd::initialized());
    // One stop too many must leave the count at zero. If it fell to -1, the next init would only
    // bring it back to 0 and the reporter would still count as stopped.
    crash::shutdown();
    EXPECT_FALSE(cd::initialized());
    crash::init({"P", "1", "h"});
    EXPECT_TRUE(cd::initialized());
    crash::shutdown();
}

// Calls made before init are dropped, not held back for later: the queue stays empty after the
// start and the crumb "c" does not turn up. Empty and null event names are ignored as well.
TEST_F(Reporter, NothingIsWrittenBeforeStartOrWithoutAName) {
    crash::capture_event("kadrix2_render");
    crash::set_tag("k", "v");
    crash::add_breadcrumb("c", "m");
    EXPECT_TRUE(queued().empty());
    crash::init({"P", "1", "h"});
    crash::capture_event("");
    crash::capture_event(nullptr);
    EXPECT_TRUE(queued().empty());
    // Allows for crumbs that the start itself may add; only the one from before the start must be
    // missing.
    EXPECT_TRUE(cd::breadcrumbs().empty() || cd::breadcrumbs().back().category != "c");
}

TEST_F(Reporter, EventTextKeysInOrder) {
    crash::init({"Kadrix 2", "2.0.1", "ofx"});
    crash::set_tag("gpu", "none");
    crash::set_tag("mode", "a");
    crash::set_tag("gpu", "vk");  // keeps its first position
    crash::capture_event("kadrix2_render", {{"ms", "12"}, {"q", "say \"hi\"\t\x01"}});
    const std::string body = only_event();
    // regex_match has to cover the whole text, so a missing, extra or moved key fails. Identifier,
    // time and system version vary and are matched by form only. The plugin, its version and the
    // host are expected twice, ahead of the tags, which keep the order in which they were first
    // set.
    const std::regex shape(
        "\\{\"api_key\":\"\",\"event\":\"kadrix2_render\",\"distinct_id\":\"anon-[0-9a-f]{32}\","
        "\"timestamp\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\","
        "\"properties\":\\{\"plugin\":\"Kadrix 2\",\"plugin_version\":\"2\\.0\\.1\",\"host\":\"ofx\","
        "\"environment\":\"beta\",\"os\":\"linux\",\"os_version\":\"\\d+\\.\\d+\\.\\d+\","
        "\"plugin\":\"Kadrix 2\",\"plugin_version\":\"2\\.0\\.1\",\"host\":\"ofx\","
        "\"gpu\":\"vk\",\"mode\":\"a\",\"ms\":\"12\",\"q\":\"say \\\\\"hi\\\\\"\\\\t\\\\u0001\"\\}\\}");
    EXPECT_TRUE(std::regex_match(body, shape)) << body;
}

TEST_F(Reporter, RepeatedStartRenamesThePluginAndKeepsTheQueue) {
    crash::init({"First", "1.0.0", "ae"});
    crash::init({"Second", "1.0.0", "ae"});
    crash::capture_event("kadrix2_loaded");
    const std::string body = only_event();
    EXPECT_NE(body.find("\"plugin\":\"Second\""), std::string::npos);
    // The plugin name stands in the text twice, so searching for the bare old name checks that
    // both places were changed.
    EXPECT_EQ(body.find("First"), std::string::npos);
    crash::shutdown();
}

TEST_F(Reporter, BreadcrumbsKeepTheLastHundred) {
    crash::init({"P", "1", "h"});
    // 101 crumbs for 100 places: "0" is pushed out, which leaves "1" at the front and "100" at the
    // back.
    for (int i = 0; i < 101; ++i) crash::add_breadcrumb("analyze", std::to_string(i).c_str());
    const auto crumbs = cd::breadcrumbs();
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front().message, "1");
    EXPECT_EQ(crumbs.back().message, "100");
}

TEST_F(Reporter, QueueIsCapped) {
    crash::init({"P", "1", "h"});
    // Five events more than the queue may hold; the number of files has to stop at the limit.
    for (size_t i = 0; i < cd::kMaxQueueFiles + 5; ++i) crash::capture_event("kadrix2_render");
    EXPECT_EQ(queued().size(), cd::kMaxQueueFiles);
}

TEST(ReporterText, EscapingTimeStampAndConsent) {
    std::string out;
    // Quotes, backslashes and control characters are escaped, with short forms for tab and line
    // feed. The two bytes of the UTF-8 letter pass through unchanged.
    cd::json_escape(out, "a\"b\\c\td\x01\n\xC3\xA9");
    EXPECT_EQ(out, "a\\\"b\\\\c\\td\\u0001\\n\xC3\xA9");
    // Only shows that a null text can be passed; its result is not checked.
    cd::json_escape(out, nullptr);

    struct tm t = {};
    t.tm_year = 2024 - 1900;
    // Months count from zero in struct tm, so 2 is March.
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    // The second argument is in microseconds and is cut down to milliseconds, not rounded: 12300
    // gives .012, and 999999 below gives .999 without reaching the next second. timegm reads the
    // fields as UTC, so the local time zone plays no part.
    EXPECT_EQ(cd::format_iso_time(timegm(&t), 12300), "2024-03-05T07:08:09.012Z");
    EXPECT_EQ(cd::format_iso_time(0, 999999), "1970-01-01T00:00:00.999Z");
    EXPECT_EQ(cd::format_iso_time(951782400, 0), "2000-02-29T00:00:00.000Z");

    struct Case {
        const char* text;
        bool yes;
    };
    // Only the value true or the text "yes" grants consent. A missing key or an empty text counts
    // as no, and "trueish" makes sure that a value merely beginning with true is not accepted.
    const Case cases[] = {{"{\"consent\": true}", true},     {"{\"consent\":\"yes\"}", true},
                          {"{ \"consent\" :\n true }", true}, {"{\"consent\": false}", false},
                          {"{\"consent\": \"no\"}", false},    {"{}", false},
                          {"", false},                         {"{\"consent\": trueish}", false}};
    for (const Case& c : cases) EXPECT_EQ(cd::consent_granted(c.text), c.yes) << c.text;
}

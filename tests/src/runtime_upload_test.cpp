// Upload of the event queue to a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "runtime_test_http.h"
#include "runtime_test_util.h"
#include "src/usage_events.h"

namespace crash = hostweave::crash;
namespace cd = hostweave::crash::detail;

namespace {

// Gives each test its own server, data folder and environment. The variables are set here, before
// a test calls crash::init().
struct Upload : ::testing::Test {
    std::string root, data, queue;
    kx2test::TestHttpServer server;
    void SetUp() override {
        ASSERT_TRUE(server.start());
        root = kx2test::make_temp_dir("upload");
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ::setenv("KX2_ANALYTICS_HOST", server.base_url().c_str(), 1);
        ::setenv("KX2_ANALYTICS_KEY", "phc_testkey", 1);
        data = root + "/Orwick/Hostweave";
        queue = data + "/posthog_queue";
        kx2test::make_dirs(queue);
    }
    // Repeats shutdown until nothing is initialized, so a test that left early through an ASSERT
    // does not affect the next one.
    void TearDown() override {
        while (cd::initialized()) crash::shutdown();
        // Uploads have to finish before the server, the variables and the folder they use are
        // taken away.
        cd::wait_upload_idle(20000);
        server.stop();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("KX2_ANALYTICS_HOST");
        ::unsetenv("KX2_ANALYTICS_KEY");
        kx2test::remove_tree(root);
    }
    void consent(const char* text) { kx2test::write_file(data + "/crash_consent.json", text); }
};

}  // namespace

// Path order is plain text order, not numeric: "5-1-10" comes before "5-1-9" because '1' sorts
// before '9'. The empty event file is removed without being sent, and the .txt file is left alone.
TEST_F(Upload, FilesGoInPathOrderInTheCaptureFormat) {
    kx2test::write_file(queue + "/6-1-0.json", "{\"n\":3}");
    kx2test::write_file(queue + "/5-1-9.json", "{\"n\":2}");
    kx2test::write_file(queue + "/5-1-10.json", "{\"n\":1}");
    kx2test::write_file(queue + "/empty.json", "");
    kx2test::write_file(queue + "/note.txt", "not an event");
    EXPECT_EQ(cd::send_queued_to(queue, server.base_url()), 3);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, "{\"n\":1}");
    EXPECT_EQ(reqs[1].body, "{\"n\":2}");
    EXPECT_EQ(reqs[2].body, "{\"n\":3}");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/capture/");
        EXPECT_EQ(r.content_type, "application/json");
    }
    EXPECT_EQ(kx2test::list_dir(queue), (std::vector<std::string>{"note.txt"}));
}

// A success or a lasting refusal such as 400 or 404 removes the file, while 408, 429 and the 5xx
// answers keep it for another try.
TEST_F(Upload, AnswersDecideWhatStays) {
    struct Case {
        int status;
        bool stays;
    };
    const Case cases[] = {{200, false}, {204, false}, {400, false}, {404, false},
                          {408, true},  {429, true},  {500, true},  {503, true}};
    for (const Case& c : cases) {
        // A one-entry script repeats, so the status holds for however many requests the pass
        // makes.
        server.set_statuses({c.status});
        kx2test::write_file(queue + "/1-1-1.json", "{}");
        cd::send_queued_to(queue, server.base_url());
        EXPECT_EQ(kx2test::exists(queue + "/1-1-1.json"), c.stays) << c.status;
        ::unlink((queue + "/1-1-1.json").c_str());
    }
}

TEST_F(Upload, AFailingServiceStopsThePass) {
    server.set_statuses({500});
    kx2test::write_file(queue + "/1-1-1.json", "{}");
    kx2test::write_file(queue + "/1-1-2.json", "{}");
    cd::send_queued_to(queue, server.base_url());
    // One request for two files shows that the pass ended at the first 500 without trying the
    // second file.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(kx2test::list_dir(queue, ".json").size(), 2u);
    // Nobody listening: no answer, the files stay.
    EXPECT_EQ(cd::send_queued_to(queue, "http://127.0.0.1:1"), 0);
    // A URL that is not http gives 0, which cannot be mistaken for a real HTTP status.
    EXPECT_EQ(cd::http_post_capture_status("ftp://127.0.0.1", "{}"), 0);
    EXPECT_EQ(kx2test::list_dir(queue, ".json").size(), 2u);
}

TEST_F(Upload, CapturedEventsAreSentInTheBackgroundWithConsent) {
    // Consent has to be on disk before init(), as upload_allowed() is checked right after it.
    consent("{\"consent\": true}");
    crash::init({"Kadrix 2", "2.0.0", "ofx"});
    EXPECT_TRUE(cd::upload_allowed());
    crash::capture_event("kadrix2_loaded", {{"a", "b"}});
    // The event is sent on another thread; without this wait the checks below would race with it.
    ASSERT_TRUE(cd::wait_upload_idle(20000));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].body.find("\"api_key\":\"phc_testkey\",\"event\":\"kadrix2_loaded\""),
              std::string::npos);
    // The two closing braces show that the given property comes last in its nested object, and
    // that object last in the event.
    EXPECT_NE(reqs[0].body.find("\"a\":\"b\"}}"), std::string::npos);
    EXPECT_TRUE(kx2test::list_dir(queue, ".json").empty());
}

// A missing file, an explicit false and unreadable text all count as a refusal. The events are
// still queued, one per round, which leaves three files at the end.
TEST_F(Upload, NothingLeavesWithoutConsent) {
    // The null case has to come first, because the consent file written by a later round stays on
    // disk.
    const char* refusals[] = {nullptr, "{\"consent\": false}", "garbage"};
    for (const char* text : refusals) {
        if (text) consent(text);
        crash::init({"Kadrix 2", "2.0.0", "ofx"});
        EXPECT_FALSE(cd::upload_allowed());
        crash::capture_event("kadrix2_render");
        cd::wait_upload_idle(20000);
        crash::shutdown();
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(kx2test::list_dir(queue, ".json").size(), 3u);
}

// No event is captured here, so init() alone must set off the sending. The text "yes" counts as
// consent just as true does.
TEST_F(Upload, WhatEarlierRunsLeftIsSentAfterStartOnTheUploadThread) {
    kx2test::write_file(queue + "/1-1-1.json", "{\"left\":1}");
    consent("{\"consent\":\"yes\"}");
    crash::init({"Kadrix 2", "2.0.0", "ofx"});
    ASSERT_TRUE(cd::wait_upload_idle(20000));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "{\"left\":1}");
    EXPECT_TRUE(kx2test::list_dir(queue, ".json").empty());
}

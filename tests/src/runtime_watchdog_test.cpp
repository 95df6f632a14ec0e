// The stuck-stage watchdog, on a clock the test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <thread>

#include "src/watchdog.h"

namespace wd = kx2::watchdog_detail;

namespace {

// Nanoseconds in a millisecond; the fake clock counts nanoseconds.
constexpr int64_t kMs = 1000000;

struct FakeClock : ::testing::Test {
    // The clock and the lines are static so that the config's callbacks can reach them without
    // capturing the fixture.
    static std::atomic<int64_t> now;
    static std::mutex lines_mu;
    static std::vector<std::string> lines;

    void SetUp() override {
        now = 1000 * kMs;
        {
            std::lock_guard<std::mutex> lock(lines_mu);
            lines.clear();
        }
        wd::Config c;
        c.now_ns = [] { return now.load(); };
        c.report = [](const std::string& text) {
            std::lock_guard<std::mutex> lock(lines_mu);
            lines.push_back(text);
        };
        wd::set_config(c);
        kx2::watchdog_clear();
    }
    void TearDown() override {
        kx2::watchdog_clear();
        // The default config takes the fake clock and the line collector out of use again for
        // later tests.
        wd::set_config(wd::Config());
    }
    // Advances the clock in half-second polls, as the thread does.
    void run_for(int64_t ms) {
        // The clock moves before each poll, so run_for(2500) polls at 0.5, 1.0, 1.5, 2.0 and 2.5
        // s, and a length that is not a multiple of 500 is rounded up.
        for (int64_t t = 0; t < ms; t += 500) {
            now += 500 * kMs;
            wd::poll_once(now.load());
        }
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(lines_mu);
        return lines;
    }
};
std::atomic<int64_t> FakeClock::now{0};
std::mutex FakeClock::lines_mu;
std::vector<std::string> FakeClock::lines;

}  // namespace

TEST_F(FakeClock, StuckStageReportedOnceThenEveryFiveSeconds) {
    kx2::watchdog_mark("a");
    const std::string key = std::to_string(wd::thread_key());
    run_for(2500);
    EXPECT_TRUE(taken().empty());
    run_for(1000);  // polls at 3.0 and 3.5 s
    ASSERT_EQ(taken().size(), 1u);
    EXPECT_EQ(taken()[0], "KX2 WATCHDOG: thread " + key + " stuck in 'a' for 3.0s");
    // The clock stands at 3.5 s, so these polls end at 7.5 s, only 4.5 s after the first report.
    // The next half second reaches 8.0 s and brings the second one.
    run_for(4000);
    EXPECT_EQ(taken().size(), 1u);
    run_for(500);
    ASSERT_EQ(taken().size(), 2u);
    EXPECT_EQ(taken()[1], "KX2 WATCHDOG: thread " + key + " stuck in 'a' for 8.0s");
    kx2::watchdog_clear();
    // Long enough for several repeats, had the cleared stage still been watched.
    run_for(20000);
    EXPECT_EQ(taken().size(), 2u);
}

TEST_F(FakeClock, ANewMarkRestartsTheClockAndTheReportState) {
    kx2::watchdog_mark("a");
    run_for(2000);
    kx2::watchdog_mark("b");
    // Counted from the first mark this would be 4.5 s, past the limit, so the silence shows that
    // time runs from "b".
    run_for(2500);
    EXPECT_TRUE(taken().empty());
    run_for(500);
    ASSERT_EQ(taken().size(), 1u);
    EXPECT_NE(taken()[0].find("'b' for 3.0s"), std::string::npos);
    run_for(1000);
    kx2::watchdog_mark("c");  // reported is reset: next report at 3 s, not 5 s after the last
    run_for(3000);
    ASSERT_EQ(taken().size(), 2u);
    EXPECT_NE(taken()[1].find("'c' for 3.0s"), std::string::npos);
}

TEST_F(FakeClock, TwoStuckThreadsEachGetTheirOwnLine) {
    // A handshake: 1 means the other thread has set its mark, 2 lets it clear the mark. It has to
    // stay in its stage while the polls run, or there would be only one line.
    std::atomic<int> stage{0};
    uint32_t other_key = 0;
    std::thread t([&] {
        other_key = wd::thread_key();
        kx2::watchdog_mark("other");
        stage = 1;
        while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kx2::watchdog_clear();
    });
    while (stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kx2::watchdog_mark("mine");
    run_for(3000);
    stage = 2;
    // The join also orders the write of other_key before it is read below.
    t.join();
    const auto lines = taken();
    ASSERT_EQ(lines.size(), 2u);
    const std::string a = "thread " + std::to_string(wd::thread_key()) + " stuck in 'mine'";
    const std::string b = "thread " + std::to_string(other_key) + " stuck in 'other'";
    // Both reports can come from the same poll and their order is not fixed, so either one is
    // accepted.
    EXPECT_TRUE((lines[0].find(a) != std::string::npos && lines[1].find(b) != std::string::npos) ||
                (lines[1].find(a) != std::string::npos && lines[0].find(b) != std::string::npos));
}

TEST(Watchdog, ReportTextIsCutOnACharacterBoundary) {
    // The prefix is 33 bytes, so the euro sign's three bytes sit at 253..255.
    const std::string stage = std::string(220, 's') + "\xE2\x82\xAC" + std::string(40, 't');
    const std::string text = wd::format_report(7, stage, 3.04);
    EXPECT_EQ(text.rfind("KX2 WATCHDOG: thread 7 stuck in '", 0), 0u);
    // The character that does not fit is dropped whole instead of being split into invalid UTF-8:
    // 33 + 220 = 253 bytes remain, ending in the last 's'.
    EXPECT_EQ(text.size(), 253u);
    EXPECT_EQ(text.back(), 's');
    const double nan = std::nan("");
    // A duration that is not a number is printed as 0.0.
    EXPECT_EQ(wd::format_report(1, "x", nan), "KX2 WATCHDOG: thread 1 stuck in 'x' for 0.0s");
}

TEST(Watchdog, RealThreadReportsWithAShortPeriod) {
    std::mutex mu;
    std::vector<std::string> lines;
    // now_ns is left at its default, so this test does not use the fake clock. The 30 ms threshold
    // brings a report quickly, and the 100 s repeat keeps a second one out.
    wd::Config c;
    c.poll_sleeps = 2;
    c.sleep_ms = 5;
    c.threshold_ms = 30;
    c.repeat_ms = 100000;
    c.report = [&](const std::string& t) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(t);
    };
    wd::set_config(c);
    kx2::watchdog_mark("short");
    bool seen = false;
    // Waits up to about 5 s. The lock is taken after the sleep, so the report callback is not held
    // up while this thread sleeps.
    for (int i = 0; i < 1000 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(mu);
        seen = !lines.empty();
    }
    kx2::watchdog_clear();
    // The report callback refers to the local mu and lines, so it is replaced before they go out
    // of scope. This comes ahead of ASSERT_TRUE, which returns from the test when it fails.
    wd::set_config(wd::Config());
    ASSERT_TRUE(seen);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_NE(lines[0].find("stuck in 'short'"), std::string::npos);
}

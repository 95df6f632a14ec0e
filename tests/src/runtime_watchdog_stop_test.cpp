// Stopping the watchdog at unload (its own executable: the thread stays
// stopped for the rest of the process).
#include <gtest/gtest.h>

#include "src/watchdog.h"

namespace wd = kx2::watchdog_detail;

TEST(WatchdogStop, ClearBeforeAnyMarkDoesNotStartTheThread) {
    kx2::watchdog_clear();
    EXPECT_FALSE(wd::shared().stopped.load());
    EXPECT_TRUE(wd::shared().entries.empty());
}

TEST(WatchdogStop, StopWhileAStageIsStuckEndsTheThread) {
    wd::Config c;
    c.poll_sleeps = 10;
    c.sleep_ms = 50;
    c.threshold_ms = 0;
    c.report = [](const std::string&) {};
    wd::set_config(c);
    kx2::watchdog_mark("stuck");
    EXPECT_TRUE(wd::stop_watchdog());
    EXPECT_TRUE(wd::shared().stopped.load());
    kx2::watchdog_clear();
}

// The process-wide objects a host's unload gives back: released newest first,
// their threads joined, and built again on their next use (its own
// executable: the release reaches every process object of the program).
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/filters_scratch.h"
#include "src/process_objects.h"
#include "src/watchdog.h"
#include "src/worker_pool.h"

namespace wd = kx2::watchdog_detail;

namespace {

std::vector<std::string> g_gone;
int g_built = 0;

template <char Name>
struct Named {
    Named() { ++g_built; }
    ~Named() { g_gone.push_back(std::string(1, Name)); }
};

hostweave::ProcessObject<Named<'a'>> g_a;
hostweave::ProcessObject<Named<'b'>> g_b;
// An object still in use at the release stays.
bool g_busy = true;
hostweave::ProcessObject<Named<'k'>> g_kept([](Named<'k'>&) { return !g_busy; });

// Threads of this process now.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The thread count once it has settled at `want` (an exited thread may stay
// listed for a moment after its join), or the last count seen.
int settled_thread_count(int want) {
    int n = thread_count();
    for (int i = 0; i < 500 && n != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        n = thread_count();
    }
    return n;
}

void add_part(const void* context, int part) {
    static_cast<std::atomic<int>*>(const_cast<void*>(context))->fetch_add(part + 1);
}

}  // namespace

TEST(ProcessObjects, ReleasedNewestFirstAndBuiltAgainOnNextUse) {
    g_gone.clear();
    g_built = 0;
    // Work still running on its own threads is stopped before any object goes.
    hostweave::register_process_release([](void*) { g_gone.push_back("stop"); }, nullptr, true);
    g_a.get();
    g_b.get();
    EXPECT_EQ(&g_a.get(), g_a.peek());  // built once
    EXPECT_EQ(g_built, 2);
    Named<'k'>* kept = &g_kept.get();
    hostweave::release_process_objects();
    EXPECT_EQ(g_gone, (std::vector<std::string>{"stop", "b", "a"}));
    EXPECT_EQ(g_kept.peek(), kept);
    EXPECT_EQ(g_a.peek(), nullptr);
    EXPECT_EQ(g_b.peek(), nullptr);
    hostweave::release_process_objects();  // nothing left to release
    EXPECT_EQ(g_gone.size(), 3u);
    g_a.get();
    EXPECT_EQ(g_built, 4);
    hostweave::release_process_objects();
    EXPECT_EQ(g_gone, (std::vector<std::string>{"stop", "b", "a", "a"}));
}

TEST(ProcessObjects, UnloadJoinsTheWorkersAndTheWatchdogAndALaterUseStartsThemAgain) {
    const int base = thread_count();
    std::mutex mu;
    std::vector<std::string> reports;
    auto stuck_reports = [&] {
        wd::Config c;
        c.poll_sleeps = 1;
        c.sleep_ms = 1;
        c.threshold_ms = 0;
        c.report = [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(mu);
            reports.push_back(text);
        };
        wd::set_config(c);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const unsigned workers = hostweave::WorkerPoolSize();
        ASSERT_GT(workers, 0u);
        std::atomic<int> sum{0};
        hostweave::RunOnWorkerPool(16, &add_part, &sum);
        EXPECT_EQ(sum.load(), 16 * 17 / 2);
        { hostweave::filters_detail::Scratch s(1 << 20); }  // a kept scratch block
        stuck_reports();
        kx2::watchdog_mark("stuck on purpose");
        for (int i = 0; i < 5000; ++i) {  // the new thread reports the stage
            {
                std::lock_guard<std::mutex> lock(mu);
                if (!reports.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            ASSERT_FALSE(reports.empty());
            EXPECT_NE(reports.front().find("stuck on purpose"), std::string::npos);
            reports.clear();
        }
        kx2::watchdog_clear();
        EXPECT_EQ(thread_count(), base + static_cast<int>(workers) + 1);
        EXPECT_GT(hostweave::filters_detail::ScratchPoolBytes(), 0u);
        hostweave::release_process_objects();
        EXPECT_EQ(settled_thread_count(base), base);
        EXPECT_EQ(hostweave::filters_detail::ScratchPoolBytes(), 0u);
    }
}

/*
 * Records the stage each marked thread is in and lets one background thread report stages that
 * last too long. watchdog_mark starts that thread if needed and writes the caller's entry,
 * watchdog_clear removes it, and the thread scans the entries with poll_once after each round of
 * short sleeps. The state sits in one Shared object with separate mutexes: mu for the entries,
 * config_mu for the settings and start_mu for starting and joining the thread.
 */
#include "src/watchdog.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "src/log.h"
#include "src/process_objects.h"
#include "src/utf8_cut.h"

namespace kx2 {
namespace watchdog_detail {

namespace {
constexpr int kStopChecks = 60;
constexpr int kStopCheckMs = 10;

// Stops and joins the thread before the state goes.
bool stop_and_join(Shared& s) {
    std::lock_guard<std::mutex> start(s.start_mu);
    s.stop.store(true);
    if (s.thread.joinable()) {
        // A thread cannot join itself, as std::thread::join would throw, so it is detached in that
        // case.
        if (s.thread.get_id() == std::this_thread::get_id())
            s.thread.detach();
        else
            s.thread.join();
    }
    return true;
}

// Built on first use. When the host unloads the binary the thread is stopped
// and joined and the state freed; the next mark builds and starts them again.
// Never freed at exit: the thread may outlive static destruction.
hostweave::ProcessObject<Shared> g_shared(&stop_and_join);
}  // namespace

Shared& shared() { return g_shared.get(); }

void set_config(const Config& config) {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.config_mu);
    s.config = config;
}

Config get_config() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.config_mu);
    return s.config;
}

int64_t now_ns() {
    // Works on a copy, so config_mu is free again when the clock function runs.
    Config c = get_config();
    if (c.now_ns) return c.now_ns();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t thread_key() {
    const pthread_t self = ::pthread_self();
    return static_cast<uint32_t>(std::hash<pthread_t>()(self) & 0xFFFFFFFFu);
}

std::string format_report(uint32_t key, const std::string& stage, double age_seconds) {
    if (!std::isfinite(age_seconds)) age_seconds = 0.0;
    const char* fmt = "KX2 WATCHDOG: thread %u stuck in '%s' for %.1fs";
    // The first call only measures. The second needs one more byte for the terminating null, which
    // the resize then cuts off.
    const int n = std::snprintf(nullptr, 0, fmt, key, stage.c_str(), age_seconds);
    if (n < 0) return std::string();
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&text[0], text.size(), fmt, key, stage.c_str(), age_seconds);
    text.resize(static_cast<size_t>(n));
    return hostweave::utf8_cut(text, 255);
}

void poll_once(int64_t now) {
    Config c = get_config();
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& kv : s.entries) {
        Entry& e = kv.second;
        const double age_ms = static_cast<double>(now - e.marked_at) / 1e6;
        // With the defaults, a stage is reported by the first scan that finds it 3000 ms old, and
        // again once 5000 ms have passed since its last report.
        if (age_ms < static_cast<double>(c.threshold_ms)) continue;
        if (e.reported &&
            static_cast<double>(now - e.last_report) / 1e6 < static_cast<double>(c.repeat_ms))
            continue;
        const std::string text = format_report(kv.first, e.stage, age_ms / 1000.0);
        // Runs with mu held, so a report function must not call watchdog_mark or watchdog_clear,
        // which lock the same mutex.
        if (c.report)
            c.report(text);
        else
            hostweave::diag::write(hostweave::LogLevel::Error, text);
        e.last_report = now;
        e.reported = true;
    }
}

void watchdog_thread_main() {
    Shared& s = shared();
    for (;;) {
        const Config c = get_config();
        // The wait is split so that a stop request is noticed early: by default scans are about
        // 500 ms apart, but the flag is tested every 50 ms.
        for (int i = 0; i < c.poll_sleeps; ++i) {
            if (s.stop.load()) {
                s.stopped.store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(c.sleep_ms));
        }
        if (s.stop.load()) {
            s.stopped.store(true);
            return;
        }
        poll_once(now_ns());
    }
}

bool stop_watchdog() {
    Shared& s = shared();
    s.stop.store(true);
    for (int i = 0; i < kStopChecks; ++i) {
        if (s.stopped.load()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopCheckMs));
    }
    return s.stopped.load();
}

StopGuard::~StopGuard() {
    // After the host's unload gave the state back there is no thread to stop.
    if (g_shared.peek() != nullptr) stop_watchdog();
}

void ensure_watchdog_started() {
    Shared& s = shared();
    if (s.started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(s.start_mu);
    // Tested again under the lock, since another thread may have started it in the meantime. Once
    // stop is set, no new thread is started on this state.
    if (s.started.load(std::memory_order_relaxed) || s.stop.load()) return;
    static StopGuard guard;
    // A failed thread creation throws, leaving the thread unstarted so the
    // next mark tries again.
    s.thread = std::thread(watchdog_thread_main);
    s.started.store(true, std::memory_order_release);
}

}  // namespace watchdog_detail

void watchdog_mark(const char* stage) {
    using namespace watchdog_detail;
    ensure_watchdog_started();
    const uint32_t key = thread_key();
    const int64_t now = now_ns();
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    // A thread has one entry, created by its first mark. A new stage replaces the old one, so
    // stages do not nest.
    Entry& e = s.entries[key];
    e.stage = stage ? stage : "";
    e.marked_at = now;
    e.last_report = now;
    e.reported = false;
}

void watchdog_clear() {
    using namespace watchdog_detail;
    const uint32_t key = thread_key();
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    // Without this, the entry of a finished thread would stay and go on being reported. Erasing a
    // missing key does nothing.
    s.entries.erase(key);
}

}  // namespace kx2

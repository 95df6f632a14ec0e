// Stuck-stage watchdog: threads name the stage they are in; a background
// thread logs an Error line for every stage that has lasted too long. It only
// reports and never interrupts the work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace kx2 {

// Enters a named stage on the calling thread (restarting its clock); starts the
// watchdog thread on the first call of the process.
void watchdog_mark(const char* stage);

// Leaves the calling thread's stage; does not start the thread.
void watchdog_clear();

namespace watchdog_detail {

struct Entry {
    std::string stage;
    int64_t marked_at = 0;    // steady clock, nanoseconds
    int64_t last_report = 0;  // same unit
    bool reported = false;
};

// Timing and outputs; the defaults are the production values. Tests shorten
// the period or drive the clock themselves.
struct Config {
    int poll_sleeps = 10;
    int sleep_ms = 50;
    int64_t threshold_ms = 3000;
    int64_t repeat_ms = 5000;
    std::function<int64_t()> now_ns;                    // empty: steady clock
    std::function<void(const std::string&)> report;     // empty: the log at Error
};

struct Shared {
    std::mutex mu;
    std::unordered_map<uint32_t, Entry> entries;
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
    std::mutex config_mu;
    Config config;
    std::mutex start_mu;  // guards thread and the start
    std::atomic<bool> started{false};
    std::thread thread;   // joined when the host unloads the binary
};

struct StopGuard {
    ~StopGuard();
};

Shared& shared();
void ensure_watchdog_started();
void watchdog_thread_main();

// The calling thread's key: low 32 bits of the hash of its native handle.
uint32_t thread_key();

// One scan of the entries at time now (nanoseconds): writes the due reports.
void poll_once(int64_t now_ns);

// Asks the thread to stop and waits up to 600 ms; true when it has ended.
bool stop_watchdog();

void set_config(const Config& config);
Config get_config();
int64_t now_ns();

// "KX2 WATCHDOG: thread %u stuck in '%s' for %.1fs", cut to 255 bytes on a
// UTF-8 character boundary.
std::string format_report(uint32_t key, const std::string& stage, double age_seconds);

}  // namespace watchdog_detail
}  // namespace kx2

// Process-wide state of the usage and crash reporter, shared by the event
// writer, the uploader and the fatal-signal handler. Only those include it.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "src/usage_events.h"

namespace hostweave {
namespace crash {
namespace detail {

struct ReporterState {
    std::mutex init_mu;
    int32_t init_refcount = 0;
    std::atomic<bool> initialized{false};
    std::string plugin_name, plugin_version, host_name;
    std::string env_name = "production";
    std::string install_id = "anon";
    std::string analytics_host;
    std::string analytics_key;

    std::mutex tags_mu;
    Properties tags;
    std::deque<Breadcrumb> breadcrumbs;

    std::atomic<bool> allow_upload{false};
    std::atomic<bool> drain_running{false};
};

// Never destroyed at exit: upload threads and the signal handler may run
// during static destruction. Freed when the host unloads the binary with the
// reporter shut down and no upload running.
ReporterState& state();

// The queue counter is used from the signal handler, so it lives outside the
// state object as a lock-free atomic.
extern std::atomic<int32_t> g_queue_counter;

// The file name "%lld-%d-%d.json" for the next queued event.
std::string next_queue_file_name();

}  // namespace detail
}  // namespace crash
}  // namespace hostweave

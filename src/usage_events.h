// Anonymous usage and crash events. A capture writes one JSON file into the
// queue folder of the framework data folder; a background thread uploads the
// queue to the analytics service. Nothing is uploaded unless the user's
// consent file says yes, and the service address and key are settings:
//   KX2_ANALYTICS_HOST  base address (scheme and host, no trailing slash)
//   KX2_ANALYTICS_KEY   project key
// Consent: "crash_consent.json" in the data folder holding {"consent": true}
// (or "yes").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hostweave {
namespace crash {

struct InitParams {
    std::string plugin_name;
    std::string plugin_version;
    std::string host_name;
};

using Properties = std::vector<std::pair<std::string, std::string>>;

// Starts the reporter or adds a reference; always true.
bool init(const InitParams& params);
// Drops one reference; the last one stops the reporter.
void shutdown();

void set_tag(const char* key, const char* value);
void add_breadcrumb(const char* category, const char* message);
void capture_event(const char* event, const Properties& properties);
void capture_event(const char* event);
std::string emit_synthetic_crash(const char* what);

namespace detail {

constexpr size_t kMaxBreadcrumbs = 100;
constexpr int kUploadTimeoutSeconds = 15;
// The queue never grows past these; further events are dropped until the
// upload has caught up.
constexpr size_t kMaxQueueFiles = 200;
constexpr uint64_t kMaxQueueBytes = 2ull * 1024 * 1024;
// Files larger than this were not written by us and are deleted unsent.
constexpr uint64_t kMaxEventFileBytes = 1024 * 1024;

struct Breadcrumb {
    std::string category;
    std::string message;
    int64_t time = 0;
};

// Default settings, used when the environment does not name others.
extern const char* const kDefaultAnalyticsHost;
extern const char* const kDefaultAnalyticsKey;

std::string app_support_dir();
std::string queue_dir();
void json_escape(std::string& out, const char* text);
std::string iso_now();
std::string format_iso_time(int64_t seconds, int64_t microseconds);
std::string os_version_string();
std::string build_simple_event_body(const char* event, const Properties* properties);
bool write_queue_file(const std::string& text);

// Upload of every queued file to base_url; returns the number of files sent.
int send_queued();
int send_queued_to(const std::string& queue, const std::string& base_url);
// POSTs one event; the HTTP status, or 0 when no answer came.
int http_post_capture_status(const std::string& base_url, const std::string& body);
bool http_post_capture(const std::string& base_url, const std::string& body);
void drain_thread_main();

// Consent as the file's text grants it.
bool consent_granted(const std::string& text);
// Status codes after which a file is removed from the queue.
bool is_accepted(int status);
bool is_rejected(int status);

// Read-outs for tests and the crash handler.
bool initialized();
bool upload_allowed();
std::string install_id();
Properties tags();
std::vector<Breadcrumb> breadcrumbs();
// Waits until no upload thread runs (up to timeout_ms); true when idle.
bool wait_upload_idle(int timeout_ms);

}  // namespace detail
}  // namespace crash
}  // namespace hostweave

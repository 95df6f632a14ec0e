/*
 * Turns captured events into JSON files in a queue folder and hands that queue to a detached
 * upload thread. init has to come first: it loads the install identifier, reads the consent file
 * and sets the flags that the other entry points test. capture_event then builds a body from the
 * shared state, writes it as one file and starts an upload if that is allowed and none is running.
 * The shared ReporterState has two mutexes, init_mu for the reference count and start-up, tags_mu
 * for names, tags and breadcrumbs; where both are held, init_mu is taken first.
 */
#include "src/usage_events.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/crash/crash_handler.h"
#include "src/crash/reporter_state.h"
#include "src/data_folder.h"
#include "src/process_objects.h"

namespace hostweave {
namespace crash {
namespace detail {

const char* const kDefaultAnalyticsHost = "https://us.i.posthog.com";
const char* const kDefaultAnalyticsKey = "";

std::atomic<int32_t> g_queue_counter{0};

namespace {

// Kept while the reporter is initialised or an upload runs (an upload holds
// the image mapped, so the state stays reachable).
bool idle(ReporterState& s) {
    // The count is read under init_mu, so an init or shutdown in progress is not seen half done.
    std::lock_guard<std::mutex> init(s.init_mu);
    return s.init_refcount == 0 && !s.drain_running.load();
}

// Built on first use; freed when the host unloads the binary with the
// reporter idle.
ProcessObject<ReporterState> g_state(&idle);

}  // namespace

ReporterState& state() { return g_state.get(); }

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

// The caller holds tags_mu. Setting an existing key replaces its value in place, so the tag keeps
// its position and is not added twice.
void set_tag_locked(ReporterState& s, const std::string& key, const std::string& value) {
    for (auto& kv : s.tags) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    s.tags.emplace_back(key, value);
}

// Returns false only when the file cannot be opened, and out is then unchanged. An empty file
// gives true with empty text, so callers have to judge the content themselves.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Reuses the stored identifier if at least 16 characters remain after trailing blanks and line
// ends are cut. Otherwise it makes "anon-" plus 32 hex digits from 16 bytes. Without a data folder
// the result is the fixed "anon" and nothing is stored.
std::string make_install_id(const std::string& dir) {
    if (dir.empty()) return "anon";
    const std::string path = dir + "/install_id.txt";
    std::string text;
    if (read_file(path, text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        if (text.size() >= 16) return text;
    }
    unsigned char bytes[16] = {0};
    bool filled = false;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        filled = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        ::close(fd);
    }
    // A short read counts as a failure too: the buffer is cleared and filled from the clock, eight
    // bytes of seconds and eight of microseconds.
    if (!filled) {
        std::memset(bytes, 0, sizeof bytes);
        struct timeval tv;
        ::gettimeofday(&tv, nullptr);
        const int64_t sec = tv.tv_sec, usec = tv.tv_usec;
        std::memcpy(bytes, &sec, sizeof sec);
        std::memcpy(bytes + 8, &usec, sizeof usec);
    }
    std::string id = "anon-";
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    // Written through a temporary so a reader never sees half an identifier.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out) out << id;
        out.close();
        std::string check;
        // Reading the temporary back catches a write that ended short, for instance on a full
        // disk. If storing fails, the new identifier is still returned and serves this run.
        if (out && read_file(tmp, check) && check == id) {
            if (std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
        } else {
            std::remove(tmp.c_str());
        }
    }
    return id;
}

// Entries of the queue folder with the extension ".json" and their total size.
void scan_queue(const std::string& dir, size_t& count, uint64_t& bytes) {
    // Zeroed first, so a folder that cannot be opened reads as an empty queue.
    count = 0;
    bytes = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // The length test guards the subtraction, which would wrap for short names. Names ending
        // in ".json.tmp" belong to unfinished writes and fail the suffix test.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        ++count;
        struct stat st;
        // An entry that vanishes between readdir and stat still counts as a file but adds no
        // bytes.
        if (::stat((dir + "/" + name).c_str(), &st) == 0 && st.st_size > 0)
            bytes += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(d);
}

void start_drain_thread() {
    ReporterState& s = state();
    if (!s.allow_upload.load()) return;
    bool expected = false;
    // The exchange lets a single caller through when several captures race, so no second upload
    // thread starts beside a running one. The flag is set before the thread exists; if creation
    // throws it has to be put back, or no later upload could start.
    if (!s.drain_running.compare_exchange_strong(expected, true)) return;
    try {
        std::thread(drain_thread_main).detach();
    } catch (...) {
        s.drain_running.store(false);
    }
}

}  // namespace

std::string app_support_dir() { return hostweave::data_folder(); }

// Creates the folder on demand. An empty result means there is no usable folder, and callers must
// test for it before building a path.
std::string queue_dir() {
    const std::string root = app_support_dir();
    if (root.empty()) return std::string();
    const std::string dir = root + "/posthog_queue";
    if (!hostweave::make_dir_0755(dir)) return std::string();
    return dir;
}

void json_escape(std::string& out, const char* text) {
    if (!text) return;
    for (const char* p = text; *p; ++p) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character would be negative and
        // fall under the 0x20 test below. As unsigned values they are copied through unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

std::string format_iso_time(int64_t seconds, int64_t microseconds) {
    // Civil date from days since the epoch (proleptic Gregorian).
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    // Division rounds toward zero, so times before 1970 need a borrow: -1 s gives day 0 and rem
    // -1, which becomes day -1 and 86399, or 23:59:59 on 1969-12-31.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Moves day 0 to 1 March of year 0, which puts the leap day at the end of each counted year.
    // Example: 951782400 s is day 11016, so z = 730484, era = 4 and doe = 146096.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For doe = 146096 this is (146096 - 100 + 4 -
    // 1) / 365 = 399; without the last term it would be 400, one year past the end of the era.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0. In the example doy = 365 gives mp = 11, d = 365 - 337 + 1 = 29
    // and m = 2. January and February belong to the next calendar year, so y goes from 1999 to
    // 2000: 2000-02-29.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[160];
    // Milliseconds are cut, not rounded: 999999 microseconds print as .999 and cannot carry into
    // the seconds.
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rem / 3600), static_cast<long long>((rem / 60) % 60),
                  static_cast<long long>(rem % 60), static_cast<long long>(microseconds / 1000));
    return buf;
}

std::string iso_now() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return format_iso_time(tv.tv_sec, tv.tv_usec);
}

// Reads up to three dotted numbers from the start of the kernel release and leaves missing ones at
// 0, so "1.2-x" gives "1.2.0". The static is initialised once, on the first call, even with
// several threads calling.
std::string os_version_string() {
    static const std::string version = [] {
        long v[3] = {0, 0, 0};
        struct utsname u;
        if (::uname(&u) == 0) {
            const char* p = u.release;
            for (int i = 0; i < 3 && *p; ++i) {
                char* end = nullptr;
                v[i] = std::strtol(p, &end, 10);
                if (end == p) break;
                p = end;
                if (*p != '.') break;
                ++p;
            }
        }
        char buf[96];
        std::snprintf(buf, sizeof buf, "%ld.%ld.%ld", v[0], v[1], v[2]);
        return std::string(buf);
    }();
    return version;
}

std::string build_simple_event_body(const char* event, const Properties* properties) {
    ReporterState& s = state();
    // Held for the whole build, so names and tags come from one consistent state. The caller must
    // not hold tags_mu already.
    std::lock_guard<std::mutex> lock(s.tags_mu);
    std::string out;
    out.reserve(2048);
    out += "{\"api_key\":\"";
    json_escape(out, s.analytics_key.c_str());
    out += "\",\"event\":\"";
    json_escape(out, event);
    out += "\",\"distinct_id\":\"";
    json_escape(out, s.install_id.c_str());
    out += "\",\"timestamp\":\"";
    out += iso_now();
    out += "\",\"properties\":{\"plugin\":\"";
    json_escape(out, s.plugin_name.c_str());
    out += "\",\"plugin_version\":\"";
    json_escape(out, s.plugin_version.c_str());
    out += "\",\"host\":\"";
    json_escape(out, s.host_name.c_str());
    out += "\",\"environment\":\"";
    json_escape(out, s.env_name.c_str());
    out += "\",\"os\":\"linux\",\"os_version\":\"";
    json_escape(out, os_version_string().c_str());
    out += "\"";
    for (const auto& kv : s.tags) {
        out += ",\"";
        json_escape(out, kv.first.c_str());
        out += "\":\"";
        json_escape(out, kv.second.c_str());
        out += "\"";
    }
    // Null adds nothing. Values are written as JSON strings, so a count of 5 goes out as "5".
    if (properties) {
        for (const auto& kv : *properties) {
            out += ",\"";
            json_escape(out, kv.first.c_str());
            out += "\":\"";
            json_escape(out, kv.second.c_str());
            out += "\"";
        }
    }
    out += "}}";
    return out;
}

// Joins seconds, process id and a per-process counter, so processes sharing the folder do not
// clash: two events in one second might become 1000-42-0.json and 1000-42-1.json.
std::string next_queue_file_name() {
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    const int32_t n = g_queue_counter.fetch_add(1);
    char name[64];
    std::snprintf(name, sizeof name, "%lld-%d-%d.json", static_cast<long long>(now),
                  static_cast<int>(::getpid()), static_cast<int>(n));
    return name;
}

bool write_queue_file(const std::string& text) {
    const std::string dir = queue_dir();
    if (dir.empty()) return false;
    size_t count = 0;
    uint64_t bytes = 0;
    scan_queue(dir, count, bytes);
    // Both limits are tested before anything is written. A total of exactly 2 MiB is still
    // accepted; a 201st file is not.
    if (count >= kMaxQueueFiles || bytes + text.size() > kMaxQueueBytes) return false;
    const std::string path = dir + "/" + next_queue_file_name();
    // Written under a name the uploader ignores, then renamed, so that an
    // upload never sends half a file.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    const bool closed = ::close(fd) == 0;
    // The result of close counts as well, because some file systems report a write error only
    // then.
    if (n != static_cast<ssize_t>(text.size()) || !closed) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Anything this scan does not recognise counts as a refusal.
bool consent_granted(const std::string& text) {
    // A flat JSON object: look for the member "consent" and read its value.
    const size_t key = text.find("\"consent\"");
    if (key == std::string::npos) return false;
    size_t p = key + 9;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r'))
        ++p;
    if (p >= text.size() || text[p] != ':') return false;
    ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r'))
        ++p;
    // p is at most text.size() here, the largest position compare accepts; at the end of the text
    // neither word matches.
    auto at = [&](const char* word) { return text.compare(p, std::strlen(word), word) == 0; };
    if (at("true")) {
        // Refuses longer words such as "trueish". The quoted "yes" needs no such test, since its
        // closing quote ends it.
        const size_t after = p + 4;
        return after >= text.size() || !(std::isalnum(static_cast<unsigned char>(text[after])));
    }
    return at("\"yes\"");
}

bool initialized() { return state().initialized.load(); }
bool upload_allowed() { return state().allow_upload.load(); }

std::string install_id() {
    ReporterState& s = state();
    std::lock_guard<std::mutex> lock(s.tags_mu);
    return s.install_id;
}

// Returns a copy made under the lock, so the caller can walk it while other threads set tags.
Properties tags() {
    ReporterState& s = state();
    std::lock_guard<std::mutex> lock(s.tags_mu);
    return s.tags;
}

std::vector<Breadcrumb> breadcrumbs() {
    ReporterState& s = state();
    std::lock_guard<std::mutex> lock(s.tags_mu);
    return std::vector<Breadcrumb>(s.breadcrumbs.begin(), s.breadcrumbs.end());
}

// Polls because the upload thread is detached and cannot be joined. A timeout of 12 sleeps three
// times, about 15 ms; zero or less makes a single check.
bool wait_upload_idle(int timeout_ms) {
    ReporterState& s = state();
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (!s.drain_running.load()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !s.drain_running.load();
}

}  // namespace detail

using namespace detail;

bool init(const InitParams& params) {
    ReporterState& s = state();
    std::lock_guard<std::mutex> lock(s.init_mu);
    ++s.init_refcount;
    // A further init adds a reference and replaces the names. Identifier, consent and service
    // settings stay as the start read them.
    if (s.initialized.load()) {
        std::lock_guard<std::mutex> tl(s.tags_mu);
        s.plugin_name = params.plugin_name;
        s.plugin_version = params.plugin_version;
        s.host_name = params.host_name;
        set_tag_locked(s, "plugin", params.plugin_name);
        set_tag_locked(s, "plugin_version", params.plugin_version);
        set_tag_locked(s, "host", params.host_name);
        refresh_crash_snapshot_locked();
        return true;
    }
    const std::string dir = app_support_dir();
    // Done before tags_mu is taken, so threads setting tags do not wait for the disk.
    const std::string id = make_install_id(dir);
    {
        std::lock_guard<std::mutex> tl(s.tags_mu);
        s.plugin_name = params.plugin_name;
        s.plugin_version = params.plugin_version;
        s.host_name = params.host_name;
        s.env_name = "beta";
        s.analytics_host = env_or("KX2_ANALYTICS_HOST", kDefaultAnalyticsHost);
        s.analytics_key = env_or("KX2_ANALYTICS_KEY", kDefaultAnalyticsKey);
        s.install_id = id;
    }

    std::string consent_text;
    const bool consent = !dir.empty() && read_file(dir + "/crash_consent.json", consent_text) &&
                         consent_granted(consent_text);
    {
        std::lock_guard<std::mutex> tl(s.tags_mu);
        set_tag_locked(s, "plugin", params.plugin_name);
        set_tag_locked(s, "plugin_version", params.plugin_version);
        set_tag_locked(s, "host", params.host_name);
    }
    size_t queued = 0;
    uint64_t queued_bytes = 0;
    const std::string qdir = queue_dir();
    if (!qdir.empty()) scan_queue(qdir, queued, queued_bytes);

    // Consent is read once per start; without it, or without a service to
    // send to, events stay in the (capped) queue.
    s.allow_upload.store(consent && !s.analytics_host.empty() && !s.analytics_key.empty());
    // Set after allow_upload, so a capture that sees the reporter initialised also sees the final
    // upload decision.
    s.initialized.store(true);
    {
        std::lock_guard<std::mutex> tl(s.tags_mu);
        refresh_crash_snapshot_locked();
    }
    install_crash_handler();
    // What earlier runs left is sent by the upload thread, never on the
    // caller's (host's) thread.
    if (queued > 0) start_drain_thread();
    return true;
}

void shutdown() {
    ReporterState& s = state();
    std::lock_guard<std::mutex> lock(s.init_mu);
    // A surplus call ends here, which keeps the count from going below zero.
    if (s.init_refcount <= 0) return;
    --s.init_refcount;
    // A running upload is neither stopped nor waited for; wait_upload_idle is there for that.
    if (s.init_refcount == 0 && s.initialized.load()) {
        remove_crash_handler();
        s.initialized.store(false);
    }
}

// Ignored before init. A null value stores an empty string and does not remove the tag.
void set_tag(const char* key, const char* value) {
    if (!key) return;
    ReporterState& s = state();
    if (!s.initialized.load()) return;
    std::lock_guard<std::mutex> lock(s.tags_mu);
    set_tag_locked(s, key, value ? value : "");
    refresh_crash_snapshot_locked();
}

// Holds the newest 100 entries by dropping the oldest before adding. Null texts are stored as
// empty strings.
void add_breadcrumb(const char* category, const char* message) {
    ReporterState& s = state();
    if (!s.initialized.load()) return;
    std::lock_guard<std::mutex> lock(s.tags_mu);
    while (s.breadcrumbs.size() >= kMaxBreadcrumbs) s.breadcrumbs.pop_front();
    Breadcrumb b;
    b.category = category ? category : "";
    b.message = message ? message : "";
    b.time = static_cast<int64_t>(::time(nullptr));
    s.breadcrumbs.push_back(std::move(b));
    refresh_crash_snapshot_locked();
}

// Building and writing happen on the caller's thread; only the upload runs in the background. An
// exception while building the body drops the event.
void capture_event(const char* event, const Properties& properties) {
    if (!event || !*event) return;
    ReporterState& s = state();
    if (!s.initialized.load()) return;
    std::string body;
    try {
        body = build_simple_event_body(event, &properties);
    } catch (...) {
        return;
    }
    if (!write_queue_file(body)) return;
    // Comes after the rename, so a newly started thread finds the file in the queue.
    start_drain_thread();
}

void capture_event(const char* event) { capture_event(event, Properties()); }

std::string emit_synthetic_crash(const char*) { return std::string(); }

}  // namespace crash
}  // namespace hostweave

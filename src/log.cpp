/*
 * Appends time-stamped lines to a log file that is opened lazily, under one process-wide state and
 * its mutex. The first write makes the single opening attempt; if that fails or the log is
 * switched off, later lines are dropped quietly. The plug-in name becomes the file name, so
 * set_context has to run before the first write to have an effect on it.
 */
#include "src/log.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>

#include "src/data_folder.h"

namespace hostweave {
namespace diag {
namespace detail {

// Built on first use, which makes logging possible even from the constructors of other static
// objects.
State& state() {
    static State s;
    return s;
}

const char* level_label(LogLevel level) {
    switch (level) {
        case LogLevel::Warn:
            return "WARN ";
        case LogLevel::Error:
            return "ERROR";
        default:
            return "INFO ";
    }
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[32] = {0};
    // gmtime_r fills the local tm, whereas gmtime would share one buffer with the host's other
    // threads.
    if (gmtime_r(&now, &tm) == nullptr) return std::string();
    const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

std::string thread_label() {
    const unsigned long id = static_cast<unsigned long>(pthread_self());
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%lx", id);
    return buf;
}

std::string root_dir() { return data_folder(); }

// Runs only before opening, so a long session can grow past the limit. A file of exactly 4194304
// bytes stays; one byte more moves it. The older .prev is removed first, so one previous log is
// kept at most.
void roll_if_big(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fclose(f);
    if (size < 0 || static_cast<uint64_t>(size) <= kRollBytes) return;
    const std::string prev = path + ".prev";
    std::remove(prev.c_str());
    std::rename(path.c_str(), prev.c_str());
}

void ensure_open_locked() {
    State& s = state();
    if (s.open_attempted) return;
    // Set before any step that can fail, so a failure is not retried for every line.
    s.open_attempted = true;

    const char* env = std::getenv("HOSTWEAVE_LOG");
    // Only the exact value 0 switches the log off; 00 or no leaves it on.
    if (env != nullptr && env[0] == '0' && env[1] == '\0') {
        s.off = true;
        return;
    }
    const std::string root = root_dir();
    if (root.empty()) {
        s.off = true;
        return;
    }
    const std::string dir = root + "/logs";
    // EEXIST is the normal case after the first run.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        s.off = true;
        return;
    }
    // The name comes from the effect; a separator in it must not move the
    // file out of the log folder.
    std::string name = s.plugin;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    s.path = dir + "/" + name + ".log";
    // Has to come before the open, or the new stream would follow the renamed file.
    roll_if_big(s.path);
    // "e": the descriptor must not leak into processes the host spawns.
    s.file = std::fopen(s.path.c_str(), "ae");
    if (s.file == nullptr) {
        s.off = true;
        return;
    }
    std::fprintf(s.file, "\n=== %s session start: plugin=%s host=%s platform=%s built=%s %s ===\n",
                 utc_stamp().c_str(), s.plugin.c_str(), s.host.c_str(), "linux", __DATE__, __TIME__);
    std::fflush(s.file);
}

void reset_for_tests() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.file != nullptr) std::fclose(s.file);
    s.file = nullptr;
    s.open_attempted = false;
    s.off = false;
    s.plugin = "Hostweave";
    s.host = "?";
    s.path.clear();
}

}  // namespace detail

void write(LogLevel level, const std::string& text) {
    try {
        detail::State& s = detail::state();
        // Held through opening and printing, so lines from several threads do not mix.
        std::lock_guard<std::mutex> lock(s.mu);
        detail::ensure_open_locked();
        if (s.off || s.file == nullptr) return;
        const std::string tid = detail::thread_label();
        const std::string stamp = detail::utc_stamp();
        std::fprintf(s.file, "[%s] [%s] [tid:%s] %s\n", stamp.c_str(), detail::level_label(level), tid.c_str(),
                     text.c_str());
        std::fflush(s.file);
    } catch (...) {
        // The log must never take its caller down; the line is lost.
    }
}

void set_context(const std::string& plugin, const std::string& host) {
    try {
        detail::State& s = detail::state();
        std::lock_guard<std::mutex> lock(s.mu);
        // The name is fixed once the file carries it. A host set later is stored, but the session
        // header has already been printed.
        if (!plugin.empty() && !s.open_attempted) s.plugin = plugin;
        if (!host.empty()) s.host = host;
    } catch (...) {
    }
}

}  // namespace diag
}  // namespace hostweave

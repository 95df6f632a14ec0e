// The plug-in's plain-text diagnostic log: one line per call, flushed at once,
// in the framework data folder. It never reports its own failures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace hostweave {

enum class LogLevel : int32_t {
    Info = 0,
    Warn = 1,
    Error = 2,
};

namespace diag {

// Appends one line "[time] [LEVEL] [tid:0x..] text". Opens the log on the
// first call of the process. Never throws.
void write(LogLevel level, const std::string& text);

// Names the plug-in (only before the log is opened) and the host; empty
// arguments change nothing.
void set_context(const std::string& plugin, const std::string& host);

namespace detail {

struct State {
    std::mutex mu;
    std::FILE* file = nullptr;  // left to the process end to close
    bool open_attempted = false;
    bool off = false;
    std::string plugin = "Hostweave";
    std::string host = "?";
    std::string path;
};

State& state();

// The framework data folder (created when missing); empty when unavailable.
std::string root_dir();

// Moves path to path + ".prev" when it is larger than kRollBytes.
void roll_if_big(const std::string& path);

// The one opening attempt of the process; mu must be held.
void ensure_open_locked();

constexpr uint64_t kRollBytes = 4ull * 1024 * 1024;

// Closes the file and returns the state to its start, so that a test can
// open the log again in the same process.
void reset_for_tests();

// Pieces of the line format, exposed for tests.
const char* level_label(LogLevel level);
std::string utc_stamp();
std::string thread_label();

}  // namespace detail
}  // namespace diag
}  // namespace hostweave

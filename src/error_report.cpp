/*
 * Turns a failure text into a log line and, for some texts, a usage event. kx2_run_failed goes
 * through kx2_trace_err, which logs first, then asks route_event for an event name and hands a
 * match to kx2_report_diag to drop repeats, shorten paths and send. The list of texts already seen
 * is shared by all callers and guarded by one mutex.
 */
#include "src/error_report.h"

#include <cctype>
#include <mutex>
#include <vector>

#include "src/analysis_context.h"
#include "src/log.h"
#include "src/usage_events.h"
#include "src/utf8_cut.h"

namespace hostweave {
namespace report {

// Matching is case-sensitive and the first hit wins: a text with both "Load Track" and "warm-load"
// goes to kadrix2_track.
const char* route_event(const std::string& message) {
    if (message.find("Load Track") != std::string::npos) return "kadrix2_track";
    if (message.find("Zerirora") != std::string::npos) return "kadrix2_zerirora";
    if (message.find("warm-load") != std::string::npos) return "kadrix2_load";
    if (message.find("vez_head") != std::string::npos) return "kadrix2_load";
    return nullptr;
}

namespace {
bool path_starts(const std::string& s, size_t i) {
    if (i + 2 < s.size() && std::isalpha(static_cast<unsigned char>(s[i])) && s[i + 1] == ':' &&
        (s[i + 2] == '/' || s[i + 2] == '\\'))
        return true;
    return s.compare(i, 6, "/Users") == 0 || s.compare(i, 5, "/home") == 0;
}
}  // namespace

std::string strip_paths(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    size_t i = 0;
    while (i < message.size()) {
        if (!path_starts(message, i)) {
            out += message[i++];
            continue;
        }
        size_t j = message.find_first_of(" \"'", i);
        if (j == std::string::npos) j = message.size();
        // In "open /home/u/a.onnx failed" the path starts at i = 5 and ends at j = 19; the last
        // separator is at 12, so "a.onnx" is kept.
        const size_t sep = message.find_last_of("/\\", j - 1);
        const size_t from = (sep == std::string::npos || sep < i) ? i : sep + 1;
        out.append(message, from, j - from);
        i = j;
    }
    return out;
}

}  // namespace report
}  // namespace hostweave

void kx2_report_diag(const char* event, const std::string& message) {
    using namespace hostweave::report;
    if (!event || !*event || message.empty()) return;
    // The key holds the unstripped message, so the same text under another event, or with another
    // folder, counts as new.
    const std::string key = std::string(event) + "\n" + message;
    {
        static std::mutex mu;
        static std::vector<std::string> seen;
        std::lock_guard<std::mutex> lock(mu);
        if (seen.size() >= kMaxReports) return;
        for (const std::string& s : seen)
            if (s == key) return;
        // Recorded before sending, so a second thread with the same text returns at once; the lock
        // is released before capture_event runs.
        seen.push_back(key);
    }
    const std::string detail = hostweave::utf8_cut(strip_paths(message), kMaxDetailBytes);
    hostweave::crash::capture_event(event, {{"detail", detail}});
}

void kx2_trace_err(const std::string& message) {
    hostweave::diag::write(hostweave::LogLevel::Error, message);
    if (const char* event = hostweave::report::route_event(message)) kx2_report_diag(event, message);
}

void kx2_run_failed(hostweave::AnalysisContext& ctx, const std::string& text) {
    kx2_trace_err(text);
    ctx.post_message(true, text);
}

void kx2_run_done(hostweave::AnalysisContext& ctx, const std::string& text) {
    hostweave::diag::write(hostweave::LogLevel::Info, text);
    ctx.post_message(false, text);
}

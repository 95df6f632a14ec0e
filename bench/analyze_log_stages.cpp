#include "bench/analyze_log_stages.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kx2bench {

namespace {

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The first line at or after index from holding any of the parts; its index
// and time, or (from, fallback) when there is none.
struct Mark {
    size_t index;
    double ms;
    bool seen;
};

Mark find_mark(const std::vector<SeenLine>& lines, const Mark& from, std::initializer_list<const char*> parts) {
    for (size_t i = from.index; i < lines.size(); ++i)
        for (const char* p : parts)
            if (has(lines[i].text, p)) return {i, lines[i].ms, true};
    return {from.index, from.ms, false};
}

// The number right after the first occurrence of key, or -1.
double number_after(const std::string& text, const char* key) {
    const size_t p = text.find(key);
    if (p == std::string::npos) return -1;
    const char* s = text.c_str() + p + std::strlen(key);
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    return end == s ? -1 : v;
}

}  // namespace

AnalyzeStages read_stages(const std::vector<SeenLine>& lines) {
    AnalyzeStages st;
    const Mark origin{0, 0.0, true};
    const Mark start = find_mark(lines, origin, {"Kadrix 2: Pass 1 - detecting"});
    // Pre-pass: the SORT pre-pass summary or the head-box sweep.
    const Mark prepass = find_mark(lines, start, {"tracking pre-pass - ", "median head-box sweep"});
    // Pass 1: the clip pipelines' "  pass1: N frames in" or the driver's own line.
    const Mark pass1 = find_mark(lines, prepass, {"  pass1: ", "Kadrix 2: Pass 1 done - "});
    // Identity: up to the start of Pass 3 (clip) or the driver's summary.
    const Mark identity = find_mark(lines, pass1, {"  pass3: joints", "Kadrix 2: identity solve done in"});
    const Mark pass3 = find_mark(lines, identity, {" ms wall (", "Kadrix 2: Pass 3 done in"});
    // Temporal: inside the batch solve (clip) or up to the keyframe write.
    const Mark temporal = find_mark(lines, pass3, {"Kadrix 2: writing keyframes", "(batch solve): done"});
    const Mark end = find_mark(lines, temporal, {"Kadrix 2: Analyze complete"});

    st.complete = end.seen;
    st.own_path = pass1.seen && has(lines[pass1.index].text, "Pass 1 done");
    st.setup_ms = start.ms;
    st.prepass_ms = prepass.ms - start.ms;
    st.pass1_ms = pass1.ms - prepass.ms;
    st.identity_ms = identity.ms - pass1.ms;
    st.pass3_ms = pass3.ms - identity.ms;
    st.temporal_ms = temporal.ms - pass3.ms;
    st.writeback_ms = end.ms - temporal.ms;
    st.analyze_ms = end.ms - start.ms;
    const Mark* marks[7] = {&start, &prepass, &pass1, &identity, &pass3, &temporal, &end};
    for (int i = 0; i < 7; ++i) st.ends_ms[i] = marks[i]->ms;

    // Fetches: per-frame "fetch=NNms" fields, the Pass 1 summary's
    // "- fetch NN ms" where the frames came from the run's cache, and the
    // driver's Pass 1 fetch line.
    for (const SeenLine& l : lines) {
        const double per_frame = number_after(l.text, "fetch=");
        if (per_frame >= 0) {
            st.fetch_ms += per_frame;
            ++st.fetches;
            continue;
        }
        if (has(l.text, "  pass1: ")) {
            const double total = number_after(l.text, " - fetch ");
            if (total >= 0) st.fetch_ms += total;
        }
        // The driver's own Pass 1: the host thread's fetch time (what the
        // workers wait for between batches), and the part of it spent
        // waiting for frames read ahead.
        // The run's network time: wall time with a network running.
        if (has(l.text, "Kadrix 2: networks - ")) {
            const double busy = number_after(l.text, " run(s), ");
            if (busy >= 0) st.networks_ms = busy;
        }
        const double driver = number_after(l.text, "Kadrix 2: Pass 1 frames - ");
        if (driver >= 0) {
            const double total = number_after(l.text, " fetched in ");
            if (total >= 0) st.fetch_ms += total;
            const double waited = number_after(l.text, " ms on the host thread, ");
            if (waited >= 0) st.pass1_read_ahead_wait_ms = waited;
        }
    }
    return st;
}

long peak_rss_kb(const std::vector<RssSample>& samples, double from_ms, double to_ms) {
    long peak = 0;
    for (const RssSample& s : samples)
        if (s.ms >= from_ms && s.ms <= to_ms && s.kb > peak) peak = s.kb;
    return peak;
}

}  // namespace kx2bench

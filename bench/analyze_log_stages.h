// Stage times of one Analyze read from its diagnostic log lines, each line
// stamped with the moment it was seen. Both the clip pipelines' lines and the
// analysis driver's own lines are understood; a stage whose lines are missing
// takes no time and the next stage starts where the last seen one ended.
#pragma once

#include <string>
#include <vector>

namespace kx2bench {

struct SeenLine {
    double ms = 0;  // since the run started
    std::string text;
};

struct AnalyzeStages {
    bool complete = false;   // the closing "Analyze complete" line was seen
    bool own_path = false;   // the driver's own stage lines (not the clip pipelines')
    double prepass_ms = 0;   // "Pass 1 - detecting" to the end of the tracking pre-pass
    double pass1_ms = 0;
    double identity_ms = 0;
    double pass3_ms = 0;
    double temporal_ms = 0;
    double writeback_ms = 0;
    double analyze_ms = 0;   // "Pass 1 - detecting" to "Analyze complete"
    double setup_ms = 0;     // run start to "Pass 1 - detecting" (networks, pick)
    double fetch_ms = 0;     // frame fetches the log reports (pre-pass, Pass 1, A1 re-fetch)
    int fetches = 0;         // per-frame fetch lines counted
    double pass1_read_ahead_wait_ms = 0;  // driver's Pass 1: host thread waiting for frames read ahead
    double networks_ms = 0;  // wall time with a network running (the driver's "networks" line)
    // When each stage ended (ms since the run started): setup, pre-pass,
    // Pass 1, identity, Pass 3, temporal, write-back.
    double ends_ms[7] = {0, 0, 0, 0, 0, 0, 0};
};

struct RssSample {
    double ms = 0;
    long kb = 0;
};

// The largest sample within [from_ms, to_ms], 0 when there is none.
long peak_rss_kb(const std::vector<RssSample>& samples, double from_ms, double to_ms);

AnalyzeStages read_stages(const std::vector<SeenLine>& lines);

}  // namespace kx2bench

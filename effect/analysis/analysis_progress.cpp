/*
 * Turns pass counts into host progress: a plan sets the stage breakpoints, and callbacks scale
 * counts between two of them.
 */
#include "effect/analysis/analysis_progress.h"

#include <algorithm>

#include "src/log.h"

namespace kx2 {

ProgressPlan progress_plan(bool landmark_led, bool prepass_runs) {
    ProgressPlan p;
    if (landmark_led) {
        p.pass1_end = 0.9;
        p.identity_start = 0.9;
        p.identity_end = 0.95;
        p.pass3_end = 0.99;
        p.temporal_end = 0.99;
    }
    // Must follow the landmark-led values: a quarter of 0.72 is 0.18, of 0.9 it is 0.225.
    p.prepass_end = prepass_runs ? 0.25 * p.pass1_end : 0.0;
    return p;
}

std::function<bool(int)> permille_progress(const hostweave::AnalysisContext& ctx, double from, double to) {
    const hostweave::AnalysisContext* c = &ctx;
    return [c, from, to](int k) {
        if (!c->progress_hook) return true;
        // k = 500 between 0.18 and 0.72 reports 0.45.
        const double f = std::min(1000, std::max(0, k)) / 1000.0;
        return c->progress_hook(from + (to - from) * f);
    };
}

std::function<void(const std::string&)> info_log() {
    return [](const std::string& line) { hostweave::diag::write(hostweave::LogLevel::Info, line); };
}

}  // namespace kx2

// Where an Analyze run stands on the host's progress bar: the breakpoints of
// each stage, and the per-mille callbacks the long passes report through.
#pragma once

#include <functional>
#include <string>

#include "src/analysis_context.h"

namespace kx2 {

// Fractions of the host's progress range at the end of each stage.
struct ProgressPlan {
    double prepass_end = 0.0;  // 0 when no pre-pass runs
    double pass1_end = 0.72;
    double identity_start = 0.72;
    double identity_end = 0.84;
    double pass3_end = 0.97;
    double temporal_end = 0.97;
};

// The plan for a run: Dense and V1 runs end Pass 1 at 0.72, landmark-led runs
// at 0.9. The pre-pass, when it runs, takes the first quarter of Pass 1's span.
// Sapiens+A1SapiensRGB keeps its Pass 3 end below its identity end in the
// original plan; here every plan only moves forward.
ProgressPlan progress_plan(bool landmark_led, bool prepass_runs);

// A pass's count k (0..1000) mapped onto [from, to] of the host's range and
// handed to the context's progress hook; true (go on) without a hook. The
// context must outlive the callback.
std::function<bool(int)> permille_progress(const hostweave::AnalysisContext& ctx, double from, double to);

// The passes' log lines go unchanged to the diagnostic log at INFO.
std::function<void(const std::string&)> info_log();

}  // namespace kx2

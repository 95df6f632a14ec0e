// Failure reports of the effect's actions: always logged at Error; failures of
// a few known areas are also sent once per distinct text as usage events, with
// the user's folder names stripped out.
#pragma once

#include <string>

void kx2_trace_err(const std::string& message);
void kx2_report_diag(const char* event, const std::string& message);

namespace hostweave {
class AnalysisContext;
}

// The last word of a button's run, logged and shown in the host's message
// display: a failure or refusal (through kx2_trace_err), or the outcome of a
// run that did its job (at INFO).
void kx2_run_failed(hostweave::AnalysisContext& ctx, const std::string& text);
void kx2_run_done(hostweave::AnalysisContext& ctx, const std::string& text);

namespace hostweave {
namespace report {

constexpr size_t kMaxReports = 24;
constexpr size_t kMaxDetailBytes = 180;

// The event a message is routed to, or nullptr for log-only messages.
const char* route_event(const std::string& message);

// Paths under "/Users", "/home" or a drive letter reduced to their last part.
std::string strip_paths(const std::string& message);

}  // namespace report
}  // namespace hostweave

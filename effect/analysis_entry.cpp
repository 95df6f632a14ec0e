// Analyze and the other analysis buttons arrive here. The drivers behind them
// are separate pieces of work; until one is present its button reports that
// it is unavailable instead of silently doing nothing.
#include "effect/kadrix2_plugin.h"
#include "src/log.h"

void Kadrix2Plugin::analyze(hostweave::AnalysisContext& ctx, const std::string& id) {
    (void)ctx;
    const std::string who = id == "at_analyze" ? "Zerirora: " : "Kadrix 2: ";
    hostweave::diag::write(hostweave::LogLevel::Warn, who + "'" + id + "' is not available in this build");
}

// The Analyze run: from the button press to stored keys and records.
#include "effect/kadrix2_plugin.h"
#include "src/log.h"

void Kadrix2Plugin::run_analyze(hostweave::AnalysisContext& ctx) {
    (void)ctx;
    hostweave::diag::write(hostweave::LogLevel::Warn, "Kadrix 2: Analyze is not available in this build");
}

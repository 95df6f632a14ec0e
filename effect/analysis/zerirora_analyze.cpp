// Analyze Zerirora and the per-instance Zerirora records the Analyze run resets.
#include "effect/kadrix2_plugin.h"
#include "src/log.h"

void Kadrix2Plugin::run_zerirora_analyze(hostweave::AnalysisContext& ctx, bool prepare_only) {
    (void)ctx;
    (void)prepare_only;
    hostweave::diag::write(hostweave::LogLevel::Warn, "Zerirora: Analyze Zerirora is not available in this build");
}

void Kadrix2Plugin::invalidate_zerirora_cache(hostweave::AnalysisContext& ctx, const char* reason) {
    (void)ctx;
    (void)reason;
}

void Kadrix2Plugin::ensure_instance_id(hostweave::AnalysisContext& ctx) { (void)ctx; }

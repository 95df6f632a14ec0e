// The action buttons and edits that the analysis entry hands on.
#include <string>

#include "effect/kadrix2_plugin.h"
#include "src/log.h"

namespace {

void unavailable(const char* who) {
    hostweave::diag::write(hostweave::LogLevel::Warn, std::string(who) + "is not available in this build");
}

}  // namespace

void Kadrix2Plugin::run_track_cleanup(hostweave::AnalysisContext&, bool) { unavailable("Track clean-up: "); }
void Kadrix2Plugin::run_export_abc(hostweave::AnalysisContext&) { unavailable("Export ABC: "); }
void Kadrix2Plugin::run_export_track(hostweave::AnalysisContext&) { unavailable("Export Track: "); }
void Kadrix2Plugin::run_create_head_null() { unavailable("Create Head Null: "); }
void Kadrix2Plugin::run_export_face_nulls(hostweave::AnalysisContext&) { unavailable("Export Face Nulls: "); }
void Kadrix2Plugin::run_stabilized_precomp(hostweave::AnalysisContext&) { unavailable("Stabilized Precomp: "); }
void Kadrix2Plugin::run_half_paint_comp() { unavailable("Half-size Paint Comp: "); }
void Kadrix2Plugin::run_load_custom_zone_paint(hostweave::AnalysisContext&, int) { unavailable("Load Painted Zone: "); }
void Kadrix2Plugin::run_load_track(hostweave::AnalysisContext&, bool) { unavailable("Load Track: "); }
void Kadrix2Plugin::run_resmooth(hostweave::AnalysisContext&) { unavailable("Re-smoothing: "); }

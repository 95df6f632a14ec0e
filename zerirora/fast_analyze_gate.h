// Whether Analyze Zerirora may read the effect layer's image files straight
// from disk instead of asking the host to render them. Only the After Effects
// adapter can tell (it installs the check); everywhere else the answer is
// "not AE".
#pragma once

#include <string>

namespace kx2 {

struct FastAnalyzeGate {
    bool ok = false;
    bool alone_on_layer = false;   // the effect is the only one on its layer
    bool no_track_matte = false;   // the layer takes no matte from another layer
    bool footage_path_ok = false;  // frame 0 of the layer's footage has a file
    std::string footage_path;      // UTF-8
    std::string reason;            // "ok" or the first failure
};

// The adapter's check over its input record of the current call.
using FastAnalyzeGateCheck = FastAnalyzeGate (*)(void* host_in);

// Installs the check (null removes it); adapters install once at start-up.
void set_fast_analyze_gate_check(FastAnalyzeGateCheck check);

// The installed check's answer for host_in, or ok false with reason "not AE"
// when no check is installed.
FastAnalyzeGate check_fast_analyze_gate(void* host_in);

// True for a path of at least 4 characters ending in ".exr" or ".EXR" (the
// mixed-case spellings do not count).
bool is_direct_exr_path(const std::string& path);

}  // namespace kx2

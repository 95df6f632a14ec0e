// The host-script actions of the After Effects build: Stabilized Precomp
// (measured on the button press, run at the next idle call) and Half-size
// Paint Comp (run at once).
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "effect/actions/host_scripts.h"

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

struct VezModel;

struct StabPrecompServices {
    std::function<bool()> model_ready;  // loads the head model on first need
    const VezModel* model = nullptr;    // null: the process-wide model
    const std::unordered_map<std::string, double>* current_params = nullptr;  // stab_padding
};

// Measures the track and leaves the script for the next idle call.
void queue_stabilized_precomp(hostweave::AnalysisContext& ctx, void* host_in, const EffectHostNames& names,
                              const StabPrecompServices& s);
// Takes the pending script (whatever follows) and runs it through the host.
void run_pending_stabilized_precomp(void* host_in);
// The script waiting for the idle call and its side ("" and 0: none).
std::string pending_stabilized_precomp_script();
int pending_stabilized_precomp_side();

void run_half_paint_comp(void* host_in, const EffectHostNames& names);

}  // namespace kx2

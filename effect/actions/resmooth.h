// Re-smoothing: the temporal passes re-run from the unsmoothed per-frame
// solve (kx2_raw_pose) with the current Smooth Pose and Smooth Expressions
// values, and the pose keys rewritten, without a new analysis.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

struct VezModel;

struct ResmoothServices {
    const std::unordered_map<std::string, double>* current_params = nullptr;
    std::function<bool()> model_ready;       // loads the head model on first need
    const VezModel* model = nullptr;         // null: the process-wide model
    std::function<void(hostweave::AnalysisContext&, const std::string&)> invalidate_zerirora;
    std::function<void()> pin_weights_on;
};

void run_resmooth(hostweave::AnalysisContext& ctx, const ResmoothServices& s);

}  // namespace kx2

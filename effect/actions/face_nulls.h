// Create Head Null, Export Face Nulls (expressions, baked keys, or the
// landmark and shoulder nulls of a loaded landmark file) and the choice of a
// spread-out landmark subset. The null actions are After Effects work done
// through the host services with the command record `host_in`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "effect/actions/host_scripts.h"

namespace hostweave {
class AnalysisContext;
}

namespace kx2 {

struct LmkSidecar;
struct VezModel;

// Indices of landmarks at least spacing_fraction x the reference frame's
// landmark-box diagonal apart, best weights first, returned ascending.
// positions: per frame x, y pairs; weights: per frame one per landmark.
std::vector<int> SparseLandmarkSubset(const std::vector<std::vector<double>>& positions,
                                      const std::vector<std::vector<double>>& weights, double spacing_fraction);

void create_head_null(void* host_in, const EffectHostNames& names);

struct FaceNullServices {
    std::function<bool()> model_ready;   // loads the head model on first need
    const VezModel* model = nullptr;     // null: the process-wide model
};

// mode: 0 expressions, 1 baked keys, 2 landmark and shoulder nulls.
void export_face_nulls(hostweave::AnalysisContext& ctx, void* host_in, const EffectHostNames& names, int mode,
                       const FaceNullServices& s);
void export_landmark_nulls(hostweave::AnalysisContext& ctx, void* host_in, const LmkSidecar& lmk);

}  // namespace kx2

// Suggested pins on landmark vertices of the head model (eye corners, mouth
// corners, nose, nostrils, ears, chin), picked from template positions and
// named vertex groups.
#pragma once

#include <Eigen/Core>

#include <functional>
#include <string>
#include <vector>

#include "pins/pin_set.h"

namespace kx2 {
struct VezModel;

namespace pins {

// A group's per-vertex weights (at least one per vertex), or null.
using GroupLookup = std::function<const float*(const std::string& name)>;

// Exactly ten entries, in default-list order.
std::vector<DefaultPin> pick_default_pins(const Eigen::Matrix<double, Eigen::Dynamic, 3>& vertices,
                                          const GroupLookup& groups);

// Lookup over a loaded model's groups (first group of that exact name).
GroupLookup model_group_lookup(const VezModel& model);

}  // namespace pins
}  // namespace kx2

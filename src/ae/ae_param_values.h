// Reading the effect's parameter values out of host parameter records.
#pragma once

#include "src/ae/ae_types.h"
#include "src/param_list.h"

namespace hostweave {
namespace ae {

// The one number of a float, int, bool, choice (0-based) or angle (degrees)
// record; false for every other kind.
bool scalar_value(const ParamDef& d, const PF_ParamDef& def, double& v);

// Refills the effect's current_params from the host at the command's time.
// With colors_and_points, colours add id_r/_g/_b/_a and 2-D points id_x/_y.
void PopulateCurrentParams(PF_InData* in_data, bool colors_and_points);

}  // namespace ae
}  // namespace hostweave

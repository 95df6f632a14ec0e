// The order of the parameter list: sections in screen order, the zone blocks
// inside Beauty, and the point at which the grain clipboard takes its template.
#include "beauty/beauty_zones.h"
#include "effect/kadrix2_plugin.h"
#include "effect/params/param_sections.h"
#include "effect/params/param_values.h"

namespace kx2 {

void build_param_list(hostweave::ParamList& list, void (*at_template_point)(const hostweave::ParamList&)) {
    params::describe_main_controls(list);
    params::describe_shape_controls(list);
    params::describe_utilities_and_solve(list);
    params::describe_uvproj_grain_beauty(list);
    int next_id = params::kZoneFirstRunningId;
    for (int zone = 0; zone < kBeautyZoneCount; ++zone) describe_beauty_zone(list, zone, next_id);
    params::describe_closing_groups(list);
    if (at_template_point != nullptr) at_template_point(list);
    params::describe_late_entries(list);
}

}  // namespace kx2

void Kadrix2Plugin::describe_params(hostweave::ParamList& list) {
    kx2::build_param_list(list, &Kadrix2Plugin::capture_grain_clip_template);
}

// The parameter list is long, so it is described in sections, one file each,
// in the order the host shows them. Kadrix2Plugin::describe_params calls them
// in turn; nothing else should.
#pragma once

#include "src/param_list.h"

namespace kx2 {
namespace params {

// Opens grp_kadrix2: main controls, Head Tracking, Display, Segmentation, Zerirora.
void describe_main_controls(hostweave::ParamList& list);
// Reshape, Model Adjustments, Face Controls, Pin Adjustments and pin_data.
void describe_shape_controls(hostweave::ParamList& list);
// Utilities, the records that close grp_kadrix2, then the Solve group.
void describe_utilities_and_solve(hostweave::ParamList& list);
// Deve Du, Grain, and Beauty up to its debug view (the group stays open).
void describe_uvproj_grain_beauty(hostweave::ParamList& list);
// Closes Beauty; the number-keeping empty groups, Track Cleanup, the raw pose.
void describe_closing_groups(hostweave::ParamList& list);
// The entries after the grain clipboard template point.
void describe_late_entries(hostweave::ParamList& list);

// First running number of the zone blocks and the one after the last.
constexpr int kZoneFirstRunningId = 114;
constexpr int kZoneEndRunningId = 650;

}  // namespace params

// One beauty zone's block (0 <= zone < 14), taking running numbers from
// next_id. Out-of-range zones append nothing.
void describe_beauty_zone(hostweave::ParamList& list, int zone, int& next_id);

}  // namespace kx2

// The fourteen beauty zones, shared by the parameter list (one block of
// settings per zone, ids prefixed by the zone key) and the beauty pass.
#pragma once

#include <cstdint>

namespace kx2 {

constexpr int kBeautyZoneCount = 14;
constexpr int kBeautyZoneMaxGroups = 6;

struct BeautyZoneDef {
    const char* display_name;                       // group label in the host
    const char* key;                                // prefix of the zone's parameter ids
    const char* groups[kBeautyZoneMaxGroups];       // head-model region groups of the mask
    int32_t group_count;
    int32_t enabled_by_default;                     // 1 only for the whole face
};

extern const BeautyZoneDef kZoneDefs[kBeautyZoneCount];

// The zone's record; any index outside 0..13 gets one empty record (empty
// name and key, no groups, flag 0).
const BeautyZoneDef& beauty_zone_def(int zone);

}  // namespace kx2

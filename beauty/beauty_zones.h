// The fourteen beauty zones, shared by the parameter list (one block of
// settings per zone, ids prefixed by the zone key) and the beauty passes, and
// the per-vertex weight builders that turn zones and the fixed cut-outs of a
// pass into one weight per head-model vertex from the model's named groups.
#pragma once

#include <cstdint>
#include <vector>

namespace kx2 {

struct VezModel;

constexpr int kBeautyZoneCount = 14;
constexpr int kBeautyZoneMaxGroups = 6;
constexpr int kBeautyVertexCount = 17821;   // one weight per head-model vertex

// Zone indices the passes treat specially.
enum BeautyZone : int {
    kZoneFace = 0,
    kZoneEyes = 1,
    kZoneNasolabial = 2,
    kZoneCheeks = 3,
    kZoneJawline = 4,
    kZoneNeck = 5,
    kZoneForehead = 6,
    kZoneChin = 7,
    kZoneTZone = 8,
    kZoneUpperLip = 9,
    kZoneLips = 10,
    kZoneCustom1 = 11,
    kZoneCustom2 = 12,
    kZoneCustom3 = 13,
};

struct BeautyZoneDef {
    const char* display_name;                       // group label in the host
    const char* key;                                // prefix of the zone's parameter ids
    const char* groups[kBeautyZoneMaxGroups];       // head-model region groups of the mask
    int32_t group_count;
    int32_t enabled_by_default;                     // 1 only for the whole face
};

extern const BeautyZoneDef kZoneDefs[kBeautyZoneCount];

// Per zone, the painted group that replaces the region groups when the model
// has it; null where a zone has none (Forehead, Lips).
extern const char* const kPaintedGroup[kBeautyZoneCount];

// The mouth interior: teeth and gums, tongue, mouth sock.
extern const char* const kOralCavityGroups[4];

// The zone's record; any index outside 0..13 gets one empty record (empty
// name and key, no groups, flag 0).
const BeautyZoneDef& beauty_zone_def(int zone);

// Zones whose mask is not cut by the exclusion mask of a pass.
bool beauty_zone_skips_exclusion(int zone);

// Weight builders: each returns kBeautyVertexCount floats. A missing group
// contributes nothing; a model without groups gives zeros.
std::vector<float> build_lips_native_weights(const VezModel& model);
std::vector<float> build_mouth_side_native_weights(const VezModel& model, bool left);
std::vector<float> build_face_exclusion_weights(const VezModel& model);
std::vector<float> build_exclusion_weights(const VezModel& model);
std::vector<float> build_oral_cavity_weights(const VezModel& model);
// The model's group of exactly this name, zeros when it has none.
std::vector<float> build_group_weights(const VezModel& model, const char* name);
// One zone's weights; `custom` (may be null) replaces everything when it
// holds exactly kBeautyVertexCount values.
std::vector<float> build_zone_weights(const VezModel& model, int zone, bool add_sides,
                                      const std::vector<float>* custom);

}  // namespace kx2

#include "beauty/beauty_zones.h"

namespace kx2 {

// The region-group lists belong to the mask builder of the beauty pass and
// are filled in with it; the parameter list needs only names, keys and flags.
const BeautyZoneDef kZoneDefs[kBeautyZoneCount] = {
    {"Face", "face", {}, 0, 1},
    {"Eyes", "eyes", {}, 0, 0},
    {"Nasolabial", "nasolabial", {}, 0, 0},
    {"Cheeks", "cheeks", {}, 0, 0},
    {"Jawline", "jawline", {}, 0, 0},
    {"Neck", "neck", {}, 0, 0},
    {"Forehead", "forehead", {}, 0, 0},
    {"Chin", "chin", {}, 0, 0},
    {"T-Zone", "tzone", {}, 0, 0},
    {"Upper Lip", "upperlip", {}, 0, 0},
    {"Lips", "lips", {}, 0, 0},
    {"Custom 1", "custom1", {}, 0, 0},
    {"Custom 2", "custom2", {}, 0, 0},
    {"Custom 3", "custom3", {}, 0, 0},
};

const BeautyZoneDef& beauty_zone_def(int zone) {
    static const BeautyZoneDef kNone = {"", "", {}, 0, 0};
    if (static_cast<unsigned>(zone) >= static_cast<unsigned>(kBeautyZoneCount)) return kNone;
    return kZoneDefs[zone];
}

}  // namespace kx2

// Zones of the face for the viewer's face grab: which controls a drag of a
// vertex moves, the handle vertices drawn as grab points, and the hint shown
// for each zone.
#pragma once

#include <cstdint>
#include <vector>

#include "model/vez_model.h"

namespace kx2 {
namespace face {

enum Zone : int {
    kZoneHead = 0,
    kZoneEyeRegionL = 1,
    kZoneEyeRegionR = 2,
    kZoneEyeL = 3,
    kZoneEyeR = 4,
    kZoneJaw = 5,
    kZoneTongue = 6,
    kZoneMouthCorner = 7,
    kZoneEar = 8,
    kZoneCheek = 9,
    kZoneNeck = 10,
    kZoneNone = 255,  // below the face, outside the neck: nothing to drag
};

struct ZoneHandle {
    int32_t vertex = -1;
    int32_t zone = 0;
};

// One zone byte per template vertex, computed afresh on every call.
std::vector<uint8_t> zones(const VezModel& model);

// The process-wide handle list of this model, built on first use: at most
// one handle per zone and side, in a fixed order.
const std::vector<ZoneHandle>& zone_handles(const VezModel& model);

// One-line hint of a zone; "" for ids outside 0..10.
const char* zone_label(int zone);

// Control indices (into kInfo) that a drag in the zone solves for; count 0
// for ids outside 0..10.
struct ZoneControls {
    int count = 0;
    int index[2] = {-1, -1};
};
ZoneControls zone_controls(int zone);

}  // namespace face
}  // namespace kx2

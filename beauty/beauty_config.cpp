/*
 * Writes the same resolution scale and downsample factor into every zone record; a 1920 x 1080
 * plate gives 1.0, and null changes nothing.
 */
#include "beauty/beauty_config.h"

#include <algorithm>

#include "beauty/beauty_zones.h"

namespace kx2 {

void set_skin_scale(BeautyZoneConfig* zones, int width, int height, float downsample) {
    if (zones == nullptr) return;
    const float res = static_cast<float>(std::max(1, std::min(width, height))) / 1080.f;
    for (int z = 0; z < kBeautyZoneCount; ++z) {
        zones[z].resolution_scale = res;
        zones[z].skin_scale = downsample;
    }
}

}  // namespace kx2

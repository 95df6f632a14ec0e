// Turns one beauty zone's block of parameters into the settings record the
// beauty pass takes, falling back on the global keyer, colour shift and
// remove colours where the zone does not override them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "beauty/beauty_config.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

constexpr uint32_t kPaintedZoneTag = 0x435A4F4Eu;
constexpr uint32_t kPaintedZoneCount = 17821;
constexpr size_t kPaintedZoneBytes = 8 + 4 * static_cast<size_t>(kPaintedZoneCount);  // 71292

// Reads zone 0..13; any other zone gives the all-default record.
BeautyZoneConfig read_zone_config(hostweave::RenderContext& ctx, int zone, const BeautyGlobalConfig& global);

// A colour channel in 0..1 as a byte: times 255, truncated, clamped to 0..255.
uint8_t color_channel_byte(double v);

}  // namespace kx2

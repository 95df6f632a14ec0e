// Finishing a Zerirora fold from a track set loaded from a file (Load Track):
// the fold stage of Analyze Zerirora on given tracks and baked vertices,
// embedded in the project the same way.
#pragma once

#include <cstdint>
#include <vector>

namespace at {
struct Tracks;
struct AddressTable;
}  // namespace at

namespace hostweave {
class AnalysisContext;
}

class Kadrix2Plugin;

namespace kx2 {

// all640: T x 17,821 x 2 floats in 640-unit plate space. The fold takes its
// frame count from the tracks. Reports through the log; embeds nothing on
// failure.
void finish_zerirora_fold(Kadrix2Plugin& plugin, hostweave::AnalysisContext& ctx, const at::Tracks& tracks,
                          const std::vector<float>& all640, int32_t frame_count, int32_t plate_width,
                          int32_t plate_height, float pixel_aspect, const std::vector<uint8_t>* birth_mask,
                          at::AddressTable* table);

}  // namespace kx2

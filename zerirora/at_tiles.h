// Tile planning and reference frames of the dense atlas tracking: where the
// tracker's tiles lie on the atlas and which texels become tracked points,
// how a tile's frames are cut out of the atlas frames, which frames serve as
// anchors, and how tracks from several anchors are stitched together.
#pragma once

#include <cstdint>
#include <vector>

namespace at {

struct PlanConfig {
    int32_t tile = 384;
    int32_t overlap = 60;
    float stride = 26.0f;  // point spacing expressed for a 2048-texel atlas
    int32_t min_points = 8;
};

struct Tile {
    int32_t x0 = 0;
    int32_t y0 = 0;
    std::vector<float> pts;  // (x, y) pairs in atlas texels
};

std::vector<Tile> PlanTiles(int side, const PlanConfig& config, const uint8_t* birth_mask = nullptr,
                            float* spacing_used = nullptr);

// Cuts tile x tile x 3 planar floats at (x0, y0) out of each listed atlas
// frame (3 x S x S planar floats); texels beyond the atlas edge stay 0.
bool ExtractTileSequence(const std::vector<const float*>& frames, const std::vector<int>& indices, int side,
                         int tile, int x0, int y0, std::vector<std::vector<float>>& storage,
                         std::vector<const float*>& tile_frames);
bool ExtractTileSequence(const std::vector<std::vector<float>>& frames, const std::vector<int>& indices, int side,
                         int tile, int x0, int y0, std::vector<std::vector<float>>& storage,
                         std::vector<const float*>& tile_frames);

// One score per frame; 1 when the mirror pairs sit at equal distances from
// the centre vertex.
std::vector<float> Frontality(const float* pos, int frames, int verts, const int32_t* side_a,
                              const int32_t* side_b, int pairs, int centre);

std::vector<int> PickReferences(const std::vector<float>& frontality, int max_refs, int margin);
std::vector<int> AssignReferences(const std::vector<int>& refs, int frames);
std::vector<int> AssignReferencesByVisconf(const std::vector<std::vector<float>>& vis, const std::vector<int>& refs,
                                           int frames, int tracks, float hysteresis);
void ChainReferences(std::vector<std::vector<float>>& pos, const std::vector<std::vector<float>>& vis,
                     const std::vector<int>& choice, int frames, int tracks, int half_window, float threshold,
                     std::vector<float>* offsets = nullptr);

}  // namespace at

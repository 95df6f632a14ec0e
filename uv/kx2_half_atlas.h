#pragma once
// Half-resolution paint atlas: a full-size atlas filled from a half-size
// rendering of the head, upsampled where that cannot mix UV islands and
// projected directly elsewhere.
#include <memory>
#include <vector>

namespace kx2 {

struct HalfAtlasMap {
    struct Face {
        int v[3] = {0, 0, 0};
        float x[3] = {0, 0, 0};
        float y[3] = {0, 0, 0};
        float inv_area = 0.0f;  // 0 for a degenerate face
        int island = 0;         // smallest face index of the face's UV island
    };
    int width = 0, height = 0;
    int half_width = 0, half_height = 0;
    int vertex_count = 0;
    std::vector<int> indices;
    std::vector<float> uvs;
    std::vector<Face> faces;
    // Per full texel: a face (>= 0), -1 empty, or -k - 2: resolve as texel k.
    std::vector<int> face_map;
    std::vector<int> half_face_map;
};

// The map for this size and mesh, from a one-entry process-wide cache.
// Throws std::invalid_argument on a bad size, index or UV.
std::shared_ptr<const HalfAtlasMap> half_atlas_map(int width, int height,
                                                   const std::vector<int>& triangles,
                                                   const std::vector<float>& triangle_uvs,
                                                   int vertex_count);

// Renders the plate (atlas order) through the map into a full-size atlas;
// every texel is written. vertex_xy holds at least map.vertex_count vertices.
// Throws std::invalid_argument("Invalid half atlas image") on a bad image.
void render_half_atlas(const HalfAtlasMap& map, const float* plate, int plate_w, int plate_h,
                       const float* vertex_xy, float* atlas);

}  // namespace kx2

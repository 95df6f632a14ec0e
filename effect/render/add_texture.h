// Add Texture's rasteriser: draws a texture through the head's UV layout onto
// the frame, every visible front-facing triangle filled from its UV
// footprint, nearest triangle first by a depth test.
#pragma once

#include <Eigen/Core>

#include <vector>

#include "src/image_buf.h"

namespace kx2 {

// Per-vertex weights that keep parts of the head out of the texture; each
// may be null.
struct TextureMaskWeights {
    const float* oral_cavity = nullptr;
    const float* eye_sockets = nullptr;
    const float* left_eye = nullptr;
    const float* right_eye = nullptr;
    const float* tongue = nullptr;
    const float* skin_exterior = nullptr;
};

// screen: 2 floats a head vertex (output pixels); cam: 3 (z = depth).
// triangle_uvs: row 3t + k = corner k of triangle t (u right, v up).
// front_sign: the screen winding of front faces. min_area: smallest doubled
// screen area drawn (0: none). flip: the host's rows run bottom-up.
// Returns the number of pixels written.
int rasterize_vez_texture(const hostweave::ImageBuf& dst, const std::vector<float>& screen,
                          const std::vector<float>& cam, const Eigen::MatrixXi& triangles,
                          const Eigen::MatrixXf& triangle_uvs, const hostweave::ImageBuf& texture, float front_sign,
                          float depth_bias, float min_area, bool flip, const TextureMaskWeights& weights);

}  // namespace kx2

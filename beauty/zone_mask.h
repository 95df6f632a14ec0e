// Software rasterisation of the projected head mesh into beauty masks: a
// depth buffer of the front faces, per-vertex weights drawn with four
// samples a pixel and a depth test, and a sub-pixel shift of a finished mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "beauty/beauty_raster_core.h"

namespace kx2 {

// One float a pixel, row-major, top row first.
struct ZoneMask {
    std::vector<float> data;
    int32_t width = 0;
    int32_t height = 0;
};

// Fills depth (width x height) with the nearest camera z of the triangles
// covering each pixel centre, 3.4028235e38 where none does. With cull only
// front faces (negative signed area) draw. With skip weights, triangles whose
// three vertices all reach the threshold are left out.
void build_depth_buffer(float* depth, int width, int height, const float* vertices_2d, const float* vertices_3d,
                        int vertex_count, const int* triangles, int triangle_count, bool cull,
                        const float* skip_weights, float skip_threshold);

// build_depth_buffer of the front faces, without skip weights, writing only
// the rows the triangles' pixel boxes reach (the rest of depth is left as
// it was): a mask drawn with this depth and the same mesh reads no other row.
void build_depth_rows(float* depth, int width, int height, const float* vertices_2d, const float* vertices_3d,
                      int vertex_count, const int* triangles, int triangle_count);

// Replaces mask by a width x height mask of the interpolated per-vertex
// weights, front faces only; the depth test runs when both depth and
// vertices_3d are given.
void rasterize_vertex_mask(ZoneMask& mask, const float* weights, const float* vertices_2d,
                           const float* vertices_3d, int vertex_count, const int* triangles,
                           int triangle_count, int width, int height, const float* depth);

// rasterize_vertex_mask drawing into a mask that already holds width x
// height values (they are only ever raised), widening box {x0, y0, x1, y1}
// (inclusive; start it at {width, height, -1, -1}) over the pixel boxes of
// the triangles that set a pixel above 0: every such pixel is inside it.
// Nothing is drawn when the mask has another size.
void draw_vertex_mask(ZoneMask& mask, const float* weights, const float* vertices_2d, const float* vertices_3d,
                      int vertex_count, const int* triangles, int triangle_count, const float* depth, int box[4]);

// The front faces of a mesh set up for drawing masks, made once and drawn
// with as many weight sets as needed (the depth buffer is only pointed to).
struct MaskMesh {
    std::vector<beauty_raster::Tri> tris;
    std::vector<int32_t> corners;  // three vertex indices a triangle
    int32_t width = 0, height = 0;
    const float* depth = nullptr;  // null: no depth test
};

// build_depth_rows and prepare_mask_mesh (with that depth) at once, the
// front faces set up one time for both. Without depth, vertices_3d,
// vertices_2d or triangles the mesh is left empty and depth untouched.
void build_depth_rows_and_mesh(float* depth, MaskMesh& mesh, int width, int height, const float* vertices_2d,
                               const float* vertices_3d, int vertex_count, const int* triangles, int triangle_count);

// The mesh's triangles for masks of width x height; the depth test runs when
// both depth and vertices_3d are given.
void prepare_mask_mesh(MaskMesh& mesh, const float* vertices_2d, const float* vertices_3d, int vertex_count,
                       const int* triangles, int triangle_count, int width, int height, const float* depth);

// draw_vertex_mask over a prepared mesh of the mask's size (nothing is drawn
// for another size): the same values and the same box.
void draw_mesh_mask(ZoneMask& mask, const float* weights, const MaskMesh& mesh, int box[4]);

// One weight set of draw_mesh_masks and where its mask goes: pixel (x, y)
// of the mesh's frame at data[(y - window[1]) * stride + x - window[0]],
// for the pixels of `window` ({x0, y0, x1, y1} inclusive) only.
struct MaskTarget {
    const float* weights = nullptr;
    float* data = nullptr;
    size_t stride = 0;
    int window[4] = {0, 0, -1, -1};
    bool clear = false;  // the window is zeroed before drawing (else it holds the mask to raise)
    int box[4] = {0, 0, -1, -1};  // out: draw_mesh_mask's box for these weights
};

// The window every pixel draw_mesh_mask can set for each weight set (the
// pixel boxes of the triangles with a weight above 0 at a corner); empty
// ({0, 0, -1, -1}) when none has.
void mesh_mask_windows(const float* const* weights, int count, const MaskMesh& mesh, int (*windows)[4]);

// draw_mesh_mask of several weight sets over one mesh in one loop over its
// rows, each triangle's samples found once for all of them: every target
// gets the values and box draw_mesh_mask would give it on its own (box
// starting at {width, height, -1, -1}). Each window must hold the one
// mesh_mask_windows gives, and be no larger than the frame.
void draw_mesh_masks(MaskTarget* targets, int count, const MaskMesh& mesh);

// Moves the content by (dx, dy) pixels (bilinear, zeros come in at the edges).
void shift_mask(ZoneMask& mask, float dx, float dy);

// shift_mask of a mask whose values other than 0 all lie inside box ({x0,
// y0, x1, y1} inclusive): only the pixels that can change are computed, and
// box becomes a box holding every value other than 0 of the result.
void shift_mask_box(ZoneMask& mask, float dx, float dy, int box[4]);

}  // namespace kx2

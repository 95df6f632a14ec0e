// The mesh wireframe overlay: a depth raster of the posed head, the depth
// bias and front-facing sign shared with Add Texture, the opening-border
// test, the antialiased wire drawn region by region into a layer, and the
// layer's blend onto the output.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "src/image_buf.h"
#include "src/kept_shelf.h"

namespace kx2 {

struct VezModel;
struct RegionWireCache;

struct MeshDepth {
    int32_t width = 0;
    int32_t height = 0;
    float tolerance = 0.f;       // camera units
    std::vector<float> depth;    // nearest camera z a pixel, FLT_MAX where none
    std::vector<float> cavity;   // oral-cavity weight a vertex
    // The size of the last build and the rows it drew into, and whether it
    // finished: every other pixel still holds FLT_MAX, so the next build of
    // that size resets those rows only.
    int32_t drawn_width = 0, drawn_height = 0;
    int32_t drawn_row0 = 0, drawn_row1 = -1;
    bool drawn_in_rows = false;
    // The model's triangles, 3 indices each, and the loaded model they and
    // `cavity` were built from (its address and load generation): a depth
    // kept between frames builds them once per model, not every frame.
    std::vector<int> triangles;
    const VezModel* built_for = nullptr;
    uint64_t built_for_generation = 0;
};

struct MeshWireLayer {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> coverage;   // 0..1 a pixel
    std::vector<uint32_t> colour;  // red bits 0-7, green 8-15, blue 16-23
    int32_t min_x = 0, min_y = 0, max_x = -1, max_y = -1;  // box of written pixels
    int32_t edges_drawn = 0;
    // The size of the last drawing and whether it finished, so that every
    // pixel it wrote lies in the box (the next drawing clears only that).
    int32_t drawn_width = 0, drawn_height = 0;
    bool written_in_box = false;
};

// 0.012 of the head's depth range, 9.6e-4 for a flat one, at least 1e-5.
float vez_mesh_depth_bias_m(const float* cam, int count);

// +1 or -1: the screen winding sign of front-facing triangles in this frame,
// read off the nearest skin triangle. skin and every exclusion may be null.
float vez_mesh_front_sign(const float* screen, const float* cam, const Eigen::MatrixXi& triangles, int count,
                          const float* skin, const float* const* exclusions, int exclusion_count);

// Whether a quad sits on the border of an opening: 1 to 3 of its corners in
// a, or at least 2 in b or in c (weights >= 0.5; null arrays never match).
bool vez_quad_opening_border_exempt(const Eigen::MatrixXi& quads, int quad, const float* a, const float* b,
                                    const float* c);

// screen: 2 floats a vertex (output pixels); cam: 3 a vertex. The depth is
// build_depth_buffer's without culling and with the oral cavity left out
// (threshold 0.5), to the bit. A MeshDepth built before keeps its memory.
void build_mesh_depth(const VezModel& model, const std::vector<float>& screen, const std::vector<float>& cam,
                      int width, int height, MeshDepth& out);

void draw_mesh_wire(const VezModel& model, const RegionWireCache& cache, const std::vector<float>& screen,
                    const std::vector<float>& cam, const MeshDepth& depth, float line_width, bool hide_backfaces,
                    float r, float g, float b, MeshWireLayer& layer);

// Blends the layer over the image: rgb towards the wire colour by
// opacity x coverage, alpha raised by the same amount.
void composite_mesh_wire(const hostweave::ImageBuf& image, const MeshWireLayer& layer, float opacity);

// The depth raster and wire layer of one overlay draw, kept between frames
// (fresh frame-sized planes would cost a page fault a page every frame).
struct MeshOverlayBuffers {
    MeshDepth depth;
    MeshWireLayer layer;
};

hostweave::KeptShelf<MeshOverlayBuffers>& mesh_overlay_shelf();
size_t mesh_overlay_bytes(const MeshOverlayBuffers& b);
size_t mesh_overlay_kept_bytes();
void release_mesh_overlay_buffers();

// The kept buffers (or new ones) for one overlay draw.
struct MeshOverlayLease : hostweave::KeptLease<MeshOverlayBuffers> {
    MeshOverlayLease();
};

}  // namespace kx2

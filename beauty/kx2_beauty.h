// The beauty zone pass: retouches the skin of the tracked head zone by zone,
// on the compute device when it can serve the frame, else on the CPU.
#pragma once

#include <cstddef>

namespace kx2 {

struct BeautyGlobalConfig;
struct BeautyZoneConfig;
struct VezModel;

// frame_out / frame_in: width x height pixels of (alpha, red, green, blue),
// rows packed, top row first; render passes the same buffer for both.
// zones points at 14 records. vertices_2d: x, y a vertex in frame pixels;
// vertices_3d (may be null): camera-space x, y, z, only z is used as depth.
// With uv_route the frame is the UV atlas (same size as the plate): masks are
// drawn in plate space and carried into the atlas through triangle_uvs (6
// floats a triangle).
void process_all_zones(float* frame_out, const float* frame_in, const BeautyGlobalConfig& global,
                       const BeautyZoneConfig* zones, const float* vertices_2d, const float* vertices_3d,
                       int vertex_count, const int* triangles, int triangle_count, int width, int height,
                       const VezModel& model, bool uv_route, const float* triangle_uvs);

// The plate-to-atlas unwrap of the UV route: UVProjectUnwrap unless replaced
// (tests swap in an unwrap whose result is easy to predict); null restores it.
using BeautyUnwrapFn = void (*)(float* atlas, int atlas_w, int atlas_h, const float* plate, int plate_w,
                                int plate_h, const int* triangles, int triangle_count,
                                const float* triangle_uvs, const float* vertex_xy, int vertex_count,
                                const bool* vertex_flags);
void set_beauty_unwrap(BeautyUnwrapFn fn);

// The masks and scratch a pass keeps for the next one: their bytes, and
// letting them go (the next pass allocates afresh).
size_t beauty_kept_pass_bytes();
void release_beauty_pass_buffers();

}  // namespace kx2

// The compute-device twin of the beauty zone pass: the frame goes up once as
// three colour planes, every zone runs as kernel dispatches, the planes come
// back once. It declines (false, frame untouched) whenever it cannot serve.
#pragma once

#include <string>

namespace kx2 {

struct BeautyGlobalConfig;
struct BeautyZoneConfig;
struct VezModel;

namespace beauty_gpu {

// frame: width x height pixels of (alpha, red, green, blue), modified in
// place only on success. global is not read. reason (may be null) receives
// why the pass declined, empty on success.
bool process_all_zones(float* frame, const BeautyGlobalConfig& global, const BeautyZoneConfig* zones,
                       const float* vertices_2d, const float* vertices_3d, int vertex_count,
                       const int* triangles, int triangle_count, int width, int height, const VezModel& model,
                       std::string* reason);

// The last status line the pass logged ("not run yet" before the first).
std::string last_status();

}  // namespace beauty_gpu
}  // namespace kx2

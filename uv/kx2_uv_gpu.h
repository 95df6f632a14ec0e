#pragma once
// Process-wide glue between the UV projection and the Vulkan renderer: the
// analysis counter that holds heavy render work back, the one renderer and
// its mutex, and the two dispatch functions that check and pack the mesh.
// Every refusal or failure comes back as false; the caller then takes the
// CPU kernels on the same buffers.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kx2 {
struct VezModel;

// Number of analyses running; moved only through analyze_render_block.
extern std::atomic<int32_t> g_analyze_render_block;

// Adds delta to the count of running analyses.
void analyze_render_block(int delta);
// True while an analysis runs.
bool analyze_blocks_heavy_render();

// Triangles (three ints each) and corner UVs (u, v of corners 0, 1, 2) of
// the head model as flat arrays, resized to 3 T and 6 T.
void pack_vez_uv_mesh(const VezModel& model, std::vector<int>& triangles,
                      std::vector<float>& triangle_uvs);
}  // namespace kx2

class VulkanRenderer;

namespace hostweave {
class RenderContext;
}

extern std::mutex g_kx2_vulkan_uv_mtx;

// Call only with g_kx2_vulkan_uv_mtx held. The first call creates the
// renderer (once until kx2_vulkan_release); true while it exists and is ready.
bool kx2_vulkan_ready_locked();

// Shuts the renderer down and destroys it (device, then instance) while the
// Vulkan loader and driver are still loaded; the next GPU request starts a
// new one. The plug-in calls it when the host unloads it. Takes the mutex.
void kx2_vulkan_release();

// Why the process has no GPU path: "" while the renderer is ready or has
// not been tried; else the reason its start failed, or that the device was lost.
const char* kx2_vulkan_unavailable_reason();

// Whether the UV stage should try the GPU at all: starts the renderer on the
// first call; false (and the reason logged once per process) when it did not
// start, e.g. because the only Vulkan device is a CPU implementation.
bool kx2_uv_gpu_path_open(hostweave::RenderContext& ctx);

// Plate into atlas on the GPU. wait_ms (may be null) gets the mutex wait
// added; allow_during_analysis lets the call run while an analysis runs.
bool kx2_run_uv_unwrap_gpu(const std::vector<float>& plate, int plate_w, int plate_h,
                           std::vector<float>& atlas, int atlas_w, int atlas_h,
                           const int* triangles, int triangle_count,
                           const std::vector<float>& triangle_uvs,
                           const std::vector<float>& vertex_xy, int vertex_count, double* wait_ms,
                           bool allow_during_analysis);

// Atlas onto dst on the GPU, then the coverage shaping on the CPU.
// render_ms and shape_ms are set, wait_ms added to; coverage (may be null)
// receives the shaped matte.
bool kx2_run_uv_rewrap_gpu(std::vector<float>& dst, int dst_w, int dst_h,
                           const std::vector<float>& atlas, int atlas_w, int atlas_h,
                           const int* triangles, int triangle_count,
                           const std::vector<float>& triangle_uvs,
                           const std::vector<float>& vertex_xy, const float* camera_xyz,
                           int vertex_count, float soften, float choke, bool premultiplied,
                           bool replace, double* render_ms, double* shape_ms, double* wait_ms,
                           std::vector<float>* coverage);

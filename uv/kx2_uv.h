#pragma once
// The UV projection stage of a render: Unwrap (plate into the head's UV
// atlas) and Rewrap (an edited atlas back onto the tracked head, replacing it
// or adding the difference to a clean unwrap), each heavy step on the Vulkan
// renderer when wanted and available, else on the CPU kernels. Also the UV
// mesh display drawn over an unwrapped atlas.
#include <memory>
#include <mutex>
#include <vector>

#include "src/image_buf.h"

namespace hostweave {
class RenderContext;
}

struct UVFalloffStatic;

namespace kx2 {

struct VezModel;

// What one UV stage call did and where its time went (milliseconds).
struct UvProjectionReport {
    bool ran = false;
    int mode = 0;
    bool wanted_gpu = false;
    bool vulkan_built = false;
    bool analyze_blocked = false;
    bool add_delta = false;
    bool half_atlas = false;
    bool shared_clean = false;
    double clean_get_ms = 0.0;
    int atlas_w = 0, atlas_h = 0;
    double atlas_map_ms = 0.0;
    int unwrap_path = 0;  // 0 not run, 1 GPU, 2 CPU, 3 CPU although the GPU was wanted
    int rewrap_path = 0;
    double unwrap_ms = 0.0;
    double rewrap_ms = 0.0;
    double pack_ms = 0.0;
    double plate_ms = 0.0;
    double lay_get_ms = 0.0;
    double lay_chk_ms = 0.0;
    double lay_w2p_ms = 0.0;
    double lay_argb_ms = 0.0;
    double fo_stat_ms = 0.0;
    double fo_atlas_ms = 0.0;
    double delta_ms = 0.0;
    double cov_ms = 0.0;
    double add_ms = 0.0;
    double punch_ms = 0.0;
    double wb_ms = 0.0;
    double vk_wait_ms = 0.0;
};

// The one cached static falloff (one atlas size at a time).
extern std::shared_ptr<const UVFalloffStatic> g_uv_falloff;
extern std::mutex g_uv_falloff_mtx;

// pixel_xy: 2 floats a vertex in output-buffer pixels (already flipped for
// y-up hosts); camera_xyz: 3 floats a vertex. mode 1 Unwrap, 2 Rewrap.
// True only when an Unwrap ran (the output now holds the atlas). Throws
// std::runtime_error when Add Delta needs a clean source it cannot get.
// Tests: with this on, the stage works every frame-sized plane whole (the
// long way its box-limited steps are checked against).
void set_uv_reference_paths(bool on);
bool uv_reference_paths();

bool run_uv_projection(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                       const float* pixel_xy, const float* camera_xyz, int vertex_count, int offset_x, int offset_y,
                       int mode, UvProjectionReport* report);

// The static falloff for this atlas size, built once and shared; null when
// the build fails. ms (may be null) receives the build time on a miss.
std::shared_ptr<const UVFalloffStatic> get_vez_falloff_static(const VezModel& model, const int* triangles,
                                                              int triangle_count, const float* triangle_uvs,
                                                              int width, int height, double* ms);

// The triangles (three vertex indices each) and corner UVs (u, v of corners
// 0, 1, 2) the projection draws: the model's, less those it must not touch
// (bad indices, the mouth interior, the eyeballs, eye-socket triangles).
struct ProjectionMesh {
    std::vector<int> tris;
    std::vector<float> uvs;
};

// The projection mesh of a model. A loaded model's is made once and kept
// (recognised by address, load generation and where its tables lie, so a
// reload or another model gets its own); a model never loaded, or of
// generation 0 (filled in by hand), gets a fresh one every call.
std::shared_ptr<const ProjectionMesh> projection_mesh(const VezModel& model);
// Lets go of the kept projection mesh (a host's purge or unload); meshes
// held by renders now stay theirs.
void release_kept_projection_mesh();

// The group's row of per-vertex weights, or null when the model has no such group.
const float* uv_group_w(const VezModel& model, const char* name);

// Logs once per change of host bit depth that Add Delta wants a float project.
void warn_if_delta_needs_float(hostweave::RenderContext& ctx);

// The model's UV layout over an unwrapped atlas: wireframe, or vertex dots
// for display mode 1. opacity in 0..1; sizes in pixels.
void draw_uv_mesh(hostweave::RenderContext& ctx, hostweave::ImageBuf& image, const VezModel& model,
                  int display_mode, float r, float g, float b, float opacity, float vertex_size,
                  float wire_thickness, int every_n);

}  // namespace kx2

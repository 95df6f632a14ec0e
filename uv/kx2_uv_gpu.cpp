/*
 * Runs the UV unwrap and rewrap on one shared Vulkan renderer and packs a model's triangles and
 * UVs into flat arrays. Each run function first checks its inputs and copies the mesh into the
 * renderer's structs, then takes g_kx2_vulkan_uv_mtx, gets the renderer started if it has not been
 * tried yet, and draws. A false return means the GPU result can't be used, so the caller needs
 * another path. Analysis can hold off this work through a counter that is read before any packing.
 * The first start attempt, good or bad, stands until kx2_vulkan_release resets it.
 */
#include "uv/kx2_uv_gpu.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "model/vez_model.h"
#include "src/render_context.h"
#include "uv/UVProjection.h"
#include "uv/gpu/VulkanRenderer.h"

namespace kx2 {

// A count rather than a flag, so overlapping analyses can each add 1 and later take it back; the
// block lifts when the sum is down to 0.
std::atomic<int32_t> g_analyze_render_block{0};

void analyze_render_block(int delta) { g_analyze_render_block.fetch_add(delta); }

bool analyze_blocks_heavy_render() { return g_analyze_render_block.load() > 0; }

void pack_vez_uv_mesh(const VezModel& model, std::vector<int>& triangles,
                      std::vector<float>& triangle_uvs) {
    // Anything but a three-column table counts as zero triangles and ends in the empty result
    // below.
    const long T = model.triangles.cols() == 3 ? static_cast<long>(model.triangles.rows()) : 0;
    // A model without a full triangle-UV table gets no mesh at all rather
    // than UVs read past the table's end.
    if (T <= 0 || model.triangle_uvs.rows() < 3 * T || model.triangle_uvs.cols() < 2) {
        triangles.clear();
        triangle_uvs.clear();
        return;
    }
    triangles.resize(static_cast<size_t>(3 * T));
    triangle_uvs.resize(static_cast<size_t>(6 * T));
    for (long t = 0; t < T; ++t) {
        for (int c = 0; c < 3; ++c) {
            // Triangle 2, corner 1 lands in triangles[7], and its UV, row 7 of the table, in
            // triangle_uvs[14] and [15]. UVs belong to corners, not vertices, so a vertex on a
            // seam can have several.
            triangles[3 * t + c] = model.triangles(t, c);
            triangle_uvs[6 * t + 2 * c] = model.triangle_uvs(3 * t + c, 0);
            triangle_uvs[6 * t + 2 * c + 1] = model.triangle_uvs(3 * t + c, 1);
        }
    }
}

}  // namespace kx2

std::mutex g_kx2_vulkan_uv_mtx;

namespace {

// A plain pointer: the renderer is released by kx2_vulkan_release while the
// Vulkan loader and driver are loaded, never by a destructor at exit, when
// the driver's own exit handlers may already have run. All three below are
// written only under g_kx2_vulkan_uv_mtx.
VulkanRenderer* g_kx2_vulkan = nullptr;
// Set before the attempt is made, so a failed start is not repeated on every call.
bool g_vulkan_tried = false;
std::string g_vulkan_failure;
// 0 not tried, 1 started, 2 refused or failed.
std::atomic<int> g_vulkan_state{0};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The cast to unsigned turns a negative index into a huge one, so a single comparison rejects both
// ends of the range.
bool indices_below(const int* tris, int count, int vertex_count) {
    for (long i = 0; i < 3L * count; ++i)
        if (static_cast<unsigned>(tris[i]) >= static_cast<unsigned>(vertex_count)) return false;
    return true;
}

// Four floats a pixel. It divides the size instead of multiplying w by h, which can't overflow:
// 8294400 floats at width 1920 give 1080 rows. The w > 0 test must come first, as it guards the
// division.
bool image_fits(const std::vector<float>& img, int w, int h) {
    return w > 0 && h > 0 && img.size() / 4 / static_cast<size_t>(w) >= static_cast<size_t>(h);
}

// Checks nothing itself: callers must already have made sure of three indices and six UV floats
// per triangle.
void pack_common(const int* tris, int count, const std::vector<float>& uvs,
                 std::vector<KadrixGPUTriangle>& t, std::vector<KadrixTriangleUV>& u) {
    t.resize(static_cast<size_t>(count));
    u.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        t[i] = {static_cast<uint32_t>(tris[3 * i]), static_cast<uint32_t>(tris[3 * i + 1]),
                static_cast<uint32_t>(tris[3 * i + 2]), 0u};
        const float* s = &uvs[6 * static_cast<size_t>(i)];
        u[i] = {s[0], s[1], s[2], s[3], s[4], s[5], 0.0f, 0.0f};
    }
}

}  // namespace

// The caller must hold g_kx2_vulkan_uv_mtx, which is not recursive, so it is not locked again
// here.
bool kx2_vulkan_ready_locked() {
    if (!g_vulkan_tried) {
        g_vulkan_tried = true;
        std::unique_ptr<VulkanRenderer> r(new VulkanRenderer());
        if (r->Initialize() != 0 || !r->IsReady()) {
            const char* why = r->InitFailure();
            // The text is copied into the string while the renderer is still alive; r deletes it
            // at the end of this block.
            g_vulkan_failure = why && *why ? why : "the Vulkan renderer did not start";
            g_vulkan_state.store(2);
        } else {
            g_kx2_vulkan = r.release();
            g_vulkan_state.store(1);
        }
    }
    // Asked afresh on each call, because a renderer that started well can stop being ready later.
    return g_kx2_vulkan && g_kx2_vulkan->IsReady();
}

void kx2_vulkan_release() {
    std::lock_guard<std::mutex> lk(g_kx2_vulkan_uv_mtx);
    if (g_kx2_vulkan) {
        g_kx2_vulkan->Shutdown();
        delete g_kx2_vulkan;
        g_kx2_vulkan = nullptr;
    }
    // Back to the untried state, so the next GPU request makes a new start attempt.
    g_vulkan_tried = false;
    g_vulkan_failure.clear();
    g_vulkan_state.store(0);
}

// The text is empty both when the renderer is ready and when no start has been tried.
const char* kx2_vulkan_unavailable_reason() {
    std::lock_guard<std::mutex> lk(g_kx2_vulkan_uv_mtx);
    if (g_kx2_vulkan) return g_kx2_vulkan->IsReady() ? "" : "the Vulkan device was lost";
    return g_vulkan_failure.c_str();
}

bool kx2_uv_gpu_path_open(hostweave::RenderContext& ctx) {
    // The lock is taken only while the state is 0. If two threads get here together, the second
    // finds the attempt already made and does not repeat it.
    if (g_vulkan_state.load() == 0) {
        std::lock_guard<std::mutex> lk(g_kx2_vulkan_uv_mtx);
        kx2_vulkan_ready_locked();
    }
    if (g_vulkan_state.load() == 1) return true;
    // Logged once per process, even if a release and another failed start follow.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        std::string why;
        {
            // Copied under the lock so that the logging call runs without holding it.
            std::lock_guard<std::mutex> lk(g_kx2_vulkan_uv_mtx);
            why = g_vulkan_failure;
        }
        ctx.log(hostweave::LogLevel::Info, "UV projection: " + why);
    }
    return false;
}

// The atlas must already have its full size, since it is checked here and never resized.
bool kx2_run_uv_unwrap_gpu(const std::vector<float>& plate, int plate_w, int plate_h,
                           std::vector<float>& atlas, int atlas_w, int atlas_h,
                           const int* triangles, int triangle_count,
                           const std::vector<float>& triangle_uvs,
                           const std::vector<float>& vertex_xy, int vertex_count, double* wait_ms,
                           bool allow_during_analysis) {
    if (triangle_count <= 0 || vertex_count <= 0 || !triangles) return false;
    if (!allow_during_analysis && kx2::analyze_blocks_heavy_render()) return false;
    if (!indices_below(triangles, triangle_count, vertex_count)) return false;
    if (!image_fits(plate, plate_w, plate_h) || !image_fits(atlas, atlas_w, atlas_h)) return false;
    if (vertex_xy.size() / 2 < static_cast<size_t>(vertex_count) ||
        triangle_uvs.size() / 6 < static_cast<size_t>(triangle_count))
        return false;
    // Packing is done before the lock is taken, so other threads wait only for the drawing.
    std::vector<KadrixGPUVertex> v(static_cast<size_t>(vertex_count));
    for (int i = 0; i < vertex_count; ++i) v[i] = {vertex_xy[2 * i], vertex_xy[2 * i + 1]};
    std::vector<KadrixGPUTriangle> t;
    std::vector<KadrixTriangleUV> u;
    pack_common(triangles, triangle_count, triangle_uvs, t, u);

    const auto t0 = Clock::now();
    std::lock_guard<std::mutex> lk(g_kx2_vulkan_uv_mtx);
    // Added to the caller's total, so one counter can gather the waits of several calls.
    if (wait_ms) *wait_ms += ms_since(t0);
    if (!kx2_vulkan_ready_locked()) return false;
    return g_kx2_vulkan->RenderUvUnwrap(plate.data(), plate_w, plate_h, atlas.data(), atlas_w,
                                        atlas_h, v, t, u) == 0;
}

bool kx2_run_uv_rewrap_gpu(std::vector<float>& dst, int dst_w, int dst_h,
                           const std::vector<float>& atlas, int atlas_w, int atlas_h,
                           const int* triangles, int triangle_count,
                           const std::vector<float>& triangle_uvs,
                           const std::vector<float>& vertex_xy, const float* camera_xyz,
                           int vertex_count, float soften, float choke, bool premultiplied,
                           bool replace, double* render_ms, double* shape_ms, double* wait_ms,
                           std::vector<float>* coverage) {
    // Unlike the unwrap, the rewrap has no way to run during analysis.
    if (kx2::analyze_blocks_heavy_render()) return false;
    if (!triangles || !camera_xyz || triangle_count <= 0 || vertex_count <= 0) return false;
    if (!indices_below(triangles, triangle_count, vertex_count)) return false;
    if (!image_fits(dst, dst_w, dst_h) || !image_fits(atlas, atlas_w, atlas_h)) return false;
    if (vertex_xy.size() / 2 < static_cast<size_t>(vertex_count) ||
        triangle_uvs.size() / 6 < static_cast<size_t>(triangle_count))
        return false;
    // Each vertex carries its pixel position and the camera z, the third float of its camera_xyz
    // triple; the other three fields stay zero. camera_xyz has no length to check, so the caller
    // must supply three floats for every vertex.
    std::vector<KadrixPhongVertex> v(static_cast<size_t>(vertex_count));
    for (int i = 0; i < vertex_count; ++i)
        v[i] = {vertex_xy[2 * i], vertex_xy[2 * i + 1], camera_xyz[3 * i + 2], 0.0f, 0.0f, 0.0f};
    std::vector<KadrixGPUTriangle> t;
    std::vector<KadrixTriangleUV> u;
    pack_common(triangles, triangle_count, triangle_uvs, t, u);
    const size_t n = static_cast<size_t>(dst_w) * dst_h;
    // One mask value and one written flag per destination pixel, passed to the draw and then read
    // by the shaping step.
    std::vector<uint16_t> mask(n, 0);
    std::vector<uint8_t> written(n, 0);

    const auto t0 = Clock::now();
    std::lock_guard<std::mutex> lk(g_kx2_vulkan_uv_mtx);
    if (wait_ms) *wait_ms += ms_since(t0);
    if (!kx2_vulkan_ready_locked()) return false;
    const auto t1 = Clock::now();
    if (g_kx2_vulkan->RenderUvRewrap(dst.data(), dst_w, dst_h, atlas.data(), atlas_w, atlas_h, v,
                                     t, u, mask.data(), written.data(), replace) != 0)
        return false;
    // Overwritten, not added up like wait_ms, and left alone when the draw fails.
    if (render_ms) *render_ms = ms_since(t1);
    const auto t2 = Clock::now();
    // Sized before its data pointer is handed over, and cleared so that no values from an earlier
    // call remain.
    if (coverage) coverage->assign(n, 0.0f);
    // Runs on the CPU over the drawn pixels, with the renderer lock still held until the function
    // returns.
    ApplyRewrapCoverageShaping(dst.data(), dst_w, dst_h, mask.data(), written.data(), soften, choke,
                               premultiplied, replace, coverage ? coverage->data() : nullptr);
    if (shape_ms) *shape_ms = ms_since(t2);
    return true;
}

/*
 * Runs the whole beauty pass on the compute device and reports whether it succeeded. The frame's
 * three colour channels are split into planes and uploaded, masks are rasterised from the head
 * mesh with per-vertex weights, and the enabled zones then retouch the same planes in index order.
 * The frame is written only after the last download has finished, so a failed pass leaves it
 * untouched for another path. The device mutex is held for the whole pass, because the buffer
 * slots and the status text are shared.
 */
#include "beauty/beauty_gpu/kx2_beauty_gpu.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/beauty_gpu/beauty_gpu_ctx.h"
#include "beauty/beauty_zones.h"
#include "beauty/kx2beauty_kernels.h"
#include "model/vez_model.h"
#include "src/log.h"
#include "src/parallel_range.h"

namespace kx2 {
namespace beauty_gpu {

namespace {

// Frame-level slots (the zone's work slots are in the zone step).
enum : int32_t {
    // kSlotPlane0 stands for slots 0 to 2 and kSlotFixed0 for 7 to 10. None of these may coincide
    // with a zone work slot, as both sets are in use at once.
    kSlotPlane0 = 0, kSlotZoneMask = 6, kSlotFixed0 = 7, kSlotPos2 = 21, kSlotPos3 = 22, kSlotTris = 23,
    kSlotWeights = 24, kSlotDepth = 25, kSlotUnshifted = 26,
};

// The bits of that float, 0x7F7FFFFF, with the top bit set, so that non-negative depths compare in
// the right order as unsigned integers.
constexpr uint32_t kFarDepthKey = 0xFF7FFFFFu;  // ordered key of the largest finite float

// Guarded by the device mutex.
std::string g_status = "not run yet";

// The mesh buffers shared by all mask dispatches. weights holds one block of kBeautyVertexCount
// floats per mask, one after another.
struct Raster {
    gpu::Buf* pos2 = nullptr;
    gpu::Buf* pos3 = nullptr;
    gpu::Buf* tris = nullptr;
    gpu::Buf* weights = nullptr;
    gpu::Buf* depth = nullptr;
    int32_t vertex_count = kBeautyVertexCount;
    int32_t triangle_count = 0;
    bool use_depth = false;
};

// Draws one weight block as a mask. The clear is needed because triangles cover only part of the
// frame and the slot may hold an older mask.
bool raster_mask(Ctx& c, const Raster& r, int32_t block, gpu::Buf* out) {
    if (!fill(c, out, c.n, 0.f)) return false;
    Params p;
    p.i(r.triangle_count).i(kBeautyVertexCount).i(c.w).i(c.h).i(block * kBeautyVertexCount).i(r.use_depth ? 1 : 0);
    return run(c, "MaskRaster", static_cast<uint32_t>(r.triangle_count), 1, p,
               {r.pos2, r.pos3, r.tris, r.weights, r.depth, out});
}

bool fail(std::string* err, const char* text) {
    if (err) *err = text;
    return false;
}

// Expects dev, err, w and h to be set in c and fills in n itself. Each false return comes before
// the frame is written.
bool run_pass(Ctx& c, float* frame, const BeautyZoneConfig* zones, const float* v2, const float* v3, int vertex_count,
              const int* triangles, int triangle_count, const VezModel& model) {
    if (!c.dev->ready(c.err)) return false;
    if (c.w < 1 || c.h < 1) return fail(c.err, "empty frame");
    // Multiplied in 64 bits, since w x h could overflow 32 bits before the limits below are
    // tested.
    const uint64_t n64 = static_cast<uint64_t>(c.w) * static_cast<uint64_t>(c.h);
    // Grids are counted in 32-bit threads rounded up to 256.
    if (4 * n64 > c.dev->max_storage_buffer || n64 > std::numeric_limits<uint32_t>::max() - 256u ||
        n64 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return fail(c.err, "frame too large for the device's storage buffers");
    c.n = static_cast<uint32_t>(n64);
    const size_t plane_bytes = 4 * static_cast<size_t>(c.n);

    std::vector<float> host[3];
    for (auto& p : host) p.resize(c.n);
    // Channel 0 of each pixel is skipped both here and on the way back: pixel 10 uses floats 41,
    // 42 and 43. Workers take separate rows and so never write the same element.
    hostweave::ParallelRange(c.h, [&](int r0, int r1) {
        for (size_t i = static_cast<size_t>(r0) * c.w; i < static_cast<size_t>(r1) * c.w; ++i)
            for (int k = 0; k < 3; ++k) host[k][i] = frame[4 * i + 1 + k];
    });
    gpu::Buf* planes[3];
    for (int k = 0; k < 3; ++k) {
        if (!(planes[k] = slot(c, kSlotPlane0 + k, plane_bytes))) return false;
        if (!c.dev->upload(planes[k], host[k].data(), plane_bytes, c.err)) return false;
    }

    // Blocks 0 to 3 are the fixed masks in exactly this order; fixed[k] below is drawn from block
    // k. Each builder must deliver kBeautyVertexCount values, or all later blocks shift.
    std::vector<float> table;
    table.reserve(static_cast<size_t>(4 + kBeautyZoneCount) * kBeautyVertexCount);
    auto append = [&](const std::vector<float>& w) { table.insert(table.end(), w.begin(), w.end()); };
    append(build_exclusion_weights(model));
    append(build_lips_native_weights(model));
    append(build_group_weights(model, "excl_eyes_margin"));
    append(build_face_exclusion_weights(model));
    // Only enabled zones get a block: with zones 2 and 5 enabled, they take blocks 4 and 5 and the
    // others keep -1.
    int32_t block_of[kBeautyZoneCount];
    int32_t blocks = 4;
    for (int z = 0; z < kBeautyZoneCount; ++z) {
        block_of[z] = -1;
        if (!zones[z].enabled) continue;
        block_of[z] = blocks++;
        append(build_zone_weights(model, z, zones[z].add_eye_sides, &zones[z].painted_weights));
    }

    // Has to come before the uploads, which read a fixed kBeautyVertexCount vertices from v2 and
    // v3.
    if (vertex_count != kBeautyVertexCount || v2 == nullptr) return fail(c.err, "mesh is not the VEZ head");
    if (triangles == nullptr || triangle_count < 0) triangle_count = 0;

    Raster r;
    r.triangle_count = triangle_count;
    r.use_depth = v3 != nullptr;
    // Three 4-byte indices per triangle, with room for at least one so that the buffer is never
    // requested with size 0.
    const size_t tri_bytes = 12 * static_cast<size_t>(std::max(triangle_count, 1));
    // pos3 and depth are created even without 3D vertices, because MaskRaster binds them either
    // way and use_depth tells it which case applies.
    if (!(r.pos2 = slot(c, kSlotPos2, 8 * static_cast<size_t>(kBeautyVertexCount))) ||
        !(r.pos3 = slot(c, kSlotPos3, 12 * static_cast<size_t>(kBeautyVertexCount))) ||
        !(r.tris = slot(c, kSlotTris, tri_bytes)) || !(r.weights = slot(c, kSlotWeights, 4 * table.size())) ||
        !(r.depth = slot(c, kSlotDepth, plane_bytes)))
        return false;
    if (!c.dev->upload(r.pos2, v2, 8 * static_cast<size_t>(kBeautyVertexCount), c.err)) return false;
    if (v3 && !c.dev->upload(r.pos3, v3, 12 * static_cast<size_t>(kBeautyVertexCount), c.err)) return false;
    if (triangle_count > 0 && !c.dev->upload(r.tris, triangles, 12 * static_cast<size_t>(triangle_count), c.err))
        return false;
    if (!c.dev->upload(r.weights, table.data(), 4 * table.size(), c.err)) return false;

    // Depth is drawn once, before the first mask, and serves all of them. It starts at the
    // farthest key so that nearer triangles can replace it.
    if (r.use_depth) {
        if (!run1d(c, "FillU", c.n, Params().u(c.n).u(kFarDepthKey), {r.depth})) return false;
        if (!run(c, "DepthRaster", static_cast<uint32_t>(triangle_count), 1,
                 Params().i(triangle_count).i(kBeautyVertexCount).i(c.w).i(c.h), {r.pos2, r.pos3, r.tris, r.depth}))
            return false;
    }

    gpu::Buf* fixed[4];
    for (int k = 0; k < 4; ++k) {
        if (!(fixed[k] = slot(c, kSlotFixed0 + k, plane_bytes))) return false;
        if (!raster_mask(c, r, k, fixed[k])) return false;
    }

    for (int z = 0; z < kBeautyZoneCount; ++z) {
        const BeautyZoneConfig& cfg = zones[z];
        if (!cfg.enabled) continue;
        // All zones share this one mask slot, so a zone must be dispatched completely before the
        // next mask is drawn.
        gpu::Buf* mask = slot(c, kSlotZoneMask, plane_bytes);
        if (!mask) return false;
        if (cfg.offset_x != 0.f || cfg.offset_y != 0.f || cfg.offset_x != cfg.offset_x || cfg.offset_y != cfg.offset_y) {
            // The shift reads other pixels than it writes, so it needs the unshifted mask in a
            // buffer of its own.
            gpu::Buf* unshifted = slot(c, kSlotUnshifted, plane_bytes);
            if (!unshifted || !raster_mask(c, r, block_of[z], unshifted)) return false;
            if (!run(c, "Shift", static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h),
                     Params().i(c.w).i(c.h).f(cfg.offset_x).f(cfg.offset_y), {unshifted, mask}))
                return false;
        } else if (!raster_mask(c, r, block_of[z], mask)) {
            return false;
        }
        gpu::Buf* exclusion = beauty_zone_skips_exclusion(z) ? nullptr : fixed[0];
        // Only the Face zone uses fixed[3], so zone() may blur it in place without affecting
        // another zone.
        gpu::Buf* post = z == kZoneFace ? fixed[3] : z == kZoneEyes ? fixed[2] : z == kZoneNasolabial ? fixed[1] : nullptr;
        if (!zone(c, planes, mask, exclusion, post, z == kZoneFace, cfg)) return false;
    }

    for (int k = 0; k < 3; ++k)
        if (!c.dev->download(planes[k], host[k].data(), plane_bytes, c.err)) return false;
    // The host arrays hold the result only once finish has succeeded; the frame is written after
    // that.
    if (!c.dev->finish(c.err)) return false;
    hostweave::ParallelRange(c.h, [&](int r0, int r1) {
        for (size_t i = static_cast<size_t>(r0) * c.w; i < static_cast<size_t>(r1) * c.w; ++i)
            for (int k = 0; k < 3; ++k) frame[4 * i + 1 + k] = host[k][i];
    });
    return true;
}

}  // namespace

// Returns false with the cause in reason when the device could not do the pass; on success reason
// is emptied.
bool process_all_zones(float* frame, const BeautyGlobalConfig& global, const BeautyZoneConfig* zones,
                       const float* vertices_2d, const float* vertices_3d, int vertex_count, const int* triangles,
                       int triangle_count, int width, int height, const VezModel& model, std::string* reason) {
    (void)global;
    namespace kset = hostweave::gpu_kernels::kx2beauty;
    // The kernel bodies are registered before the device is fetched with their registry.
    kset::register_bodies();
    gpu::Device& dev = gpu::Device::get(kset::registry());
    std::lock_guard<std::mutex> lock(dev.mtx);
    std::string err;
    Ctx c;
    c.dev = &dev;
    c.err = &err;
    c.w = width;
    c.h = height;
    bool ok;
    if (frame == nullptr || zones == nullptr) {
        ok = fail(&err, "empty frame");
    } else {
        // Running out of host memory becomes an ordinary failure; other exceptions pass through,
        // and the guard releases the mutex.
        try {
            ok = run_pass(c, frame, zones, vertices_2d, vertices_3d, vertex_count, triangles, triangle_count, model);
        } catch (const std::bad_alloc&) {
            ok = fail(&err, "out of host memory");
        }
    }
    if (ok) err.clear();
    if (reason) *reason = err;
    const std::string status = ok ? "Beauty on the GPU: " + dev.name : "Beauty on the CPU: " + err;
    // Logged only when the text changes, so a steady state does not repeat the line for every
    // frame.
    if (status != g_status) {
        g_status = status;
        hostweave::diag::write(hostweave::LogLevel::Info, status);
    }
    return ok;
}

// Returns a copy made under the device mutex, so a call during a pass waits until that pass is
// over.
std::string last_status() {
    namespace kset = hostweave::gpu_kernels::kx2beauty;
    gpu::Device& dev = gpu::Device::get(kset::registry());
    std::lock_guard<std::mutex> lock(dev.mtx);
    return g_status;
}

}  // namespace beauty_gpu
}  // namespace kx2

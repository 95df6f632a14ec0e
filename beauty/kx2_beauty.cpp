#include "beauty/kx2_beauty.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/beauty_gpu/kx2_beauty_gpu.h"
#include "beauty/beauty_zones.h"
#include "beauty/single_zone.h"
#include "beauty/zone_crop.h"
#include "beauty/zone_mask.h"
#include "model/vez_model.h"
#include "src/filters_scratch.h"
#include "src/kept_shelf.h"
#include "src/parallel_range.h"
#include "src/process_objects.h"
#include "uv/UVProjection.h"

namespace kx2 {

namespace {

std::atomic<BeautyUnwrapFn> g_beauty_unwrap{nullptr};

BeautyUnwrapFn beauty_unwrap() {
    const BeautyUnwrapFn fn = g_beauty_unwrap.load(std::memory_order_acquire);
    return fn != nullptr ? fn : &UVProjectUnwrap;
}

// Zeros the box of a mask again, bands of its rows on the row workers (a
// zone's box may be a third of the frame).
void clear_box(ZoneMask& mask, const int box[4]) {
    const int y0 = std::max(0, box[1]), y1 = std::min(mask.height - 1, box[3]);
    const int x0 = std::max(0, box[0]), x1 = std::min(mask.width, box[2] + 1);
    if (y1 < y0 || x1 <= x0) return;
    hostweave::ParallelRows(y1 - y0 + 1, x1 - x0, [&](int r0, int r1) {
        for (int y = y0 + r0; y < y0 + r1; ++y) {
            float* row = mask.data.data() + static_cast<size_t>(y) * mask.width;
            std::fill(row + x0, row + x1, 0.f);
        }
    });
}

// A frame-sized mask kept between passes. It holds zeros but for `box`
// ({x0, y0, x1, y1} inclusive), the part the last pass wrote, so the next
// pass clears that part instead of the frame; `whole` says that the last
// pass may have written anywhere (or did not finish).
struct KeptMask {
    ZoneMask mask;
    int box[4] = {0, 0, -1, -1};
    bool whole = true;

    // Zeros over width x height; marked whole until `written` says otherwise.
    ZoneMask& zeroed(int width, int height) {
        const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
        if (whole || mask.width != width || mask.height != height || mask.data.size() != n) {
            mask.width = width;
            mask.height = height;
            mask.data.resize(n);
            hostweave::filters_detail::ParallelFill(mask.data.data(), n, 0.f);
        } else {
            clear_box(mask, box);
        }
        whole = true;
        return mask;
    }
    // Every value other than 0 lies inside b.
    void written(const int b[4]) {
        std::copy(b, b + 4, box);
        whole = false;
    }
};

// The texture route's masks: each drawn over the frame, then carried
// through the unwrap into the atlas. (The plate route draws its masks all at
// once: draw_pass_masks.)
struct MaskPainter {
    const float* v2;
    const float* v3;
    int vertex_count;
    const int* triangles;
    int triangle_count;
    int width, height;
    const float* depth;
    const float* triangle_uvs;
    std::unique_ptr<bool[]> flags;
    std::vector<float> plate, atlas;

    void draw(ZoneMask& mask, const std::vector<float>& weights) {
        rasterize_vertex_mask(mask, weights.data(), v2, v3, vertex_count, triangles, triangle_count, width, height,
                              depth);
        const size_t n = mask.data.size();
        plate.resize(4 * n);
        atlas.resize(4 * n);
        hostweave::filters_detail::ParallelFill(atlas.data(), atlas.size(), 0.f);
        const auto rows = [&](auto&& fn) {
            hostweave::ParallelRange(height, [&](int y0, int y1) {
                fn(static_cast<size_t>(y0) * static_cast<size_t>(width), static_cast<size_t>(y1) * static_cast<size_t>(width));
            });
        };
        rows([&](size_t a, size_t b) {
            for (size_t i = a; i < b; ++i) plate[4 * i] = plate[4 * i + 1] = plate[4 * i + 2] = plate[4 * i + 3] = mask.data[i];
        });
        beauty_unwrap()(atlas.data(), width, height, plate.data(), width, height, triangles, triangle_count,
                        triangle_uvs, v2, vertex_count, flags.get());
        rows([&](size_t a, size_t b) {
            for (size_t i = a; i < b; ++i) mask.data[i] = atlas[4 * i];
        });
    }

    // One of a pass's fixed masks into `kept`.
    void draw_fixed(KeptMask& kept, const std::vector<float>& weights) { draw(kept.zeroed(width, height), weights); }

    // A zone's mask into `mask`, and a box holding all its values above 0.
    void draw_zone(ZoneMask& mask, const std::vector<float>& weights, int box[4]) {
        draw(mask, weights);
        mask_box(mask, box);
    }
};

// The masks and scratch of one pass. One set is kept between passes: its
// memory is already mapped, and fresh frame-sized blocks would cost a page
// fault a page on every frame.
struct PassBuffers {
    KeptMask exclusion, lips, eye_margin, face_exclusion, zone_mask;
    // Each zone's mask over its own window, drawn before the zones run.
    std::vector<float> zone_windows[kBeautyZoneCount];
    BeautyScratch scratch;
    ZoneCropScratch crop;
    MaskMesh mesh;

    size_t bytes() const {
        size_t floats = exclusion.mask.data.capacity() + lips.mask.data.capacity() + eye_margin.mask.data.capacity() +
                        face_exclusion.mask.data.capacity() + zone_mask.mask.data.capacity();
        for (const std::vector<float>& w : zone_windows) floats += w.capacity();
        for (const BeautyScratch* b : {&scratch, &crop.retouch})
            floats += b->key.capacity() + b->mask.capacity() + b->smooth.capacity() + b->ext.capacity() +
                      b->remove.capacity();
        floats += crop.frame.capacity() + crop.zone.data.capacity() + crop.exclusion.data.capacity() +
                  crop.post.data.capacity();
        return floats * sizeof(float) + mesh.tris.capacity() * sizeof(mesh.tris[0]) +
               mesh.corners.capacity() * sizeof(mesh.corners[0]);
    }
};

constexpr int kNoBox[4] = {0, 0, -1, -1};

// The fixed masks of a pass: exclusion, lips, eye margin, face exclusion.
constexpr int kFixedMasks = 4;

// The plate route's masks of a pass in one draw_mesh_masks loop: the fixed
// masks into their kept planes, and the zones marked `drawn` into their
// windows in bufs.zone_windows, described by zone_targets (each target's
// box is draw_mesh_mask's box of the zone).
void draw_pass_masks(PassBuffers& bufs, KeptMask* const* fixed, const std::vector<float>* fixed_weights,
                     const bool* drawn, const std::vector<float>* zone_weights, MaskTarget* zone_targets, int width,
                     int height) {
    const float* weights[kBeautyZoneCount];
    for (int i = 0; i < kBeautyZoneCount; ++i) weights[i] = drawn[i] ? zone_weights[i].data() : nullptr;
    int windows[kBeautyZoneCount][4];
    mesh_mask_windows(weights, kBeautyZoneCount, bufs.mesh, windows);
    MaskTarget targets[kFixedMasks + kBeautyZoneCount];
    for (int f = 0; f < kFixedMasks; ++f) {
        MaskTarget& t = targets[f];
        t.weights = fixed_weights[f].data();
        t.data = fixed[f]->zeroed(width, height).data.data();
        t.stride = static_cast<size_t>(width);
        t.window[0] = t.window[1] = 0, t.window[2] = width - 1, t.window[3] = height - 1;
    }
    for (int i = 0; i < kBeautyZoneCount; ++i) {
        MaskTarget& t = targets[kFixedMasks + i];
        if (!drawn[i]) continue;
        std::copy(windows[i], windows[i] + 4, t.window);
        const int cols = t.window[2] - t.window[0] + 1, rows = t.window[3] - t.window[1] + 1;
        if (cols <= 0 || rows <= 0) continue;  // nothing to draw: an empty target
        std::vector<float>& plane = bufs.zone_windows[i];
        const size_t size = static_cast<size_t>(cols) * static_cast<size_t>(rows);
        if (plane.size() < size) plane.resize(std::max(size, plane.capacity()));
        t.weights = weights[i];
        t.data = plane.data();
        t.stride = static_cast<size_t>(cols);
        t.clear = true;
    }
    draw_mesh_masks(targets, kFixedMasks + kBeautyZoneCount, bufs.mesh);
    for (int f = 0; f < kFixedMasks; ++f) fixed[f]->written(targets[f].box);
    for (int i = 0; i < kBeautyZoneCount; ++i) zone_targets[i] = targets[kFixedMasks + i];
}

// A zone's drawn window into `mask` (width x height zeros), and its box;
// bands of the box's rows on the row workers.
void copy_zone_window(ZoneMask& mask, const MaskTarget& drawn, int box[4]) {
    std::copy(drawn.box, drawn.box + 4, box);
    if (box[2] < box[0] || box[3] < box[1] || drawn.data == nullptr) return;
    const int cols = box[2] - box[0] + 1;
    hostweave::ParallelRows(box[3] - box[1] + 1, cols, [&](int r0, int r1) {
        for (int y = box[1] + r0; y < box[1] + r1; ++y)
            std::copy_n(drawn.data + static_cast<size_t>(y - drawn.window[1]) * drawn.stride +
                            static_cast<size_t>(box[0] - drawn.window[0]),
                        static_cast<size_t>(cols),
                        mask.data.data() + static_cast<size_t>(y) * static_cast<size_t>(mask.width) + box[0]);
    });
}

// The exclusion mask a zone's retouch is cut by (null for the zones the
// exclusion does not apply to).
const ZoneMask* zone_excluded_by(int zone_index, const ZoneMask& exclusion) {
    return beauty_zone_skips_exclusion(zone_index) ? nullptr : &exclusion;
}

// The mask taken off a zone's finished mask: the face's exclusion (blurred
// here first, when the face asks for it), the eye margin for the eyes, the
// lips for the nasolabial folds; null for the other zones.
const ZoneMask* zone_post_mask(int zone_index, const BeautyZoneConfig& zone, PassBuffers& bufs) {
    if (zone_index == kZoneFace) {
        KeptMask& fe = bufs.face_exclusion;
        if (zone.fixed_blur_size >= 0.5f) {
            if (fe.whole) {
                blur_mask_inside(fe.mask, zone.fixed_blur_size);
            } else {
                int written[4];
                std::copy(fe.box, fe.box + 4, written);
                fe.whole = true;
                blur_mask_inside(fe.mask, zone.fixed_blur_size, written);
                fe.written(written);
            }
        }
        return &fe.mask;
    }
    if (zone_index == kZoneEyes) return &bufs.eye_margin.mask;
    if (zone_index == kZoneNasolabial) return &bufs.lips.mask;
    return nullptr;
}

// Sets larger than this (a debug view of a very large frame) are not kept.
constexpr size_t kKeptPassBytes = size_t{512} << 20;

size_t pass_bytes(const PassBuffers& b) { return b.bytes(); }

hostweave::KeptShelf<PassBuffers>& pass_buffer_shelf() {
    // Never destroyed at exit (renders may outlive statics); given back at unload.
    static hostweave::ProcessObject<hostweave::KeptShelf<PassBuffers>> shelf;
    return shelf.get();
}

// The kept set (or a new one) for one pass; a pass running beside another
// gets its own set.
struct PassBufferLease : hostweave::KeptLease<PassBuffers> {
    PassBufferLease() : KeptLease(pass_buffer_shelf(), &pass_bytes, kKeptPassBytes) {}
};

}  // namespace

void set_beauty_unwrap(BeautyUnwrapFn fn) { g_beauty_unwrap.store(fn, std::memory_order_release); }

size_t beauty_kept_pass_bytes() { return pass_buffer_shelf().kept_bytes(&pass_bytes); }

void release_beauty_pass_buffers() { pass_buffer_shelf().release(); }

void process_all_zones(float* frame_out, const float* frame_in, const BeautyGlobalConfig& global,
                       const BeautyZoneConfig* zones, const float* vertices_2d, const float* vertices_3d,
                       int vertex_count, const int* triangles, int triangle_count, int width, int height,
                       const VezModel& model, bool uv_route, const float* triangle_uvs) {
    if (!global.enable) return;
    if (uv_route && triangle_uvs == nullptr) return;
    if (model.group_names.empty()) return;
    if (frame_out == nullptr || zones == nullptr || width <= 0 || height <= 0) return;
    // Without positions or triangles nothing can be drawn: treat as no mesh.
    if (vertices_2d == nullptr || vertex_count <= 0) vertex_count = 0;
    if (triangles == nullptr || triangle_count < 0) triangle_count = 0;

    if (frame_out == frame_in && !uv_route && global.debug == 0) {
        if (beauty_gpu::process_all_zones(frame_out, global, zones, vertices_2d, vertices_3d, vertex_count, triangles,
                                          triangle_count, width, height, model, nullptr))
            return;
    }
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);

    // Pooled: a fresh frame-sized block would cost a page fault a page.
    hostweave::filters_detail::Scratch depth_mem(vertices_3d != nullptr ? n * sizeof(float) : 1);
    float* const depth = vertices_3d != nullptr ? depth_mem.as<float>() : nullptr;
    PassBufferLease lease;
    PassBuffers& bufs = *lease;
    // The weight arrays hold one value per head-model vertex; a longer vertex
    // list must not make the rasteriser read past them.
    MaskPainter painter{vertices_2d, vertices_3d, std::min(vertex_count, kBeautyVertexCount), triangles, triangle_count, width, height,
                        depth, triangle_uvs, nullptr, {}, {}};
    // Only the rows the head reaches are written: the masks read no other.
    // The plate route's mesh is the depth buffer's own front faces when both
    // see the same vertices: they are set up once for both.
    if (depth != nullptr && !uv_route && painter.vertex_count == vertex_count) {
        build_depth_rows_and_mesh(depth, bufs.mesh, width, height, vertices_2d, vertices_3d, vertex_count, triangles,
                                  triangle_count);
    } else {
        if (depth != nullptr)
            build_depth_rows(depth, width, height, vertices_2d, vertices_3d, vertex_count, triangles, triangle_count);
        if (!uv_route)
            prepare_mask_mesh(bufs.mesh, painter.v2, painter.v3, painter.vertex_count, triangles, triangle_count, width,
                              height, depth);
    }
    if (uv_route) {
        painter.flags.reset(new bool[static_cast<size_t>(vertex_count > 0 ? vertex_count : 1)]);
        for (int v = 0; v < vertex_count; ++v) painter.flags[v] = true;
    }
    // The debug views replace the whole frame, so they see it whole; the
    // retouch itself runs on each zone's own part of the frame.
    const bool whole_frame = global.debug != 0;
    // A zone whose controls are all at zero would only blend the frame
    // with itself (a rounding step at most): it is left out. Its mask
    // view and the debug views still draw.
    bool drawn[kBeautyZoneCount];
    std::vector<float> zone_weights[kBeautyZoneCount];
    for (int i = 0; i < kBeautyZoneCount; ++i) {
        const BeautyZoneConfig& zone = zones[i];
        drawn[i] = zone.enabled && (whole_frame || zone.mask_shown || !zone_controls_all_zero(zone));
        if (drawn[i]) zone_weights[i] = build_zone_weights(model, i, zone.add_eye_sides, &zone.painted_weights);
    }
    KeptMask* const fixed[kFixedMasks] = {&bufs.exclusion, &bufs.lips, &bufs.eye_margin, &bufs.face_exclusion};
    const std::vector<float> fixed_weights[kFixedMasks] = {
        build_exclusion_weights(model), build_lips_native_weights(model),
        build_group_weights(model, "excl_eyes_margin"), build_face_exclusion_weights(model)};
    // On the plate route every mask of the pass is drawn in one loop over
    // the mesh's rows, each triangle's samples found once for all of them:
    // the fixed masks into their kept planes, each zone's into its window.
    MaskTarget zone_targets[kBeautyZoneCount];
    if (uv_route) {
        for (int f = 0; f < kFixedMasks; ++f) painter.draw_fixed(*fixed[f], fixed_weights[f]);
    } else {
        draw_pass_masks(bufs, fixed, fixed_weights, drawn, zone_weights, zone_targets, width, height);
    }
    const ZoneMask& exclusion = bufs.exclusion.mask;

    BeautyScratch& scratch = bufs.scratch;
    if (whole_frame) scratch.ensure_size(n);
    ZoneCropScratch& crop = bufs.crop;
    // The frame-sized zone mask, made zero when a zone first needs it. Each
    // zone clears its own box again once done: on the plate route the mask
    // is all zeros after the last zone.
    ZoneMask* frame_zone_mask = nullptr;
    const auto zeroed_zone_mask = [&]() -> ZoneMask& {
        if (frame_zone_mask == nullptr) frame_zone_mask = &bufs.zone_mask.zeroed(width, height);
        return *frame_zone_mask;
    };
    int box[4];
    for (int i = 0; i < kBeautyZoneCount; ++i) {
        const BeautyZoneConfig& zone = zones[i];
        if (!drawn[i]) continue;
        const bool moved = zone.offset_x != 0.f || zone.offset_y != 0.f;
        // On the plate route a zone's retouch crops its mask straight from
        // the window it was drawn into, unless the mask is moved first or a
        // debug view needs it over the whole frame.
        if (!uv_route && !moved && !whole_frame) {
            const MaskTarget& drawn_zone = zone_targets[i];
            ZoneMaskWindow window;
            window.data = drawn_zone.data;
            window.stride = drawn_zone.stride;
            std::copy(drawn_zone.window, drawn_zone.window + 4, window.window);
            process_zone_cropped(frame_out, window, drawn_zone.box, zone_excluded_by(i, exclusion),
                                 zone, width, height, global, crop, zone_post_mask(i, zone, bufs));
            continue;
        }
        ZoneMask& zone_mask = zeroed_zone_mask();
        if (uv_route)
            painter.draw_zone(zone_mask, zone_weights[i], box);
        else
            copy_zone_window(zone_mask, zone_targets[i], box);
        if (moved) {
            shift_mask_box(zone_mask, zone.offset_x, zone.offset_y, box);
            const int shifted[4] = {box[0], box[1], box[2], box[3]};
            mask_box_within(zone_mask, shifted, box);
        }
        const ZoneMask* excl = zone_excluded_by(i, exclusion);
        const ZoneMask* post = zone_post_mask(i, zone, bufs);
        if (whole_frame)
            process_single_zone(frame_out, frame_out, zone_mask, excl, zone, width, height, &global, &scratch, post);
        else
            process_zone_cropped(frame_out, zone_mask, box, excl, zone, width, height, global, crop, post);
        clear_box(zone_mask, box);
    }
    if (!uv_route && frame_zone_mask != nullptr) bufs.zone_mask.written(kNoBox);
    bufs.mesh.depth = nullptr;  // the depth buffer goes back to the pool now
}

}  // namespace kx2

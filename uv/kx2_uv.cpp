/*
 * Moves colour between a plate image and a texture atlas through a triangle mesh: mode 1 unwraps
 * the plate into the atlas, mode 2 draws an atlas layer back onto the plate, either replacing it
 * or adding a weighted difference. The image is packed into alpha-first float rows, run through
 * CPU or GPU kernels, and written back to the same image, so the output is also the input. Vertex
 * positions become plate pixels with a validity flag before a kernel runs. The triangle mesh and
 * the falloff table are kept between calls, each behind its own mutex. A separate routine draws
 * the mesh's UV layout as dots or wires.
 */
#include "uv/kx2_uv.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "model/vez_groups.h"
#include "model/vez_model.h"
#include "src/filters_scratch.h"
#include "src/parallel_range.h"
#include "src/render_context.h"
#include "uv/UVProjection.h"
#include "uv/kx2_half_atlas.h"
#include "uv/kx2_uv_gpu.h"
#include "uv/uv_rewrap_plan.h"

namespace kx2 {

// One table is kept, for the last size built, and is read or replaced under g_uv_falloff_mtx.
// Shared ownership lets a caller go on using its table after another size has taken this slot.
std::shared_ptr<const UVFalloffStatic> g_uv_falloff;
std::mutex g_uv_falloff_mtx;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Only its address matters: with it the CPU rewrap depth-tests.
const float kDepthEnable = 1.0f;

// The highest index exclude_triangles accepts, inclusive: 17820 passes and 17821 drops its
// triangle.
constexpr int kMaxVertex = 17820;

// Thrown as the error text when the rewrap source differs in size from the plate and no clean
// layer of the source's size is there; kManagedCleanText serves the case where the sizes agree.
const char* const kNotPlateSizeText =
    "Kadrix2: Rewrap Source is not plate size, so Rewrap needs a matching clean source. Connect 'Clean Unwrap "
    "Source' at the same size as the Rewrap Source (both should be the same un-retouched Unwrap precomp), or use "
    "Deve Du > Half-size Paint Comp.";
const char* const kManagedCleanText =
    "Kadrix2 managed clean reference is missing or has a different size from the paint comp. Restore the managed "
    "source layers.";

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.f; }

// fn(first, end) over consecutive pixel ranges of whole rows of a w x h
// image, split over the row workers.
template <typename Fn>
void for_pixel_rows(int w, int h, Fn fn) {
    // Workers get row ranges, turned here into pixel indices: with w = 100, rows 2 to 5 become
    // pixels 200 to 500, end excluded. fn runs on several ranges at once, so it may write only to
    // pixels of its own range.
    hostweave::ParallelRange(h, [&](int y0, int y1) {
        fn(static_cast<size_t>(y0) * static_cast<size_t>(w), static_cast<size_t>(y1) * static_cast<size_t>(w));
    });
}

// Host RGBA rows into packed alpha-first rows; bottom_up reads the image's
// last row first. Non-finite values become 0 so no kernel sees them.
void image_to_argb(const hostweave::ImageBuf& img, std::vector<float>& out, bool bottom_up) {
    const int w = img.width, h = img.height;
    out.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    hostweave::ParallelRange(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const hostweave::Pixel* src = img.row(bottom_up ? h - 1 - y : y);
            float* dst = out.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
            for (int x = 0; x < w; ++x) {
                dst[4 * x] = finite_or_zero(src[x].a);
                dst[4 * x + 1] = finite_or_zero(src[x].r);
                dst[4 * x + 2] = finite_or_zero(src[x].g);
                dst[4 * x + 3] = finite_or_zero(src[x].b);
            }
        }
    });
}

// The inverse of image_to_argb: alpha moves from the first place back to the last. in must hold
// four floats for each pixel of img, since its rows are taken to be img.width pixels long; flip
// sends packed row 0 to the image's last row.
void argb_to_image(const std::vector<float>& in, hostweave::ImageBuf& img, bool flip) {
    const int w = img.width, h = img.height;
    hostweave::ParallelRange(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            hostweave::Pixel* dst = img.row(flip ? h - 1 - y : y);
            const float* src = in.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
            for (int x = 0; x < w; ++x)
                dst[x] = hostweave::Pixel{finite_or_zero(src[4 * x + 1]), finite_or_zero(src[4 * x + 2]),
                                          finite_or_zero(src[4 * x + 3]), finite_or_zero(src[4 * x])};
        }
    });
}

// Pixels [x0, x1) x [y0, y1) of a frame.
struct PixelBox {
    // Ends are excluded, so the width is x1 - x0. The defaults make an empty box, which is what
    // mesh_reach returns when nothing can be drawn.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// v over the box's pixels of a packed four-channel frame w pixels wide.
void fill_box(std::vector<float>& plane, int w, const PixelBox& b, float v) {
    // The range counts from 0 and b.y0 is added inside. The plane is not resized here: it must
    // already span the full frame width w and reach row b.y1.
    hostweave::ParallelRange(b.y1 - b.y0, [&](int r0, int r1) {
        for (int y = b.y0 + r0; y < b.y0 + r1; ++y) {
            float* row = plane.data() + (static_cast<size_t>(y) * static_cast<size_t>(w) + b.x0) * 4;
            std::fill(row, row + static_cast<size_t>(b.x1 - b.x0) * 4, v);
        }
    });
}

// When set, run_uv_projection gives up both the box-only packing and the planned rewrap and works
// on whole frames through rewrap_into. It is atomic so that it can be switched while another
// thread renders.
std::atomic<bool> g_uv_reference_paths{false};

// Host rows into packed alpha-first rows, over the box only (the rest of
// out is left as it is).
void image_box_to_argb(const hostweave::ImageBuf& img, std::vector<float>& out, const PixelBox& b) {
    const int w = img.width;
    // Sized for the whole frame although just the box is filled, because the kernels index the
    // plate by full-frame position. Code that reads outside the box would find stale values.
    out.resize(static_cast<size_t>(w) * static_cast<size_t>(img.height) * 4);
    hostweave::ParallelRange(b.y1 - b.y0, [&](int r0, int r1) {
        for (int y = b.y0 + r0; y < b.y0 + r1; ++y) {
            const hostweave::Pixel* src = img.row(y);
            float* dst = out.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
            for (int x = b.x0; x < b.x1; ++x) {
                dst[4 * x] = finite_or_zero(src[x].a);
                dst[4 * x + 1] = finite_or_zero(src[x].r);
                dst[4 * x + 2] = finite_or_zero(src[x].g);
                dst[4 * x + 3] = finite_or_zero(src[x].b);
            }
        }
    });
}

// Pixels [x0, x1) of a row keep their values, less any that are not finite
// (one pass reading them all; the rare row with such a value is rewritten).
void keep_finite(hostweave::Pixel* row, int x0, int x1) {
    // Empty ranges are normal here: a box that touches the left or right frame edge leaves no
    // pixels on that side of the row.
    if (x1 <= x0) return;
    static_assert(sizeof(hostweave::Pixel) == 4 * sizeof(float), "four packed floats a pixel");
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(row + x0);
    const size_t n = static_cast<size_t>(x1 - x0) * 4;
    uint32_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, bytes + 4 * i, sizeof bits);
        // An exponent with all bits set marks an infinity or a NaN: 1.0f is 0x3f800000 and does
        // not match, infinity is 0x7f800000 and does. The results are OR-ed without an early exit,
        // which keeps the loop free of branches for the usual row that has nothing to replace.
        bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    if (!bad) return;
    for (int x = x0; x < x1; ++x) {
        hostweave::Pixel& p = row[x];
        p = hostweave::Pixel{finite_or_zero(p.r), finite_or_zero(p.g), finite_or_zero(p.b), finite_or_zero(p.a)};
    }
}

// The box's pixels back from packed rows; every other pixel only loses
// values that are not finite, as a round trip through the packed rows
// would leave it.
void argb_box_to_image(const std::vector<float>& in, hostweave::ImageBuf& img, const PixelBox& b) {
    const int w = img.width;
    // This runs over the whole image height rather than the box's rows, because rows outside the
    // box still have to lose their non-finite values.
    hostweave::ParallelRange(img.height, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            hostweave::Pixel* dst = img.row(y);
            if (y < b.y0 || y >= b.y1) {
                keep_finite(dst, 0, w);
                continue;
            }
            keep_finite(dst, 0, b.x0);
            const float* src = in.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
            for (int x = b.x0; x < b.x1; ++x)
                dst[x] = hostweave::Pixel{finite_or_zero(src[4 * x + 1]), finite_or_zero(src[4 * x + 2]),
                                          finite_or_zero(src[4 * x + 3]), finite_or_zero(src[4 * x])};
            keep_finite(dst, b.x1, w);
        }
    });
}

// Drops the triangles the projection must not touch: bad indices, the mouth
// interior, the eyeballs, and eye-socket triangles.
void exclude_triangles(const VezModel& model, std::vector<int>& tris, std::vector<float>& uvs) {
    // The groups differ in how many corners must weigh 0.5 or more to drop a triangle: one for the
    // mouth parts, all three for an eye, two for the sockets. A group the model lacks comes back
    // as null and is passed over.
    const float* any_of[4] = {uv_group_w(model, "upper_teeth_and_gums"), uv_group_w(model, "lower_teeth_and_gums"),
                              uv_group_w(model, "tongue"), uv_group_w(model, "mouth_sock")};
    const float* all_of[2] = {uv_group_w(model, "left_eye"), uv_group_w(model, "right_eye")};
    const float* sockets = uv_group_w(model, "eye_sockets");
    const size_t T = tris.size() / 3;
    size_t kept = 0;
    for (size_t t = 0; t < T; ++t) {
        const int v[3] = {tris[3 * t], tris[3 * t + 1], tris[3 * t + 2]};
        bool drop = false;
        // The index test has to come first, as the corners index the weight tables below; once
        // drop is set, no weight is looked up.
        for (int c = 0; c < 3; ++c) drop = drop || v[c] < 0 || v[c] > kMaxVertex;
        for (const float* w : any_of) {
            if (drop || w == nullptr) continue;
            for (int c = 0; c < 3; ++c) drop = drop || w[v[c]] >= 0.5f;
        }
        for (const float* w : all_of) {
            if (drop || w == nullptr) continue;
            drop = w[v[0]] >= 0.5f && w[v[1]] >= 0.5f && w[v[2]] >= 0.5f;
        }
        // Corner weights of 0.9, 0.6 and 0.1 count as 1 + 1 + 0 = 2 and drop the triangle here,
        // while the same weights in an eye group would keep it.
        if (!drop && sockets != nullptr)
            drop = (sockets[v[0]] >= 0.5f) + (sockets[v[1]] >= 0.5f) + (sockets[v[2]] >= 0.5f) >= 2;
        if (drop) continue;
        // Survivors slide down in place. kept never exceeds t, so a copy cannot overwrite a
        // triangle still to be tested. If triangle 0 was dropped, triangle 1 moves its indices
        // from 3..5 to 0..2 and its UVs from 6..11 to 0..5, keeping both arrays in step.
        if (kept != t) {
            std::copy(tris.begin() + 3 * t, tris.begin() + 3 * t + 3, tris.begin() + 3 * kept);
            std::copy(uvs.begin() + 6 * t, uvs.begin() + 6 * t + 6, uvs.begin() + 6 * kept);
        }
        ++kept;
    }
    tris.resize(3 * kept);
    uvs.resize(6 * kept);
}

float param_f(hostweave::RenderContext& ctx, const char* id) {
    const double v = ctx.get_float(id);
    return std::isfinite(v) ? static_cast<float>(v) : 0.f;
}

// What the kernels need for one frame. The triangle tables are shared with the cache and must not
// be changed; xy (two floats a vertex, in plate pixels) and flags belong to this call. count is in
// triangles, vertices in entries of flags. A triangle may name a vertex at or past vertices, so
// its indices need checking before use.
struct Mesh {
    std::shared_ptr<const ProjectionMesh> mesh;
    std::vector<float> xy;
    std::unique_ptr<bool[]> flags;
    int count = 0;
    int vertices = 0;
};

// The plate pixels the mesh's drawable triangles can read or write: their
// corners' bounds, with room for the bilinear taps and for samples the edge
// tolerance lets fall a little outside a triangle, clipped to the frame.
PixelBox mesh_reach(const Mesh& m, int W, int H) {
    // The bounds start inside out. If no triangle is drawable, x0 stays above x1 and the test
    // after the loop returns the empty box.
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (int t = 0; t < m.count; ++t) {
        const int* tri = m.mesh->tris.data() + 3 * static_cast<size_t>(t);
        bool ok = true;
        // The range checks stand before the flag lookup, which would otherwise read outside the
        // array.
        for (int c = 0; c < 3; ++c) ok = ok && tri[c] >= 0 && tri[c] < m.vertices && m.flags[tri[c]];
        if (!ok) continue;
        for (int c = 0; c < 3; ++c) {
            const float x = m.xy[2 * static_cast<size_t>(tri[c])], y = m.xy[2 * static_cast<size_t>(tri[c]) + 1];
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    }
    PixelBox b;
    if (!(x0 <= x1 && y0 <= y1)) return b;
    // The margin is 3 pixels plus a thousandth of the longer side. For x from 100.5 to 1100.5 and
    // a smaller height it is 4, so the box runs from floor(96.5) = 96 to ceil(1104.5) + 1 = 1106.
    // Clamping happens in double before the cast to int, so corners far off the frame cannot
    // overflow it.
    const double pad = 3.0 + 1e-3 * std::max(static_cast<double>(x1) - x0, static_cast<double>(y1) - y0);
    auto lo = [&](float v, int n) { return static_cast<int>(std::clamp(std::floor(v - pad), 0.0, static_cast<double>(n))); };
    auto hi = [&](float v, int n) { return static_cast<int>(std::clamp(std::ceil(v + pad) + 1.0, 0.0, static_cast<double>(n))); };
    b.x0 = lo(x0, W), b.x1 = hi(x1, W), b.y0 = lo(y0, H), b.y1 = hi(y1, H);
    return b;
}

// CPU unwrap (+ padding) or the GPU's; returns the path code. The atlas
// comes cleared from either (the CPU kernel clears every row it draws). With
// `texels` (a rewrap's marks, CPU only) just the texels the rewrap reads are
// padded, and just those and their neighbours cleared and unwrapped: the
// rest of the atlas keeps whatever it held, as nothing reads it.
int unwrap_into(const Mesh& m, const std::vector<float>& plate, int W, int H, std::vector<float>& atlas, bool gpu,
                UvProjectionReport& rep, const uint8_t* texels = nullptr) {
    // Path codes: 1 is the GPU, 2 the CPU, 3 the CPU although the GPU was asked for. A GPU attempt
    // that does not serve falls through to the CPU kernel, which starts over on the same atlas.
    if (gpu) {
        hostweave::filters_detail::ParallelFill(atlas.data(), atlas.size(), 0.f);
        if (kx2_run_uv_unwrap_gpu(plate, W, H, atlas, W, H, m.mesh->tris.data(), m.count, m.mesh->uvs, m.xy, m.vertices,
                                  &rep.vk_wait_ms, false)) {
            UVPadAtlasIslands(atlas.data(), W, H);
            return 1;
        }
    }
    UVProjectUnwrapWhere(atlas.data(), W, H, plate.data(), W, H, m.mesh->tris.data(), m.count, m.mesh->uvs.data(),
                         m.xy.data(), m.vertices, m.flags.get(), texels, uvr::kTexelBeside, false);
    // Padding has to follow the unwrap, as it spreads the colours the unwrap left at the island
    // edges. With marks given, it covers the texels that are read, while the unwrap above also
    // covered the ones beside them.
    UVPadAtlasIslands(atlas.data(), W, H, texels, uvr::kTexelRead);
    return rep.wanted_gpu ? 3 : 2;
}

// GPU rewrap when tried and it serves, else the CPU's (depth tested); fills
// the report's rewrap fields. True when the GPU rewrapped.
bool rewrap_into(const Mesh& m, std::vector<float>& dst, int W, int H, const std::vector<float>& source, int lw,
                 int lh, const float* cam, float soften, float choke, bool premultiplied, bool replace, bool try_gpu,
                 bool wanted_gpu, std::vector<float>* coverage, UvProjectionReport& rep) {
    double render_ms = 0.0, shape_ms = 0.0;
    // Taken before the GPU attempt, so when that fails the time reported for the CPU rewrap
    // includes it. On success the GPU's own timings are reported instead.
    const auto t0 = Clock::now();
    if (try_gpu && kx2_run_uv_rewrap_gpu(dst, W, H, source, lw, lh, m.mesh->tris.data(), m.count, m.mesh->uvs, m.xy,
                                         cam, m.vertices, soften, choke, premultiplied, replace, &render_ms, &shape_ms,
                                         &rep.vk_wait_ms, coverage)) {
        rep.rewrap_ms = render_ms;
        rep.cov_ms = shape_ms;
        rep.rewrap_path = 1;
        return true;
    }
    // The CPU kernel is not given coverage. A caller that wants it must look at the return value
    // and draw its own matte when this path was taken.
    UVProjectRewrap(dst.data(), W, H, source.data(), lw, lh, m.mesh->tris.data(), m.count, m.mesh->uvs.data(),
                    m.xy.data(), m.vertices, m.flags.get(), &kDepthEnable, cam, soften, choke, premultiplied, replace);
    rep.rewrap_ms = ms_since(t0);
    rep.rewrap_path = wanted_gpu ? 3 : 2;
    return false;
}

}  // namespace

const float* uv_group_w(const VezModel& model, const char* name) { return vez_group_weights(model, name); }

namespace {

// What a projection mesh is made from: the model's address and load
// generation, and where its tables lie and how long they are (a copy of a
// model, its tables changed, has tables of its own elsewhere).
struct ProjectionMeshKey {
    // The tables are compared by address and length, not by content. That makes a lookup cheap,
    // but a loaded model's tables must not be edited in place without a new generation, or the old
    // mesh would be served.
    const VezModel* model = nullptr;
    uint64_t generation = 0;
    const void* tables[3] = {nullptr, nullptr, nullptr};
    size_t sizes[3] = {0, 0, 0};

    bool operator==(const ProjectionMeshKey& o) const {
        return model == o.model && generation == o.generation && std::equal(tables, tables + 3, o.tables) &&
               std::equal(sizes, sizes + 3, o.sizes);
    }
};

ProjectionMeshKey projection_mesh_key(const VezModel& model) {
    ProjectionMeshKey k;
    k.model = &model;
    k.generation = model.generation;
    k.tables[0] = model.triangles.data();
    k.tables[1] = model.triangle_uvs.data();
    k.tables[2] = model.group_weights.data();
    k.sizes[0] = static_cast<size_t>(model.triangles.size());
    k.sizes[1] = static_cast<size_t>(model.triangle_uvs.size());
    k.sizes[2] = model.group_weights.size();
    return k;
}

// The one kept projection mesh and what it was made from.
struct KeptProjectionMesh {
    // Guards key and mesh, which have to change together: a mesh stored under another model's key
    // would be handed out for that model.
    std::mutex mtx;
    ProjectionMeshKey key;
    std::shared_ptr<const ProjectionMesh> mesh;
};

KeptProjectionMesh& kept_projection_mesh() {
    static KeptProjectionMesh kept;
    return kept;
}

}  // namespace

// Returns the triangles and UVs the projection may use, from the cache when the key matches. The
// result is immutable and stays valid for its holder after the cache has moved on to another model
// or been released.
std::shared_ptr<const ProjectionMesh> projection_mesh(const VezModel& model) {
    // Generation 0: a model filled in by hand, whose tables may change
    // without a new generation; it is packed afresh every time.
    const bool keep = model.loaded && model.generation != 0;
    const ProjectionMeshKey key = projection_mesh_key(model);
    KeptProjectionMesh& kept = kept_projection_mesh();
    if (keep) {
        std::lock_guard<std::mutex> lock(kept.mtx);
        if (kept.mesh && kept.key == key) return kept.mesh;
    }
    // Packing and filtering run without the lock, so a long build does not hold up other callers.
    // Two threads that miss together both build; the later one's mesh is kept, and each still
    // returns its own.
    auto mesh = std::make_shared<ProjectionMesh>();
    pack_vez_uv_mesh(model, mesh->tris, mesh->uvs);
    exclude_triangles(model, mesh->tris, mesh->uvs);
    if (keep) {
        std::lock_guard<std::mutex> lock(kept.mtx);
        kept.key = key;
        kept.mesh = mesh;
    }
    return mesh;
}

void release_kept_projection_mesh() {
    // Declared before the lock so that it is destroyed after it: if this was the last owner, the
    // mesh is freed once the mutex is released.
    std::shared_ptr<const ProjectionMesh> gone;
    KeptProjectionMesh& kept = kept_projection_mesh();
    std::lock_guard<std::mutex> lock(kept.mtx);
    gone.swap(kept.mesh);
    kept.key = ProjectionMeshKey{};
}

void set_uv_reference_paths(bool on) { g_uv_reference_paths.store(on); }
bool uv_reference_paths() { return g_uv_reference_paths.load(); }

// Returns the kept table when its size matches, else builds one for the new size. The lock is held
// during the build, so a second caller waits and then finds the finished table instead of building
// it again. ms is written only after a build attempt; on a hit the caller's value stays as it was.
// Null means there is no table, and callers must have a fallback.
std::shared_ptr<const UVFalloffStatic> get_vez_falloff_static(const VezModel& model, const int* triangles,
                                                              int triangle_count, const float* triangle_uvs,
                                                              int width, int height, double* ms) {
    std::lock_guard<std::mutex> lock(g_uv_falloff_mtx);
    if (g_uv_falloff && g_uv_falloff->built && g_uv_falloff->width == width && g_uv_falloff->height == height)
        return g_uv_falloff;
    // The copy below reads kVezVerts rows, so a model with any other vertex count is turned away
    // first.
    if (model.template_verts.rows() != kVezVerts) return nullptr;
    const auto t0 = Clock::now();
    std::vector<float> rest(static_cast<size_t>(kVezVerts) * 3);
    for (int v = 0; v < kVezVerts; ++v)
        for (int c = 0; c < 3; ++c) rest[3 * static_cast<size_t>(v) + c] = static_cast<float>(model.template_verts(v, c));
    auto table = std::make_shared<UVFalloffStatic>();
    UVBuildFalloffStatic(*table, width, height, triangles, triangle_count, triangle_uvs, rest.data(), kVezVerts);
    if (ms) *ms = ms_since(t0);
    // A failed build returns before the store, which leaves the previous table in place for
    // callers of its size.
    if (!table->built) return nullptr;
    g_uv_falloff = table;
    return g_uv_falloff;
}

void warn_if_delta_needs_float(hostweave::RenderContext& ctx) {
    static std::atomic<int> warned{-1};
    const int depth = ctx.host_bit_depth();
    if (depth > 31 || warned.load() == depth) return;
    // The exchange settles races: of several threads that pass the test above together, one sees
    // the old value and logs. Just the last depth is remembered, so 16, 16, 8, 16 logs three
    // times.
    if (warned.exchange(depth) == depth) return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "UV Rewrap: Add Delta needs a 32-bit float project; this one is %d bpc. The delta is signed, so "
                  "anything you darkened in the UV comp clips to zero there and never reaches the composite.",
                  depth);
    ctx.log(hostweave::LogLevel::Warn, text);
}

// pixel_xy holds two floats a vertex and camera_xyz, which may be null, three. True is returned
// for a finished unwrap alone: a rewrap returns false even though it has written output, so false
// does not mean the image is untouched. A missing or wrongly sized clean layer throws
// std::runtime_error.
bool run_uv_projection(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                       const float* pixel_xy, const float* camera_xyz, int vertex_count, int offset_x, int offset_y,
                       int mode, UvProjectionReport* report) {
    if ((mode != 1 && mode != 2) || vertex_count < 1 || pixel_xy == nullptr || !model.loaded) return false;
    if (!output.usable()) return false;
    UvProjectionReport local;
    UvProjectionReport& rep = report ? *report : local;
    // Reached after the argument checks, so a call refused by them leaves the caller's report with
    // its earlier contents.
    rep = UvProjectionReport{};
    rep.ran = true;
    rep.mode = mode;
    rep.wanted_gpu = ctx.get_bool("uvproj_use_gpu");
    rep.vulkan_built = true;
    rep.analyze_blocked = analyze_blocks_heavy_render();
    // Tried only when it can serve: a CPU-type Vulkan device is slower than
    // the CPU kernels, and such paths still report "CPU although wanted".
    const bool gpu = rep.wanted_gpu && kx2_uv_gpu_path_open(ctx);

    Mesh m;
    auto t0 = Clock::now();
    m.mesh = projection_mesh(model);
    m.count = static_cast<int>(m.mesh->tris.size() / 3);
    rep.pack_ms = ms_since(t0);

    const int W = output.width, H = output.height;
    const bool half = ctx.get_choice("uvproj_atlas_resolution") == 1;
    rep.half_atlas = half;
    // Halves round up, so a width of 1921 reports 961. These fields only describe the atlas; the
    // plane allocated for it stays W x H.
    rep.atlas_w = half ? (W + 1) / 2 : W;
    rep.atlas_h = half ? (H + 1) / 2 : H;

    // Vertices the kernels may use: all of them, less any the caller could
    // not place (a position that is not finite).
    m.vertices = vertex_count;
    m.xy.resize(2 * static_cast<size_t>(vertex_count));
    // A plain array, because the kernels take a pointer to bool, which std::vector<bool> cannot
    // give.
    m.flags.reset(new bool[static_cast<size_t>(vertex_count)]);
    for (int v = 0; v < vertex_count; ++v) {
        const float x = pixel_xy[2 * v] + static_cast<float>(offset_x);
        const float y = pixel_xy[2 * v + 1] + static_cast<float>(offset_y);
        const bool ok = std::isfinite(x) && std::isfinite(y) &&
                        (camera_xyz == nullptr || (std::isfinite(camera_xyz[3 * v]) &&
                                                   std::isfinite(camera_xyz[3 * v + 1]) &&
                                                   std::isfinite(camera_xyz[3 * v + 2])));
        // The GPU calls receive xy but not flags, so a vertex that could not be placed is also
        // moved far off the frame. The CPU kernels are told through the flag.
        m.xy[2 * v] = ok ? x : -1e7f;
        m.xy[2 * v + 1] = ok ? y : -1e7f;
        m.flags[v] = ok;
    }
    // Camera positions without non-finite values (their vertices are off anyway).
    std::vector<float> cam;
    if (camera_xyz != nullptr) {
        cam.assign(camera_xyz, camera_xyz + 3 * static_cast<size_t>(vertex_count));
        for (float& c : cam) c = finite_or_zero(c);
    }
    const float* cam_p = cam.empty() ? nullptr : cam.data();

    bool managed_clean = false, map_wanted = false;
    // The half-size map matters wherever the plate itself is unwrapped. Mode 1 always does that;
    // mode 2 does it only to make its own clean reference, which a replacing rewrap or a managed
    // clean layer has no need of.
    if (mode == 1) {
        map_wanted = half;
    } else {
        managed_clean = ctx.get_bool("uvproj_managed_clean");
        if (half && !managed_clean)
            map_wanted = ctx.get_choice("uvproj_rewrap_blend") == 0 || ctx.get_bool("uvproj_show_falloff");
    }
    std::shared_ptr<const HalfAtlasMap> map;
    if (map_wanted) {
        t0 = Clock::now();
        map = half_atlas_map(W, H, m.mesh->tris, m.mesh->uvs, vertex_count);
        rep.atlas_map_ms = ms_since(t0);
    }

    // Frame-sized planes come from the scratch pool: fresh ones would cost a
    // page fault a page every frame.
    using hostweave::filters_detail::ParallelFill;
    using hostweave::filters_detail::ScratchFloats;
    const size_t px = static_cast<size_t>(W) * static_cast<size_t>(H);
    t0 = Clock::now();
    ScratchFloats plate_plane(px * 4);
    std::vector<float>& plate = plate_plane.vec();
    // Add Delta on the CPU kernels changes only the pixels the mesh reaches:
    // the plate is packed, the delta drawn and added, and the result written
    // back over their box alone.
    const bool box_only = mode == 2 && !gpu && !map && !uv_reference_paths() && ctx.get_choice("uvproj_rewrap_blend") == 0 &&
                          !ctx.get_bool("uvproj_show_falloff") && !ctx.get_bool("uvproj_punch_alpha");
    // Without box_only the reach is the whole frame, so the delta code below can use the same
    // loops for both cases.
    const PixelBox reach = box_only ? mesh_reach(m, W, H) : PixelBox{0, 0, W, H};
    if (box_only)
        image_box_to_argb(output, plate, reach);
    else
        image_to_argb(output, plate, false);
    rep.plate_ms = ms_since(t0);

    // The plane written back at the end. Mode 1 points it at the atlas, which is why atlas_plane
    // is declared out here: it has to outlive the branch that fills it.
    std::vector<float>* result = &plate;
    std::unique_ptr<ScratchFloats> atlas_plane;
    const float fw = param_f(ctx, "uvproj_falloff_width"), fc = param_f(ctx, "uvproj_falloff_contrast");
    const float fg = param_f(ctx, "uvproj_grazing"), fa = param_f(ctx, "uvproj_aperture_width");

    if (mode == 1) {
        t0 = Clock::now();
        atlas_plane = std::make_unique<ScratchFloats>(px * 4);
        std::vector<float>& atlas = atlas_plane->vec();
        if (map) {
            // The plane comes from a pool and may hold old values, so it is cleared before the map
            // draws into it.
            ParallelFill(atlas.data(), atlas.size(), 0.f);
            render_half_atlas(*map, plate.data(), W, H, m.xy.data(), atlas.data());
            rep.unwrap_path = 2;
        } else {
            rep.unwrap_path = unwrap_into(m, plate, W, H, atlas, gpu, rep);
        }
        rep.unwrap_ms = ms_since(t0);
        if (ctx.get_bool("uvproj_show_falloff")) {
            ScratchFloats falloff_plane(px);
            std::vector<float>& falloff = falloff_plane.vec();
            auto table =
                get_vez_falloff_static(model, m.mesh->tris.data(), m.count, m.mesh->uvs.data(), W, H, &rep.fo_stat_ms);
            if (table) {
                t0 = Clock::now();
                UVBuildFalloffAtlas(falloff.data(), *table, m.mesh->tris.data(), m.count, m.mesh->uvs.data(),
                                    m.xy.data(), cam_p, vertex_count, m.flags.get(), W, H, fw, fc, fg, fa);
                rep.fo_atlas_ms = ms_since(t0);
            }
            // The view replaces the unwrapped colours with opaque grey. Without a table the
            // falloff plane was never filled, so it is not read and the view is black.
            for (size_t i = 0; i < px; ++i) {
                const float f = table ? finite_or_zero(falloff[i]) : 0.f;
                atlas[4 * i] = 1.f;
                atlas[4 * i + 1] = atlas[4 * i + 2] = atlas[4 * i + 3] = f;
            }
        }
        result = &atlas_plane->vec();
    } else {
        t0 = Clock::now();
        const hostweave::ImageBuf layer = ctx.get_layer("uvproj_layer");
        rep.lay_get_ms = ms_since(t0);
        // Leaves before anything is written back: so far the output has only been read into the
        // plate plane.
        if (!layer.valid || !layer.usable()) return false;
        const bool y_up = ctx.output_y_up();
        const int lw = layer.width, lh = layer.height;
        t0 = Clock::now();
        ScratchFloats source_plane(static_cast<size_t>(lw) * static_cast<size_t>(lh) * 4);
        std::vector<float>& source = source_plane.vec();
        // The source and the clean layer are flipped alike, so one index means the same texel in
        // both when they are subtracted.
        image_to_argb(layer, source, y_up);
        rep.lay_argb_ms = ms_since(t0);
        // Edge widths are given in full-resolution pixels and shrink with the preview: a softening
        // of 4 at a downsample of 0.5 becomes 2. The floor keeps the scale above zero.
        const float s = std::max(1e-6f, static_cast<float>(ctx.downsample_x()));
        const float soften = param_f(ctx, "uvproj_edge_soften") * s;
        const float choke = param_f(ctx, "uvproj_edge_choke") * s;
        const bool add_delta = ctx.get_choice("uvproj_rewrap_blend") == 0;
        const bool show_falloff = ctx.get_bool("uvproj_show_falloff");
        const bool punch = ctx.get_bool("uvproj_punch_alpha");
        const bool ofx = ctx.host_type() == 2;
        std::vector<float> coverage;
        bool gpu_rewrapped = false;

        if (!add_delta && !show_falloff) {
            // Replacing starts from an empty plate, so pixels the mesh does not cover end up clear
            // instead of showing the original picture.
            ParallelFill(plate.data(), plate.size(), 0.f);
            gpu_rewrapped = rewrap_into(m, plate, W, H, source, lw, lh, cam_p, soften, choke, ofx, false, gpu,
                                        rep.wanted_gpu, punch ? &coverage : nullptr, rep);
        } else {
            if (add_delta) warn_if_delta_needs_float(ctx);
            // Set for the whole branch, so also when the falloff view is on with the replacing
            // blend. The punch step below relies on it to know how the plate was made.
            rep.add_delta = true;
            // On the CPU kernels the rewrap's geometry comes first, so that
            // the clean unwrap, the falloff and the delta are made on the
            // texels its colours read alone.
            const bool gpu_rewrap = gpu && !show_falloff;
            const bool planned = !gpu_rewrap && !uv_reference_paths();
            uvr::RewrapPlanLease plan_lease;
            uvr::RewrapPlan& plan = plan_lease.plan();
            bool plan_drawn = false;
            const uint8_t* texels = nullptr;
            double plan_ms = 0.0;
            if (planned) {
                // Only the geometry is worked out here, without source colours. finish_rewrap
                // draws them later from the same plan, once source has been turned into the delta.
                // texels stays null when nothing is planned, and then every texel is processed.
                t0 = Clock::now();
                plan_drawn =
                    uvr::plan_rewrap(plan, W, H, nullptr, lw, lh, m.mesh->tris.data(), m.count, m.mesh->uvs.data(),
                                     m.xy.data(), m.vertices, m.flags.get(), &kDepthEnable, cam_p, soften, choke, true);
                uvr::mark_rewrap_reads(plan);
                texels = plan.texels.data();
                plan_ms = ms_since(t0);
            }
            const size_t lpx = static_cast<size_t>(lw) * static_cast<size_t>(lh);
            auto clean_plane = std::make_unique<ScratchFloats>(lpx * 4);
            std::vector<float>& clean = clean_plane->vec();
            const bool not_plate_size = lw != W || lh != H;
            // The clean reference must match the source texel for texel. With a 1920 x 1080 plate
            // and a 2048 x 2048 source, unwrapping the plate would give the wrong size, so a 2048
            // x 2048 clean layer is required. At equal sizes the plate's own unwrap serves, unless
            // the managed layer is chosen.
            if (managed_clean || not_plate_size) {
                t0 = Clock::now();
                const hostweave::ImageBuf cl = ctx.get_layer("uvproj_clean_layer");
                if (!cl.valid || !cl.usable() || cl.width != lw || cl.height != lh)
                    throw std::runtime_error(not_plate_size ? kNotPlateSizeText : kManagedCleanText);
                image_to_argb(cl, clean, y_up);
                rep.shared_clean = true;
                rep.clean_get_ms = ms_since(t0);
            } else {
                t0 = Clock::now();
                if (map) {
                    ParallelFill(clean.data(), clean.size(), 0.f);
                    render_half_atlas(*map, plate.data(), W, H, m.xy.data(), clean.data());
                    rep.unwrap_path = 2;
                } else {
                    rep.unwrap_path = unwrap_into(m, plate, W, H, clean, gpu && !show_falloff, rep, texels);
                }
                rep.unwrap_ms = ms_since(t0);
            }
            ScratchFloats falloff_plane(lpx);
            std::vector<float>& falloff = falloff_plane.vec();
            auto table = get_vez_falloff_static(model, m.mesh->tris.data(), m.count, m.mesh->uvs.data(), lw, lh,
                                                &rep.fo_stat_ms);
            if (table) {
                t0 = Clock::now();
                UVBuildFalloffAtlas(falloff.data(), *table, m.mesh->tris.data(), m.count, m.mesh->uvs.data(),
                                    m.xy.data(), cam_p, vertex_count, m.flags.get(), W, H, fw, fc, fg, fa, texels,
                                    uvr::kTexelRead, false);
                rep.fo_atlas_ms = ms_since(t0);
            } else {
                // Without a table the delta is applied at full weight everywhere.
                ParallelFill(falloff.data(), falloff.size(), 1.f);
            }
            t0 = Clock::now();
            for_pixel_rows(lw, lh, [&](size_t first, size_t end) {
                for (size_t i = first; i < end; ++i) {
                    if (texels && texels[i] < uvr::kTexelRead) {  // never read
                        // Most of the atlas is never read: its marks are
                        // passed over eight at a time.
                        i = uvr::skip_marks_below(texels, i, end, uvr::kTexelRead);
                        // The loop's own increment still runs, so the next texel looked at is the
                        // one after the index just stored.
                        continue;
                    }
                    const float f = finite_or_zero(falloff[i]);
                    float* t = source.data() + 4 * i;
                    if (show_falloff) {
                        t[0] = t[1] = t[2] = t[3] = f;
                        continue;
                    }
                    const float a = t[0];
                    // Where the layer is clear there is no paint, so the delta is zero and the
                    // plate shows through. Without this the clean colour would be subtracted from
                    // it.
                    if (!(a > 0.f)) {
                        t[0] = t[1] = t[2] = t[3] = 0.f;
                        continue;
                    }
                    const float* c = clean.data() + 4 * i;
                    const float ca = c[0];
                    // The clean colour is scaled down when the source covers less than it, so that
                    // partial coverage is not taken for darkening. With a = 0.5, ca = 1, source
                    // red 0.4 and clean red 0.6, k is 0.5 and the red delta is f * (0.4 - 0.3) =
                    // 0.1 f. k never exceeds 1, and a nearly clear reference skips the division.
                    const float k = (ca > 1e-6f && a / ca < 1.f) ? a / ca : 1.f;
                    for (int ch = 0; ch < 4; ++ch) t[ch] = f * (t[ch] - k * c[ch]);
                }
            });
            rep.delta_ms = ms_since(t0);
            // Handed back before the delta plane is taken, so the two need not be held at the same
            // time.
            clean_plane.reset();

            ScratchFloats delta_plane(px * 4);
            std::vector<float>& delta = delta_plane.vec();
            // Outside the reach the rewrap draws nothing and nothing is read.
            fill_box(delta, W, reach, 0.f);
            if (planned) {
                t0 = Clock::now();
                // source now holds the delta, which is why this could not run together with the
                // planning. If the plan drew nothing, the delta plane keeps its zeros and the
                // plate is left alone.
                if (plan_drawn) uvr::finish_rewrap(plan, delta.data(), source.data(), false);
                rep.rewrap_ms = plan_ms + ms_since(t0);
                rep.rewrap_path = rep.wanted_gpu ? 3 : 2;
            } else {
                gpu_rewrapped = rewrap_into(m, delta, W, H, source, lw, lh, cam_p, soften, choke, false, true,
                                            gpu_rewrap, rep.wanted_gpu, punch ? &coverage : nullptr, rep);
            }
            t0 = Clock::now();
            hostweave::ParallelRange(reach.y1 - reach.y0, [&](int r0, int r1) {
                for (int y = reach.y0 + r0; y < reach.y0 + r1; ++y) {
                    const size_t first = static_cast<size_t>(y) * static_cast<size_t>(W) + reach.x0;
                    const size_t end = static_cast<size_t>(y) * static_cast<size_t>(W) + reach.x1;
                    // The plate's colours are dimmed so the falloff stands out: 0.5 becomes 0.15,
                    // and a full weight then adds 1 to it. Alpha is not dimmed.
                    if (show_falloff)
                        for (size_t i = first; i < end; ++i)
                            for (int ch = 1; ch < 4; ++ch) plate[4 * i + ch] *= 0.3f;
                    for (size_t i = first; i < end; ++i) {
                        const float* d = delta.data() + 4 * i;
                        // Pixels with no delta are passed over, so their alpha is not even clamped
                        // and they keep their exact values.
                        if (d[0] == 0.f && d[1] == 0.f && d[2] == 0.f && d[3] == 0.f) continue;
                        float* p = plate.data() + 4 * i;
                        // Alpha is held to [0, 1], but the colours are not: the sum may go above 1
                        // or below 0 and is kept that way.
                        p[0] = std::clamp(p[0] + finite_or_zero(d[0]), 0.f, 1.f);
                        for (int ch = 1; ch < 4; ++ch) p[ch] += finite_or_zero(d[ch]);
                    }
                }
            });
            rep.add_ms = ms_since(t0);
        }

        // Skipped for the falloff view, whose plate is a diagnostic picture.
        if (punch && !(rep.add_delta && show_falloff)) {
            t0 = Clock::now();
            // When the GPU did not deliver a coverage plane of the frame's size, it is drawn here:
            // a single white texel goes through the same mesh, softening and choke, so the alpha
            // that lands in each pixel is its coverage.
            if (!(gpu_rewrapped && coverage.size() == px)) {
                std::vector<float> white(4, 1.f);
                ScratchFloats matte_plane(px * 4);
                std::vector<float>& matte = matte_plane.vec();
                ParallelFill(matte.data(), matte.size(), 0.f);
                UVProjectRewrap(matte.data(), W, H, white.data(), 1, 1, m.mesh->tris.data(), m.count,
                                m.mesh->uvs.data(), m.xy.data(), vertex_count, m.flags.get(), &kDepthEnable, cam_p,
                                soften, choke, false, false);
                coverage.resize(px);
                for (size_t i = 0; i < px; ++i) coverage[i] = matte[4 * i];
            }
            for_pixel_rows(W, H, [&](size_t first, size_t end) {
                for (size_t i = first; i < end; ++i) {
                    const float cv = coverage[i];
                    const float c = std::isfinite(cv) ? std::clamp(cv, 0.f, 1.f) : 0.f;
                    float* p = plate.data() + 4 * i;
                    // After a delta the plate still has its own alpha, so coverage replaces it.
                    // After a replacing rewrap the smaller of the two is kept: alpha 0.6 under
                    // coverage 0.8 stays 0.6, where the delta branch would give 0.8.
                    const float m_ = rep.add_delta ? c : std::min(std::clamp(finite_or_zero(p[0]), 0.f, 1.f), c);
                    p[0] = m_;
                    if (ofx) {
                        for (int ch = 1; ch < 4; ++ch) p[ch] *= m_;
                    } else if (m_ < 1e-4f) {
                        // For other hosts the colours stay unmultiplied, and pixels that are all
                        // but clear are set to black so no hidden colour remains in them.
                        p[1] = p[2] = p[3] = 0.f;
                    }
                }
            });
            rep.punch_ms = ms_since(t0);
        }
    }

    t0 = Clock::now();
    // With box_only the plate was packed inside the box alone. Writing the whole plane back would
    // put stale pool values into the rest of the image.
    if (box_only && result == &plate)
        argb_box_to_image(plate, output, reach);
    else
        argb_to_image(*result, output, mode == 1 && ctx.output_y_up());
    rep.wb_ms = ms_since(t0);
    return mode == 1;
}

// Draws the model's UV layout over the image: mode 1 stamps vertices, other modes draw edges. A
// table of unexpected shape draws nothing. Triangles are drawn one by one, so shared edges and
// overlapping stamps blend repeatedly: at opacity 0.5, two stamps cover a pixel by 0.75.
void draw_uv_mesh(hostweave::RenderContext& ctx, hostweave::ImageBuf& image, const VezModel& model,
                  int display_mode, float r, float g, float b, float opacity, float vertex_size,
                  float wire_thickness, int every_n) {
    if (!image.usable()) return;
    const int W = image.width, H = image.height;
    const bool y_up = ctx.output_y_up();
    // At least 1, since it divides the vertex index below; 4 keeps vertices 0, 4, 8 and so on.
    const int every = std::max(1, every_n);
    auto radius = [](float v) {
        // A size of 5 gives lround(2.5) = 3, and the least size of 0.5 gives 0, a single pixel.
        // Sizes that are not finite count as 0.5.
        const float s = std::isfinite(v) ? std::clamp(v, 0.5f, 1e4f) : 0.5f;
        return std::max(0L, std::lround(s * 0.5f));
    };
    const long dot_r = radius(vertex_size), line_r = radius(wire_thickness);
    // UVs may lie far outside the frame, so an edge could ask for millions of steps. This bounds
    // the work for one edge: 6000 steps at 1920 x 1080.
    const long cap = 2L * (W + H);
    const float o = std::isfinite(opacity) ? std::clamp(opacity, 0.f, 1.f) : 0.f;
    const float cr = finite_or_zero(r), cg = finite_or_zero(g), cb = finite_or_zero(b);

    auto stamp = [&](long px, long py, long rad) {
        for (long j = -rad; j <= rad; ++j) {
            const long y = py + j;
            // Clipping is done for each pixel, so a stamp centred off the frame still draws the
            // part that falls inside.
            if (y < 0 || y >= H) continue;
            for (long k = -rad; k <= rad; ++k) {
                const long x = px + k;
                if (x < 0 || x >= W) continue;
                // Cuts the square to a disc: at radius 2 the offset (1, 1) gives 2 <= 4 and stays,
                // (2, 1) gives 5 and is left out.
                if (rad >= 1 && j * j + k * k > rad * rad) continue;
                hostweave::Pixel& p = image.at(static_cast<int32_t>(x), static_cast<int32_t>(y));
                p.r = (1.f - o) * p.r + o * cr;
                p.g = (1.f - o) * p.g + o * cg;
                p.b = (1.f - o) * p.b + o * cb;
                p.a = std::min(1.f, p.a + o);
            }
        }
    };

    const long T = model.triangles.cols() == 3 ? static_cast<long>(model.triangles.rows()) : 0;
    // UVs are stored by corner, not by vertex: corner c of triangle t is row 3 * t + c, so three
    // rows a triangle are needed.
    if (T <= 0 || model.triangle_uvs.rows() < 3 * T || model.triangle_uvs.cols() < 2) return;
    for (long t = 0; t < T; ++t) {
        long cx[3], cy[3];
        bool ok = true;
        for (int c = 0; c < 3; ++c) {
            const float u = model.triangle_uvs(3 * t + c, 0), v = model.triangle_uvs(3 * t + c, 1);
            if (!std::isfinite(u) || !std::isfinite(v) || std::fabs(u) > 1e4f || std::fabs(v) > 1e4f) ok = false;
            // v = 1 is the top row. With H = 1080 and v = 0.25, yy is 0.75 * 1079 = 809.25, which
            // gives row 809, or row 270 when the host counts rows upwards.
            const double yy = (1.0 - v) * (H - 1);
            cx[c] = std::lround(static_cast<double>(W - 1) * u);
            cy[c] = y_up ? std::lround((H - 1) - yy) : std::lround(yy);
        }
        if (!ok) continue;
        if (display_mode == 1) {
            for (int c = 0; c < 3; ++c)
                if (model.triangles(t, c) % every == 0) stamp(cx[c], cy[c], dot_r);
            continue;
        }
        for (int e = 0; e < 3; ++e) {
            const long x0 = cx[e], y0 = cy[e], x1 = cx[(e + 1) % 3], y1 = cy[(e + 1) % 3];
            // The longer axis sets the number of steps, so neighbouring stamps are at most about a
            // pixel apart while the cap is not reached. From (0, 0) to (10, 4) takes 10 steps, and
            // step 5 lands on (5, 2).
            const long d = std::max(std::labs(x1 - x0), std::labs(y1 - y0));
            // An edge that collapses to one pixel is marked with a dot, which also avoids dividing
            // by zero steps below.
            if (d == 0) {
                stamp(x0, y0, dot_r);
                continue;
            }
            const long s = std::min(d, cap);
            for (long i = 0; i <= s; ++i) {
                const long px = static_cast<long>(x0 + static_cast<double>(i) * (x1 - x0) / s + 0.5);
                const long py = static_cast<long>(y0 + static_cast<double>(i) * (y1 - y0) / s + 0.5);
                stamp(px, py, line_r);
            }
        }
    }
}

}  // namespace kx2

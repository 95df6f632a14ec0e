#include "beauty/zone_mask.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "beauty/beauty_raster_core.h"
#include "src/filters_scratch.h"
#include "src/parallel_range.h"

namespace kx2 {

namespace br = beauty_raster;

namespace {

// A set-up triangle of the depth buffer.
struct Drawn {
    br::Tri tri;
};

// A thread joins the drawing for this many rows when each band walks the
// whole triangle list (a few rows of a head already outweigh that), and for
// fewer when the triangles are in row order and a band looks up its own.
constexpr int kMaskRowsPerThread = 16;
constexpr int kSortedRowsPerThread = 4;

// fn(y0, y1, band box) over bands of rows [y0, y1) splitting rows [first,
// end), bands in parallel, a thread for every rows_per_thread rows; each
// band's box starts empty and is merged into `box` (when given) at the end.
template <class Fn>
void row_bands(int first, int end, int width, int height, int* box, Fn&& fn,
               int rows_per_thread = kMaskRowsPerThread) {
    std::mutex box_mtx;
    hostweave::ParallelRange(end - first, rows_per_thread, [&](int r0, int r1) {
        int band[4] = {width, height, -1, -1};
        fn(first + r0, first + r1, band);
        if (box == nullptr || band[2] < 0) return;
        std::lock_guard<std::mutex> lock(box_mtx);
        box[0] = std::min(box[0], band[0]);
        box[1] = std::min(box[1], band[1]);
        box[2] = std::max(box[2], band[2]);
        box[3] = std::max(box[3], band[3]);
    });
}

// fn(item with its rows clipped to the band, band box) for every item
// overlapping a band of rows, bands in parallel. Every pixel is written by
// one band only, and the writes (a minimum, a maximum) do not depend on the
// order of the triangles, so the result is that of drawing them one after
// another.
template <class Item, class Fn>
void draw_in_row_bands(const std::vector<Item>& items, int width, int height, int* box, Fn&& fn) {
    // Only the rows the items reach are split between the workers.
    int first = height, last = -1;
    for (const Item& d : items) first = std::min(first, d.tri.by0), last = std::max(last, d.tri.by1);
    first = std::max(first, 0), last = std::min(last, height - 1);
    row_bands(first, last + 1, width, height, box, [&](int y0, int y1, int* band) {
        for (const Item& d : items) {
            if (d.tri.by1 < y0 || d.tri.by0 >= y1) continue;
            Item part = d;
            part.tri.by0 = std::max(part.tri.by0, y0);
            part.tri.by1 = std::min(part.tri.by1, y1 - 1);
            fn(part, band);
        }
    });
}

// The set-up triangles among [0, triangle_count) that `make` accepts, made
// in parallel chunks (their order does not matter to the drawing).
template <class Item = Drawn, class Make>
std::vector<Item> set_up_triangles(int triangle_count, Make&& make) {
    std::vector<Item> items;
    // Grown once: vectors doubling their way up to a mesh's worth of
    // triangles copy it over and over.
    items.reserve(static_cast<size_t>(std::max(0, triangle_count)));
    std::mutex mtx;
    hostweave::ParallelRange(triangle_count, [&](int t0, int t1) {
        std::vector<Item> part;
        part.reserve(static_cast<size_t>(t1 - t0));
        for (int t = t0; t < t1; ++t) {
            Item d{};
            if (make(t, d)) part.push_back(d);
        }
        std::lock_guard<std::mutex> lock(mtx);
        items.insert(items.end(), part.begin(), part.end());
    });
    return items;
}

}  // namespace

namespace {

// The front (cull) triangles of the depth buffer, skip weights applied.
std::vector<Drawn> depth_items(int width, int height, const float* vertices_2d, const float* vertices_3d,
                               int vertex_count, const int* triangles, int triangle_count, bool cull,
                               const float* skip_weights, float skip_threshold) {
    return set_up_triangles(triangle_count, [&](int t, Drawn& d) {
        if (!br::setup(d.tri, triangles, t, vertex_count, vertices_2d, vertices_3d, width, height, cull)) return false;
        if (skip_weights == nullptr) return true;
        const int* idx = triangles + 3 * static_cast<int64_t>(t);
        return !(skip_weights[idx[0]] >= skip_threshold && skip_weights[idx[1]] >= skip_threshold &&
                 skip_weights[idx[2]] >= skip_threshold);
    });
}

template <class Item>
void draw_depth_items(float* depth, int width, int height, const std::vector<Item>& items) {
    draw_in_row_bands(items, width, height, nullptr, [&](const Item& d, int*) {
        br::draw_depth(d.tri, width, [&](size_t i, float z) {
            if (z < depth[i]) depth[i] = z;
        });
    });
}

}  // namespace

void build_depth_buffer(float* depth, int width, int height, const float* vertices_2d, const float* vertices_3d,
                        int vertex_count, const int* triangles, int triangle_count, bool cull,
                        const float* skip_weights, float skip_threshold) {
    if (depth == nullptr || width <= 0 || height <= 0) return;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    hostweave::filters_detail::ParallelFill(depth, n, br::kFarDepth);
    if (vertices_2d == nullptr || vertices_3d == nullptr || triangles == nullptr) return;
    draw_depth_items(depth, width, height,
                     depth_items(width, height, vertices_2d, vertices_3d, vertex_count, triangles, triangle_count, cull,
                                 skip_weights, skip_threshold));
}

namespace {

// The depth of the rows the items' pixel boxes reach (see build_depth_rows).
template <class Item>
void depth_rows_of(float* depth, int width, int height, const std::vector<Item>& items) {
    int y0 = height, y1 = -1;
    for (const Item& d : items) y0 = std::min(y0, d.tri.by0), y1 = std::max(y1, d.tri.by1);
    if (y1 < y0) return;
    const size_t row = static_cast<size_t>(width);
    hostweave::filters_detail::ParallelFill(depth + static_cast<size_t>(y0) * row,
                                            static_cast<size_t>(y1 - y0 + 1) * row, br::kFarDepth);
    draw_depth_items(depth, width, height, items);
}

// A set-up triangle of a mask mesh and its corners.
struct MeshPart {
    br::Tri tri;
    int32_t corner[3];
};

// The front faces with their corners, set up as build_depth_rows and
// prepare_mask_mesh (with depth) both set them up.
std::vector<MeshPart> mesh_parts(int width, int height, const float* vertices_2d, const float* vertices_3d,
                                 int vertex_count, const int* triangles, int triangle_count) {
    return set_up_triangles<MeshPart>(triangle_count, [&](int t, MeshPart& d) {
        if (!br::setup(d.tri, triangles, t, vertex_count, vertices_2d, vertices_3d, width, height, true)) return false;
        for (int k = 0; k < 3; ++k) d.corner[k] = triangles[3 * static_cast<int64_t>(t) + k];
        return true;
    });
}

// The mesh's triangles in order of their first row (a counting sort over
// the rows): a band of rows then finds its triangles without walking them
// all. The order in which triangles are drawn does not change a mask.
void fill_mesh(MaskMesh& mesh, const std::vector<MeshPart>& all) {
    const int rows = std::max(0, mesh.height);
    std::vector<uint32_t> start(static_cast<size_t>(rows) + 1, 0);
    for (const MeshPart& d : all) ++start[static_cast<size_t>(std::min(std::max(d.tri.by0, 0), rows - 1)) + 1];
    for (int y = 0; y < rows; ++y) start[static_cast<size_t>(y) + 1] += start[static_cast<size_t>(y)];
    mesh.tris.resize(all.size());
    mesh.corners.resize(3 * all.size());
    for (const MeshPart& d : all) {
        const size_t at = start[static_cast<size_t>(std::min(std::max(d.tri.by0, 0), rows - 1))]++;
        mesh.tris[at] = d.tri;
        std::copy(d.corner, d.corner + 3, mesh.corners.begin() + static_cast<std::ptrdiff_t>(3 * at));
    }
}

}  // namespace

void build_depth_rows(float* depth, int width, int height, const float* vertices_2d, const float* vertices_3d,
                      int vertex_count, const int* triangles, int triangle_count) {
    if (depth == nullptr || width <= 0 || height <= 0) return;
    if (vertices_2d == nullptr || vertices_3d == nullptr || triangles == nullptr) return;
    depth_rows_of(depth, width, height,
                  depth_items(width, height, vertices_2d, vertices_3d, vertex_count, triangles, triangle_count, true,
                              nullptr, 0.f));
}

void build_depth_rows_and_mesh(float* depth, MaskMesh& mesh, int width, int height, const float* vertices_2d,
                               const float* vertices_3d, int vertex_count, const int* triangles, int triangle_count) {
    mesh.tris.clear();
    mesh.corners.clear();
    mesh.width = std::max(0, width);
    mesh.height = std::max(0, height);
    mesh.depth = depth != nullptr && vertices_3d != nullptr ? depth : nullptr;
    if (depth == nullptr || width <= 0 || height <= 0) return;
    if (vertices_2d == nullptr || vertices_3d == nullptr || triangles == nullptr) return;
    const std::vector<MeshPart> all =
        mesh_parts(width, height, vertices_2d, vertices_3d, vertex_count, triangles, triangle_count);
    fill_mesh(mesh, all);
    // The depth from the mesh's triangles, which are in row order now.
    int first = height, last = -1, tallest = 0;
    for (const br::Tri& tri : mesh.tris)
        first = std::min(first, tri.by0), last = std::max(last, tri.by1), tallest = std::max(tallest, tri.by1 - tri.by0);
    if (last < first) return;
    const size_t row = static_cast<size_t>(width);
    hostweave::filters_detail::ParallelFill(depth + static_cast<size_t>(first) * row,
                                            static_cast<size_t>(last - first + 1) * row, br::kFarDepth);
    const std::vector<br::Tri>& tris = mesh.tris;
    const auto band = [&](int y0, int y1, int*) {
        const auto starts_before = [](const br::Tri& t, int y) { return t.by0 < y; };
        const auto begin = std::lower_bound(tris.begin(), tris.end(), y0 - tallest, starts_before);
        const auto end = std::lower_bound(begin, tris.end(), y1, starts_before);
        for (auto it = begin; it != end; ++it) {
            if (it->by1 < y0 || it->by0 >= y1) continue;
            br::Tri part = *it;
            part.by0 = std::max(part.by0, y0);
            part.by1 = std::min(part.by1, y1 - 1);
            br::draw_depth(part, width, [&](size_t i, float z) {
                if (z < depth[i]) depth[i] = z;
            });
        }
    };
    row_bands(first, last + 1, width, height, nullptr, band, kSortedRowsPerThread);
}

void prepare_mask_mesh(MaskMesh& mesh, const float* vertices_2d, const float* vertices_3d, int vertex_count,
                       const int* triangles, int triangle_count, int width, int height, const float* depth) {
    mesh.tris.clear();
    mesh.corners.clear();
    mesh.width = std::max(0, width);
    mesh.height = std::max(0, height);
    const bool use_depth = depth != nullptr && vertices_3d != nullptr;
    mesh.depth = use_depth ? depth : nullptr;
    if (vertices_2d == nullptr || triangles == nullptr || mesh.width == 0 || mesh.height == 0) return;
    fill_mesh(mesh, mesh_parts(width, height, vertices_2d, use_depth ? vertices_3d : nullptr, vertex_count, triangles,
                               triangle_count));
}

void draw_mesh_mask(ZoneMask& mask, const float* weights, const MaskMesh& mesh, int box[4]) {
    const int width = mask.width, height = mask.height;
    if (width <= 0 || height <= 0 || mask.data.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return;
    if (width != mesh.width || height != mesh.height || weights == nullptr) return;
    const float* depth = mesh.depth;
    const bool use_depth = depth != nullptr;
    float* out = mask.data.data();
    // The triangles with a weight above 0 at a corner, and the rows they
    // reach: only those rows are split between the workers.
    thread_local std::vector<uint32_t> drawn;
    drawn.clear();
    int first = height, last = -1;
    // With the triangles in order of their first row (as the mesh makers
    // leave them), a band's triangles are those from the first that can
    // reach it to the first that starts below it.
    bool by_rows = true;
    int tallest = 0;
    for (size_t t = 0; t < mesh.tris.size(); ++t) {
        const int32_t* corner = mesh.corners.data() + 3 * t;
        if (!(br::clean_weight(weights[corner[0]]) > 0.f || br::clean_weight(weights[corner[1]]) > 0.f ||
              br::clean_weight(weights[corner[2]]) > 0.f))
            continue;
        const br::Tri& tri = mesh.tris[t];
        if (!drawn.empty() && tri.by0 < mesh.tris[drawn.back()].by0) by_rows = false;
        drawn.push_back(static_cast<uint32_t>(t));
        first = std::min(first, tri.by0), last = std::max(last, tri.by1);
        tallest = std::max(tallest, tri.by1 - tri.by0);
    }
    first = std::max(first, 0), last = std::min(last, height - 1);
    const std::vector<uint32_t>& list = drawn;
    // Every pixel is written by one band only, and a maximum does not depend
    // on the order of the triangles.
    const auto draw_band = [&](int y0, int y1, int* band) {
        size_t begin = 0, end = list.size();
        if (by_rows) {
            const auto starts_before = [&](uint32_t t, int y) { return mesh.tris[t].by0 < y; };
            begin = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), y0 - tallest, starts_before) -
                                        list.begin());
            end = static_cast<size_t>(std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(begin), list.end(),
                                                       y1, starts_before) -
                                      list.begin());
        }
        for (size_t i = begin; i < end; ++i) {
            const uint32_t t = list[i];
            const br::Tri& tri = mesh.tris[t];
            if (tri.by1 < y0 || tri.by0 >= y1) continue;
            const int32_t* corner = mesh.corners.data() + 3 * t;
            float w[3];
            for (int k = 0; k < 3; ++k) w[k] = br::clean_weight(weights[corner[k]]);
            br::Tri part = tri;
            part.by0 = std::max(part.by0, y0);
            part.by1 = std::min(part.by1, y1 - 1);
            bool raised = false;
            br::draw_mask(
                part, w, width, use_depth, [&](size_t i) { return depth[i]; },
                [&](size_t i, float v) {
                    out[i] = std::max(out[i], v);
                    raised = raised || v > 0.f;
                });
            if (!raised) continue;
            // The triangle's pixel box (rows clipped to the band) holds every
            // pixel it set above 0.
            band[0] = std::min(band[0], part.bx0);
            band[1] = std::min(band[1], part.by0);
            band[2] = std::max(band[2], part.bx1);
            band[3] = std::max(band[3], part.by1);
        }
    };
    row_bands(first, last + 1, width, height, box, draw_band, by_rows ? kSortedRowsPerThread : kMaskRowsPerThread);
}

namespace {

// Weight sets one draw_mesh_masks loop draws at most: one bit each in a
// triangle's set.
constexpr int kMaxTargets = 32;

// {x0, y0, x1, y1} widened over another box.
void widen(int box[4], const int by[4]) {
    box[0] = std::min(box[0], by[0]);
    box[1] = std::min(box[1], by[1]);
    box[2] = std::max(box[2], by[2]);
    box[3] = std::max(box[3], by[3]);
}

// Bit k set when weight set k has a weight above 0 at a corner of the
// triangle whose corners are `corner`.
uint32_t weight_sets(const float* const* weights, int count, const int32_t* corner) {
    uint32_t sets = 0;
    for (int k = 0; k < count; ++k) {
        const float* w = weights[k];
        if (w == nullptr) continue;
        if (br::clean_weight(w[corner[0]]) > 0.f || br::clean_weight(w[corner[1]]) > 0.f ||
            br::clean_weight(w[corner[2]]) > 0.f)
            sets |= uint32_t{1} << k;
    }
    return sets;
}

// The sets of every triangle of the mesh, and the rows the drawn ones
// reach: first, last and the most rows one spans past its first.
struct MeshSets {
    std::vector<uint32_t> sets;
    int first = 0, last = -1, tallest = 0;
};

MeshSets mesh_sets(const float* const* weights, int count, const MaskMesh& mesh) {
    MeshSets m;
    const int tris = static_cast<int>(mesh.tris.size());
    m.sets.assign(static_cast<size_t>(tris), 0);
    m.first = mesh.height;
    std::mutex mtx;
    hostweave::ParallelRange(tris, [&](int t0, int t1) {
        int first = mesh.height, last = -1, tallest = 0;
        for (int t = t0; t < t1; ++t) {
            const uint32_t sets = weight_sets(weights, count, mesh.corners.data() + 3 * static_cast<size_t>(t));
            m.sets[static_cast<size_t>(t)] = sets;
            if (sets == 0) continue;
            const br::Tri& tri = mesh.tris[static_cast<size_t>(t)];
            first = std::min(first, tri.by0), last = std::max(last, tri.by1);
            tallest = std::max(tallest, tri.by1 - tri.by0);
        }
        std::lock_guard<std::mutex> lock(mtx);
        m.first = std::min(m.first, first), m.last = std::max(m.last, last);
        m.tallest = std::max(m.tallest, tallest);
    });
    return m;
}

bool in_window(const br::Tri& tri, const int window[4]) {
    return tri.bx0 >= window[0] && tri.by0 >= window[1] && tri.bx1 <= window[2] && tri.by1 <= window[3];
}

}  // namespace

void mesh_mask_windows(const float* const* weights, int count, const MaskMesh& mesh, int (*windows)[4]) {
    for (int k = 0; k < count; ++k) windows[k][0] = windows[k][1] = 0, windows[k][2] = windows[k][3] = -1;
    for (int at = 0; at < count; at += kMaxTargets) {
        const int part = std::min(kMaxTargets, count - at);
        const MeshSets m = mesh_sets(weights + at, part, mesh);
        for (size_t t = 0; t < m.sets.size(); ++t) {
            const br::Tri& tri = mesh.tris[t];
            const int box[4] = {tri.bx0, tri.by0, tri.bx1, tri.by1};
            for (uint32_t bits = m.sets[t]; bits != 0; bits &= bits - 1) {
                int* window = windows[at + __builtin_ctz(bits)];
                if (window[2] < 0)
                    std::copy(box, box + 4, window);
                else
                    widen(window, box);
            }
        }
    }
}

void draw_mesh_masks(MaskTarget* targets, int count, const MaskMesh& mesh) {
    if (count > kMaxTargets) {
        draw_mesh_masks(targets, kMaxTargets, mesh);
        draw_mesh_masks(targets + kMaxTargets, count - kMaxTargets, mesh);
        return;
    }
    const int width = mesh.width, height = mesh.height;
    for (int k = 0; k < count; ++k) {
        int* box = targets[k].box;
        box[0] = width, box[1] = height, box[2] = box[3] = -1;
    }
    if (count <= 0 || width <= 0 || height <= 0) return;
    const float* weights[kMaxTargets];
    for (int k = 0; k < count; ++k) weights[k] = targets[k].data != nullptr ? targets[k].weights : nullptr;
    const MeshSets m = mesh_sets(weights, count, mesh);
    // The bands clear the windows to be cleared, so every row of those must
    // be in one.
    int first = m.first, last = m.last;
    for (int k = 0; k < count; ++k)
        if (targets[k].clear && targets[k].data != nullptr && targets[k].window[2] >= targets[k].window[0])
            first = std::min(first, targets[k].window[1]), last = std::max(last, targets[k].window[3]);
    first = std::max(first, 0), last = std::min(last, height - 1);
    if (last < first) return;
    const std::vector<br::Tri>& tris = mesh.tris;
    const bool by_rows = std::is_sorted(tris.begin(), tris.end(),
                                        [](const br::Tri& a, const br::Tri& b) { return a.by0 < b.by0; });
    const float* depth = mesh.depth;
    const bool use_depth = depth != nullptr;
    std::mutex box_mtx;
    const auto band = [&](int r0, int r1) {
        const int y0 = first + r0, y1 = first + r1;
        for (int k = 0; k < count; ++k) {
            const MaskTarget& tg = targets[k];
            if (!tg.clear || tg.data == nullptr) continue;
            const int a = std::max(y0, tg.window[1]), b = std::min(y1 - 1, tg.window[3]);
            const size_t cols = static_cast<size_t>(std::max(0, tg.window[2] - tg.window[0] + 1));
            for (int y = a; y <= b; ++y)
                std::fill_n(tg.data + static_cast<size_t>(y - tg.window[1]) * tg.stride, cols, 0.f);
        }
        int boxes[kMaxTargets][4];
        for (int k = 0; k < count; ++k) boxes[k][0] = width, boxes[k][1] = height, boxes[k][2] = boxes[k][3] = -1;
        size_t begin = 0, end = tris.size();
        if (by_rows) {
            const auto starts_before = [](const br::Tri& t, int y) { return t.by0 < y; };
            begin = static_cast<size_t>(std::lower_bound(tris.begin(), tris.end(), y0 - m.tallest, starts_before) -
                                        tris.begin());
            end = static_cast<size_t>(
                std::lower_bound(tris.begin() + static_cast<std::ptrdiff_t>(begin), tris.end(), y1, starts_before) -
                tris.begin());
        }
        // The drawing sets of a triangle: their targets and corner weights
        // side by side, so a pixel's values for all of them come in one
        // vector loop.
        int active[kMaxTargets];
        alignas(32) float w0[kMaxTargets], w1[kMaxTargets], w2[kMaxTargets], values[kMaxTargets];
        for (size_t t = begin; t < end; ++t) {
            const uint32_t sets = m.sets[t];
            if (sets == 0) continue;
            const br::Tri& tri = tris[t];
            if (tri.by1 < y0 || tri.by0 >= y1) continue;
            const int32_t* corner = mesh.corners.data() + 3 * t;
            int n = 0;
            for (uint32_t bits = sets; bits != 0; bits &= bits - 1) {
                const int k = __builtin_ctz(bits);
                if (!in_window(tri, targets[k].window)) continue;  // never written outside its window
                const float* weights_k = targets[k].weights;
                w0[n] = br::clean_weight(weights_k[corner[0]]);
                w1[n] = br::clean_weight(weights_k[corner[1]]);
                w2[n] = br::clean_weight(weights_k[corner[2]]);
                active[n++] = k;
            }
            if (n == 0) continue;
            br::Tri part = tri;
            part.by0 = std::max(part.by0, y0);
            part.by1 = std::min(part.by1, y1 - 1);
            uint32_t raised = 0;
            for (int y = part.by0; y <= part.by1; ++y) {
                for (int x = part.bx0; x <= part.bx1; ++x) {
                    const size_t index = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
                    float a[4], b[4], c[4];
                    const int samples = br::mask_samples(
                        part, x, y, index, use_depth, [&](size_t i) { return depth[i]; }, a, b, c);
                    if (samples == 0) continue;
                    br::mask_values(a, b, c, samples, w0, w1, w2, n, values);
                    for (int j = 0; j < n; ++j) {
                        const MaskTarget& tg = targets[active[j]];
                        const float v = values[j];
                        float& out = tg.data[static_cast<size_t>(y - tg.window[1]) * tg.stride +
                                             static_cast<size_t>(x - tg.window[0])];
                        out = std::max(out, v);
                        if (v > 0.f) raised |= uint32_t{1} << j;
                    }
                }
            }
            // The triangle's pixel box (rows clipped to the band) holds every
            // pixel it set above 0.
            const int part_box[4] = {part.bx0, part.by0, part.bx1, part.by1};
            for (int j = 0; j < n; ++j)
                if (raised & (uint32_t{1} << j)) widen(boxes[active[j]], part_box);
        }
        std::lock_guard<std::mutex> lock(box_mtx);
        for (int k = 0; k < count; ++k)
            if (boxes[k][2] >= 0) widen(targets[k].box, boxes[k]);
    };
    hostweave::ParallelRange(last - first + 1, by_rows ? kSortedRowsPerThread : kMaskRowsPerThread, band);
}

void draw_vertex_mask(ZoneMask& mask, const float* weights, const float* vertices_2d, const float* vertices_3d,
                      int vertex_count, const int* triangles, int triangle_count, const float* depth, int box[4]) {
    if (mask.width <= 0 || mask.height <= 0 ||
        mask.data.size() != static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height))
        return;
    if (weights == nullptr || vertices_2d == nullptr || triangles == nullptr) return;
    MaskMesh mesh;
    prepare_mask_mesh(mesh, vertices_2d, vertices_3d, vertex_count, triangles, triangle_count, mask.width,
                      mask.height, depth);
    draw_mesh_mask(mask, weights, mesh, box);
}

void rasterize_vertex_mask(ZoneMask& mask, const float* weights, const float* vertices_2d,
                           const float* vertices_3d, int vertex_count, const int* triangles,
                           int triangle_count, int width, int height, const float* depth) {
    mask.width = std::max(0, width);
    mask.height = std::max(0, height);
    // Cleared over the row workers: a frame-sized mask is megabytes.
    mask.data.resize(static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height));
    hostweave::filters_detail::ParallelFill(mask.data.data(), mask.data.size(), 0.f);
    int box[4] = {mask.width, mask.height, -1, -1};
    draw_vertex_mask(mask, weights, vertices_2d, vertices_3d, vertex_count, triangles, triangle_count, depth, box);
}

void shift_mask_box(ZoneMask& mask, float dx, float dy, int box[4]) {
    if (dx == 0.f && dy == 0.f) return;
    const int w = mask.width, h = mask.height;
    if (w <= 0 || h <= 0 || mask.data.size() != static_cast<size_t>(w) * static_cast<size_t>(h)) return;
    dx = br::finite_shift(dx);
    dy = br::finite_shift(dy);
    const int bx0 = std::max(0, box[0]), by0 = std::max(0, box[1]);
    const int bx1 = std::min(w - 1, box[2]), by1 = std::min(h - 1, box[3]);
    if (bx1 < bx0 || by1 < by0) return;  // all zeros: they stay zeros
    // A pixel reads the source around (x - dx, y - dy): only those within a
    // pixel of the box can read a value other than 0.
    auto reach = [](int lo, int hi, float d, int size, int out[2]) {
        const double a = std::floor(static_cast<double>(lo) - 1.0 + d), b = std::ceil(static_cast<double>(hi) + 1.0 + d);
        out[0] = static_cast<int>(std::max(0.0, std::min(a, static_cast<double>(size))));
        out[1] = static_cast<int>(std::max(-1.0, std::min(b, static_cast<double>(size - 1))));
    };
    int xs[2], ys[2];
    reach(bx0, bx1, dx, w, xs);
    reach(by0, by1, dy, h, ys);
    // The rows and columns to write: the box (its values move away) and
    // where they move to.
    const int rx0 = std::min(bx0, xs[0]), rx1 = std::max(bx1, xs[1]);
    const int ry0 = std::min(by0, ys[0]), ry1 = std::max(by1, ys[1]);
    const int bw = bx1 - bx0 + 1;
    std::vector<float> src(static_cast<size_t>(bw) * static_cast<size_t>(by1 - by0 + 1));
    for (int y = by0; y <= by1; ++y)
        std::copy_n(mask.data.data() + static_cast<size_t>(y) * w + bx0, bw,
                    src.data() + static_cast<size_t>(y - by0) * bw);
    auto at = [&](int x, int y) -> float {
        if (x < bx0 || x > bx1 || y < by0 || y > by1) return 0.f;
        return src[static_cast<size_t>(y - by0) * bw + static_cast<size_t>(x - bx0)];
    };
    hostweave::ParallelRange(ry1 - ry0 + 1, [&](int r0, int r1) {
        for (int y = ry0 + r0; y < ry0 + r1; ++y)
            for (int x = rx0; x <= rx1; ++x)
                mask.data[static_cast<size_t>(y) * w + x] = br::shifted_sample_with(
                    w, h, static_cast<double>(x) - dx, static_cast<double>(y) - dy, at);
    });
    box[0] = rx0, box[1] = ry0, box[2] = rx1, box[3] = ry1;
}

void shift_mask(ZoneMask& mask, float dx, float dy) {
    if (dx == 0.f && dy == 0.f) return;
    const int w = mask.width, h = mask.height;
    if (w <= 0 || h <= 0 || mask.data.size() != static_cast<size_t>(w) * static_cast<size_t>(h)) return;
    dx = br::finite_shift(dx);
    dy = br::finite_shift(dy);
    const std::vector<float> src = mask.data;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            mask.data[static_cast<size_t>(y) * w + x] = br::shifted_sample(
                src.data(), w, h, static_cast<double>(x) - dx, static_cast<double>(y) - dy);
}

}  // namespace kx2

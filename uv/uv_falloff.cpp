// Falloff tables: the static distance table per atlas size and the per-frame
// weight atlas (boundary and aperture ramps, grazing angle, occlusion).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <cmath>
#include <cstring>
#include <vector>

#include "src/parallel_range.h"
#include "src/filters_scratch.h"
#include "uv/UVProjection.h"
#include "uv/uv_raster_common.h"
#include "uv/uv_row_span.h"
#include "uv/uv_triangle_bins.h"

using namespace kx2::uvr;

namespace {

constexpr float kDiag = 1.4142135f;

// Barycentric weights of (px, py) in the atlas triangle; e is its doubled area.
inline void bary(float x0, float y0, float x1, float y1, float x2, float y2, float e, float px,
                 float py, float& w0, float& w1, float& w2) {
    w0 = ((y2 - py) * (x1 - px) - (y1 - py) * (x2 - px)) / e;
    w1 = ((y0 - py) * (x2 - px) - (y2 - py) * (x0 - px)) / e;
    w2 = 1.0f - w0 - w1;
}

// Grows the cells reached from the stack through cells where pass(i) holds.
template <typename Pass>
void flood4(std::vector<int64_t>& stack, uint8_t* mark, int w, int h, Pass pass) {
    while (!stack.empty()) {
        const int64_t i = stack.back();
        stack.pop_back();
        const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
        const int64_t nb[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1,
                               y + 1 < h ? i + w : -1};
        for (int64_t j : nb) {
            if (j < 0 || mark[j] || !pass(j)) continue;
            mark[j] = 1;
            stack.push_back(j);
        }
    }
}


// The triangles a pass draws in atlas coordinates (usable indices and
// flags, a doubled area of at least kMinDoubledArea, a box on the atlas):
// each one's index, doubled area and box, in mesh order, and the bands of
// rows their boxes reach.
struct AtlasDrawList {
    std::vector<int> ids;
    std::vector<float> areas;
    std::vector<Box> boxes;
    BandBins bins;
};

void gather_atlas_triangles(const int* triangles, int triangle_count, const float* triangle_uvs, int vertex_count,
                            const bool* vertex_flags, int W, int H, bool limit, AtlasDrawList& list) {
    list.ids.clear();
    list.areas.clear();
    list.boxes.clear();
    for (int t = 0; t < triangle_count; ++t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        if (!indices_ok(tri, vertex_count) || !flags_ok(vertex_flags, tri)) continue;
        const float* uv = triangle_uvs + 6 * static_cast<size_t>(t);
        const float x0 = atlas_x(uv[0], W), y0 = atlas_y(uv[1], H);
        const float x1 = atlas_x(uv[2], W), y1 = atlas_y(uv[3], H);
        const float x2 = atlas_x(uv[4], W), y2 = atlas_y(uv[5], H);
        const float e = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
        if (!(std::fabs(e) >= kMinDoubledArea)) continue;
        Box b;
        if (!clamp_box(x0, x1, x2, y0, y1, y2, W, H, limit, b)) continue;
        list.ids.push_back(t);
        list.areas.push_back(e);
        list.boxes.push_back(b);
    }
    bin_boxes_by_rows(list.boxes, H, list.bins, kAtlasBandRows);
}

// Rows of a plane split over the row workers: fn(first, end) on index ranges.
template <typename Fn>
void for_rows(int w, int h, Fn fn) {
    hostweave::ParallelRange(h, [&](int y0, int y1) {
        fn(static_cast<size_t>(y0) * static_cast<size_t>(w), static_cast<size_t>(y1) * static_cast<size_t>(w));
    });
}

// The chamfer distance's two raster passes over the row workers. A cell
// reads its left neighbour and the three cells above it (the mirror in the
// backward pass), all of them at a smaller or equal u = x + y: cut into
// tiles of rows and of u, a tile reads only itself, the tile before it in u,
// the one above and the one above that, so the tiles run as a wavefront
// (tile (a, b) at step a + b). Every cell sees the neighbour values the
// one-thread passes give it and the result is the same to the bit.
constexpr int kTileRows = 64, kTileSpan = 256;

class Wavefront {
public:
    Wavefront(int w, int h)
        : w_(w), h_(h), spans_((w + h - 1 + kTileSpan - 1) / kTileSpan), bands_((h + kTileRows - 1) / kTileRows) {
        for (int step = 0; step <= spans_ + bands_ - 2; ++step)
            for (int band = 0; band < bands_; ++band)
                if (step - band >= 0 && step - band < spans_) order_.push_back(band * spans_ + step - band);
    }

    // cell(px, py) for every cell in pass coordinates (the backward pass
    // mirrors x and y), each after every cell it reads.
    template <typename Cell>
    void run(Cell cell) {
        const size_t n = order_.size();
        std::unique_ptr<std::atomic<uint8_t>[]> done(new std::atomic<uint8_t>[n]);
        for (size_t i = 0; i < n; ++i) done[i].store(0, std::memory_order_relaxed);
        auto wait = [&](int band, int span) {
            if (band < 0 || span < 0) return;
            const std::atomic<uint8_t>& d = done[static_cast<size_t>(band) * spans_ + span];
            for (int spins = 0; d.load(std::memory_order_acquire) == 0; ++spins) {
                if (spins < 64)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        };
        hostweave::ParallelInOrder(static_cast<int>(n), [&](int i) {
            const int t = order_[static_cast<size_t>(i)];
            const int band = t / spans_, span = t % spans_;
            wait(band, span - 1);
            wait(band - 1, span);
            wait(band - 1, span - 1);
            const int u0 = span * kTileSpan, u1 = u0 + kTileSpan;
            for (int py = band * kTileRows; py < std::min(h_, (band + 1) * kTileRows); ++py)
                for (int px = std::max(0, u0 - py); px < std::min(w_, u1 - py); ++px) cell(px, py);
            done[static_cast<size_t>(t)].store(1, std::memory_order_release);
        });
    }

private:
    int w_, h_, spans_, bands_;
    std::vector<int> order_;  // tiles (band * spans + span) by step
};

// The chamfer distance of in into out (both w x h).
void inward_distance(const float* in, float* out, int w, int h) {
    auto at = [&](int x, int y) -> float& { return out[static_cast<size_t>(y) * w + x]; };
    Wavefront wave(w, h);
    wave.run([&](int x, int y) {
        float& o = at(x, y);
        o = in[static_cast<size_t>(y) * w + x] >= 0.5f ? 1e9f : 0.0f;
        if (!(o > 0.0f)) return;
        if (y == 0) {
            if (x > 0) o = std::min(o, at(x - 1, y) + 1.0f);
            return;
        }
        if (x > 0) {
            o = std::min(o, at(x - 1, y) + 1.0f);
            o = std::min(o, at(x - 1, y - 1) + kDiag);
        }
        o = std::min(o, at(x, y - 1) + 1.0f);
        if (x + 1 < w) o = std::min(o, at(x + 1, y - 1) + kDiag);
    });
    wave.run([&](int px, int py) {
        const int x = w - 1 - px, y = h - 1 - py;
        float& o = at(x, y);
        if (!(o > 0.0f)) return;
        if (y == h - 1) {
            if (x + 1 < w) o = std::min(o, at(x + 1, y) + 1.0f);
            return;
        }
        if (x + 1 < w) {
            o = std::min(o, at(x + 1, y) + 1.0f);
            o = std::min(o, at(x + 1, y + 1) + kDiag);
        }
        o = std::min(o, at(x, y + 1) + 1.0f);
        if (x > 0) o = std::min(o, at(x - 1, y + 1) + kDiag);
    });
}

}  // namespace

void InwardDistance(const std::vector<float>& in, std::vector<float>& out, int width, int height) {
    out.resize(in.size());
    if (width < 1 || height < 1 || in.size() < static_cast<size_t>(width) * height) {
        for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] >= 0.5f ? 1e9f : 0.0f;
        return;
    }
    const size_t n = static_cast<size_t>(width) * height;
    for (size_t i = n; i < in.size(); ++i) out[i] = in[i] >= 0.5f ? 1e9f : 0.0f;
    inward_distance(in.data(), out.data(), width, height);
}

void UVBuildFalloffStatic(UVFalloffStatic& table, int width, int height, const int* triangles,
                          int triangle_count, const float* triangle_uvs, const float* rest_xyz,
                          int vertex_count) {
    table.built = false;
    table.width = width;
    table.height = height;
    table.boundary_distance.clear();
    if (!rest_xyz || !triangles || !triangle_uvs || width < 2 || height < 2 ||
        triangle_count < 1 || vertex_count < 1)
        return;
    const int w = width, h = height;
    const size_t n = static_cast<size_t>(w) * h;

    float mn[3] = {rest_xyz[0], rest_xyz[1], rest_xyz[2]}, mx[3] = {mn[0], mn[1], mn[2]};
    for (int v = 0; v < vertex_count; ++v)
        for (int c = 0; c < 3; ++c) {
            mn[c] = std::min(mn[c], rest_xyz[3 * v + c]);
            mx[c] = std::max(mx[c], rest_xyz[3 * v + c]);
        }
    const float ext = std::max(mx[0] - mn[0], std::max(mx[1] - mn[1], mx[2] - mn[2]));
    table.head_extent = ext > 0.0f && std::isfinite(ext) ? ext : 1.0f;

    // Model units per atlas texel, per vertex.
    std::vector<double> sum_s(vertex_count, 0.0), sum_a(vertex_count, 0.0);
    for (int t = 0; t < triangle_count; ++t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        if (!indices_ok(tri, vertex_count)) continue;
        const float* uv = triangle_uvs + 6 * static_cast<size_t>(t);
        const float x0 = atlas_x(uv[0], w), y0 = atlas_y(uv[1], h);
        const float x1 = atlas_x(uv[2], w), y1 = atlas_y(uv[3], h);
        const float x2 = atlas_x(uv[4], w), y2 = atlas_y(uv[5], h);
        const double a2 = std::fabs(static_cast<double>((x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0)));
        if (!(a2 >= 1e-6)) continue;
        const float* p0 = rest_xyz + 3 * tri[0];
        const float* p1 = rest_xyz + 3 * tri[1];
        const float* p2 = rest_xyz + 3 * tri[2];
        const double ux = p1[0] - p0[0], uy = p1[1] - p0[1], uz = p1[2] - p0[2];
        const double vx = p2[0] - p0[0], vy = p2[1] - p0[1], vz = p2[2] - p0[2];
        const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
        const double a = 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
        const double s = a2 / 2.0 > 1e-9 ? std::sqrt(a / (a2 / 2.0)) : 0.0;
        if (!std::isfinite(a) || !std::isfinite(s)) continue;
        for (int k = 0; k < 3; ++k) {
            sum_s[tri[k]] += s * a;
            sum_a[tri[k]] += a;
        }
    }
    std::vector<float> vscale(vertex_count, 0.0f);
    for (int v = 0; v < vertex_count; ++v)
        vscale[v] = sum_a[v] > 1e-20 ? static_cast<float>(sum_s[v] / sum_a[v]) : 0.0f;

    // Pooled planes: fresh ones would cost a page fault a page. cover and
    // scale: the layout's texels and their model units per texel, drawn band
    // by band with every band's triangles in mesh order (the last triangle
    // over a texel sets it, as in one pass over the mesh).
    using hostweave::filters_detail::Scratch;
    Scratch cover_mem(n), outside_mem(n), marks_mem(2 * n), scale_mem(n * sizeof(float)), f_mem(2 * n * sizeof(float));
    uint8_t* const cover = cover_mem.as<uint8_t>();
    uint8_t* const outside = outside_mem.as<uint8_t>();
    uint8_t* const cand = marks_mem.as<uint8_t>();
    uint8_t* const reached = cand + n;
    float* const scale = scale_mem.as<float>();
    float* const f0 = f_mem.as<float>();
    float* const f1 = f0 + n;
    for_rows(w, h, [&](size_t a, size_t b) {
        std::fill(cover + a, cover + b, uint8_t{0});
        std::fill(scale + a, scale + b, 0.0f);
    });
    AtlasDrawList list;
    gather_atlas_triangles(triangles, triangle_count, triangle_uvs, vertex_count, nullptr, w, h, false, list);
    const std::vector<int>& ids = list.ids;
    const std::vector<float>& areas = list.areas;
    const std::vector<Box>& boxes = list.boxes;
    const BandBins& bins = list.bins;
    for_each_band(bins.bands, [&](int band) {
        const int first = bins.first_row(band), end = bins.end_row(band, h);
        for (uint32_t k = bins.start[band]; k < bins.start[band + 1]; ++k) {
            const Box& b = boxes[bins.slots[k]];
            const int* tri = triangles + 3 * static_cast<size_t>(ids[bins.slots[k]]);
            const float* uv = triangle_uvs + 6 * static_cast<size_t>(ids[bins.slots[k]]);
            const float x0 = atlas_x(uv[0], w), y0 = atlas_y(uv[1], h);
            const float x1 = atlas_x(uv[2], w), y1 = atlas_y(uv[3], h);
            const float x2 = atlas_x(uv[4], w), y2 = atlas_y(uv[5], h);
            const float e = areas[bins.slots[k]];
            for (int r = std::max(first, b.y0); r <= std::min(end - 1, b.y1); ++r)
                for (int c = b.x0; c <= b.x1; ++c) {
                    float w0, w1, w2;
                    bary(x0, y0, x1, y1, x2, y2, e, c + 0.5f, r + 0.5f, w0, w1, w2);
                    if (w0 < kEdgeTolerance || w1 < kEdgeTolerance || w2 < kEdgeTolerance) continue;
                    const size_t i = static_cast<size_t>(r) * w + c;
                    cover[i] = 1;
                    scale[i] = w0 * vscale[tri[0]] + w1 * vscale[tri[1]] + w2 * vscale[tri[2]];
                }
        }
    });

    // Outside: uncovered texels connected to the border.
    for_rows(w, h, [&](size_t a, size_t b) { std::fill(outside + a, outside + b, uint8_t{0}); });
    std::vector<int64_t> stack;
    auto seed = [&](int x, int y) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (!cover[i] && !outside[i]) {
            outside[i] = 1;
            stack.push_back(static_cast<int64_t>(i));
        }
    };
    for (int x = 0; x < w; ++x) {
        seed(x, 0);
        seed(x, h - 1);
    }
    for (int y = 0; y < h; ++y) {
        seed(0, y);
        seed(w - 1, y);
    }
    flood4(stack, outside, w, h, [&](int64_t j) { return !cover[j]; });

    // Closing: narrow outside channels that open onto the top row belong to
    // the apertures (mouth and eye openings reach the layout's edge there).
    const float T = std::max(2.0f, std::min(w, h) * 0.0625f);
    for_rows(w, h, [&](size_t a, size_t b) {
        for (size_t i = a; i < b; ++i) f0[i] = outside[i] ? 1.0f : 0.0f;
    });
    inward_distance(f0, f1, w, h);  // d1
    for_rows(w, h, [&](size_t a, size_t b) {
        for (size_t i = a; i < b; ++i) f0[i] = (outside[i] && f1[i] >= T) ? 0.0f : 1.0f;
    });
    inward_distance(f0, f1, w, h);  // d2
    for_rows(w, h, [&](size_t a, size_t b) {
        for (size_t i = a; i < b; ++i) {
            cand[i] = outside[i] && f1[i] > T;
            reached[i] = 0;
        }
    });
    for (int x = 0; x < w; ++x)
        if (cand[x] && !reached[x]) {
            reached[x] = 1;
            stack.push_back(x);
        }
    flood4(stack, reached, w, h, [&](int64_t j) { return cand[j] != 0; });

    // head: inside the outline; f1: not an aperture.
    std::atomic<size_t> apertures{0};
    for_rows(w, h, [&](size_t a, size_t b) {
        size_t count = 0;
        for (size_t i = a; i < b; ++i) {
            if (reached[i]) outside[i] = 0;
            f0[i] = outside[i] ? 0.0f : 1.0f;
            f1[i] = (cover[i] || outside[i]) ? 1.0f : 0.0f;
            count += !cover[i] && !outside[i];
        }
        apertures.fetch_add(count, std::memory_order_relaxed);
    });
    // The kept tables: each distance in texels, then times the scale where covered.
    auto to_model_units = [&](const float* mask, FalloffPlane& dst) {
        dst.resize(n);
        inward_distance(mask, dst.data(), w, h);
        for_rows(w, h, [&](size_t a, size_t b) {
            for (size_t i = a; i < b; ++i) dst[i] = cover[i] ? dst[i] * scale[i] : 0.0f;
        });
    };
    to_model_units(f0, table.boundary_distance);
    table.has_aperture = apertures.load() > 0;
    if (table.has_aperture)
        to_model_units(f1, table.aperture_distance);
    else
        table.aperture_distance.clear();
    table.built = true;
}

void UVBuildFalloffAtlas(float* out, const UVFalloffStatic& table, const int* triangles,
                         int triangle_count, const float* triangle_uvs, const float* vertex_xy,
                         const float* camera_xyz, int vertex_count, const bool* vertex_flags,
                         int plate_w, int plate_h, float falloff_width, float falloff_contrast,
                         float grazing, float aperture_width, const uint8_t* only, uint8_t level,
                         bool clear_unmarked) {
    const int W = table.width, H = table.height;
    if (!out || W < 1 || H < 1) return;
    const size_t n = static_cast<size_t>(W) * H;
    if (only && !clear_unmarked)
        for_rows(W, H, [&](size_t a, size_t b) {
            for (size_t i = a; i < b; i += static_cast<size_t>(W)) clear_marked_span(out + i, only + i, W, level, 1);
        });
    else
        hostweave::filters_detail::ParallelFill(out, n, 0.0f);
    if (plate_h < 1 || plate_w < 1 || vertex_count < 1 || triangle_count < 1 || !table.built)
        return;
    // A table whose distance arrays do not match its size is treated as absent.
    if (table.boundary_distance.size() != n || !triangles || !triangle_uvs || !vertex_xy ||
        !camera_xyz)
        return;

    std::vector<float> normals(3 * static_cast<size_t>(vertex_count), 0.0f);
    for (int t = 0; t < triangle_count; ++t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        if (!indices_ok(tri, vertex_count)) continue;
        const float* p0 = camera_xyz + 3 * tri[0];
        const float* p1 = camera_xyz + 3 * tri[1];
        const float* p2 = camera_xyz + 3 * tri[2];
        const float ux = p1[0] - p0[0], uy = p1[1] - p0[1], uz = p1[2] - p0[2];
        const float vx = p2[0] - p0[0], vy = p2[1] - p0[1], vz = p2[2] - p0[2];
        const float c[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) normals[3 * tri[k] + j] += c[j];
    }
    for (int v = 0; v < vertex_count; ++v) {
        float* nv = &normals[3 * static_cast<size_t>(v)];
        const double len = std::sqrt(double(nv[0]) * nv[0] + double(nv[1]) * nv[1] + double(nv[2]) * nv[2]);
        if (len > 1e-12 && std::isfinite(len)) {
            for (int j = 0; j < 3; ++j) nv[j] = static_cast<float>(nv[j] / len);
        } else {
            nv[0] = nv[1] = nv[2] = 0.0f;
        }
    }
    const float g0 = std::max(0.001f, grazing);
    const double g0_squared_margin = static_cast<double>(g0) * g0 * (1.0 + 0x1p-18);
    float zmin = camera_xyz[2], zmax = camera_xyz[2];
    for (int v = 1; v < vertex_count; ++v) {
        const float z = camera_xyz[3 * v + 2];
        if (!std::isfinite(z)) continue;
        if (!std::isfinite(zmin) || z < zmin) zmin = z;
        if (!std::isfinite(zmax) || z > zmax) zmax = z;
    }
    const float zr = (std::isfinite(zmin) && std::isfinite(zmax) && zmin < zmax) ? zmax - zmin : 1.0f;
    const float c1 = 0.01f * zr, c2 = 0.06f * zr;

    // The depth is read only at plate points of the weighed triangles and
    // written only inside the drawn ones' boxes: it starts far over the box
    // of their corners alone (grown past what the edge tolerance and the
    // rounding let a point stray), or over the whole plate when a corner is
    // not finite. Pooled: a fresh frame-sized plane would cost a page fault
    // a page.
    const size_t pn = static_cast<size_t>(plate_w) * plate_h;
    hostweave::filters_detail::ScratchFloats depth_plane(pn);
    std::vector<float>& depth = depth_plane.vec();
    {
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        bool finite = true;
        for (int t = 0; t < triangle_count && finite; ++t) {
            const int* tri = triangles + 3 * static_cast<size_t>(t);
            if (!indices_ok(tri, vertex_count) || !flags_ok(vertex_flags, tri)) continue;
            for (int c = 0; c < 3; ++c) {
                const double x = vertex_xy[2 * tri[c]], y = vertex_xy[2 * tri[c] + 1];
                finite = finite && std::isfinite(x) && std::isfinite(y);
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
        }
        Box fill{0, plate_w - 1, 0, plate_h - 1};
        if (finite && x0 <= x1) {
            const double pad = 3.0 + 1e-3 * std::max(x1 - x0, y1 - y0) +
                               1e-5 * std::max({std::fabs(x0), std::fabs(x1), std::fabs(y0), std::fabs(y1)});
            auto clip = [](double v, int size) { return static_cast<int>(std::clamp(v, 0.0, size - 1.0)); };
            fill = Box{clip(std::floor(x0 - pad), plate_w), clip(std::ceil(x1 + pad), plate_w),
                       clip(std::floor(y0 - pad), plate_h), clip(std::ceil(y1 + pad), plate_h)};
        } else if (finite) {
            fill = Box{0, -1, 0, -1};  // nothing is drawn or read
        }
        hostweave::ParallelRange(fill.y1 - fill.y0 + 1, [&](int r0, int r1) {
            for (int r = fill.y0 + r0; r < fill.y0 + r1; ++r)
                std::fill_n(depth.data() + static_cast<size_t>(r) * plate_w + fill.x0, fill.x1 - fill.x0 + 1, 1e30f);
        });
    }
    // Each band's triangles are drawn nearest first: a pixel takes the
    // minimum depth whatever the order, and one already at or in front of a
    // triangle's nearest corner (less a margin for the edge tolerance and
    // the rounding) is passed over without weighing it.
    BandBins bins;
    std::vector<int> ids;
    std::vector<float> areas;
    std::vector<Box> boxes;
    std::vector<float> nearest;
    for (int t = 0; t < triangle_count; ++t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        if (!indices_ok(tri, vertex_count) || !flags_ok(vertex_flags, tri)) continue;
        const float x0 = vertex_xy[2 * tri[0]], y0 = vertex_xy[2 * tri[0] + 1];
        const float x1 = vertex_xy[2 * tri[1]], y1 = vertex_xy[2 * tri[1] + 1];
        const float x2 = vertex_xy[2 * tri[2]], y2 = vertex_xy[2 * tri[2] + 1];
        const float e = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
        if (!(std::fabs(e) >= kMinDoubledArea)) continue;
        Box b;
        if (!clamp_box(x0, x1, x2, y0, y1, y2, plate_w, plate_h, true, b)) continue;
        ids.push_back(t);
        areas.push_back(e);
        boxes.push_back(b);
        const double z0 = camera_xyz[3 * tri[0] + 2], z1 = camera_xyz[3 * tri[1] + 2], z2 = camera_xyz[3 * tri[2] + 2];
        const double lo = std::min({z0, z1, z2}), hi = std::max({z0, z1, z2});
        // Weights of at least -1e-4 that add up to 1 put a depth at most
        // 2e-4 of the corners' spread below the nearest corner; the rest
        // covers the float sums.
        const double bound = lo - 1e-3 * (hi - lo) - 1e-5 * std::max(std::fabs(lo), std::fabs(hi));
        nearest.push_back(std::isfinite(bound) ? static_cast<float>(bound) : -INFINITY);
    }
    std::vector<int> order;
    near_first_order(nearest, order);
    bin_boxes_by_rows(boxes, order, plate_h, bins, kPlateBandRows);
    for_each_band(bins.bands, [&](int band) {
        const int first = bins.first_row(band), end = bins.end_row(band, plate_h);
        for (uint32_t k = bins.start[band]; k < bins.start[band + 1]; ++k) {
            const Box& b = boxes[bins.slots[k]];
            const int* tri = triangles + 3 * static_cast<size_t>(ids[bins.slots[k]]);
            const float x0 = vertex_xy[2 * tri[0]], y0 = vertex_xy[2 * tri[0] + 1];
            const float x1 = vertex_xy[2 * tri[1]], y1 = vertex_xy[2 * tri[1] + 1];
            const float x2 = vertex_xy[2 * tri[2]], y2 = vertex_xy[2 * tri[2] + 1];
            const float e = areas[bins.slots[k]];
            const float z0 = camera_xyz[3 * tri[0] + 2], z1 = camera_xyz[3 * tri[1] + 2],
                        z2 = camera_xyz[3 * tri[2] + 2];
            const float behind = nearest[bins.slots[k]];
            const RowSpan span = row_span_setup(x0, y0, x1, y1, x2, y2, e, b, kEdgeTolerance);
            for (int r = std::max(first, b.y0); r <= std::min(end - 1, b.y1); ++r) {
                int cb = b.x0, ce = b.x1;
                row_span(span, r, cb, ce, kPixelCentre);  // tested at the centre
                float* row = depth.data() + static_cast<size_t>(r) * plate_w;
                for (int c = cb; c <= ce; ++c) {
                    float& dd = row[c];
                    if (dd <= behind) continue;  // this triangle cannot come nearer here
                    float w0, w1, w2;
                    bary(x0, y0, x1, y1, x2, y2, e, c + 0.5f, r + 0.5f, w0, w1, w2);
                    if (w0 < kEdgeTolerance || w1 < kEdgeTolerance || w2 < kEdgeTolerance) continue;
                    dd = std::min(dd, w0 * z0 + w1 * z1 + w2 * z2);
                }
            }
        }
    });

    const float ext = table.head_extent;
    const float S = std::max(0.0f, falloff_width) * ext;
    const float A = aperture_width < 0.0f ? S : ext * aperture_width;
    const bool use_ap = table.has_aperture && table.aperture_distance.size() == n;
    const float contrast = std::isfinite(falloff_contrast) ? falloff_contrast : 0.0f;
    const float k = 1.0f + 0.03f * std::min(std::max(contrast, 0.0f), 100.0f);
    auto shape = [k](float r) {
        float x = std::min(std::max(r, 0.0f), 1.0f);
        if (!(x == x)) x = 0.0f;
        if (k > 1.0f) x = std::min(std::max((x - 0.5f) * k + 0.5f, 0.0f), 1.0f);
        return smoothstep01(x);
    };

    AtlasDrawList list;
    gather_atlas_triangles(triangles, triangle_count, triangle_uvs, vertex_count, vertex_flags, W, H, true, list);
    for_each_band(list.bins.bands, [&](int band) {
        const int first = list.bins.first_row(band), end = list.bins.end_row(band, H);
        for (uint32_t k = list.bins.start[band]; k < list.bins.start[band + 1]; ++k) {
            const Box& b = list.boxes[list.bins.slots[k]];
            const int t = list.ids[list.bins.slots[k]];
            const int* tri = triangles + 3 * static_cast<size_t>(t);
            const float* uv = triangle_uvs + 6 * static_cast<size_t>(t);
            const float x0 = atlas_x(uv[0], W), y0 = atlas_y(uv[1], H);
            const float x1 = atlas_x(uv[2], W), y1 = atlas_y(uv[3], H);
            const float x2 = atlas_x(uv[4], W), y2 = atlas_y(uv[5], H);
            const float e = list.areas[list.bins.slots[k]];
            const float* n0 = &normals[3 * tri[0]];
            const float* n1 = &normals[3 * tri[1]];
            const float* n2 = &normals[3 * tri[2]];
            const RowSpan span = row_span_setup(x0, y0, x1, y1, x2, y2, e, b, kEdgeTolerance);
            for (int r = std::max(first, b.y0); r <= std::min(end - 1, b.y1); ++r) {
                int cb = b.x0, ce = b.x1;
                row_span(span, r, cb, ce, kPixelCentre);  // tested at the centre
                for (int c = cb; c <= ce; ++c) {
                    const size_t i = static_cast<size_t>(r) * W + c;
                    if (only && only[i] < level) continue;
                    float w0, w1, w2;
                    bary(x0, y0, x1, y1, x2, y2, e, c + 0.5f, r + 0.5f, w0, w1, w2);
                    if (w0 < kEdgeTolerance || w1 < kEdgeTolerance || w2 < kEdgeTolerance) continue;
                    // Every factor of a weight is at most 1: a texel at 1
                    // already keeps it.
                    if (out[i] >= 1.0f) continue;
                    // A ratio of at least 1 shapes to 1; so does a distance
                    // of at least S (its quotient is then at least 1).
                    const float bd = table.boundary_distance[i];
                    float V = S > 0.0f ? (bd >= S ? 1.0f : shape(bd / S)) : 1.0f;
                    if (use_ap) V = std::min(V, A > 0.0f ? shape(table.aperture_distance[i] / A) : 1.0f);
                    if (!(V > 0.0f)) continue;
                    const float nx = w0 * n0[0] + w1 * n1[0] + w2 * n2[0];
                    const float ny = w0 * n0[1] + w1 * n1[1] + w2 * n2[1];
                    const float nz = w0 * n0[2] + w1 * n1[2] + w2 * n2[2];
                    const float nl2 = nx * nx + ny * ny + nz * nz;
                    float G = 1.0f;
                    // Facing the camera more than g0 by a margin far above
                    // the roundings of the root and the two quotients: the
                    // grazing ratio is at least 1 and G is 1, without them.
                    if (!(nl2 >= 1e-20f &&
                          static_cast<double>(nz) * nz >= static_cast<double>(nl2) * g0_squared_margin)) {
                        const float nl = std::sqrt(nl2);
                        if (!(nl > 1e-12f)) continue;
                        const float g = std::min(1.0f, (std::fabs(nz) / nl) / g0);
                        G = smoothstep01(g);
                        if (!(G > 0.0f)) continue;
                    }
                    const float qx = w0 * vertex_xy[2 * tri[0]] + w1 * vertex_xy[2 * tri[1]] +
                                     w2 * vertex_xy[2 * tri[2]];
                    const float qy = w0 * vertex_xy[2 * tri[0] + 1] + w1 * vertex_xy[2 * tri[1] + 1] +
                                     w2 * vertex_xy[2 * tri[2] + 1];
                    float vis = 1.0f;
                    if (qx > -1.0f && qy > -1.0f && qx < static_cast<float>(plate_w) &&
                        qy < static_cast<float>(plate_h)) {
                        const int ix = static_cast<int>(qx), iy = static_cast<int>(qy);
                        const float dz0 = depth[static_cast<size_t>(iy) * plate_w + ix];
                        if (ix >= 0 && iy >= 0 && dz0 < 1e29f) {
                            const float z = w0 * camera_xyz[3 * tri[0] + 2] +
                                            w1 * camera_xyz[3 * tri[1] + 2] +
                                            w2 * camera_xyz[3 * tri[2] + 2];
                            const float dz = z - dz0;
                            // At most c1 behind the nearest surface: no
                            // occlusion (the ramp's ratio is 0 or below).
                            if (!(dz - c1 <= 0.0f)) {
                                const float o = std::min(std::max((dz - c1) / (c2 - c1), 0.0f), 1.0f);
                                vis = 1.0f - smoothstep01(o == o ? o : 0.0f);
                            }
                        }
                    }
                    const float wgt = G * V * vis;
                    if (wgt > out[i]) out[i] = wgt;
                }
            }
        }
    });
}

#include "effect/render/mesh_wire_overlay.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <exception>
#include <mutex>

#include "beauty/beauty_raster_core.h"
#include "beauty/beauty_zones.h"
#include "beauty/zone_mask.h"
#include "model/region_wire_cache.h"
#include "model/vez_model.h"
#include "src/filters_scratch.h"
#include "src/parallel_range.h"
#include "src/process_objects.h"

namespace kx2 {

namespace {

namespace br = beauty_raster;

bool in_weight(const float* w, int v) { return w != nullptr && w[v] >= 0.5f; }

uint32_t pack_colour(float r, float g, float b) {
    auto byte = [](float c) {
        const float v = std::isfinite(c) ? std::clamp(c, 0.f, 1.f) : 0.f;
        return static_cast<uint32_t>(std::lround(v * 255.f));
    };
    return byte(r) | (byte(g) << 8) | (byte(b) << 16);
}

// Vertices every array covers.
int usable_count(const VezModel& model, const std::vector<float>& screen, const std::vector<float>& cam) {
    const size_t n = std::min({static_cast<size_t>(model.template_verts.rows()), screen.size() / 2, cam.size() / 3});
    return static_cast<int>(n);
}

// Fills width x height values with v, bands of rows over the row workers.
template <class T>
void fill_rows(T* data, int width, int height, T v) {
    if (width <= 0 || height <= 0) return;
    hostweave::ParallelRange(height, [&](int y0, int y1) {
        std::fill(data + static_cast<size_t>(y0) * width, data + static_cast<size_t>(y1) * width, v);
    });
}

struct EdgeContext {
    const std::vector<float>* screen;
    const std::vector<float>* cam;
    const MeshDepth* depth;
    MeshWireLayer* layer;
    float half;
    int reach;
    // A squared distance above this is more than half + 0.5 from the line
    // even after the rounding of its square root.
    double outside2;
};

// The written box of one row band, and whether an edge wrote in it.
struct BandBox {
    int32_t min_x, min_y, max_x, max_y;
};

// Draws the edge's pixels in rows [row0, row1) only; true when it wrote one.
// Bands of rows drawn by separate threads give the same layer as one pass
// over all rows: a pixel sees the edges in the same order either way.
bool draw_edge(const EdgeContext& e, int ia, int ib, uint32_t colour, bool depth_test, int row0, int row1,
               BandBox& box) {
    MeshWireLayer& L = *e.layer;
    const float ax = (*e.screen)[2 * ia], ay = (*e.screen)[2 * ia + 1];
    const float bx = (*e.screen)[2 * ib], by = (*e.screen)[2 * ib + 1];
    if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) return false;
    const int R = e.reach;
    if (std::max(ax, bx) < -R || std::min(ax, bx) >= L.width + R || std::max(ay, by) < -R ||
        std::min(ay, by) >= L.height + R)
        return false;
    // Centres round to within half a pixel of the segment.
    if (std::max(ay, by) + 1.f < static_cast<float>(row0 - R) || std::min(ay, by) - 1.f > static_cast<float>(row1 - 1 + R))
        return false;
    const float za = (*e.cam)[3 * ia + 2], zb = (*e.cam)[3 * ib + 2];
    const double dx = static_cast<double>(bx) - ax, dy = static_cast<double>(by) - ay;
    const double len2 = dx * dx + dy * dy;
    const double span = std::max(std::fabs(dx), std::fabs(dy));
    const int n = std::max(1, static_cast<int>(std::min(span, 2.0 * L.width + 2.0 * L.height)));
    const bool test = depth_test && !e.depth->depth.empty();
    bool wrote = false;
    // A pixel's test depends on the pixel alone, and one the edge has seen
    // again changes nothing (its coverage is already at least that). The
    // centres move one way along each axis, so a window's pixels seen before
    // are the ones the previous window holds: only the others are visited,
    // each at the centre that reached it first, as before.
    long px0 = 0, px1 = -1, py0 = 0, py1 = -1;
    // Far-off centres are clamped first so that no rounding or reach can overflow.
    auto centre_y = [&](int k) { return std::lround(std::clamp(ay + dy * k / n, -1e9, 1e9)); };
    // The centres' rows move one way, so the steps whose window reaches rows
    // [row0, row1) are one run of k; the others visit nothing and leave
    // nothing seen, as before the first step.
    const bool down = dy >= 0.0;
    auto before_rows = [&](int k) {  // steps that come before the run
        const long cy = centre_y(k);
        return down ? cy + R < row0 : cy - R > row1 - 1;
    };
    auto within_rows = [&](int k) {  // steps up to the run's end
        const long cy = centre_y(k);
        return down ? cy - R <= row1 - 1 : cy + R >= row0;
    };
    // The first k in [lo, n + 1) where `holds` stops holding (it holds on a prefix).
    auto end_of = [n](int lo, auto&& holds) {
        for (int hi = n + 1; lo < hi;) {
            const int mid = lo + (hi - lo) / 2;
            if (holds(mid))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    // Most edges lie inside the band: every step then reaches it.
    const long c_first = centre_y(0), c_last = centre_y(n);
    const bool inside = std::min(c_first, c_last) - R >= row0 && std::max(c_first, c_last) + R <= row1 - 1;
    const int k_first = inside ? 0 : end_of(0, before_rows);
    const int k_end = inside ? n + 1 : end_of(k_first, within_rows);
    for (int k = k_first; k < k_end; ++k) {
        const long cx = std::lround(std::clamp(ax + dx * k / n, -1e9, 1e9));
        const long cy = centre_y(k);
        const long x0 = std::max<long>(0, cx - R), x1 = std::min<long>(L.width - 1, cx + R);
        const long y0 = std::max<long>(row0, cy - R), y1 = std::min<long>(row1 - 1, cy + R);
        const long seen_x0 = px0, seen_x1 = px1, seen_y0 = py0, seen_y1 = py1;
        px0 = x0, px1 = x1, py0 = y0, py1 = y1;
        for (long py = y0; py <= y1; ++py) {
            const bool seen_row = py >= seen_y0 && py <= seen_y1;
            for (long px = x0; px <= x1; ++px) {
                if (seen_row && px >= seen_x0 && px <= seen_x1) {
                    px = seen_x1;
                    continue;
                }
                const size_t i = static_cast<size_t>(py) * static_cast<size_t>(L.width) + static_cast<size_t>(px);
                // No coverage beats a full one: in a dense mesh most pixels
                // near an edge are already full from its neighbours.
                if (L.coverage[i] >= 1.f) continue;
                double t = len2 <= 1e-12 ? 0.0 : ((px - ax) * dx + (py - ay) * dy) / len2;
                t = std::clamp(t, 0.0, 1.0);
                const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
                const double d2 = ex * ex + ey * ey;
                // Beyond the line's reach the coverage is 0, which never
                // beats the layer's: left before the square root.
                if (d2 > e.outside2) continue;
                const double dist = std::sqrt(d2);
                const float a = static_cast<float>(std::clamp(e.half + 0.5 - dist, 0.0, 1.0));
                if (!(a > L.coverage[i])) continue;
                if (test && px < e.depth->width && py < e.depth->height) {
                    const float d = e.depth->depth[static_cast<size_t>(py) * e.depth->width + px];
                    if (d + e.depth->tolerance < za + t * (zb - za)) continue;
                }
                L.coverage[i] = a;
                L.colour[i] = colour;
                box.min_x = std::min<int32_t>(box.min_x, static_cast<int32_t>(px));
                box.min_y = std::min<int32_t>(box.min_y, static_cast<int32_t>(py));
                box.max_x = std::max<int32_t>(box.max_x, static_cast<int32_t>(px));
                box.max_y = std::max<int32_t>(box.max_y, static_cast<int32_t>(py));
                wrote = true;
            }
        }
    }
    return wrote;
}

struct EdgeJob {
    int a, b;
    uint32_t colour;
    bool depth_test;
};

// Bands of the wire drawing a thread: enough for the threads to share a
// head's rows evenly, where one band per thread left them waiting on the
// face's dense rows; no band under kMinBandRows rows, so that few edges
// fall in two.
constexpr int kBandsPerThread = 3;
constexpr int kMinBandRows = 16;

// For each band of `rows` rows from row0 (the last one shorter), the jobs
// whose edge may reach its rows, in job order: bands[start[b], start[b + 1]).
struct EdgeBands {
    int count = 0;
    int rows = 0;
    std::vector<uint32_t> start, jobs;
};

// Every job draw_edge would draw anything of in a band is listed for it (a
// job is listed by every band its rows, widened by the reach and the
// rounding of the centres, touch); draw_edge still decides, so listing more
// changes nothing. Jobs with an endpoint that is not finite draw nothing
// and are left out.
EdgeBands bin_edges_by_band(const std::vector<EdgeJob>& jobs, const std::vector<float>& screen, int reach, int row0,
                            int row1) {
    EdgeBands out;
    // One part per thread of a frame's rows: the threads a row loop uses now.
    const int threads = static_cast<int>(hostweave::ParallelRowsParts(row1 - row0, 1 << 16).size());
    const int want = std::max(1, threads * kBandsPerThread);
    out.rows = std::max(kMinBandRows, (row1 - row0 + want - 1) / want);
    out.count = (row1 - row0 + out.rows - 1) / out.rows;
    std::vector<std::pair<int32_t, int32_t>> span(jobs.size(), {1, 0});
    const float lo_row = static_cast<float>(row0), hi_row = static_cast<float>(row1 - 1);
    for (size_t i = 0; i < jobs.size(); ++i) {
        const float ya = screen[2 * jobs[i].a + 1], yb = screen[2 * jobs[i].b + 1];
        const float xa = screen[2 * jobs[i].a], xb = screen[2 * jobs[i].b];
        if (!std::isfinite(ya) || !std::isfinite(yb) || !std::isfinite(xa) || !std::isfinite(xb)) continue;
        const float y_min = std::floor(std::min(ya, yb)) - static_cast<float>(reach) - 2.f;
        const float y_max = std::ceil(std::max(ya, yb)) + static_cast<float>(reach) + 2.f;
        if (y_max < lo_row || y_min > hi_row) continue;
        const int r_min = static_cast<int>(std::max(y_min, lo_row)), r_max = static_cast<int>(std::min(y_max, hi_row));
        span[i] = {(r_min - row0) / out.rows, (r_max - row0) / out.rows};
    }
    out.start.assign(static_cast<size_t>(out.count) + 1, 0);
    for (const auto& s : span)
        for (int32_t b = s.first; b <= s.second; ++b) ++out.start[static_cast<size_t>(b) + 1];
    for (int b = 0; b < out.count; ++b) out.start[static_cast<size_t>(b) + 1] += out.start[static_cast<size_t>(b)];
    out.jobs.resize(out.start.back());
    std::vector<uint32_t> fill(out.start.begin(), out.start.end() - 1);
    for (size_t i = 0; i < jobs.size(); ++i)
        for (int32_t b = span[i].first; b <= span[i].second; ++b)
            out.jobs[fill[static_cast<size_t>(b)]++] = static_cast<uint32_t>(i);
    return out;
}

// The rows [first, last] a depth drawing wrote into (none when last < first).
struct DepthRows {
    int first = 0, last = -1;
};

// Side of the square tiles whose farthest depth bounds what a triangle drawn
// later can change.
constexpr int kDepthTile = 8;
// Bands of rows a thread when every band walks a whole triangle list.
constexpr int kDepthRowsPerPart = 16;

// Draws the listed triangles into depth, bands of rows in parallel, each
// band drawing every triangle that reaches it clipped to its rows: a pixel
// keeps the smallest depth whatever the order, so the result is that of
// drawing them one after another.
void draw_depth_list(float* depth, int width, int height, const std::vector<br::Tri>& tris,
                     const std::vector<uint32_t>& list) {
    int first = height, last = -1;
    for (uint32_t i : list) first = std::min(first, tris[i].by0), last = std::max(last, tris[i].by1);
    if (last < first) return;
    hostweave::ParallelRange(last - first + 1, kDepthRowsPerPart, [&](int r0, int r1) {
        const int y0 = first + r0, y1 = first + r1 - 1;
        for (uint32_t i : list) {
            if (tris[i].by1 < y0 || tris[i].by0 > y1) continue;
            br::Tri part = tris[i];
            part.by0 = std::max(part.by0, y0);
            part.by1 = std::min(part.by1, y1);
            br::draw_depth(part, width, [&](size_t at, float z) {
                if (z < depth[at]) depth[at] = z;
            });
        }
    });
}

// The set-up triangles of a depth drawing, kept by the calling thread: a
// mesh's worth of them each frame would otherwise be a fresh block to clear.
struct DepthScratch {
    std::vector<br::Tri> tris;
    std::vector<uint8_t> facing;  // 0: not drawn; 1: negative signed area; 2: positive
};

DepthScratch& depth_scratch() {
    thread_local DepthScratch scratch;
    return scratch;
}

void draw_hidden_less(float* depth, int width, int height, const std::vector<br::Tri>& tris,
                      const std::vector<uint32_t>& front, const std::vector<uint32_t>& back);

// Triangles a thread joins the search for the nearest one for.
constexpr int kFrontSignTrianglesPerThread = 4096;

// build_depth_buffer without culling, skipping triangles whose three
// vertices reach 0.5 in skip (when given), on a buffer already far
// everywhere. The triangles facing the way of the nearest one are drawn
// first; a triangle of the other facing is then left out when no pixel of
// its box can take its depth: when every tile its box touches is already
// nearer, at its farthest pixel, than the triangle's nearest corner (less a
// margin far beyond the rounding of the interpolation, whose weights are
// each at least 0 and sum to 1 within a few units in the last place). A
// left-out triangle would have kept no pixel, so the depth is the same.
DepthRows draw_mesh_depth(float* depth, int width, int height, const float* v2, const float* v3, int vertex_count,
                          const int* triangles, int triangle_count, const float* skip) {
    DepthRows rows;
    DepthScratch& scratch = depth_scratch();
    std::vector<br::Tri>& tris = scratch.tris;
    std::vector<uint8_t>& facing = scratch.facing;
    tris.resize(static_cast<size_t>(triangle_count));
    facing.assign(static_cast<size_t>(triangle_count), 0);
    hostweave::ParallelRange(triangle_count, [&](int t0, int t1) {
        for (int t = t0; t < t1; ++t) {
            br::Tri& tri = tris[static_cast<size_t>(t)];
            if (!br::setup(tri, triangles, t, vertex_count, v2, v3, width, height, false)) continue;
            if (skip != nullptr) {
                const int* idx = triangles + 3 * static_cast<int64_t>(t);
                if (skip[idx[0]] >= 0.5f && skip[idx[1]] >= 0.5f && skip[idx[2]] >= 0.5f) continue;
            }
            facing[static_cast<size_t>(t)] = tri.area < 0.f ? 1 : 2;
        }
    });
    uint8_t near_facing = 1;
    float near_z = std::numeric_limits<float>::infinity();
    for (size_t t = 0; t < tris.size(); ++t) {
        if (facing[t] == 0) continue;
        const float z = (tris[t].z[0] + tris[t].z[1] + tris[t].z[2]) / 3.f;
        if (z < near_z) near_z = z, near_facing = facing[t];
        rows.first = rows.last < rows.first ? tris[t].by0 : std::min(rows.first, tris[t].by0);
        rows.last = std::max(rows.last, tris[t].by1);
    }
    std::vector<uint32_t> front, back;
    for (size_t t = 0; t < tris.size(); ++t)
        if (facing[t] != 0) (facing[t] == near_facing ? front : back).push_back(static_cast<uint32_t>(t));
    draw_depth_list(depth, width, height, tris, front);
    if (!back.empty()) draw_hidden_less(depth, width, height, tris, front, back);
    // Frames above 4K give their triangles back.
    if (static_cast<size_t>(width) * static_cast<size_t>(height) > size_t{4096} * 4096) scratch = DepthScratch{};
    return rows;
}

// Draws the triangles of `back` into a depth that already holds those of
// `front`, leaving out the ones no pixel of which can be nearer (see
// draw_mesh_depth).
void draw_hidden_less(float* depth, int width, int height, const std::vector<br::Tri>& tris,
                      const std::vector<uint32_t>& front, const std::vector<uint32_t>& back) {

    // The farthest depth of every tile under the front triangles' boxes.
    int x0 = width, x1 = -1, y0 = height, y1 = -1;
    for (uint32_t i : front) {
        x0 = std::min(x0, tris[i].bx0), x1 = std::max(x1, tris[i].bx1);
        y0 = std::min(y0, tris[i].by0), y1 = std::max(y1, tris[i].by1);
    }
    const int tx0 = x1 < x0 ? 0 : x0 / kDepthTile, tx1 = x1 < x0 ? -1 : x1 / kDepthTile;
    const int ty0 = y1 < y0 ? 0 : y0 / kDepthTile, ty1 = y1 < y0 ? -1 : y1 / kDepthTile;
    const int tw = tx1 - tx0 + 1, th = ty1 - ty0 + 1;
    std::vector<float> tile_far(static_cast<size_t>(std::max(0, tw)) * static_cast<size_t>(std::max(0, th)), FLT_MAX);
    if (tw > 0 && th > 0)
        hostweave::ParallelRange(th, [&](int r0, int r1) {
            for (int ty = ty0 + r0; ty < ty0 + r1; ++ty) {
                float* far = tile_far.data() + static_cast<size_t>(ty - ty0) * static_cast<size_t>(tw);
                std::fill(far, far + tw, -FLT_MAX);
                const int ya = ty * kDepthTile, yb = std::min(height, ya + kDepthTile);
                const int xa = tx0 * kDepthTile, xb = std::min(width, (tx1 + 1) * kDepthTile);
                for (int y = ya; y < yb; ++y) {
                    const float* row = depth + static_cast<size_t>(y) * static_cast<size_t>(width);
                    for (int x = xa; x < xb; ++x) {
                        float& f = far[(x - xa) / kDepthTile];
                        // Not-a-number never lands in the buffer (a comparison keeps it out).
                        f = row[x] > f ? row[x] : f;
                    }
                }
            }
        });
    std::vector<uint8_t> keep(back.size(), 1);
    hostweave::ParallelRange(static_cast<int>(back.size()), [&](int b0, int b1) {
        for (int b = b0; b < b1; ++b) {
            const br::Tri& t = tris[back[static_cast<size_t>(b)]];
            const double zmin = std::min({t.z[0], t.z[1], t.z[2]});
            const double zabs = std::max({std::fabs(t.z[0]), std::fabs(t.z[1]), std::fabs(t.z[2])});
            // Not a number when a corner is not. The absolute part covers
            // depths so small that their rounding is no longer relative.
            const double lowest = zmin - 1e-5 * zabs - 1e-36;
            const int ax = t.bx0 / kDepthTile, bx = t.bx1 / kDepthTile;
            const int ay = t.by0 / kDepthTile, by = t.by1 / kDepthTile;
            if (!(lowest == lowest) || ax < tx0 || bx > tx1 || ay < ty0 || by > ty1) continue;
            bool hidden = true;
            for (int ty = ay; ty <= by && hidden; ++ty)
                for (int tx = ax; tx <= bx && hidden; ++tx)
                    hidden = static_cast<double>(tile_far[static_cast<size_t>(ty - ty0) * tw + (tx - tx0)]) <= lowest;
            keep[static_cast<size_t>(b)] = hidden ? 0 : 1;
        }
    });
    std::vector<uint32_t> drawn;
    drawn.reserve(back.size());
    for (size_t b = 0; b < back.size(); ++b)
        if (keep[b]) drawn.push_back(back[b]);
    draw_depth_list(depth, width, height, tris, drawn);
}

}  // namespace

float vez_mesh_depth_bias_m(const float* cam, int count) {
    float zmin = std::numeric_limits<float>::infinity(), zmax = -std::numeric_limits<float>::infinity();
    for (int i = 0; cam != nullptr && i < count; ++i) {
        const float z = cam[3 * i + 2];
        if (!std::isfinite(z)) continue;
        zmin = std::min(zmin, z);
        zmax = std::max(zmax, z);
    }
    const float bias = zmin < zmax ? 0.012f * (zmax - zmin) : 9.6e-4f;
    return std::max(bias, 1e-5f);
}

float vez_mesh_front_sign(const float* screen, const float* cam, const Eigen::MatrixXi& triangles, int count,
                          const float* skin, const float* const* exclusions, int exclusion_count) {
    if (screen == nullptr || cam == nullptr || triangles.cols() < 3) return 1.f;
    // The nearest triangle that passes, the first of them when several are
    // as near: each part of the triangles finds its own, and the parts'
    // are compared by depth, then index, which gives the one pass's choice.
    struct Nearest {
        Eigen::Index t = -1;
        float z = std::numeric_limits<float>::infinity();
    };
    auto pick = [&](bool use_skin) {
        Nearest best;
        std::mutex merge;
        hostweave::ParallelRange(static_cast<int>(triangles.rows()), kFrontSignTrianglesPerThread, [&](int t0, int t1) {
            Nearest mine;
            for (Eigen::Index t = t0; t < t1; ++t) {
                const int v[3] = {triangles(t, 0), triangles(t, 1), triangles(t, 2)};
                if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[0] >= count || v[1] >= count || v[2] >= count) continue;
                bool excluded = false;
                for (int k = 0; k < exclusion_count && !excluded && exclusions != nullptr; ++k) {
                    const float* w = exclusions[k];
                    excluded = in_weight(w, v[0]) && in_weight(w, v[1]) && in_weight(w, v[2]);
                }
                if (excluded) continue;
                if (use_skin && !(in_weight(skin, v[0]) && in_weight(skin, v[1]) && in_weight(skin, v[2]))) continue;
                const float z = (cam[3 * v[0] + 2] + cam[3 * v[1] + 2] + cam[3 * v[2] + 2]) / 3.f;
                if (z < mine.z) mine = Nearest{t, z};
            }
            if (mine.t < 0) return;
            std::lock_guard<std::mutex> lock(merge);
            if (best.t < 0 || mine.z < best.z || (mine.z == best.z && mine.t < best.t)) best = mine;
        });
        return best.t;
    };
    Eigen::Index t = pick(skin != nullptr);
    if (t < 0 && skin != nullptr) t = pick(false);
    if (t < 0) return 1.f;
    const int a = triangles(t, 0), b = triangles(t, 1), c = triangles(t, 2);
    const double ux = screen[2 * b] - screen[2 * a], uy = screen[2 * b + 1] - screen[2 * a + 1];
    const double vx = screen[2 * c] - screen[2 * a], vy = screen[2 * c + 1] - screen[2 * a + 1];
    return ux * vy - uy * vx >= 0.0 ? 1.f : -1.f;
}

bool vez_quad_opening_border_exempt(const Eigen::MatrixXi& quads, int quad, const float* a, const float* b,
                                    const float* c) {
    if (quads.cols() < 4 || quad < 0 || quad >= quads.rows()) return false;
    int na = 0, nb = 0, nc = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = quads(quad, k);
        if (v < 0 || v >= kVezVerts) continue;
        na += in_weight(a, v) ? 1 : 0;
        nb += in_weight(b, v) ? 1 : 0;
        nc += in_weight(c, v) ? 1 : 0;
    }
    return (a != nullptr && na >= 1 && na <= 3) || nb >= 2 || nc >= 2;
}

void build_mesh_depth(const VezModel& model, const std::vector<float>& screen, const std::vector<float>& cam,
                      int width, int height, MeshDepth& out) {
    out.width = std::max(0, width);
    out.height = std::max(0, height);
    const int n = usable_count(model, screen, cam);
    out.tolerance = std::max(10.f * vez_mesh_depth_bias_m(cam.data(), n), 0.012f);
    // A model that is not a loaded one (built by hand) may change between
    // calls without a new generation: its tables are built every time.
    const bool reuse = model.loaded && model.generation != 0 && out.built_for == &model &&
                       out.built_for_generation == model.generation;
    if (!reuse) {
        out.built_for = nullptr;
        out.cavity = build_oral_cavity_weights(model);
        out.triangles.clear();
        if (model.triangles.cols() >= 3) {
            out.triangles.reserve(static_cast<size_t>(model.triangles.rows()) * 3);
            for (Eigen::Index t = 0; t < model.triangles.rows(); ++t)
                for (int k = 0; k < 3; ++k) out.triangles.push_back(model.triangles(t, k));
        }
        if (model.loaded && model.generation != 0) {
            out.built_for = &model;
            out.built_for_generation = model.generation;
        }
    }
    const size_t px = static_cast<size_t>(out.width) * static_cast<size_t>(out.height);
    // A buffer of this size whose last build finished is far everywhere but
    // in the rows that build drew into.
    const bool rows_only = out.drawn_in_rows && out.depth.size() == px && out.drawn_width == out.width &&
                           out.drawn_height == out.height;
    out.depth.resize(px);
    out.drawn_in_rows = false;
    out.drawn_width = out.width;
    out.drawn_height = out.height;
    if (px == 0) return;
    if (rows_only) {
        const int r0 = std::max(0, out.drawn_row0), r1 = std::min(out.height - 1, out.drawn_row1);
        if (r0 <= r1)
            hostweave::filters_detail::ParallelFill(out.depth.data() + static_cast<size_t>(r0) * out.width,
                                                    static_cast<size_t>(r1 - r0 + 1) * out.width, FLT_MAX);
    } else {
        hostweave::filters_detail::ParallelFill(out.depth.data(), px, FLT_MAX);
    }
    out.drawn_row0 = 0;
    out.drawn_row1 = -1;
    if (!out.triangles.empty()) {
        const float* skip = out.cavity.size() >= static_cast<size_t>(n) ? out.cavity.data() : nullptr;
        const DepthRows rows = draw_mesh_depth(out.depth.data(), out.width, out.height, screen.data(), cam.data(), n,
                                               out.triangles.data(), static_cast<int>(out.triangles.size() / 3), skip);
        out.drawn_row0 = rows.first;
        out.drawn_row1 = rows.last;
    }
    out.drawn_in_rows = true;
}

void draw_mesh_wire(const VezModel& model, const RegionWireCache& cache, const std::vector<float>& screen,
                    const std::vector<float>& cam, const MeshDepth& depth, float line_width, bool hide_backfaces,
                    float r, float g, float b, MeshWireLayer& layer) {
    layer.width = depth.width;
    layer.height = depth.height;
    const size_t px = static_cast<size_t>(std::max(0, layer.width)) * static_cast<size_t>(std::max(0, layer.height));
    // Resized in place: a layer drawn before keeps its memory, and when it
    // had this size and its last drawing finished, only that drawing's box
    // is cleared (the rest is still clear).
    const bool box_only = layer.written_in_box && layer.coverage.size() == px && layer.colour.size() == px &&
                          layer.drawn_width == layer.width && layer.drawn_height == layer.height;
    layer.coverage.resize(px);
    layer.colour.resize(px);
    if (box_only) {
        const int x0 = std::max(0, layer.min_x), x1 = std::min(layer.width - 1, layer.max_x);
        const int y0 = std::max(0, layer.min_y), y1 = std::min(layer.height - 1, layer.max_y);
        if (x0 <= x1 && y0 <= y1)
            hostweave::ParallelRange(y1 - y0 + 1, [&](int r0, int r1) {
                for (int y = y0 + r0; y < y0 + r1; ++y) {
                    const size_t a = static_cast<size_t>(y) * static_cast<size_t>(layer.width) + static_cast<size_t>(x0);
                    std::fill_n(layer.coverage.data() + a, x1 - x0 + 1, 0.f);
                    std::fill_n(layer.colour.data() + a, x1 - x0 + 1, 0u);
                }
            });
    } else {
        fill_rows(layer.coverage.data(), layer.width, layer.height, 0.f);
        fill_rows(layer.colour.data(), layer.width, layer.height, 0u);
    }
    layer.min_x = layer.width;
    layer.min_y = layer.height;
    layer.max_x = layer.max_y = -1;
    layer.edges_drawn = 0;
    layer.drawn_width = layer.width;
    layer.drawn_height = layer.height;
    // Known to hold every written pixel once this drawing returns (not when
    // it throws).
    layer.written_in_box = false;
    struct Finished {
        MeshWireLayer& layer;
        int pending = std::uncaught_exceptions();
        ~Finished() {
            if (std::uncaught_exceptions() == pending) layer.written_in_box = true;
        }
    } finished{layer};
    const int n = usable_count(model, screen, cam);
    if (px == 0 || n <= 0 || model.quads.cols() < 4) return;

    const float* mouth_sock = vez_group_weights(model, "mouth_sock");
    const float* upper_lip = vez_group_weights(model, "upper_lip_region");
    const float* lower_lip = vez_group_weights(model, "lower_lip_region");
    const float* eye_sockets = vez_group_weights(model, "eye_sockets");
    const float* left_eye = vez_group_weights(model, "left_eye");
    const float* right_eye = vez_group_weights(model, "right_eye");
    const float* eyes = vez_group_weights(model, "eyes");
    const float* skin = vez_group_weights(model, "skin_exterior");
    const float* cavity = depth.cavity.size() >= static_cast<size_t>(n) ? depth.cavity.data() : nullptr;
    const float* excl[4] = {cavity, eye_sockets, left_eye, right_eye};
    const float front = vez_mesh_front_sign(screen.data(), cam.data(), model.triangles, n, skin, excl, 4);

    const float lw = std::isfinite(line_width) ? std::min(line_width, 1000.f) : 1.f;
    EdgeContext ec{&screen, &cam, &depth, &layer, std::max(lw, 1.f) / 2.f, 0, 0.0};
    ec.reach = static_cast<int>(std::ceil(ec.half + 0.5f));
    ec.outside2 = (ec.half + 0.5) * (ec.half + 0.5) * (1.0 + 1e-9);

    auto finite_pt = [&](int v) { return std::isfinite(screen[2 * v]) && std::isfinite(screen[2 * v + 1]); };
    auto cross = [&](int o, int p, int q) {
        if (!finite_pt(o) || !finite_pt(p) || !finite_pt(q)) return 0.0;
        const double ux = screen[2 * p] - screen[2 * o], uy = screen[2 * p + 1] - screen[2 * o + 1];
        const double vx = screen[2 * q] - screen[2 * o], vy = screen[2 * q + 1] - screen[2 * o + 1];
        return ux * vy - uy * vx;
    };

    // What a quad draws: nothing (0), its edges with the depth test (1) or
    // without it (2).
    auto quad_kind = [&](int q) -> uint8_t {
        if (q < 0 || q >= model.quads.rows()) return 0;
        int v[4];
        bool valid = true;
        for (int k = 0; k < 4; ++k) {
            v[k] = model.quads(q, k);
            valid = valid && v[k] >= 0 && v[k] < n;
        }
        if (!valid) return 0;  // a quad off the projected mesh has nothing to draw
        if (cavity && in_weight(cavity, v[0]) && in_weight(cavity, v[1]) && in_weight(cavity, v[2]) &&
            in_weight(cavity, v[3]))
            return 0;
        bool exempt = false;
        if (hide_backfaces) {
            exempt = vez_quad_opening_border_exempt(model.quads, q, mouth_sock, upper_lip, lower_lip) ||
                     vez_quad_opening_border_exempt(model.quads, q, eye_sockets, left_eye, right_eye);
            int in_eyes = 0;
            for (int k = 0; k < 4; ++k) in_eyes += in_weight(eyes, v[k]) ? 1 : 0;
            const double area = cross(v[0], v[1], v[2]) + cross(v[0], v[2], v[3]);
            if (!exempt && in_eyes < 2 && !(area * front >= -1.0)) return 0;
        }
        return hide_backfaces && !exempt ? 1 : 2;
    };

    // The quads in drawing order with their colours; each one's kind is
    // found on the row workers, then the edges of those drawn are listed in
    // that order.
    std::vector<std::pair<int32_t, uint32_t>> order;
    if (!cache.wires.empty()) {
        size_t total = 0;
        for (const RegionWire& w : cache.wires) total += w.quads.size();
        order.reserve(total);
        for (const RegionWire& w : cache.wires) {
            const uint32_t colour = pack_colour(w.r, w.g, w.b);
            for (int32_t q : w.quads) order.emplace_back(q, colour);
        }
    } else {
        const uint32_t colour = pack_colour(r, g, b);
        order.reserve(static_cast<size_t>(model.quads.rows()));
        for (Eigen::Index q = 0; q < model.quads.rows(); ++q) order.emplace_back(static_cast<int32_t>(q), colour);
    }
    std::vector<uint8_t> kind(order.size());
    hostweave::ParallelRange(static_cast<int>(order.size()), 256, [&](int i0, int i1) {
        for (int i = i0; i < i1; ++i) kind[static_cast<size_t>(i)] = quad_kind(order[static_cast<size_t>(i)].first);
    });
    size_t drawn_quads = 0;
    for (uint8_t k : kind) drawn_quads += k != 0 ? 1 : 0;
    std::vector<EdgeJob> jobs;
    jobs.reserve(4 * drawn_quads);
    for (size_t i = 0; i < order.size(); ++i) {
        if (kind[i] == 0) continue;
        const int q = order[i].first;
        const int v[4] = {model.quads(q, 0), model.quads(q, 1), model.quads(q, 2), model.quads(q, 3)};
        for (int k = 0; k < 4; ++k) jobs.push_back(EdgeJob{v[k], v[(k + 1) % 4], order[i].second, kind[i] == 1});
    }

    // The rows the edges can reach, split into bands drawn in parallel, each
    // band taken by the next free thread; each band draws, in job order,
    // every edge that can reach its rows, clipped to them.
    float top = FLT_MAX, bottom = -FLT_MAX;
    for (const EdgeJob& j : jobs)
        for (int v : {j.a, j.b})
            if (finite_pt(v)) top = std::min(top, screen[2 * v + 1]), bottom = std::max(bottom, screen[2 * v + 1]);
    if (!(top <= bottom)) return;
    const int row0 = static_cast<int>(std::clamp(std::floor(top) - ec.reach - 1.f, 0.f, static_cast<float>(layer.height)));
    const int row1 =
        static_cast<int>(std::clamp(std::ceil(bottom) + ec.reach + 2.f, 0.f, static_cast<float>(layer.height)));
    if (row1 <= row0) return;
    const EdgeBands bands = bin_edges_by_band(jobs, screen, ec.reach, row0, row1);
    std::vector<uint8_t> wrote(jobs.size(), 0);
    std::mutex merge;
    hostweave::ParallelInOrder(bands.count, [&](int band) {
        const int b0 = row0 + band * bands.rows, b1 = std::min(row1, b0 + bands.rows);
        BandBox box{layer.width, layer.height, -1, -1};
        std::vector<uint32_t> mine;
        for (uint32_t k = bands.start[static_cast<size_t>(band)]; k < bands.start[static_cast<size_t>(band) + 1]; ++k) {
            const uint32_t i = bands.jobs[k];
            if (draw_edge(ec, jobs[i].a, jobs[i].b, jobs[i].colour, jobs[i].depth_test, b0, b1, box)) mine.push_back(i);
        }
        std::lock_guard<std::mutex> lock(merge);
        for (uint32_t i : mine) wrote[i] = 1;
        layer.min_x = std::min(layer.min_x, box.min_x);
        layer.min_y = std::min(layer.min_y, box.min_y);
        layer.max_x = std::max(layer.max_x, box.max_x);
        layer.max_y = std::max(layer.max_y, box.max_y);
    });
    for (uint8_t w : wrote) layer.edges_drawn += w;
}

void composite_mesh_wire(const hostweave::ImageBuf& image, const MeshWireLayer& layer, float opacity) {
    if (!image.usable() || layer.max_x < layer.min_x || layer.max_y < layer.min_y) return;
    if (layer.coverage.size() < static_cast<size_t>(layer.width) * static_cast<size_t>(std::max(0, layer.height)))
        return;
    const float op = std::isfinite(opacity) ? opacity : 0.f;
    const int x0 = std::max(0, layer.min_x), y0 = std::max(0, layer.min_y);
    const int x1 = std::min({layer.max_x, image.width - 1, layer.width - 1});
    const int y1 = std::min({layer.max_y, image.height - 1, layer.height - 1});
    if (y1 < y0) return;
    hostweave::ParallelRange(y1 - y0 + 1, [&](int r0, int r1) {
        for (int y = y0 + r0; y < y0 + r1; ++y) {
            hostweave::Pixel* row = image.row(y);
            for (int x = x0; x <= x1; ++x) {
                const size_t i = static_cast<size_t>(y) * static_cast<size_t>(layer.width) + static_cast<size_t>(x);
                const float w = op * layer.coverage[i];
                if (!(w > 0.f)) continue;
                const uint32_t c = layer.colour[i];
                hostweave::Pixel& p = row[x];
                p.r = p.r * (1.f - w) + static_cast<float>(c & 0xFFu) / 255.f * w;
                p.g = p.g * (1.f - w) + static_cast<float>((c >> 8) & 0xFFu) / 255.f * w;
                p.b = p.b * (1.f - w) + static_cast<float>((c >> 16) & 0xFFu) / 255.f * w;
                p.a = std::min(1.f, p.a + w);
            }
        }
    });
}

hostweave::KeptShelf<MeshOverlayBuffers>& mesh_overlay_shelf() {
    // Never destroyed at exit (renders may outlive statics); given back at unload.
    static hostweave::ProcessObject<hostweave::KeptShelf<MeshOverlayBuffers>> shelf;
    return shelf.get();
}

size_t mesh_overlay_bytes(const MeshOverlayBuffers& b) {
    return (b.depth.depth.capacity() + b.depth.cavity.capacity() + b.layer.coverage.capacity()) * sizeof(float) +
           b.layer.colour.capacity() * sizeof(uint32_t) + b.depth.triangles.capacity() * sizeof(int);
}

size_t mesh_overlay_kept_bytes() { return mesh_overlay_shelf().kept_bytes(&mesh_overlay_bytes); }

void release_mesh_overlay_buffers() { mesh_overlay_shelf().release(); }

// Planes of frames above 4K are not kept.
MeshOverlayLease::MeshOverlayLease()
    : KeptLease(mesh_overlay_shelf(), &mesh_overlay_bytes, size_t{4096} * 4096 * 3 * sizeof(float)) {}

}  // namespace kx2

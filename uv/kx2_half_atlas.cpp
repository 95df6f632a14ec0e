// Half-size paint atlas: face and island maps (cached) and the rendering.
#include "uv/kx2_half_atlas.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "src/parallel_range.h"

namespace kx2 {
namespace {

using Face = HalfAtlasMap::Face;

// Barycentric weights of (px, py), each a signed sub-area times inv_area. Because inv_area carries
// the sign of the winding, points within the face get positive weights whichever way its corners
// run. Corners (0,0), (4,0), (0,4) have inv_area 1/16, and point (1,1) gives 0.5, 0.25, 0.25.
inline void weights(const Face& f, float px, float py, float& w0, float& w1, float& w2) {
    w0 = f.inv_area * ((f.y[2] - py) * (f.x[1] - px) - (f.y[1] - py) * (f.x[2] - px));
    w1 = f.inv_area * ((f.y[0] - py) * (f.x[2] - px) - (f.y[2] - py) * (f.x[0] - px));
    w2 = 1.0f - w0 - w1;
}

// The slight negative tolerance lets a point on a shared edge pass for both faces, so rounding
// does not drop it from both.
inline bool inside(const Face& f, float px, float py) {
    float w0, w1, w2;
    weights(f, px, py, w0, w1, w2);
    return w0 >= -1e-4f && w1 >= -1e-4f && w2 >= -1e-4f;
}

// Colours one atlas point by applying its weights in the face to the same corners' plate positions
// from vertex_xy, then reading the plate there bilinearly.
void project_sample(const Face& face, const float* vertex_xy, const float* plate, int plate_w,
                    int plate_h, float ax, float ay, float* rgba_out) {
    float w0, w1, w2;
    weights(face, ax, ay, w0, w1, w2);
    const float* p0 = vertex_xy + 2 * static_cast<size_t>(face.v[0]);
    const float* p1 = vertex_xy + 2 * static_cast<size_t>(face.v[1]);
    const float* p2 = vertex_xy + 2 * static_cast<size_t>(face.v[2]);
    const float px = w0 * p0[0] + w1 * p1[0] + w2 * p2[0];
    const float py = w0 * p0[1] + w1 * p1[1] + w2 * p2[1];
    // A NaN would pass through the clamps below and make the casts to int undefined.
    if (!std::isfinite(px) || !std::isfinite(py)) {
        rgba_out[0] = rgba_out[1] = rgba_out[2] = rgba_out[3] = 0.0f;
        return;
    }
    // Pixel centres sit at half-integers, hence the 0.5. On a plate 4 wide, px 2.25 gives sx 1.75,
    // blending columns 1 and 2 with fx 0.75; px 3.9 clamps to 3 and x1 stays 3, so the border
    // pixel repeats outwards.
    const float sx = std::min(std::max(px - 0.5f, 0.0f), static_cast<float>(plate_w - 1));
    const float sy = std::min(std::max(py - 0.5f, 0.0f), static_cast<float>(plate_h - 1));
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    const int x1 = std::min(x0 + 1, plate_w - 1), y1 = std::min(y0 + 1, plate_h - 1);
    const float fx = sx - x0, fy = sy - y0;
    const float* a = plate + (static_cast<size_t>(y0) * plate_w + x0) * 4;
    const float* b = plate + (static_cast<size_t>(y0) * plate_w + x1) * 4;
    const float* c = plate + (static_cast<size_t>(y1) * plate_w + x0) * 4;
    const float* d = plate + (static_cast<size_t>(y1) * plate_w + x1) * 4;
    for (int k = 0; k < 4; ++k)
        rgba_out[k] = (1 - fy) * ((1 - fx) * a[k] + fx * b[k]) + fy * ((1 - fx) * c[k] + fx * d[k]);
}

int find_root(std::vector<int>& parent, int i) {
    int r = i;
    while (parent[r] != r) r = parent[r];
    // Second walk: points each entry on the path straight at the root, which keeps later lookups
    // short.
    while (parent[i] != r) {
        const int next = parent[i];
        parent[i] = r;
        i = next;
    }
    return r;
}

// Lays a w by h grid over the whole atlas and stores the face covering each texel centre, or -1.
// Faces are drawn in index order and overwrite, so where several cover a centre the highest index
// wins.
void rasterise_faces(const HalfAtlasMap& m, int w, int h, std::vector<int>& out) {
    out.assign(static_cast<size_t>(w) * h, -1);
    // Atlas units per grid texel: 1 for the full grid, 5/3 for a half grid 3 wide over an atlas 5
    // wide.
    const float sx = static_cast<float>(m.width) / w, sy = static_cast<float>(m.height) / h;
    for (size_t fi = 0; fi < m.faces.size(); ++fi) {
        const Face& f = m.faces[fi];
        // With inv_area 0 the weights come out as 0, 0, 1 everywhere, so a degenerate face would
        // claim its whole bounding box.
        if (f.inv_area == 0.0f) continue;
        const float mnx = std::min(f.x[0], std::min(f.x[1], f.x[2])) / sx;
        const float mxx = std::max(f.x[0], std::max(f.x[1], f.x[2])) / sx;
        const float mny = std::min(f.y[0], std::min(f.y[1], f.y[2])) / sy;
        const float mxy = std::max(f.y[0], std::max(f.y[1], f.y[2])) / sy;
        // Clamping keeps the writes within the grid. A face ending at -3 gives i1 = -3 below i0 =
        // 0, and the loop is empty.
        const int i0 = static_cast<int>(std::max(0.0f, std::floor(mnx)));
        const int i1 = static_cast<int>(std::min(static_cast<float>(w - 1), std::ceil(mxx)));
        const int j0 = static_cast<int>(std::max(0.0f, std::floor(mny)));
        const int j1 = static_cast<int>(std::min(static_cast<float>(h - 1), std::ceil(mxy)));
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i)
                if (inside(f, sx * (i + 0.5f), sy * (j + 0.5f)))
                    out[static_cast<size_t>(j) * w + i] = static_cast<int>(fi);
    }
}

std::shared_ptr<const HalfAtlasMap> build_map(int width, int height,
                                              const std::vector<int>& triangles,
                                              const std::vector<float>& uvs, int vertex_count) {
    auto m = std::make_shared<HalfAtlasMap>();
    m->width = width;
    m->height = height;
    m->half_width = (width + 1) / 2;
    m->half_height = (height + 1) / 2;
    m->vertex_count = vertex_count;
    m->indices = triangles;
    m->uvs = uvs;
    const size_t nf = triangles.size() / 3;
    m->faces.resize(nf);
    const float ax = static_cast<float>(std::max(1, width - 1));
    const float ay = static_cast<float>(std::max(1, height - 1));
    for (size_t f = 0; f < nf; ++f) {
        Face& F = m->faces[f];
        for (int k = 0; k < 3; ++k) {
            F.v[k] = triangles[3 * f + k];
            // UVs 0 to 1 span 0 to width - 1, so at width 5 a u of 1 lands on x = 4. The v axis is
            // flipped: v = 1 is the top row.
            F.x[k] = uvs[6 * f + 2 * k] * ax;
            F.y[k] = (1.0f - uvs[6 * f + 2 * k + 1]) * ay;
        }
        // Twice the signed area. Too small or not finite, it is recorded as inv_area 0, the mark
        // rasterise_faces tests for.
        const float e = (F.x[1] - F.x[0]) * (F.y[2] - F.y[0]) - (F.y[1] - F.y[0]) * (F.x[2] - F.x[0]);
        F.inv_area = (std::isfinite(e) && std::fabs(e) >= 1e-6f) ? 1.0f / e : 0.0f;
    }
    // Islands: faces joined by edges that share both vertices and both UVs.
    std::vector<int> parent(nf);
    for (size_t f = 0; f < nf; ++f) parent[f] = static_cast<int>(f);
    std::map<std::array<float, 6>, int> edges;
    for (size_t f = 0; f < nf; ++f) {
        for (int k = 0; k < 3; ++k) {
            const int a = k, b = (k + 1) % 3;
            // An edge end is its vertex index plus its UV, so faces meeting at a UV seam get
            // different keys and stay apart.
            std::array<float, 3> pa = {static_cast<float>(triangles[3 * f + a]), uvs[6 * f + 2 * a],
                                       uvs[6 * f + 2 * a + 1]};
            std::array<float, 3> pb = {static_cast<float>(triangles[3 * f + b]), uvs[6 * f + 2 * b],
                                       uvs[6 * f + 2 * b + 1]};
            // Sorting the two ends gives the same key whichever direction a face runs along the
            // edge.
            if (pb < pa) std::swap(pa, pb);
            const std::array<float, 6> key = {pa[0], pa[1], pa[2], pb[0], pb[1], pb[2]};
            auto it = edges.find(key);
            if (it == edges.end()) {
                edges.emplace(key, static_cast<int>(f));
                continue;
            }
            // The map keeps the first face seen on an edge, and each later face with that edge is
            // joined to it, so three faces on one edge also become one island.
            const int ra = find_root(parent, static_cast<int>(f)), rb = find_root(parent, it->second);
            if (ra == rb) continue;
            // The smaller root becomes the parent, so a root is the lowest face index of its set:
            // joining 5 and 2 sets parent[5] = 2.
            if (ra < rb)
                parent[rb] = ra;
            else
                parent[ra] = rb;
        }
    }
    for (size_t f = 0; f < nf; ++f) m->faces[f].island = find_root(parent, static_cast<int>(f));

    rasterise_faces(*m, width, height, m->face_map);
    rasterise_faces(*m, m->half_width, m->half_height, m->half_face_map);

    const float hsx = static_cast<float>(width) / m->half_width;
    const float hsy = static_cast<float>(height) / m->half_height;
    static const float kSub[2] = {0.25f, 0.75f};
    for (int j = 0; j < m->half_height; ++j)
        for (int i = 0; i < m->half_width; ++i) {
            // A half texel survives only if the four points render_half_atlas will average all lie
            // inside faces of its own island. This needs the islands and the full face map to be
            // complete, and must use the same sample positions as the renderer.
            int& hf = m->half_face_map[static_cast<size_t>(j) * m->half_width + i];
            if (hf < 0) continue;
            const int island = m->faces[hf].island;
            bool ok = true;
            for (float b : kSub)
                for (float a : kSub) {
                    // At width 6 hsx is 2, and half texel 1 samples x = 2.5 and 3.5, the centres
                    // of full texels 2 and 3. The min below guards against rounding up to the
                    // width.
                    const float px = hsx * (i + a), py = hsy * (j + b);
                    const int fx = std::min(static_cast<int>(px), width - 1);
                    const int fy = std::min(static_cast<int>(py), height - 1);
                    const int g = m->face_map[static_cast<size_t>(fy) * width + fx];
                    if (g < 0 || m->faces[g].island != island || !inside(m->faces[g], px, py)) ok = false;
                }
            if (!ok) hf = -1;
        }

    // One-ring dilation: edge neighbours first, then corners.
    static const int kDx[8] = {0, -1, 1, 0, -1, 1, -1, 1};
    static const int kDy[8] = {-1, 0, 0, 1, -1, -1, 1, 1};
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            int& e = m->face_map[static_cast<size_t>(r) * width + c];
            if (e >= 0) continue;
            for (int k = 0; k < 8; ++k) {
                const int nx = c + kDx[k], ny = r + kDy[k];
                if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                const int idx = ny * width + nx;
                // Only real faces count as neighbours. Entries written by this loop are -2 or
                // lower, so filling in place cannot spread beyond one texel.
                if (m->face_map[idx] >= 0) {
                    // The offset of 2 keeps -1 free for empty: texel 0 is stored as -2 and texel 7
                    // as -9, which decodes as 9 - 2 = 7. The size limit in half_atlas_map keeps
                    // this within int.
                    e = -idx - 2;
                    break;
                }
            }
        }
    return m;
}

}  // namespace

std::shared_ptr<const HalfAtlasMap> half_atlas_map(int width, int height,
                                                   const std::vector<int>& triangles,
                                                   const std::vector<float>& triangle_uvs,
                                                   int vertex_count) {
    if (width < 1 || height < 1 || vertex_count < 1 || triangles.empty() ||
        triangles.size() % 3 != 0 || triangle_uvs.size() != 2 * triangles.size() ||
        static_cast<long long>(width) * height >= INT_MAX)
        throw std::invalid_argument("Invalid half atlas dimensions/topology");
    // The unsigned cast turns a negative index into a huge one, so one comparison covers both ends
    // of the range.
    for (int i : triangles)
        if (static_cast<unsigned>(i) >= static_cast<unsigned>(vertex_count))
            throw std::invalid_argument("Invalid half atlas vertex");
    for (float u : triangle_uvs)
        if (!std::isfinite(u)) throw std::invalid_argument("Invalid half atlas UV");

    static std::mutex mutex;
    static std::shared_ptr<const HalfAtlasMap> cached;
    // Held through the build, so concurrent callers with the same mesh wait and share one map
    // instead of each building it.
    std::lock_guard<std::mutex> lock(mutex);
    if (cached && cached->width == width && cached->height == height &&
        cached->vertex_count == vertex_count && cached->indices == triangles &&
        cached->uvs == triangle_uvs)
        return cached;
    // Callers still holding the replaced map keep it alive through their own shared_ptr. If the
    // build throws, the old entry stays.
    cached = build_map(width, height, triangles, triangle_uvs, vertex_count);
    return cached;
}

// Works in two passes: the first fills the half-size image, the second writes the atlas by
// upsampling it or by projecting straight from the plate. The second reads two half rows at a
// time, so the first must be complete before it starts.
void render_half_atlas(const HalfAtlasMap& map, const float* plate, int plate_w, int plate_h,
                       const float* vertex_xy, float* atlas) {
    if (plate_h < 1 || plate_w < 1 || !plate || !vertex_xy || !atlas)
        throw std::invalid_argument("Invalid half atlas image");
    const int W = map.width, H = map.height, hw = map.half_width, hh = map.half_height;
    // A map not made by half_atlas_map could hold sizes that disagree with its tables.
    if (W < 1 || H < 1 || hw < 1 || hh < 1 ||
        map.face_map.size() != static_cast<size_t>(W) * H ||
        map.half_face_map.size() != static_cast<size_t>(hw) * hh)
        throw std::invalid_argument("Invalid half atlas image");
    const float sx = static_cast<float>(W) / hw, sy = static_cast<float>(H) / hh;
    std::vector<float> half(static_cast<size_t>(hw) * hh * 4, 0.0f);
    static const float kA[4] = {0.25f, 0.75f, 0.25f, 0.75f};
    static const float kB[4] = {0.25f, 0.25f, 0.75f, 0.75f};
    hostweave::ParallelRange(hh, [&](int j0, int j1) {
        float s[4];
        for (int j = j0; j < j1; ++j)
            for (int i = 0; i < hw; ++i) {
                // Pruned texels stay zero; the blend test in the second pass keeps them from
                // darkening their neighbours.
                if (map.half_face_map[static_cast<size_t>(j) * hw + i] < 0) continue;
                float* dst = &half[(static_cast<size_t>(j) * hw + i) * 4];
                for (int q = 0; q < 4; ++q) {
                    const float px = sx * (i + kA[q]), py = sy * (j + kB[q]);
                    const int fx = std::min(static_cast<int>(px), W - 1);
                    const int fy = std::min(static_cast<int>(py), H - 1);
                    const int f = map.face_map[static_cast<size_t>(fy) * W + fx];
                    if (f < 0) continue;
                    project_sample(map.faces[f], vertex_xy, plate, plate_w, plate_h, px, py, s);
                    // Four samples at a quarter each make the average of the texel.
                    for (int k = 0; k < 4; ++k) dst[k] += 0.25f * s[k];
                }
            }
    });
    hostweave::ParallelRange(H, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r)
            for (int c = 0; c < W; ++c) {
                float* dst = atlas + (static_cast<size_t>(r) * W + c) * 4;
                int e = map.face_map[static_cast<size_t>(r) * W + c];
                int cc = c, rr = r;
                // A ring texel takes over its source texel's position as well as its face, so it
                // gets exactly the source's colour. One step is enough, since the stored index
                // refers to a texel with a face.
                if (e <= -2) {
                    const int k = -e - 2;
                    cc = k % W;
                    rr = k / W;
                    e = map.face_map[k];
                }
                if (e < 0) {
                    dst[0] = dst[1] = dst[2] = dst[3] = 0.0f;
                    continue;
                }
                const int island = map.faces[e].island;
                // Texel centre in half-grid coordinates. With W = 6 and hw = 3, cc = 2 gives 0.75,
                // blending half texels 0 and 1; cc = 0 gives -0.25, which floor takes to -1, so
                // the border is projected directly. A plain cast would give 0 instead.
                const float hx = (cc + 0.5f) / sx - 0.5f, hy = (rr + 0.5f) / sy - 0.5f;
                const int x0 = static_cast<int>(std::floor(hx)), y0 = static_cast<int>(std::floor(hy));
                bool blend = x0 >= 0 && y0 >= 0 && x0 + 1 < hw && y0 + 1 < hh;
                if (blend) {
                    const int q[4] = {map.half_face_map[static_cast<size_t>(y0) * hw + x0],
                                      map.half_face_map[static_cast<size_t>(y0) * hw + x0 + 1],
                                      map.half_face_map[static_cast<size_t>(y0 + 1) * hw + x0],
                                      map.half_face_map[static_cast<size_t>(y0 + 1) * hw + x0 + 1]};
                    // One pruned texel or one from another island rules out the blend, otherwise
                    // colour would bleed across a UV seam.
                    for (int k = 0; k < 4; ++k)
                        if (q[k] < 0 || map.faces[q[k]].island != island) blend = false;
                }
                if (blend) {
                    const float fx = hx - x0, fy = hy - y0;
                    const float* a = &half[(static_cast<size_t>(y0) * hw + x0) * 4];
                    const float* b = a + 4;
                    const float* cpx = &half[(static_cast<size_t>(y0 + 1) * hw + x0) * 4];
                    const float* d = cpx + 4;
                    for (int k = 0; k < 4; ++k)
                        dst[k] = (1 - fy) * ((1 - fx) * a[k] + fx * b[k]) + fy * ((1 - fx) * cpx[k] + fx * d[k]);
                } else {
                    // The centre of (cc, rr) is the point that was tested when the face was
                    // rasterised, so the weights are valid here.
                    project_sample(map.faces[e], vertex_xy, plate, plate_w, plate_h, cc + 0.5f, rr + 0.5f, dst);
                }
            }
    });
}

}  // namespace kx2

// A flat square grid mesh for fold tests: n x n vertices 2 mm apart, UVs
// spanning the atlas so that one cell is (S - 1) / (n - 1) texels, and plate
// positions chosen so that plate units equal atlas texels.
#pragma once

#include <cstdint>
#include <vector>

#include "zerirora/at_tracks.h"

struct GridMesh {
    int n = 17;
    int side = 65;
    std::vector<float> rest;     // 3 per vertex, metres
    std::vector<int32_t> tris;   // 3 per triangle
    std::vector<int32_t> tri_uv; // 3k, 3k+1, 3k+2
    std::vector<float> uvs;      // 2 per corner
    std::vector<float> plate;    // 2 per vertex

    int verts() const { return n * n; }
    int tri_count() const { return static_cast<int>(tris.size() / 3); }

    // `hole`: the cells of the last quarter in both directions are left out,
    // so atlas texels there are not covered.
    explicit GridMesh(int n_ = 17, int side_ = 65, bool hole = false) : n(n_), side(side_) {
        const float cell = static_cast<float>(side - 1) / static_cast<float>(n - 1);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                rest.insert(rest.end(), {0.002f * i, 0.002f * j, 0.0f});
                plate.insert(plate.end(), {cell * i, cell * j});
            }
        auto uv_of = [&](int v, float& u, float& w) {
            const int i = v % n, j = v / n;
            u = static_cast<float>(i) / static_cast<float>(n - 1);
            w = 1.0f - static_cast<float>(j) / static_cast<float>(n - 1);
        };
        for (int j = 0; j + 1 < n; ++j)
            for (int i = 0; i + 1 < n; ++i) {
                if (hole && 4 * i >= 3 * (n - 1) && 4 * j >= 3 * (n - 1)) continue;
                const int a = j * n + i, b = a + 1, c = a + n, d = c + 1;
                for (int t : {a, b, d, a, d, c}) {
                    tris.push_back(t);
                    tri_uv.push_back(static_cast<int32_t>(tri_uv.size()));
                    float u, w;
                    uv_of(t, u, w);
                    uvs.push_back(u);
                    uvs.push_back(w);
                }
            }
    }

    // All T frames at the rest plate positions.
    std::vector<float> frames(int T) const {
        std::vector<float> out;
        for (int f = 0; f < T; ++f) out.insert(out.end(), plate.begin(), plate.end());
        return out;
    }
};

// Tracks born on a lattice of the atlas interior; on frame f each slides by
// f x (dx, dy) texels.
inline at::Tracks lattice_tracks(int T, int per_side, float first, float step, float dx, float dy) {
    at::Tracks t;
    t.frames = T;
    t.tracks = per_side * per_side;
    t.atlas_side = 65;
    for (int b = 0; b < per_side; ++b)
        for (int a = 0; a < per_side; ++a) t.birth.insert(t.birth.end(), {first + step * a, first + step * b});
    for (int f = 0; f < T; ++f)
        for (int j = 0; j < t.tracks; ++j)
            t.pos.insert(t.pos.end(), {t.birth[2 * j] + dx * f, t.birth[2 * j + 1] + dy * f});
    t.vis.assign(static_cast<size_t>(T) * t.tracks, 1);
    t.loaded = true;
    return t;
}

// Render-time rebuild of a fold's per-frame vertex offsets from its cache,
// with an optional global motion of the tracks (translation, similarity or
// affine) separated before the scatter and added back exactly afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "zerirora/at_fold.h"
#include "zerirora/at_surface_graph.h"

namespace at {

struct FoldCache;

struct GlobalFit {
    float a = 0, b = 0, c = 0, d = 0;  // [a b; c d]
    float tx = 0, ty = 0;
    float cx = 0, cy = 0;              // centroid of the anchor positions used
    int32_t count = 0;
    bool ok = false;
};

struct FoldRenderer {
    bool built = false;
    int32_t verts = 0;
    int32_t frames = 0;
    int32_t tracks = 0;
    // Time of the first fold frame; older callers know it as first_frame_time.
    union {
        double t0 = 0.0;
        double first_frame_time;
    };
    float gain = 1.0f;
    Adjacency adj;
    std::vector<int32_t> anchor;
    int32_t atlas_side = 0;
    std::vector<float> birth;
    std::vector<float> offset;
    SparseWeights weights;
    std::vector<float> feather;
    std::vector<float> residual;

    bool Build(const FoldCache& cache, const float* pos, int vert_count, const int32_t* tris, int tri_count,
               const FoldParams& params);
    // Nearest whole frame of (t - t0) / step, halves away from zero; -1 when
    // t or step is unusable or the quotient leaves the 32-bit range.
    int frame_index(double t, double step) const;
    // Writes V x 2 offsets already scaled by strength x gain. `cur_pos`
    // (V x 2, may be null) feeds the global fit.
    void Offset(int frame, const FoldParams& params, float* out, const float* cur_pos = nullptr,
                GlobalFit* fit = nullptr) const;
};

GlobalFit FitGlobal(const float* P, const float* R, const uint8_t* use, int n, uint32_t model);

// Gauss-Jordan with partial pivoting on a row-major n x n matrix; the
// right-hand side is replaced by the solution. False when singular.
bool solve_small(double* A, double* b, int n);

}  // namespace at

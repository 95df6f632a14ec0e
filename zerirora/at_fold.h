// The fold: dense atlas tracks turned into per-frame 2-D offsets of the head
// mesh's vertices in plate space, with the gates that clean the residuals,
// the verdict on whether the correction may be used, and a held-out test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zerirora/at_address_table.h"
#include "zerirora/at_surface_graph.h"

namespace at {

struct Tracks;
struct FoldCache;

extern const float kNaN;

enum GlobalModel : uint32_t { kGlobalNone = 0, kGlobalTranslation = 1, kGlobalSimilarity = 2, kGlobalAffine = 3 };

struct FoldParams {
    float falloff = 8.0f;
    float lambda = 0.25f;
    int32_t smooth_iters = 3;
    float strength = 1.0f;
    float mad_k = 4.0f;
    bool use_neighbours = true;
    float nbr_k = 2.5f;
    float nbr_sigma = 33.0f;
    int32_t nbr_min_tracks = 4;
    int32_t nbr_window = 9;
    float cap = 8.0f / 3.0f;
    int32_t min_good = 1;
    bool never_refuse = false;
    int32_t feather_rings = 8;
    float px_scale = 1.0f;
    uint32_t global_model = kGlobalNone;
    bool global_in_region = true;
    int32_t global_min_tracks = 12;
};

struct FoldReport {
    int32_t verdict = 3;  // 0 applied, 1 damped, 2 refused, 3 not judged
    int32_t frames = 0;
    int32_t tracks = 0;
    int32_t nbr_dropped = 0;
    int32_t mad_dropped = 0;
    int32_t good = 0;
    float median_px = 0.0f;
    float gain = 1.0f;
    float heldout_px = -1.0f;
    int32_t heldout_tracks = 0;
    int32_t region_verts = 0;
    std::string message;
};

struct Fold {
    int32_t verts = 0;
    int32_t frames = 0;
    int32_t tracks = 0;
    std::vector<int32_t> anchor;
    AddressTable table;
    Adjacency adj;
    std::vector<int32_t> tris;
    std::vector<SurfaceAddress> birth_addr;
    int32_t atlas_side = 0;
    std::vector<float> birth;
    std::vector<float> pos;
    std::vector<uint8_t> vis;
    std::vector<float> residual;
    SparseWeights vert_weights;
    SparseWeights track_graph;
    std::vector<float> feather;
    std::vector<float> observed;

    bool Build(const Tracks& tracks, const float* rest_pos, int vert_count, const int32_t* triangles, int tri_count,
               const int32_t* tri_uv, const float* uvs, int uv_count, const std::vector<uint8_t>& region,
               const FoldParams& params, std::string* err = nullptr, AddressTable* given_table = nullptr);
    // `frame_pos`: T frames of V x 2 floats in working plate space.
    void ComputeResiduals(const float* frame_pos, const FoldParams& params, FoldReport& report);
    void Finalize(const float* frame_pos, const FoldParams& params, int folds, uint32_t seed, FoldReport& report);
    void ScatterFrame(int frame, const FoldParams& params, float* out, const uint8_t* track_mask = nullptr) const;
    void ExportCache(FoldCache& cache, const std::vector<uint8_t>& region, const FoldReport& report) const;
    void Apply(int frame, const FoldParams& params, const FoldReport& report, float* vert_xy) const;
};

// Value at index floor(n/2) of the values in ascending order; reorders them.
float UpperMedian(std::vector<float>& values);

// Weighted mean over `weights` with `lambda` added to the weight sum, times
// `feather`, then `smooth_iters` passes of half-self, half-neighbour-mean.
// `residual` holds 2 floats per column of `weights`; `use` (optional, one
// byte per column) selects the columns that take part.
void ScatterResiduals(const SparseWeights& weights, const Adjacency& adj, const std::vector<float>& feather,
                      const float* residual, const uint8_t* use, float lambda, int smooth_iters, float* out);

}  // namespace at

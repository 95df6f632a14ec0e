// The whole Zerirora analysis of one clip: unwrap every frame into the head's
// 1024 x 1024 UV atlas, decide where skin points may be born, track them with
// the dense tracker, fold the tracks into judged per-vertex offsets and
// measure how much the tracked skin still crawls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zerirora/at_fold.h"
#include "zerirora/at_fold_cache.h"

namespace kx2 {

struct VezModel;

constexpr int kZeriroraAtlas = 1024;
constexpr uint64_t kZeriroraAtlasFrameBytes = 12582912;  // 1024 x 1024 x 3 floats

struct ZeriroraPipelineConfig {
    float pixel_aspect = 1.0f;
    int32_t plate_width = 0;
    int32_t plate_height = 0;
    int32_t footage_color = 0;
    int32_t birth_grid = 0;  // 0 face geometry, 1 + segmentation, 2 atlas coverage
    int32_t soft_tissue_focus = 0;
    int32_t source_res = 0;  // 0 Auto, 1 Full, 2 Half, 3 Quarter
    int32_t references = 1;
    float falloff_mm = 8.0f;
    int32_t smoothing = 3;
    float strength = 1.0f;
    bool use_neighbours = true;
    float nbr_k = 2.5f;
    float mad_k = 4.0f;
    float grid_spacing = -1.0f;
    bool prepare_only = false;
    double start_time = 0.0;
    std::string package_path;
    std::string fold_cache_path;
    std::string fmaps_model_path;
    std::string window_model_path;
    uint64_t mesh_hash = 0;
    uint64_t source_hash = 0;
    uint64_t model_hash = 1;
    int32_t roi_x0 = -1;
    int32_t roi_y0 = -1;
    int32_t roi_x1 = -1;
    int32_t roi_y1 = -1;
    int32_t prefetch_window = 0;
};

struct ZeriroraPipelineResult {
    bool ok = false;
    bool cancelled = false;
    bool package_hit = false;
    bool package_written = false;
    float birth_spacing = 0.0f;
    int32_t source_downsample = 1;
    int32_t tiles = 0;
    int32_t births = 0;
    int32_t reference_count = 0;
    int32_t good_tracks = 0;
    at::FoldReport report;
    at::FoldCache cache;
    std::vector<uint8_t> birth_mask;
    float crawl_p50 = 0.0f;
    float crawl_p98 = 0.0f;
    float crawl_roi_p50 = 0.0f;
    float crawl_roi_p98 = 0.0f;
    std::string message;
};

using ZeriroraSetDownsample = std::function<void(int32_t)>;
// One source frame as A, R, G, B bytes, row-major.
using ZeriroraFetchFrame = std::function<bool(int32_t, std::vector<uint8_t>&, int32_t&, int32_t&)>;
// Segmentation classes of a frame (1 skin) and the box (x0, y0, x1, y1) in
// pixels of a frame of the given size that the map covers.
using ZeriroraFetchModal =
    std::function<bool(int32_t, int32_t, int32_t, std::vector<uint8_t>&, int32_t&, int32_t&, float*)>;
using ZeriroraProgress = std::function<bool(double)>;
using ZeriroraLog = std::function<void(const std::string&)>;

// `all640`: T x V x 2 floats in the 640-unit plate space, frame-major; it is
// replaced by the input package's copy when that package is restored.
ZeriroraPipelineResult run_zerirora_pipeline(const VezModel& model, int32_t T, std::vector<float>& all640,
                                             const ZeriroraPipelineConfig& config,
                                             const ZeriroraSetDownsample& set_source_downsample,
                                             const ZeriroraFetchFrame& fetch_frame,
                                             const ZeriroraFetchModal& fetch_modal, const ZeriroraProgress& progress,
                                             const ZeriroraLog& log);

// Frame-to-frame motion of the tracked skin in the atlas (texels per frame):
// median and 98th percentile over every track and over the tracks born in
// the configuration's region.
void compute_crawl_from_dA(const at::FoldCache& cache, const ZeriroraPipelineConfig& config, float& p50, float& p98,
                           float& roi_p50, float& roi_p98);

// The source reduction n and its mode name for a head size in plate pixels.
int zerirora_source_reduction(int source_res, double head_size, const char** mode_name);

}  // namespace kx2

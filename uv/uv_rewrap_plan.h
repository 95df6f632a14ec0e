#pragma once
// The CPU rewrap in two steps: the geometry of every pixel (coverage bits,
// depth test, and the triangle whose samples give its colour) first, the
// colours from the atlas after. A caller that makes the atlas itself can ask
// between the two which texels will be read, and make only those.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "uv/uv_raster_common.h"
#include "uv/uv_triangle_bins.h"

namespace kx2 {
namespace uvr {

// One drawable triangle: plate corners, doubled signed area, corner depths
// and its UVs.
struct RewrapTri {
    float x0, y0, x1, y1, x2, y2, F;
    float z[3];
    const float* uv;
};

// Per-pixel planes (kept between calls by their owner, cleared band by band)
// and the drawable triangles of one rewrap.
struct RewrapPlan {
    int out_w = 0, out_h = 0, atlas_w = 0, atlas_h = 0;
    bool replace = false;
    bool share_only = true;  // neither soften nor choke: the matte is the sample share alone
    float soften = 0.f, choke = 0.f;
    std::vector<uint16_t> mask;
    std::vector<uint8_t> written;  // 0, or kWrittenEdge / kWrittenInterior as the source triangle covers it
    std::vector<float> depth;
    std::vector<int32_t> source;  // slot of the triangle a written pixel takes its colour from
    std::vector<RewrapTri> tris;
    std::vector<Box> boxes;
    std::vector<float> near_key;  // nearest corner depth of each triangle (depth test only)
    std::vector<int> order;       // the triangles nearest first, as the bands visit them
    BandBins bins;
    // Texels of the atlas: kTexelRead where the colours step reads, at least
    // kTexelBeside one texel around those (filled by mark_rewrap_reads).
    std::vector<uint8_t> texels;
};

// A written pixel takes its colour from its 4 x 4 samples in its source
// triangle (edge), or from its centre alone (interior: its four corners lie
// in the triangle).
constexpr uint8_t kWrittenEdge = 1;
constexpr uint8_t kWrittenInterior = 2;

constexpr uint8_t kTexelBeside = 1;
constexpr uint8_t kTexelRead = 2;

// The geometry step of UVProjectRewrap (same arguments). Without replace the
// atlas is read for its content test (channel 0 of the taps); with replace
// it is not read and may be null. False when the rewrap draws nothing (the
// arguments UVProjectRewrap ignores); the plan is then not to be finished.
bool plan_rewrap(RewrapPlan& plan, int out_w, int out_h, const float* atlas, int atlas_w, int atlas_h,
                 const int* triangles, int triangle_count, const float* triangle_uvs, const float* vertex_xy,
                 int vertex_count, const bool* vertex_flags, const float* depth_enable, const float* camera_xyz,
                 float soften, float choke, bool replace);

// plan.texels for a planned rewrap: kTexelRead on every texel the colours
// step may read (the atlas boxes, with the bilinear taps' reach, of the
// triangles that colour some pixel), kTexelBeside on the texels next to
// those, 0 elsewhere.
void mark_rewrap_reads(RewrapPlan& plan);

// A plan lent from the process-wide store of kept plans, given back when the
// lease goes, so that the frame-sized planes keep their pages between frames
// without each rendering thread holding its own set for good. The store keeps
// a few plans and lets go of them all when asked (a host's purge or unload).
class RewrapPlanLease {
 public:
    RewrapPlanLease();
    ~RewrapPlanLease();
    RewrapPlanLease(const RewrapPlanLease&) = delete;
    RewrapPlanLease& operator=(const RewrapPlanLease&) = delete;
    RewrapPlan& plan() { return *plan_; }

 private:
    std::unique_ptr<RewrapPlan> plan_;
};

// Lets go of every kept plan; plans lent out now are kept when given back.
void release_kept_rewrap_plans();
// Bytes the kept plans hold between uses.
size_t kept_rewrap_plan_bytes();

// The colours step: every written pixel of out takes the mean of its
// samples in its source triangle, and the coverage matte shapes the result.
void finish_rewrap(RewrapPlan& plan, float* out, const float* atlas, bool premultiplied);

}  // namespace uvr
}  // namespace kx2

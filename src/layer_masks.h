// Masks drawn on a host layer as plain data: each active mask as a flattened
// closed outline with its mode, invert switch, opacity, feather and
// expansion; a hash that tells whether they changed; a rasteriser into an
// 8-bit coverage plane with feathering; and the box blur it uses.
//
// Capturing needs After Effects: its adapter installs the capture functions
// at start-up. Without them (the OpenFX build) both captures answer false and
// leave the set alone; hash, raster and blur work in both builds.
#pragma once

#include <cstdint>
#include <vector>

namespace devedu {

struct MaskOutlineSnapshot {
    int32_t mode = 0;       // 1 add, 2 subtract, 3 intersect, 4 lighten, 5 darken, 6 difference, 7 accumulate
    int32_t inverted = 0;
    float opacity = 1.f;    // fraction
    float feather = 0.f;    // source pixels
    float expansion = 0.f;  // source pixels (captured and hashed, not rasterised)
    int32_t count = 0;
    std::vector<float> xs;
    std::vector<float> ys;
};

struct PerSourceMaskSet {
    int32_t source_id = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<MaskOutlineSnapshot> masks;
};

struct PerSourceMaskRaster {
    int32_t source_id = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> alpha;  // width x height, top row first
};

// The capture functions an adapter offers; `host_in` is its command record.
struct MaskCaptureHooks {
    bool (*effect_layer)(void* host_in, double seconds, PerSourceMaskSet& set) = nullptr;
    bool (*layer_param)(void* host_in, int param_index, int source_id, double seconds, PerSourceMaskSet& set) = nullptr;
};
void set_mask_capture_hooks(const MaskCaptureHooks& hooks);
// True when an adapter installed the capture of the effect's own layer.
bool mask_capture_installed();

// The masks of the effect's own layer at `seconds`; true when at least one
// was captured (the set is replaced only then).
bool AEExtractEffectLayerMasks(void* host_in, double seconds, PerSourceMaskSet& set);
// The masks of the layer a layer parameter (host index) points at.
bool AEExtractLayerMasks(void* host_in, int param_index, int source_id, double seconds, PerSourceMaskSet& set);

// 0 for a set without masks; coordinates compared at 1/16 pixel.
uint32_t hashPerSourceMaskSet(const PerSourceMaskSet& set);
void BuildPerSourceMaskRaster(const PerSourceMaskSet& set, int width, int height, PerSourceMaskRaster& raster,
                              float feather_scale_x = 1.f, float feather_scale_y = 1.f);
void BoxBlurAlpha(uint8_t* plane, int width, int height, int radius_x, int radius_y, int passes);

// Appends the eight samples of one cubic segment (t = 0, 1/8 .. 7/8).
void flatten_segment(const double p0[2], const double p1[2], const double p2[2], const double p3[2],
                     std::vector<float>& xs, std::vector<float>& ys);

}  // namespace devedu

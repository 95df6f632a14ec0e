#pragma once
// CPU kernels between the plate and the head's UV atlas: unwrap (plate to
// atlas), island padding, falloff tables, rewrap (atlas to plate) and the
// rewrap's coverage matte.
//
// Pixel buffers are packed floats, four a pixel in the order alpha, red,
// green, blue, rows of exactly the image width, top row first. A UV (u, v)
// lies at atlas x = u (W - 1), y = (1 - v)(H - 1); texel (i, j) is sampled at
// its centre (i + 0.5, j + 0.5). A vertex is usable only when its flag byte
// is exactly 1.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// Plate into atlas: every atlas texel inside a usable triangle's UV
// footprint takes the bilinear plate colour at the matching plate point;
// later triangles win where footprints overlap. The atlas is cleared first.
void UVProjectUnwrap(float* atlas, int atlas_w, int atlas_h, const float* plate, int plate_w,
                     int plate_h, const int* triangles, int triangle_count,
                     const float* triangle_uvs, const float* vertex_xy, int vertex_count,
                     const bool* vertex_flags);

// UVProjectUnwrap drawing just the texels whose byte in `only` (atlas_w x
// atlas_h, or null for all) is at least `level`, each as the whole unwrap
// draws it; the rest stay cleared, or with `clear_unmarked` false keep
// whatever they held (for a caller that reads none of them).
void UVProjectUnwrapWhere(float* atlas, int atlas_w, int atlas_h, const float* plate, int plate_w,
                          int plate_h, const int* triangles, int triangle_count,
                          const float* triangle_uvs, const float* vertex_xy, int vertex_count,
                          const bool* vertex_flags, const uint8_t* only, uint8_t level,
                          bool clear_unmarked = true);

// Grows every filled region (channel 0 above 0.01) by exactly one texel.
// With `only`, just the texels whose byte there is at least `level` may be
// filled (each as without it, from its neighbours as they were).
void UVPadAtlasIslands(float* atlas, int width, int height, const uint8_t* only = nullptr,
                       uint8_t level = 1);

// Per atlas size: distance of every covered texel to the outer boundary of
// the UV layout and to its holes, in rest-pose model units.
// Planes whose elements a resize leaves unset: the build writes every one
// over the row workers, so the fresh pages are first touched on every thread.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using FalloffPlane = std::vector<float, UnsetAllocator<float>>;

struct UVFalloffStatic {
    int width = 0;
    int height = 0;
    FalloffPlane boundary_distance;
    FalloffPlane aperture_distance;
    bool has_aperture = false;
    float head_extent = 1.0f;
    bool built = false;
};

void UVBuildFalloffStatic(UVFalloffStatic& table, int width, int height, const int* triangles,
                          int triangle_count, const float* triangle_uvs, const float* rest_xyz,
                          int vertex_count);

// Two-pass 3 x 3 chamfer distance (weights 1 and sqrt 2) of every inside
// texel (value >= 0.5) to the nearest texel that is not inside; 1e9 where no
// such texel exists.
void InwardDistance(const std::vector<float>& in, std::vector<float>& out, int width, int height);

// One weight in [0, 1] per texel of the table's atlas for the current pose:
// boundary and aperture ramps, grazing angle and occlusion. With `only`,
// just the texels whose byte there is at least `level` are weighed (each as
// without it); the rest stay 0, or with `clear_unmarked` false keep
// whatever they held.
void UVBuildFalloffAtlas(float* out, const UVFalloffStatic& table, const int* triangles,
                         int triangle_count, const float* triangle_uvs, const float* vertex_xy,
                         const float* camera_xyz, int vertex_count, const bool* vertex_flags,
                         int plate_w, int plate_h, float falloff_width, float falloff_contrast,
                         float grazing, float aperture_width, const uint8_t* only = nullptr,
                         uint8_t level = 1, bool clear_unmarked = true);

// Atlas onto the plate: edge pixels are 4 x 4 supersampled and the result
// is shaped by the coverage matte. Depth test when depth_enable and
// camera_xyz are both non-null (depth_enable is only a switch).
void UVProjectRewrap(float* out, int out_w, int out_h, const float* atlas, int atlas_w,
                     int atlas_h, const int* triangles, int triangle_count,
                     const float* triangle_uvs, const float* vertex_xy, int vertex_count,
                     const bool* vertex_flags, const float* depth_enable,
                     const float* camera_xyz, float soften, float choke, bool premultiplied,
                     bool replace);

void ApplyRewrapCoverageShaping(float* image, int width, int height,
                                const uint16_t* coverage_mask, const uint8_t* written,
                                float soften, float choke, bool premultiplied, bool replace,
                                float* matte_out);

void BuildRewrapCoverageMatte(float* matte, int width, int height, const uint16_t* coverage_mask,
                              float soften, float choke);

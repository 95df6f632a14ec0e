#pragma once
// The Vulkan compute renderer of the UV projection: device set-up, the
// unwrap and rewrap pipelines, and the persistent images and buffers the two
// jobs reuse from call to call. Vulkan types stay inside the .cpp.
//
// Status codes: 0 ok; 1 not ready, invalid argument or failed submission
// (also after a lost device); 2 out of resources.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "uv/gpu/kx_gpu_records.h"

class VulkanRenderer {
public:
    VulkanRenderer();
    ~VulkanRenderer();
    VulkanRenderer(const VulkanRenderer&) = delete;
    VulkanRenderer& operator=(const VulkanRenderer&) = delete;

    // 0 and ready, or 1 (not ready; never retried by the glue).
    int Initialize();
    // Releases every Vulkan object; always 0.
    int Shutdown();
    bool IsReady() const;
    // Why Initialize failed ("" before it ran or when it succeeded), e.g.
    // "no Vulkan device". A device that is a CPU implementation (lavapipe)
    // is refused unless KX2_VULKAN_ALLOW_CPU is "1".
    const char* InitFailure() const;
    bool IsDeviceLost() const;
    // The chosen device (known once Initialize got past choosing it): its
    // name, and whether it is a CPU implementation.
    const char* DeviceName() const;
    bool IsCpuDevice() const;

    // Plate (atlas order, plate_w x plate_h) into the atlas (written whole).
    int RenderUvUnwrap(const float* plate, int plate_w, int plate_h, float* atlas, int atlas_w,
                       int atlas_h, const std::vector<KadrixGPUVertex>& vertices,
                       const std::vector<KadrixGPUTriangle>& triangles,
                       const std::vector<KadrixTriangleUV>& uvs);

    // Atlas onto the plate with a depth test; replace clears the plate first,
    // otherwise the result is composited over it. coverage and written (one
    // element a plate pixel) may be null.
    int RenderUvRewrap(float* plate, int plate_w, int plate_h, const float* atlas, int atlas_w,
                       int atlas_h, const std::vector<KadrixPhongVertex>& vertices,
                       const std::vector<KadrixGPUTriangle>& triangles,
                       const std::vector<KadrixTriangleUV>& uvs, uint16_t* coverage,
                       uint8_t* written, bool replace);

    // Size of a persistent image slot (0 plate, 1 atlas), for diagnostics.
    void UvPersistentImageSize(int slot, int& width, int& height) const;
    // Grows a persistent image slot as a job would; status as above.
    int EnsureUvPersistentImage(int slot, int width, int height);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

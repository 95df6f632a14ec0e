#pragma once
// Records the UV projection hands to the Vulkan renderer; layouts are fixed
// by the compute shaders (tightly packed, little-endian).
#include <cstdint>

struct KadrixGPUVertex {
    float x, y;  // plate pixels; pixel i spans [i, i + 1)
};
static_assert(sizeof(KadrixGPUVertex) == 8, "vertex record layout");

struct KadrixPhongVertex {
    float x, y;        // plate pixels
    float z;           // camera-space depth, smaller is nearer
    float nx, ny, nz;  // unused by the shaders; written as 0
};
static_assert(sizeof(KadrixPhongVertex) == 24, "vertex record layout");

struct KadrixGPUTriangle {
    uint32_t v0, v1, v2;
    uint32_t padding;
};
static_assert(sizeof(KadrixGPUTriangle) == 16, "triangle record layout");

struct KadrixTriangleUV {
    float u0, v0, u1, v1, u2, v2;  // v = 1 falls on atlas row 0
    float pad0, pad1;
};
static_assert(sizeof(KadrixTriangleUV) == 32, "triangle UV record layout");

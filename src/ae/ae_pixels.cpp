/*
 * Moves pixels between host worlds, whose channels lie in ARGB order, and tightly packed float
 * RGBA arrays, and blends two float images on the CPU. Both conversion directions pick their loop
 * from world_depth and first check that the row size fits that depth. Rows are then stepped by
 * rowbytes, since a host row may be longer than its pixels.
 */
#include "src/ae/ae_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace hostweave {
namespace ae {

namespace {

uint8_t to8(float c) {
    const float v = std::fma(c, 255.f, 0.5f);
    // The negated test also catches NaN, which would otherwise reach the integer cast.
    if (!(v >= 0.f)) return 0;
    if (v > 255.f) return 255;
    return static_cast<uint8_t>(v);
}

// Full scale is 32768, so 0.5 stores 16384. The fraction is cut off, yet values read by
// WorldToPixels come back unchanged up to 32768, because scaling by a power of two is exact.
uint16_t to16(float c) {
    const float v = c * 32768.f;
    if (!(v >= 0.f)) return 0;
    if (v > 32768.f) return 32768;
    return static_cast<uint16_t>(v);
}

int bytes_per_pixel(int depth) { return depth == 32 ? 16 : depth == 16 ? 8 : 4; }

// Rows must hold the pixels the depth implies; anything else is a damaged
// world that no loop may walk.
bool rows_hold_pixels(const PF_LayerDef& world, int depth) {
    // The product is taken in 64 bits so a huge width cannot overflow. A width of 100 at depth 16
    // needs at least 800 bytes.
    return world.rowbytes > 0 && static_cast<int64_t>(world.rowbytes) >= static_cast<int64_t>(world.width) * bytes_per_pixel(depth);
}

}  // namespace

int world_depth(const PF_LayerDef& world) {
    if (world.depth == 32) return 32;
    if (world.depth == 16) return 16;
    return 8;
}

// A null or zero-sized world gives an empty vector. A world with a size but no readable rows gives
// width times height default pixels, so the result still matches the world's dimensions.
std::vector<Pixel> WorldToPixels(const PF_LayerDef* world) {
    if (world == nullptr || world->width <= 0 || world->height <= 0) return {};
    const int w = world->width;
    const int h = world->height;
    std::vector<Pixel> out(static_cast<size_t>(w) * static_cast<size_t>(h));
    const int depth = world_depth(*world);
    if (world->data == nullptr || !rows_hold_pixels(*world, depth)) return out;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(world->data) + static_cast<ptrdiff_t>(y) * world->rowbytes;
        Pixel* dst = out.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        if (depth == 32) {
            const float* s = reinterpret_cast<const float*>(row);
            for (int x = 0; x < w; ++x, s += 4) dst[x] = Pixel{s[1], s[2], s[3], s[0]};
        } else if (depth == 16) {
            const uint16_t* s = reinterpret_cast<const uint16_t*>(row);
            constexpr float k = 1.f / 32768.f;
            for (int x = 0; x < w; ++x, s += 4) dst[x] = Pixel{s[1] * k, s[2] * k, s[3] * k, s[0] * k};
        } else {
            const uint8_t* s = row;
            for (int x = 0; x < w; ++x, s += 4) dst[x] = Pixel{s[1] / 255.f, s[2] / 255.f, s[3] / 255.f, s[0] / 255.f};
        }
    }
    return out;
}

// The stride counts pixels, not bytes. Writing stops at the smaller of the two sizes, and the rest
// of the world keeps its content.
void PixelsToWorld(const Pixel* pixels, int width, int height, int stride, PF_LayerDef* world) {
    if (pixels == nullptr || world == nullptr || world->data == nullptr) return;
    const int rows = std::min(world->height, height);
    const int cols = std::min(world->width, width);
    if (rows <= 0 || cols <= 0 || stride < cols) return;
    const int depth = world_depth(*world);
    if (!rows_hold_pixels(*world, depth)) return;
    for (int y = 0; y < rows; ++y) {
        uint8_t* row = static_cast<uint8_t*>(world->data) + static_cast<ptrdiff_t>(y) * world->rowbytes;
        const Pixel* s = pixels + static_cast<ptrdiff_t>(y) * stride;
        if (depth == 32) {
            float* d = reinterpret_cast<float*>(row);
            for (int x = 0; x < cols; ++x, d += 4) {
                // Float worlds take the values unclamped, so colours above 1 or below 0 survive.
                d[0] = s[x].a;
                d[1] = s[x].r;
                d[2] = s[x].g;
                d[3] = s[x].b;
            }
        } else if (depth == 16) {
            uint16_t* d = reinterpret_cast<uint16_t*>(row);
            for (int x = 0; x < cols; ++x, d += 4) {
                d[0] = to16(s[x].a);
                d[1] = to16(s[x].r);
                d[2] = to16(s[x].g);
                d[3] = to16(s[x].b);
            }
        } else {
            uint8_t* d = row;
            for (int x = 0; x < cols; ++x, d += 4) {
                d[0] = to8(s[x].a);
                d[1] = to8(s[x].r);
                d[2] = to8(s[x].g);
                d[3] = to8(s[x].b);
            }
        }
    }
}

// Both pixels are copied before the write, so out may be the same buffer as dst.
void software_transfer(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out, int mode) {
    if (!src.usable() || !dst.usable() || !out.usable()) return;
    const int w = std::min({src.width, dst.width, out.width});
    const int h = std::min({src.height, dst.height, out.height});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Pixel s = src.at(x, y);
            const Pixel d = dst.at(x, y);
            const Pixel& top = mode == 1 ? d : s;
            const Pixel& under = mode == 1 ? s : d;
            const float k = 1.f - top.a;
            // The top colour is added without a multiply by its alpha, as suits premultiplied
            // input. A top red of 0.5 with alpha 0.5 over a red of 0.8 gives 0.5 + 0.5 * 0.8 =
            // 0.9.
            out.at(x, y) = Pixel{top.r + k * under.r, top.g + k * under.g, top.b + k * under.b, top.a + k * under.a};
        }
    }
}

}  // namespace ae
}  // namespace hostweave

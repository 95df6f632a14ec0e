// Float RGBA pixels and the non-owning image view that every context hands
// out. Kept free of heavy includes: nearly every file of the effect sees it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostweave {

struct Pixel {
    float r = 0.f;
    float g = 0.f;
    float b = 0.f;
    float a = 0.f;
};

// A view onto pixels someone else owns. Pixel (x, y) is data[y * stride + x];
// which end of the picture row 0 is depends on the host (see output_y_up).
struct ImageBuf {
    Pixel* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;  // in pixels, at least width
    bool valid = false;

    // A view over caller memory; anything unusable becomes the empty view so
    // that no later loop can walk off a bad pointer or a short row.
    static ImageBuf wrap(Pixel* data, int32_t width, int32_t height, int32_t stride) {
        ImageBuf v;
        if (data == nullptr || width <= 0 || height <= 0 || stride < width) return v;
        v.data = data;
        v.width = width;
        v.height = height;
        v.stride = stride;
        v.valid = true;
        return v;
    }

    // True when the pixel loops may touch this view: a pointer, a positive
    // size and rows at least as long as the width.
    bool usable() const {
        return data != nullptr && width > 0 && height > 0 && stride >= width;
    }
    bool empty() const { return !usable(); }

    Pixel* row(int32_t y) const { return data + static_cast<std::ptrdiff_t>(y) * stride; }
    Pixel& at(int32_t x, int32_t y) const { return row(y)[x]; }
};

// Blend codes of the software compositing helpers.
enum class BlendMode : int32_t {
    Normal = 0,
    Behind = 1,
    Multiply = 2,
    Add = 3,
    Screen = 4,
    Overlay = 5,
    SoftLight = 6,
    ColorDodge = 7,
    ColorBurn = 8,
    Difference = 9,
    Exclusion = 10,
    Lighten = 11,
    Darken = 12,
};

// Software compositing over float RGBA views with premultiplied colour. Each
// works on the common top-left rectangle of its images and may write in place.
namespace imageops {

void composite_over(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out);
void composite_over(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out, float opacity);
void composite_behind(const ImageBuf& src, ImageBuf& dst);
void apply_alpha_mask(const ImageBuf& src, const ImageBuf& mask, ImageBuf& out);
void attenuate_alpha(const ImageBuf& src, const ImageBuf& mask, ImageBuf& out);
void apply_luma_mask(const ImageBuf& src, const ImageBuf& mask, ImageBuf& out);
void premultiply(ImageBuf& buf);
void unpremultiply(ImageBuf& buf);
void clear_transparent_rgb(ImageBuf& buf, float threshold);
void blend(const ImageBuf& src, ImageBuf& dst, BlendMode mode);
void blend(const ImageBuf& src, ImageBuf& dst, BlendMode mode, float opacity);

// One pixel of blend(): S onto D, the result returned.
Pixel blend_pixel(const Pixel& s, const Pixel& d, BlendMode mode);

}  // namespace imageops
}  // namespace hostweave

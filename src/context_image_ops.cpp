// Software compositing bodies of the render context. All colour is
// premultiplied; every pixel depends only on the inputs at the same position,
// so an output may alias an input.
#include <algorithm>
#include <cmath>

#include "src/image_buf.h"

namespace hostweave {
namespace imageops {

namespace {

// Alpha this small counts as empty, so the code below does not divide by it.
constexpr float kEps = 1e-6f;

// Width and height a helper may walk: zero for views that are empty or bad.
inline int w_of(const ImageBuf& b) { return b.usable() ? b.width : 0; }
inline int h_of(const ImageBuf& b) { return b.usable() ? b.height : 0; }

// Walks the rectangle common to both views, measured from row 0 and column 0. Pixels outside it
// stay untouched, and an unusable view makes it empty. The second view's rows are writable, so f
// may change its pixels in place.
template <class F>
void for_each2(const ImageBuf& a, const ImageBuf& b, F f) {
    const int w = std::min(w_of(a), w_of(b));
    const int h = std::min(h_of(a), h_of(b));
    if (w <= 0 || h <= 0) return;
    for (int y = 0; y < h; ++y) {
        const Pixel* ra = a.row(y);
        Pixel* rb = b.row(y);
        for (int x = 0; x < w; ++x) f(ra[x], rb[x]);
    }
}

// f returns its result by value, so both inputs at a position are read before the output there is
// written. That is what lets out be the same view as a or b.
template <class F>
void for_each3(const ImageBuf& a, const ImageBuf& b, const ImageBuf& out, F f) {
    const int w = std::min({w_of(a), w_of(b), w_of(out)});
    const int h = std::min({h_of(a), h_of(b), h_of(out)});
    if (w <= 0 || h <= 0) return;
    for (int y = 0; y < h; ++y) {
        const Pixel* ra = a.row(y);
        const Pixel* rb = b.row(y);
        Pixel* ro = out.row(y);
        for (int x = 0; x < w; ++x) ro[x] = f(ra[x], rb[x]);
    }
}

template <class F>
void for_each1(ImageBuf& buf, F f) {
    const int w = w_of(buf);
    const int h = h_of(buf);
    if (w <= 0 || h <= 0) return;
    for (int y = 0; y < h; ++y) {
        Pixel* r = buf.row(y);
        for (int x = 0; x < w; ++x) f(r[x]);
    }
}

// The part of d that shows through is 1 - s.a. With s.r = 0.25, s.a = 0.5 and an opaque d.r = 1,
// the result is 0.25 + 1 * 0.5 = 0.75 with alpha 1.
inline Pixel over(const Pixel& s, const Pixel& d) {
    const float k = 1.f - s.a;
    return Pixel{s.r + d.r * k, s.g + d.g * k, s.b + d.b * k, s.a + d.a * k};
}

// Opacity scales all four source channels, since they are premultiplied, and the coverage of d
// shrinks to match: s.a = 0.8 at opacity 0.5 covers 0.4, so k is 0.6.
inline Pixel over_opacity(const Pixel& s, const Pixel& d, float opacity) {
    const float k = 1.f - s.a * opacity;
    return Pixel{s.r * opacity + d.r * k, s.g * opacity + d.g * k, s.b * opacity + d.b * k,
                 s.a * opacity + d.a * k};
}

// Takes straight colour, not premultiplied; blend_pixel divides by alpha before calling. A mode
// without a formula here gives the backdrop d.
inline float separable(BlendMode mode, float s, float d) {
    switch (mode) {
        case BlendMode::Multiply:
            return s * d;
        case BlendMode::Screen:
            return s + d - s * d;
        case BlendMode::Overlay:
            // Both halves give s at d = 0.5, so the switch between them leaves no step.
            return d >= 0.5f ? 1.f - 2.f * (1.f - s) * (1.f - d) : 2.f * s * d;
        case BlendMode::SoftLight:
            // At s = 0.5 the factor 2s - 1 is zero and d comes back unchanged, which joins the two
            // halves.
            if (s >= 0.5f) {
                // The polynomial and the square root meet at d = 0.25, where both give 0.5.
                const float g = d > 0.25f ? std::sqrt(d) : ((16.f * d - 12.f) * d + 4.f) * d;
                return d + (2.f * s - 1.f) * (g - d);
            }
            return d - (1.f - 2.f * s) * d * (1.f - d);
        case BlendMode::ColorDodge:
            // The test keeps s = 1 from dividing by zero. Otherwise d = 0.3 with s = 0.5 gives
            // 0.6, capped at 1.
            return s < 1.f ? std::min(1.f, d / (1.f - s)) : 1.f;
        case BlendMode::ColorBurn:
            // A zero source gives 0 instead of a division by zero; d = 0.8 with s = 0.5 gives 1 -
            // 0.2 / 0.5 = 0.6.
            return s > 0.f ? std::max(0.f, 1.f - (1.f - d) / s) : 0.f;
        case BlendMode::Difference:
            return std::fabs(s - d);
        case BlendMode::Exclusion:
            return s + d - 2.f * s * d;
        case BlendMode::Lighten:
            return std::max(s, d);
        case BlendMode::Darken:
            return std::min(s, d);
        default:
            return d;
    }
}

}  // namespace

// Normal, Behind and Add work on premultiplied values directly. The separable modes leave the
// switch for the general formula below, and an unknown mode returns d.
Pixel blend_pixel(const Pixel& s, const Pixel& d, BlendMode mode) {
    switch (mode) {
        case BlendMode::Normal:
            return over(s, d);
        case BlendMode::Behind:
            return over(d, s);
        case BlendMode::Add:
            // Only alpha is capped at 1; the colour sums may go above it.
            return Pixel{s.r + d.r, s.g + d.g, s.b + d.b, std::min(1.f, s.a + d.a)};
        case BlendMode::Multiply:
        case BlendMode::Screen:
        case BlendMode::Overlay:
        case BlendMode::SoftLight:
        case BlendMode::ColorDodge:
        case BlendMode::ColorBurn:
        case BlendMode::Difference:
        case BlendMode::Exclusion:
        case BlendMode::Lighten:
        case BlendMode::Darken:
            break;
        default:
            return d;
    }
    // Alpha of the union of both coverages: 0.5 and 0.5 give 0.75.
    const float ra = s.a + d.a - s.a * d.a;
    if (ra < kEps) return Pixel{0.f, 0.f, 0.f, 0.f};
    const float ks = 1.f - d.a;
    const float kd = 1.f - s.a;
    // With one side nearly empty the overlap term has almost no weight, so it is dropped rather
    // than dividing by a tiny alpha.
    if (s.a <= kEps || d.a <= kEps) {
        return Pixel{ks * s.r + kd * d.r, ks * s.g + kd * d.g, ks * s.b + kd * d.b, ra};
    }
    const float both = s.a * d.a;
    // Adds the source-only area, the backdrop-only area and the overlap. For Multiply with both
    // alphas 0.5, sc = 0.25 and dc = 0.5, this is 0.125 + 0.25 + 0.25 * (0.5 * 1) = 0.5.
    auto channel = [&](float sc, float dc) {
        return ks * sc + kd * dc + both * separable(mode, sc / s.a, dc / d.a);
    };
    return Pixel{channel(s.r, d.r), channel(s.g, d.g), channel(s.b, d.b), ra};
}

void composite_over(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out) {
    for_each3(src, dst, out, [](const Pixel& s, const Pixel& d) { return over(s, d); });
}

void composite_over(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out, float opacity) {
    for_each3(src, dst, out, [opacity](const Pixel& s, const Pixel& d) { return over_opacity(s, d, opacity); });
}

void composite_behind(const ImageBuf& src, ImageBuf& dst) {
    for_each2(src, dst, [](const Pixel& s, Pixel& d) { d = over(d, s); });
}

void apply_alpha_mask(const ImageBuf& src, const ImageBuf& mask, ImageBuf& out) {
    for_each3(src, mask, out, [](const Pixel& s, const Pixel& m) {
        // Written as a negated test so that a NaN alpha also ends as an empty pixel.
        if (!(s.a > kEps)) return Pixel{0.f, 0.f, 0.f, 0.f};
        // The mask alpha replaces the source alpha, and rescaling keeps the straight colour. With
        // s.r = 0.25, s.a = 0.5 and m.a = 1, k is 2, giving 0.5 at alpha 1.
        const float k = m.a / s.a;
        return Pixel{s.r * k, s.g * k, s.b * k, m.a};
    });
}

// Unlike apply_alpha_mask, this multiplies the two alphas: 0.5 under a mask of 0.5 becomes 0.25.
void attenuate_alpha(const ImageBuf& src, const ImageBuf& mask, ImageBuf& out) {
    for_each3(src, mask, out, [](const Pixel& s, const Pixel& m) {
        return Pixel{s.r * m.a, s.g * m.a, s.b * m.a, s.a * m.a};
    });
}

void apply_luma_mask(const ImageBuf& src, const ImageBuf& mask, ImageBuf& out) {
    for_each3(src, mask, out, [](const Pixel& s, const Pixel& m) {
        // Rec. 709 luma of the mask's straight colour; dividing by m.a undoes its
        // premultiplication. An empty mask pixel counts as black.
        const float l = m.a > kEps ? (0.2126f * m.r + 0.7152f * m.g + 0.0722f * m.b) / m.a : 0.f;
        if (!(s.a > kEps)) return Pixel{0.f, 0.f, 0.f, 0.f};
        const float k = l / s.a;
        return Pixel{s.r * k, s.g * k, s.b * k, l};
    });
}

// Expects straight colour; a second call would scale the colour by alpha again.
void premultiply(ImageBuf& buf) {
    for_each1(buf, [](Pixel& p) {
        p.r *= p.a;
        p.g *= p.a;
        p.b *= p.a;
    });
}

void unpremultiply(ImageBuf& buf) {
    for_each1(buf, [](Pixel& p) {
        if (p.a > kEps) {
            const float k = 1.f / p.a;
            p.r *= k;
            p.g *= k;
            p.b *= k;
        } else {
            // Colour under a near-zero alpha cannot be recovered, so the whole pixel is cleared.
            p = Pixel{0.f, 0.f, 0.f, 0.f};
        }
    });
}

void clear_transparent_rgb(ImageBuf& buf, float threshold) {
    for_each1(buf, [threshold](Pixel& p) {
        // The comparison is strict, so a pixel whose alpha equals the threshold is kept. Alpha is
        // cleared along with the colour.
        if (p.a < threshold) p = Pixel{0.f, 0.f, 0.f, 0.f};
    });
}

void blend(const ImageBuf& src, ImageBuf& dst, BlendMode mode) {
    const int32_t code = static_cast<int32_t>(mode);
    // A code outside 0 to 12 leaves dst as it was, without walking the pixels.
    if (code < 0 || code > 12) return;
    for_each2(src, dst, [mode](const Pixel& s, Pixel& d) { d = blend_pixel(s, d, mode); });
}

void blend(const ImageBuf& src, ImageBuf& dst, BlendMode mode, float opacity) {
    if (mode != BlendMode::Normal) {
        blend(src, dst, mode);
        return;
    }
    for_each2(src, dst, [opacity](const Pixel& s, Pixel& d) { d = over_opacity(s, d, opacity); });
}

}  // namespace imageops
}  // namespace hostweave

// Processor bodies of the "kx2beauty" kernels for the compute runtime's CPU
// back end: the same contract as the kernel sources (parameter block first,
// buffers in order, a bound check per thread), plus a size check of every
// buffer against what the parameters make the kernel touch, so a wrong
// dispatch fails the command buffer instead of running off an allocation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "beauty/beauty_raster_core.h"
#include "beauty/kx2beauty_kernels.h"
#include "beauty/skin_smooth.h"
#include "src/gpu/metal_runtime.h"
#include "src/image_filters.h"

namespace hostweave {
namespace gpu_kernels {
namespace kx2beauty {
namespace {

using metal::ThreadGroup;
namespace br = kx2::beauty_raster;

// Buffers 1..count must each hold at least `elements` 4-byte values.
bool need(const ThreadGroup& g, const char* kernel, int first, int last, uint64_t elements) {
    // Argument numbers start at 1, because slot 0 is the parameter block, so argument i sits at
    // buffers[i - 1]. Both first and last are included in the check.
    for (int i = first; i <= last; ++i) {
        // The count test comes first so that buffers[i - 1] is never read past the bound
        // arguments. The comparison is in 4-byte elements and 64 bits: a 100 x 50 plane asks for
        // 5000, and a buffer of 19996 bytes holds 4999 and is refused.
        if (i > g.buffer_count || g.buffers[i - 1] == nullptr ||
            static_cast<uint64_t>(g.buffer_bytes[i - 1]) / 4 < elements) {
            metal::Fail(g, std::string(kernel) + ": buffer " + std::to_string(i) + " is too small");
            return false;
        }
    }
    return true;
}

// A zero or negative side gives 0 elements, which passes the size check for a bound buffer; the
// test at the top of each thread then turns every thread away. Both factors are widened before the
// multiply, since 65536 x 65536 does not fit 32 bits.
uint64_t area(int32_t w, int32_t h) {
    return (w > 0 && h > 0) ? static_cast<uint64_t>(w) * static_cast<uint64_t>(h) : 0;
}

// Smoothstep with flat ends: 0 gives 0, 0.25 gives 0.15625, 0.5 gives 0.5, 1 gives 1. It does not
// clamp, so callers bring m into 0..1 first.
inline float smooth01(float m) { return m * m * (3.f - 2.f * m); }

// ---- image kernels (16 x 16) --------------------------------------------

void BoxH(const ThreadGroup& g) {
    // Parameters are read by 4-byte slot, in the field order of the shader's struct P. A change of
    // order on one side has to be made on the other too.
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1), r = g.param<int32_t>(2);
    if (!need(g, "BoxH", 1, 2, area(w, h))) return;
    const float* src = g.arg<float>(1);
    float* dst = g.arg<float>(2);
    // The divisor is the full window even at the borders, because clamped reads repeat the edge
    // pixel instead of dropping samples. With r = 2 it is 1/5 everywhere, so a flat row stays flat
    // up to its ends.
    const float inv = 1.f / static_cast<float>(2 * r + 1);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        // Groups are 16 x 16, so the grid can overhang an image whose sides are not multiples of
        // 16. The overhanging threads must leave before they form an index.
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        const float* row = src + static_cast<size_t>(y) * w;
        float s = 0.f;
        // With w = 4, x = 0 and r = 2 the columns read are 0, 0, 0, 1, 2. Each pixel sums its own
        // window with no running total, which keeps threads independent at a cost that grows with
        // r.
        for (int32_t k = -r; k <= r; ++k) s += row[std::min(std::max(static_cast<int32_t>(x) + k, 0), w - 1)];
        dst[static_cast<size_t>(y) * w + x] = s * inv;
    });
}

// The column half of the separable blur. Source and destination must be different buffers, as in
// BoxH, because each thread reads neighbours that another thread would already have overwritten.
void BoxV(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1), r = g.param<int32_t>(2);
    if (!need(g, "BoxV", 1, 2, area(w, h))) return;
    const float* src = g.arg<float>(1);
    float* dst = g.arg<float>(2);
    const float inv = 1.f / static_cast<float>(2 * r + 1);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        float s = 0.f;
        // The row index is clamped, not the flat index, so the read stays in column x: with h = 4,
        // y = 3 and r = 1 the rows are 2, 3, 3.
        for (int32_t k = -r; k <= r; ++k)
            s += src[static_cast<size_t>(std::min(std::max(static_cast<int32_t>(y) + k, 0), h - 1)) * w + x];
        dst[static_cast<size_t>(y) * w + x] = s * inv;
    });
}

void Shift(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1);
    // Both shifts pass through finite_shift before use. The shader does the same step with
    // isfinite and puts 0 in place of a NaN or infinite shift.
    const float dx = br::finite_shift(g.param<float>(2)), dy = br::finite_shift(g.param<float>(3));
    if (!need(g, "Shift", 1, 2, area(w, h))) return;
    const float* src = g.arg<float>(1);
    float* dst = g.arg<float>(2);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        // The shift is subtracted because each output pixel looks up where it came from: with dx =
        // 3, column 10 reads column 7 and the picture moves right.
        dst[static_cast<size_t>(y) * w + x] =
            br::shifted_sample(src, w, h, static_cast<double>(x) - dx, static_cast<double>(y) - dy);
    });
}

// Finds the box around all pixels above eps with four atomic minima. The far edges are kept as
// distances from the right and bottom borders, so one operation and one start value serve all four
// slots. The caller has to preset them to a high value, for instance with FillU; if no pixel
// passes, the preset stays and marks an empty mask.
void MaskBounds(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1);
    const float eps = g.param<float>(2);
    if (!need(g, "MaskBounds", 1, 1, area(w, h)) || !need(g, "MaskBounds", 2, 2, 4)) return;
    const float* m = g.arg<float>(1);
    uint32_t* b = g.arg<uint32_t>(2);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        // Written as a negated comparison so that a NaN mask value counts as outside the box.
        if (!(m[static_cast<size_t>(y) * w + x] > eps)) return;
        metal::AtomicMinU32(&b[0], x);
        metal::AtomicMinU32(&b[1], y);
        // With w = 100 and mask columns 20 to 60, slot 0 ends at 20 and slot 2 at 99 - 60 = 39;
        // the reader gets the right edge back as 99 - 39 = 60.
        metal::AtomicMinU32(&b[2], static_cast<uint32_t>(w - 1) - x);
        metal::AtomicMinU32(&b[3], static_cast<uint32_t>(h - 1) - y);
    });
}

// Crop and Uncrop share the rectangle check.
bool crop_fits(const ThreadGroup& g, const char* kernel, int32_t w, int32_t x0, int32_t y0, int32_t cw, int32_t ch,
               int full_arg, int crop_arg) {
    // The right edge needs its own test, because a rectangle that crosses it would wrap into the
    // next row while still inside the buffer. With w = 100 and x0 = 90, cw = 10 fits and cw = 11
    // fails. The sum is taken in 64 bits so it cannot overflow.
    if (w <= 0 || x0 < 0 || y0 < 0 || cw < 0 || ch < 0 || static_cast<int64_t>(x0) + cw > w) {
        metal::Fail(g, std::string(kernel) + ": rectangle outside the image");
        return false;
    }
    // No image height is passed, so the lower edge is held by buffer size instead: y0 = 10 and ch
    // = 5 with w = 100 require 1500 elements in the full plane.
    const uint64_t rows = static_cast<uint64_t>(y0) + static_cast<uint64_t>(ch);
    return need(g, kernel, full_arg, full_arg, rows * static_cast<uint64_t>(w)) &&
           need(g, kernel, crop_arg, crop_arg, area(cw, ch));
}

// The dispatch covers the crop, not the image, so thread positions are relative to the rectangle.
// With w = 100, x0 = 20 and y0 = 10, crop pixel (3, 2) reads element 12 * 100 + 23 = 1223.
void Crop(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), x0 = g.param<int32_t>(1), y0 = g.param<int32_t>(2),
                  cw = g.param<int32_t>(3), ch = g.param<int32_t>(4);
    if (!crop_fits(g, "Crop", w, x0, y0, cw, ch, 1, 2)) return;
    const float* src = g.arg<float>(1);
    float* dst = g.arg<float>(2);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= cw || static_cast<int32_t>(y) >= ch) return;
        dst[static_cast<size_t>(y) * cw + x] = src[static_cast<size_t>(y0 + y) * w + x0 + x];
    });
}

// The inverse of Crop with the same parameters. Here argument 1 is the small plane and argument 2
// the full one, hence the swapped numbers in the check. Pixels outside the rectangle keep their
// values.
void Uncrop(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), x0 = g.param<int32_t>(1), y0 = g.param<int32_t>(2),
                  cw = g.param<int32_t>(3), ch = g.param<int32_t>(4);
    if (!crop_fits(g, "Uncrop", w, x0, y0, cw, ch, 2, 1)) return;
    const float* src = g.arg<float>(1);
    float* dst = g.arg<float>(2);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= cw || static_cast<int32_t>(y) >= ch) return;
        dst[static_cast<size_t>(y0 + y) * w + x0 + x] = src[static_cast<size_t>(y) * cw + x];
    });
}

// Builds the step lengths that DtRows (axis 0) and DtCols (any other axis) filter along. d[i] is
// the distance between pixel i and the one before it on that axis, so a strong colour change makes
// neighbours count as far apart.
void DtEdge(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1), axis = g.param<int32_t>(2);
    const float ratio = g.param<float>(3), ew = g.param<float>(4);
    // E is covered by the size check even when ew is 0, so a full-size buffer has to be bound
    // there in either case.
    if (!need(g, "DtEdge", 1, 5, area(w, h))) return;
    const float* R = g.arg<float>(1);
    const float* G = g.arg<float>(2);
    const float* B = g.arg<float>(3);
    const float* E = g.arg<float>(4);
    float* d = g.arg<float>(5);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        const size_t i = static_cast<size_t>(y) * w + x;
        float s = 0.f;
        // The first column has no left neighbour and keeps s = 0; DtRows does not read that entry.
        // With ratio = 10 and channel differences 0.1, 0.05 and 0.05, s is 0.2 and the distance 3.
        if (axis == 0 && x > 0) s = std::fabs(R[i] - R[i - 1]) + std::fabs(G[i] - G[i - 1]) + std::fabs(B[i] - B[i - 1]);
        if (axis != 0 && y > 0)
            s = std::fabs(R[i] - R[i - w]) + std::fabs(G[i] - G[i - w]) + std::fabs(B[i] - B[i - w]);
        float v = 1.f + ratio * s;
        if (ew > 0.f) v += ew * E[i];
        d[i] = v;
    });
}

// First half of a local maximum and minimum over a square of side 2r + 1; MaxMinColAdd finishes it
// down the columns. A negative radius is treated as 0.
void MaxMinRow(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1), r = std::max(0, g.param<int32_t>(2));
    if (!need(g, "MaxMinRow", 1, 3, area(w, h))) return;
    const float* src = g.arg<float>(1);
    float* mx = g.arg<float>(2);
    float* mn = g.arg<float>(3);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        const float* row = src + static_cast<size_t>(y) * w;
        const int32_t a = std::max<int32_t>(0, static_cast<int32_t>(x) - r);
        // Added in 64 bits so that a very large radius cannot overflow before the limit to w - 1.
        // The window is cut at the border here, which gives the same extremes as repeating the
        // edge pixel.
        const int32_t b = static_cast<int32_t>(std::min<int64_t>(w - 1, static_cast<int64_t>(x) + r));
        // Starting from the first pixel of the window avoids a sentinel value; the window always
        // holds at least x itself.
        float hi = row[a], lo = row[a];
        for (int32_t k = a + 1; k <= b; ++k) {
            hi = std::max(hi, row[k]);
            lo = std::min(lo, row[k]);
        }
        mx[static_cast<size_t>(y) * w + x] = hi;
        mn[static_cast<size_t>(y) * w + x] = lo;
    });
}

// Takes the row extremes from MaxMinRow, extends them over rows a to b and adds the spread to E. E
// has to be cleared before the first call, since later calls with other inputs pile up on it.
void MaxMinColAdd(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1), r = std::max(0, g.param<int32_t>(2));
    if (!need(g, "MaxMinColAdd", 1, 3, area(w, h))) return;
    const float* mx = g.arg<float>(1);
    const float* mn = g.arg<float>(2);
    float* E = g.arg<float>(3);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        const int32_t a = std::max<int32_t>(0, static_cast<int32_t>(y) - r);
        const int32_t b = static_cast<int32_t>(std::min<int64_t>(h - 1, static_cast<int64_t>(y) + r));
        float hi = mx[static_cast<size_t>(a) * w + x], lo = mn[static_cast<size_t>(a) * w + x];
        for (int32_t k = a + 1; k <= b; ++k) {
            hi = std::max(hi, mx[static_cast<size_t>(k) * w + x]);
            lo = std::min(lo, mn[static_cast<size_t>(k) * w + x]);
        }
        // Each thread adds only to its own pixel, so no atomic is needed. A window running from
        // 0.3 to 0.8 adds 0.5.
        E[static_cast<size_t>(y) * w + x] += hi - lo;
    });
}

void SkinCombine(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1);
    const float detail = g.param<float>(2);
    if (!need(g, "SkinCombine", 1, 4, area(w, h))) return;
    const float* A = g.arg<float>(1);
    const float* Bb = g.arg<float>(2);
    const float* C = g.arg<float>(3);
    float* o = g.arg<float>(4);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        const size_t i = static_cast<size_t>(y) * w + x;
        // Puts a share of the difference A - C on top of Bb: Bb = 0.5, A = 0.62, C = 0.58 and
        // detail = 0.5 give 0.52. There is no clamp, so results can leave 0..1.
        o[i] = Bb[i] + detail * (A[i] - C[i]);
    });
}

// B3 is both input and output: it arrives holding the value compared with B1 and leaves holding
// the scaled S. A second run on the same buffer would therefore compare against the wrong thing.
void ShineScale(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1);
    const float amt = g.param<float>(2);
    if (!need(g, "ShineScale", 1, 3, area(w, h))) return;
    const float* S = g.arg<float>(1);
    const float* B1 = g.arg<float>(2);
    float* B3 = g.arg<float>(3);
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        const size_t i = static_cast<size_t>(y) * w + x;
        // The ratio never exceeds 1, so S is only lowered. With B1 = 0.8, B3 = 0.6 and amt = 0.5
        // the ratio is 0.75 and S is multiplied by 0.875. Where B1 is almost zero the division is
        // avoided and S passes through unchanged.
        const float ratio = B1[i] > 0.001f ? std::min(B1[i], B3[i]) / B1[i] : 1.f;
        B3[i] = S[i] * (1.f - amt + amt * ratio);
    });
}

void ShineMix(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1);
    float lo[3], hi[3], wd[3];
    // Three triples lie one after another: slots 2 to 4 are lower limits, 5 to 7 upper limits and
    // 8 to 10 falloff widths, each in the component order shine_lch returns.
    for (int k = 0; k < 3; ++k) {
        lo[k] = g.param<float>(2 + k);
        hi[k] = g.param<float>(5 + k);
        wd[k] = g.param<float>(8 + k);
    }
    if (!need(g, "ShineMix", 1, 6, area(w, h))) return;
    float* P[3] = {g.arg<float>(1), g.arg<float>(2), g.arg<float>(3)};
    const float* S[3] = {g.arg<float>(4), g.arg<float>(5), g.arg<float>(6)};
    metal::ForEachThread(g, [&](uint32_t x, uint32_t y) {
        if (static_cast<int32_t>(x) >= w || static_cast<int32_t>(y) >= h) return;
        const size_t i = static_cast<size_t>(y) * w + x;
        const float s[3] = {S[0][i], S[1][i], S[2][i]};
        float k[3];
        // The key is measured on S, not on P, so what earlier passes did to P does not change
        // which pixels are selected.
        kx2::shine_lch(s, k);
        float q = 0.f;
        for (int c = 0; c < 3; ++c) {
            // Zero inside lo..hi, otherwise the overshoot in units of the width, which must not be
            // zero. With hi = 0.4, width 0.1 and a value of 0.5, d is 1 and the key is exp(-0.5),
            // about 0.61.
            const float d = std::max(0.f, std::max(k[c] - hi[c], lo[c] - k[c])) / wd[c];
            q += d * d;
        }
        const float key = std::exp(-0.5f * q);
        // A key of 1 replaces P with S, and a key near 0 leaves P almost as it was.
        for (int c = 0; c < 3; ++c) P[c][i] += key * (s[c] - P[c][i]);
    });
}

// ---- per-pixel kernels (256 x 1) ----------------------------------------

void Copy(const ThreadGroup& g) {
    // These kernels treat a plane as a flat run of n elements, so the second thread coordinate is
    // ignored. Threads from n up to the end of the last group do nothing.
    const uint32_t n = g.param<uint32_t>(0);
    if (!need(g, "Copy", 1, 2, n)) return;
    const float* src = g.arg<float>(1);
    float* dst = g.arg<float>(2);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i < n) dst[i] = src[i];
    });
}

void Fill(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    const float v = g.param<float>(1);
    if (!need(g, "Fill", 1, 1, n)) return;
    float* dst = g.arg<float>(1);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i < n) dst[i] = v;
    });
}

// The integer fill presets the atomic buffers: the minimum kernels MaskBounds and DepthRaster need
// a high start value, and the maximum in MaskRaster needs 0.
void FillU(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    const uint32_t v = g.param<uint32_t>(1);
    if (!need(g, "FillU", 1, 1, n)) return;
    uint32_t* dst = g.arg<uint32_t>(1);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i < n) dst[i] = v;
    });
}

void Keyer(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    // Hue is given as a centre and a free half-width, saturation and lightness as ranges; ht, st
    // and lt are the falloff distances. They are divisors and must not be zero.
    const float hc = g.param<float>(1), hs = g.param<float>(2), smin = g.param<float>(3), smax = g.param<float>(4),
                lmin = g.param<float>(5), lmax = g.param<float>(6), ht = g.param<float>(7), st = g.param<float>(8),
                lt = g.param<float>(9);
    if (!need(g, "Keyer", 1, 4, n)) return;
    const float* R = g.arg<float>(1);
    const float* G = g.arg<float>(2);
    const float* B = g.arg<float>(3);
    float* out = g.arg<float>(4);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i >= n) return;
        const HSL c = RGBtoHSL(R[i], G[i], B[i]);
        // The hue part is zero within hs of the centre. A hue 0.07 away with hs = 0.03 and ht =
        // 0.1 gives 0.4.
        const float eh = std::max(0.f, std::fabs(HueDistance(c.hue, hc)) - hs) / ht;
        // A value minus its clamped self is zero inside the range and the distance to the nearer
        // limit outside it: saturation 0.15 with smin = 0.2 and st = 0.1 gives 0.5.
        const float es = std::fabs(c.saturation - std::min(std::max(c.saturation, smin), smax)) / st;
        const float el = std::fabs(c.lightness - std::min(std::max(c.lightness, lmin), lmax)) / lt;
        // The worst of the three errors decides, not their sum, so one component a full falloff
        // distance out is enough to bring the key to 0.
        const float d = std::min(1.f, std::max(0.f, std::max(eh, std::max(es, el))));
        out[i] = smooth01(1.f - d);
    });
}

// Cuts a colour out of an existing key. It multiplies, so Keyer must have filled the plane first,
// and it can run once for each colour to remove.
void RemoveMul(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    const float rh = g.param<float>(1), rs = g.param<float>(2), rl = g.param<float>(3), ht = g.param<float>(4),
                st = g.param<float>(5), lt = g.param<float>(6);
    if (!need(g, "RemoveMul", 1, 4, n)) return;
    const float* R = g.arg<float>(1);
    const float* G = g.arg<float>(2);
    const float* B = g.arg<float>(3);
    float* keyer = g.arg<float>(4);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i >= n) return;
        const HSL c = RGBtoHSL(R[i], G[i], B[i]);
        const float d = std::max(std::fabs(HueDistance(c.hue, rh)) / ht,
                                 std::max(std::fabs(c.saturation - rs) / st, std::fabs(c.lightness - rl) / lt));
        // An exact match has d = 0 and multiplies the key by 0; from d = 1 outward the factor is 1
        // and the key is unchanged.
        keyer[i] *= 1.f - smooth01(1.f - std::min(1.f, std::max(0.f, d)));
    });
}

void Effective(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    const int32_t has_excl = g.param<int32_t>(1);
    if (!need(g, "Effective", 1, 4, n)) return;
    const float* mask = g.arg<float>(1);
    const float* keyer = g.arg<float>(2);
    const float* excl = g.arg<float>(3);
    float* eff = g.arg<float>(4);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i >= n) return;
        // A product of the parts: mask 0.8, key 0.5 and exclusion 0.25 give 0.3. The exclusion
        // plane must be bound even when has_excl is 0, because the size check covers it.
        float e = mask[i] * keyer[i];
        if (has_excl != 0) e *= 1.f - excl[i];
        eff[i] = e;
    });
}

void ChokeRemap(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    const float lo = g.param<float>(1), hi = g.param<float>(2);
    if (!need(g, "ChokeRemap", 1, 2, n)) return;
    const float* blurred = g.arg<float>(1);
    float* mask = g.arg<float>(2);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i >= n) return;
        const float v = blurred[i];
        // The two outer branches leave only lo < v < hi for the division, so it cannot divide by
        // zero even when lo equals hi. With lo = 0.3 and hi = 0.7, v = 0.4 becomes 0.25 and then
        // 0.15625.
        if (v <= lo)
            mask[i] = 0.f;
        else if (v >= hi)
            mask[i] = 1.f;
        else
            mask[i] = smooth01((v - lo) / (hi - lo));
    });
}

void Finalize(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    const int32_t has_post = g.param<int32_t>(1);
    if (!need(g, "Finalize", 1, 3, n)) return;
    const float* mask = g.arg<float>(1);
    const float* post = g.arg<float>(2);
    float* eff = g.arg<float>(3);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i >= n) return;
        float e = eff[i];
        // Clears the result wherever the mask is under 0.001, whatever eff holds there; the
        // negated test also clears it for a NaN mask. Composite skips pixels below the same limit.
        if (!(mask[i] >= 0.001f)) e = 0.f;
        if (has_post != 0) e *= 1.f - post[i];
        eff[i] = e;
    });
}

void MaskOver(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    if (!need(g, "MaskOver", 1, 4, n)) return;
    float* P[3] = {g.arg<float>(1), g.arg<float>(2), g.arg<float>(3)};
    const float* m = g.arg<float>(4);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i >= n) return;
        // Blends each plane toward 1, which shows the mask as white over the picture: 0.4 under a
        // mask of 0.5 becomes 0.7.
        for (float* c : P) c[i] = c[i] * (1.f - m[i]) + m[i];
    });
}

// Tree reduction of 256 four-float entries, as the kernels do it in
// thread-group memory.
void reduce256(float (*acc)[4]) {
    // The first round folds entries 128..255 onto 0..127, the next 64..127 onto 0..63, and after
    // eight rounds the total is in acc[0]. Adding in the shader's order keeps float rounding
    // comparable; the other entries are left with partial sums.
    for (uint32_t s = 128; s > 0; s >>= 1)
        for (uint32_t t = 0; t < s; ++t)
            for (int c = 0; c < 4; ++c) acc[t][c] += acc[t + s][c];
}

void MaskSum(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    if (!need(g, "MaskSum", 1, 4, n)) return;
    // One call of this body stands for a whole group of 256 threads and writes four floats at 4 *
    // group. With n = 1000 there are four groups, and the last has pixels for 232 of its lanes.
    const uint64_t group = g.group_index();
    if (!need(g, "MaskSum", 5, 5, 4 * (group + 1))) return;
    const float* R = g.arg<float>(1);
    const float* G = g.arg<float>(2);
    const float* B = g.arg<float>(3);
    const float* m = g.arg<float>(4);
    float* partials = g.arg<float>(5);
    float acc[256][4] = {};
    for (uint32_t t = 0; t < 256 && t < g.group_w; ++t) {
        const uint64_t i = static_cast<uint64_t>(g.x_begin) + t;
        // Lanes past the end, and pixels with a mask of 0.01 or less or NaN, keep the zeros acc
        // started with and add nothing to the sums.
        if (i >= g.x_end || i >= n || !(m[i] > 0.01f)) continue;
        acc[t][0] = R[i] * m[i];
        acc[t][1] = G[i] * m[i];
        acc[t][2] = B[i] * m[i];
        acc[t][3] = m[i];
    }
    reduce256(acc);
    for (int c = 0; c < 4; ++c) partials[4 * group + c] = acc[0][c];
}

void MaskSumFinal(const ThreadGroup& g) {
    const uint32_t groups = g.param<uint32_t>(0);
    if (!need(g, "MaskSumFinal", 1, 1, 4 * static_cast<uint64_t>(groups)) || !need(g, "MaskSumFinal", 2, 2, 4)) return;
    // Later groups leave here, so the result is written once even if the grid is larger than one
    // group.
    if (g.group_index() != 0) return;  // one group of 256 threads does the whole sum
    const float* partials = g.arg<float>(1);
    float* result = g.arg<float>(2);
    float acc[256][4] = {};
    // Lane t takes every 256th partial: with 600 groups lane 0 adds 0, 256 and 512, while lane 88
    // adds only 88 and 344. With no groups the result is four zeros.
    for (uint32_t t = 0; t < 256; ++t)
        for (uint64_t k = t; k < groups; k += 256)
            for (int c = 0; c < 4; ++c) acc[t][c] += partials[4 * k + c];
    reduce256(acc);
    for (int c = 0; c < 4; ++c) result[c] = acc[0][c];
}

void MeanFill(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    if (!need(g, "MeanFill", 1, 4, n) || !need(g, "MeanFill", 5, 5, 4) || !need(g, "MeanFill", 6, 8, n)) return;
    const float* S[3] = {g.arg<float>(1), g.arg<float>(2), g.arg<float>(3)};
    const float* m = g.arg<float>(4);
    const float* sums = g.arg<float>(5);
    float* O[3] = {g.arg<float>(6), g.arg<float>(7), g.arg<float>(8)};
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i >= n) return;
        // With a total weight under one full pixel there is no useful mean, so the source is
        // copied. This also keeps the division below away from zero.
        if (sums[3] < 1.f) {
            for (int c = 0; c < 3; ++c) O[c][i] = S[c][i];
            return;
        }
        // A mask of 0.5 or more keeps the source whole, 0.25 mixes it half and half with the mean,
        // and 0 gives the mean alone.
        const float w = std::min(2.f * m[i], 1.f);
        for (int c = 0; c < 3; ++c) O[c][i] = S[c][i] * w + (sums[c] / sums[3]) * (1.f - w);
    });
}

void GrainAdd(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    const float amt = g.param<float>(1);
    if (!need(g, "GrainAdd", 1, 3, n)) return;
    float* beauty = g.arg<float>(1);
    const float* src = g.arg<float>(2);
    const float* blurred = g.arg<float>(3);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        // Source minus blur is the fine texture; a share of it goes back onto the plane. 0.5 with
        // source 0.62, blur 0.58 and amt = 0.5 becomes 0.52.
        if (i < n) beauty[i] = std::min(1.f, std::max(0.f, beauty[i] + (src[i] - blurred[i]) * amt));
    });
}

void ColorCorrectBody(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    const float hs = g.param<float>(1), ss = g.param<float>(2), ls = g.param<float>(3);
    if (!need(g, "ColorCorrect", 1, 3, n)) return;
    float* R = g.arg<float>(1);
    float* G = g.arg<float>(2);
    float* B = g.arg<float>(3);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i >= n) return;
        const HSL c = RGBtoHSL(R[i], G[i], B[i]);
        // One wrap each way is enough for shifts between -1 and 1: 0.9 + 0.2 = 1.1 becomes 0.1.
        // Saturation and lightness do not wrap and are clamped instead.
        float hue = c.hue + hs;
        if (hue < 0.f) hue += 1.f;
        if (hue > 1.f) hue -= 1.f;
        HSLtoRGB(hue, std::min(1.f, std::max(0.f, c.saturation + ss)), std::min(1.f, std::max(0.f, c.lightness + ls)),
                 R[i], G[i], B[i]);
    });
}

void Composite(const ThreadGroup& g) {
    const uint32_t n = g.param<uint32_t>(0);
    if (!need(g, "Composite", 1, 7, n)) return;
    float* P[3] = {g.arg<float>(1), g.arg<float>(2), g.arg<float>(3)};
    const float* S[3] = {g.arg<float>(4), g.arg<float>(5), g.arg<float>(6)};
    const float* m = g.arg<float>(7);
    metal::ForEachThread(g, [&](uint32_t i, uint32_t) {
        if (i >= n) return;
        const float a = m[i];
        // Pixels below the limit return without a write, so the frame outside the zone keeps its
        // exact bits instead of being rounded by a blend.
        if (!(a >= 0.001f)) return;
        for (int c = 0; c < 3; ++c) P[c][i] = P[c][i] * (1.f - a) + S[c][i] * a;
    });
}

// ---- per-row, per-column and per-triangle kernels (64 x 1) --------------

void DtRows(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1);
    const float k = g.param<float>(2);
    if (!need(g, "DtRows", 1, 4, area(w, h))) return;
    float* P[3] = {g.arg<float>(1), g.arg<float>(2), g.arg<float>(3)};
    const float* dx = g.arg<float>(4);
    // One thread owns one row. Each pixel depends on the result just before it, so work can be
    // split between rows but not within one.
    metal::ForEachThread(g, [&](uint32_t row, uint32_t) {
        if (static_cast<int32_t>(row) >= h) return;
        const size_t o = static_cast<size_t>(row) * w;
        for (int32_t x = 1; x < w; ++x) {
            // The pull toward the neighbour fades with distance: for k = 0.5 a step of 1 gives
            // 0.61 and a step of 3 gives 0.22, so smoothing weakens across edges. The neighbour
            // has already been filtered, which carries the effect along the row.
            const float a = std::exp(-k * dx[o + x]);
            for (float* c : P) c[o + x] = (1.f - a) * c[o + x] + a * c[o + x - 1];
        }
        // The return pass evens out the direction of the first. It reads dx at x + 1, because the
        // gap between x and x + 1 is stored with the right-hand pixel.
        for (int32_t x = w - 2; x >= 0; --x) {
            const float a = std::exp(-k * dx[o + x + 1]);
            for (float* c : P) c[o + x] = (1.f - a) * c[o + x] + a * c[o + x + 1];
        }
    });
}

// DtRows turned on its side, one thread per column, with distances DtEdge built for the vertical
// axis. A single-row image enters neither loop.
void DtCols(const ThreadGroup& g) {
    const int32_t w = g.param<int32_t>(0), h = g.param<int32_t>(1);
    const float k = g.param<float>(2);
    if (!need(g, "DtCols", 1, 4, area(w, h))) return;
    float* P[3] = {g.arg<float>(1), g.arg<float>(2), g.arg<float>(3)};
    const float* dy = g.arg<float>(4);
    metal::ForEachThread(g, [&](uint32_t col, uint32_t) {
        if (static_cast<int32_t>(col) >= w) return;
        for (int32_t y = 1; y < h; ++y) {
            const size_t j = static_cast<size_t>(y) * w + col;
            const float a = std::exp(-k * dy[j]);
            for (float* c : P) c[j] = (1.f - a) * c[j] + a * c[j - w];
        }
        for (int32_t y = h - 2; y >= 0; --y) {
            const size_t j = static_cast<size_t>(y) * w + col;
            const float a = std::exp(-k * dy[j + w]);
            for (float* c : P) c[j] = (1.f - a) * c[j] + a * c[j + w];
        }
    });
}

bool raster_inputs_fit(const ThreadGroup& g, const char* kernel, int32_t nf, int32_t nv, bool need_z) {
    if (nf < 0 || nv < 0) {
        metal::Fail(g, std::string(kernel) + ": negative count");
        return false;
    }
    // Per vertex there are two floats in buffer 1 and three in buffer 2, and per triangle three
    // indices in buffer 3. Buffer 2 is checked only when depth is needed, so a pass without depth
    // may leave it out.
    return need(g, kernel, 1, 1, 2 * static_cast<uint64_t>(nv)) &&
           (!need_z || need(g, kernel, 2, 2, 3 * static_cast<uint64_t>(nv))) &&
           need(g, kernel, 3, 3, 3 * static_cast<uint64_t>(nf));
}

// The first raster pass keeps the smallest depth at each pixel. The depth buffer must start at a
// high key, and this pass must finish before a MaskRaster that uses depth.
void DepthRaster(const ThreadGroup& g) {
    const int32_t nf = g.param<int32_t>(0), nv = g.param<int32_t>(1), w = g.param<int32_t>(2), h = g.param<int32_t>(3);
    if (!raster_inputs_fit(g, "DepthRaster", nf, nv, true) || !need(g, "DepthRaster", 4, 4, area(w, h))) return;
    const float* p2 = g.arg<float>(1);
    const float* p3 = g.arg<float>(2);
    const int32_t* tri = g.arg<int32_t>(3);
    uint32_t* depth = g.arg<uint32_t>(4);
    metal::ForEachThread(g, [&](uint32_t f, uint32_t) {
        if (static_cast<int32_t>(f) >= nf) return;
        br::Tri t;
        if (!br::setup(t, tri, static_cast<int>(f), nv, p2, p3, w, h, true)) return;
        br::draw_depth(t, w, [&](size_t i, float z) {
            // NaN fails z == z and is dropped, because its bit pattern would still turn into a key
            // and take part in the minimum. Keys sort like the depths, so an integer minimum gives
            // the nearest surface in any thread order.
            if (z == z) metal::AtomicMinU32(&depth[i], br::depth_key(z));
        });
    });
}

void MaskRaster(const ThreadGroup& g) {
    const int32_t nf = g.param<int32_t>(0), nv = g.param<int32_t>(1), w = g.param<int32_t>(2), h = g.param<int32_t>(3),
                  base = g.param<int32_t>(4), use_depth = g.param<int32_t>(5);
    // Checked before the size test and the pointer offset, since a negative base would point in
    // front of the weight buffer. Several weight sets can share the buffer: with 1000 vertices,
    // the third starts at base 2000.
    if (base < 0) {
        metal::Fail(g, "MaskRaster: negative weight base");
        return;
    }
    if (!raster_inputs_fit(g, "MaskRaster", nf, nv, use_depth != 0) ||
        !need(g, "MaskRaster", 4, 4, static_cast<uint64_t>(base) + static_cast<uint64_t>(nv)) ||
        (use_depth != 0 && !need(g, "MaskRaster", 5, 5, area(w, h))) || !need(g, "MaskRaster", 6, 6, area(w, h)))
        return;
    const float* p2 = g.arg<float>(1);
    const float* p3 = g.arg<float>(2);
    const int32_t* tri = g.arg<int32_t>(3);
    const float* weights = g.arg<float>(4) + base;
    const uint32_t* depth = g.arg<uint32_t>(5);
    uint32_t* out = g.arg<uint32_t>(6);
    metal::ForEachThread(g, [&](uint32_t f, uint32_t) {
        if (static_cast<int32_t>(f) >= nf) return;
        const int32_t* idx = tri + 3 * static_cast<size_t>(f);
        // The weights are read before setup runs, so the indices have to be checked here first.
        if (idx[0] < 0 || idx[1] < 0 || idx[2] < 0 || idx[0] >= nv || idx[1] >= nv || idx[2] >= nv) return;
        const float wv[3] = {br::clean_weight(weights[idx[0]]), br::clean_weight(weights[idx[1]]),
                             br::clean_weight(weights[idx[2]])};
        // Triangles without a positive weight are dropped before the costlier setup.
        if (!(wv[0] > 0.f || wv[1] > 0.f || wv[2] > 0.f)) return;
        br::Tri t;
        if (!br::setup(t, tri, static_cast<int>(f), nv, p2, use_depth != 0 ? p3 : nullptr, w, h, true)) return;
        br::draw_mask(
            t, wv, w, use_depth != 0, [&](size_t i) { return br::depth_from_key(depth[i]); },
            [&](size_t i, float v) {
                // For floats that are not negative, the order of the bit patterns read as integers
                // is the order of the values, so an integer maximum acts as a float maximum.
                // Overlapping triangles keep the larger weight, and a buffer cleared to 0 can then
                // be read as a float mask.
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                metal::AtomicMaxU32(&out[i], bits);
            });
    });
}

struct BodyEntry {
    const char* name;
    metal::KernelBody body;
};

// Each name must equal the one in metal_entries, since it ties a body to its shader twin. The
// order may differ because registration goes by name.
const BodyEntry kBodies[] = {
    {"BoxH", BoxH},           {"BoxV", BoxV},
    {"Copy", Copy},           {"Fill", Fill},
    {"Keyer", Keyer},         {"RemoveMul", RemoveMul},
    {"Effective", Effective}, {"ChokeRemap", ChokeRemap},
    {"Finalize", Finalize},   {"MaskOver", MaskOver},
    {"MaskSum", MaskSum},     {"MaskSumFinal", MaskSumFinal},
    {"MeanFill", MeanFill},   {"Shift", Shift},
    {"MaskBounds", MaskBounds}, {"Crop", Crop},
    {"Uncrop", Uncrop},       {"DtEdge", DtEdge},
    {"DtRows", DtRows},       {"DtCols", DtCols},
    {"MaxMinRow", MaxMinRow}, {"MaxMinColAdd", MaxMinColAdd},
    {"SkinCombine", SkinCombine}, {"ShineScale", ShineScale},
    {"ShineMix", ShineMix},   {"GrainAdd", GrainAdd},
    {"ColorCorrect", ColorCorrectBody}, {"Composite", Composite},
    {"FillU", FillU},         {"DepthRaster", DepthRaster},
    {"MaskRaster", MaskRaster},
};

}  // namespace

// Can be called repeatedly and from several threads: call_once does the work a single time and
// makes the other callers wait, so the returned flag is settled.
bool register_bodies() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = true;
        // RegisterKernel stands on the left of && so that it still runs after an earlier failure;
        // the other way round, one failure would skip the rest.
        for (const BodyEntry& e : kBodies) ok = metal::RegisterKernel("kx2beauty", e.name, e.body) && ok;
    });
    return ok;
}

}  // namespace kx2beauty
}  // namespace gpu_kernels
}  // namespace hostweave

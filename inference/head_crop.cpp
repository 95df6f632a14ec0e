/*
 * Turns a head box into a crop rectangle, resamples that rectangle from the frame into RGB bytes,
 * scales the bytes into a planar tensor, and decodes the dense network's raw outputs into a
 * DensePrediction. The HeadCrop ties the two ends together: extraction uses its rounded corners,
 * while a1_postprocess records its unrounded centre and height. Outputs are first bound one by one
 * into A1Slots, which also settles the map size, and only then decoded, because that size decides
 * how many floats are read from each slot.
 */
#include "inference/head_crop.h"

#include <algorithm>
#include <cmath>

namespace kx2 {

// Centres the crop a tenth of the head height below the box centre and makes it 1.7 times the
// larger of the head height and the height its width calls for. A head from (0, 0) to (100, 120)
// with aspect 1 gives centre (50, 72), height 204 and corners (-52, -30) to (152, 174).
HeadCrop compute_head_crop(const HeadBox& head, int32_t image_width, int32_t image_height,
                           float aspect) {
    const float a = aspect > 1e-6f ? aspect : 1.f;
    return head_crop_around((head.x0 + head.x1) / 2.f, (head.y0 + head.y1) / 2.f + 0.1f * (head.y1 - head.y0),
                            1.7f * std::max(head.y1 - head.y0, (head.x1 - head.x0) * a), image_width, image_height,
                            a);
}

HeadCrop head_crop_around(float cx, float cy, float height, int32_t image_width, int32_t image_height,
                          float aspect) {
    HeadCrop c;
    c.aspect = aspect > 1e-6f ? aspect : 1.f;
    c.image_width = image_width;
    c.image_height = image_height;
    c.cx = cx;
    c.cy = cy;
    c.height = height;
    const float w = c.height / c.aspect;
    // Corners are rounded one by one and may lie outside the image; nothing is clamped here, since
    // extraction leaves the outside part black.
    c.x0 = std::round(c.cx - w / 2.f);
    c.y0 = std::round(c.cy - c.height / 2.f);
    c.x1 = std::round(c.cx + w / 2.f);
    c.y1 = std::round(c.cy + c.height / 2.f);
    return c;
}

namespace {

// Per output column (or row): whether the sample lies inside the frame, the
// bilinear taps and weight, and the box-mean source range.
struct CropTaps {
    std::vector<uint8_t> inside;
    std::vector<int32_t> a, b;  // bilinear taps
    std::vector<float> w;
    std::vector<int32_t> lo, hi;  // box range [lo, hi)
};

CropTaps crop_taps(double origin, double step, int32_t n, int32_t limit) {
    CropTaps t;
    t.inside.assign(static_cast<size_t>(n), 0);
    t.a.assign(static_cast<size_t>(n), 0);
    t.b.assign(static_cast<size_t>(n), 0);
    t.w.assign(static_cast<size_t>(n), 0.f);
    t.lo.assign(static_cast<size_t>(n), 0);
    t.hi.assign(static_cast<size_t>(n), 1);
    for (int32_t i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        // Position of the output pixel's centre in source pixel indices, where whole numbers are
        // pixel centres. With origin 10 and step 2, i = 0 gives x = 10.5, so taps 10 and 11 at
        // weight 0.5, and box range [10, 12).
        const double x = origin + (i + 0.5) * step - 0.5;
        // Entries left out keep inside = 0, and the callers below must skip them. NaN fails the
        // test as well, so the casts that follow see only values in range.
        if (!(x >= 0.0 && x < limit)) continue;
        t.inside[k] = 1;
        const double f = std::floor(x);
        t.a[k] = std::clamp<int32_t>(static_cast<int32_t>(f), 0, limit - 1);
        t.b[k] = std::clamp<int32_t>(static_cast<int32_t>(f) + 1, 0, limit - 1);
        t.w[k] = static_cast<float>(x - f);
        const int64_t lo = std::clamp<int64_t>(static_cast<int64_t>(std::floor(origin + i * step)), 0, limit - 1);
        int64_t hi = static_cast<int64_t>(std::ceil(origin + (i + 1) * step));
        // Keeps at least one source pixel in the range, so the box mean never divides by zero.
        hi = std::min<int64_t>(std::max(hi, lo + 1), limit);
        t.lo[k] = static_cast<int32_t>(lo);
        t.hi[k] = static_cast<int32_t>(hi);
    }
    return t;
}

}  // namespace

void extract_head_crop_rgb518(const uint8_t* frame, int32_t width, int32_t height,
                              const HeadCrop& crop, std::vector<uint8_t>& image, int32_t size,
                              std::vector<uint8_t>* mask) {
    const int32_t n = size >= 1 ? size : kHeadCropSide;
    const size_t px = static_cast<size_t>(n) * n;
    // Cleared before the checks, so each early return leaves a black image and an empty mask of
    // the full size.
    image.assign(px * 3, 0);
    if (mask) mask->assign(px, 0);
    if (width < 1 || height < 1 || !frame) return;
    const double x0 = std::round(static_cast<double>(crop.x0));
    const double y0 = std::round(static_cast<double>(crop.y0));
    const double x1 = std::round(static_cast<double>(crop.x1));
    const double y1 = std::round(static_cast<double>(crop.y1));
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return;
    // Empty or inverted corners are treated as one pixel wide or high, which keeps the step
    // positive.
    const double span_x = std::max(1.0, x1 - x0);
    const double span_y = std::max(1.0, y1 - y0);
    const double step_x = span_x / n, step_y = span_y / n;
    // Bilinear taps would skip source pixels when shrinking, so a step above 1.05 on either axis
    // switches both axes to the box mean.
    const bool shrink = step_x > 1.05 || step_y > 1.05;
    const CropTaps cx = crop_taps(x0, step_x, n, width);
    const CropTaps cy = crop_taps(y0, step_y, n, height);
    const size_t stride = static_cast<size_t>(width) * 3;
    uint8_t* img = image.data();
    uint8_t* msk = mask ? mask->data() : nullptr;
    // Samples move monotonically, so the inside columns form one run.
    int32_t c_lo = 0, c_hi = n;
    while (c_lo < n && !cx.inside[static_cast<size_t>(c_lo)]) ++c_lo;
    while (c_hi > c_lo && !cx.inside[static_cast<size_t>(c_hi - 1)]) --c_hi;
    // Byte offsets of the column taps, three bytes per pixel.
    std::vector<int32_t> xa(static_cast<size_t>(n)), xb(static_cast<size_t>(n));
    for (int32_t c = 0; c < n; ++c) {
        xa[static_cast<size_t>(c)] = cx.a[static_cast<size_t>(c)] * 3;
        xb[static_cast<size_t>(c)] = cx.b[static_cast<size_t>(c)] * 3;
    }
    // Each row writes only its own part of image and mask and reads shared tables that no longer
    // change, so the order of rows does not matter.
    auto rows = [&](int begin, int end) {
        for (int32_t r = begin; r < end; ++r) {
            const size_t rk = static_cast<size_t>(r);
            if (!cy.inside[rk]) continue;
            if (msk) std::fill(msk + rk * n + c_lo, msk + rk * n + c_hi, uint8_t{1});
            uint8_t* row_out = img + rk * n * 3;
            if (shrink) {
                for (int32_t c = c_lo; c < c_hi; ++c) {
                    const size_t ck = static_cast<size_t>(c);
                    uint32_t sum[3] = {0, 0, 0};
                    for (int32_t yy = cy.lo[rk]; yy < cy.hi[rk]; ++yy) {
                        const uint8_t* p = frame + static_cast<size_t>(yy) * stride +
                                           static_cast<size_t>(cx.lo[ck]) * 3;
                        for (int32_t xx = cx.lo[ck]; xx < cx.hi[ck]; ++xx, p += 3) {
                            sum[0] += p[0];
                            sum[1] += p[1];
                            sum[2] += p[2];
                        }
                    }
                    const uint32_t cnt = static_cast<uint32_t>(cy.hi[rk] - cy.lo[rk]) *
                                         static_cast<uint32_t>(cx.hi[ck] - cx.lo[ck]);
                    uint8_t* out = row_out + 3 * ck;
                    // Swaps the frame's B, G, R to R, G, B. The integer division drops the
                    // fraction: a sum of 10 over 4 pixels gives 2.
                    out[0] = static_cast<uint8_t>(sum[2] / cnt);
                    out[1] = static_cast<uint8_t>(sum[1] / cnt);
                    out[2] = static_cast<uint8_t>(sum[0] / cnt);
                }
                continue;
            }
            const uint8_t* ra = frame + static_cast<size_t>(cy.a[rk]) * stride;
            const uint8_t* rb = frame + static_cast<size_t>(cy.b[rk]) * stride;
            const float wy = cy.w[rk];
            for (int32_t c = c_lo; c < c_hi; ++c) {
                const size_t ck = static_cast<size_t>(c);
                const uint8_t* pa0 = ra + xa[ck];
                const uint8_t* pa1 = ra + xb[ck];
                const uint8_t* pb0 = rb + xa[ck];
                const uint8_t* pb1 = rb + xb[ck];
                const float wx = cx.w[ck];
                uint8_t* out = row_out + 3 * ck;
                for (int ch = 0; ch < 3; ++ch) {
                    const float top = pa0[ch] + (static_cast<float>(pa1[ch]) - pa0[ch]) * wx;
                    const float bot = pb0[ch] + (static_cast<float>(pb1[ch]) - pb0[ch]) * wx;
                    // Adding 0.5 makes the truncating cast round to nearest.
                    const float v = std::clamp(top + (bot - top) * wy + 0.5f, 0.f, 255.f);
                    out[2 - ch] = static_cast<uint8_t>(v);
                }
            }
        }
    };
    rows(0, n);
}

void a1_sapiens2_preprocess(const std::vector<uint8_t>& image, std::vector<float>& tensor) {
    tensor.assign(kHeadTensorFloats, 0.f);
    // Only the total length is checked, so the image must come from a crop of side 518; a shorter
    // one leaves the tensor all zero.
    if (image.size() < kHeadTensorFloats) return;
    for (size_t p = 0; p < kHeadCropPixels; ++p)
        for (size_t c = 0; c < 3; ++c)
            tensor[c * kHeadCropPixels + p] = image[3 * p + c] / 255.f;
}

// Name matches come first and overwrite whatever the slot held; the channel-count fallbacks fill
// only empty slots, so there the order of calls matters. Outputs with unknown names and 3, 1, 3, 1
// channels become canonical, conf, normal and mask in turn. The map size is taken from the
// canonical output alone.
const float** bind_a1_output(const std::string& name, const float* data, int64_t c, int64_t h,
                             int64_t w, A1Slots& s, int32_t& map_height, int32_t& map_width) {
    auto set_map = [&] {
        map_height = static_cast<int32_t>(h);
        map_width = static_cast<int32_t>(w);
    };
    auto has = [&](const char* key) { return name.find(key) != std::string::npos; };
    const float** slot = nullptr;
    if (has("canonical") && c == 3) {
        slot = &s.canonical;
        set_map();
    } else if (has("occseg")) {
        // Must be tested before "seg", which is a substring of "occseg".
        slot = &s.occseg;
    } else if (has("seg")) {
        slot = &s.seg;
    } else if (has("mask")) {
        slot = &s.mask;
    } else if (has("conf") && c == 1) {
        slot = &s.conf;
    } else if (has("normal") && c == 3) {
        slot = &s.normal;
    } else if (c == 3 && !s.canonical) {
        slot = &s.canonical;
        set_map();
    } else if (c == 1 && !s.conf) {
        slot = &s.conf;
    } else if (c == 3 && !s.normal) {
        slot = &s.normal;
    } else if (c == 1 && !s.mask) {
        slot = &s.mask;
    } else if (c == 6 && !s.seg) {
        slot = &s.seg;
    } else if (c == 8 && !s.occseg) {
        slot = &s.occseg;
    }
    if (slot) *slot = data;
    return slot;
}

namespace {

// The plane values of one slot: moved from its output when that holds exactly
// them, else copied.
bool owns(const float* slot, const std::vector<float>* movable, size_t count) {
    // The size must match too: a longer buffer starting at the same address would give the
    // prediction extra values.
    return movable && movable->size() == count && movable->data() == slot;
}

void take_planes(const float* slot, std::vector<float>* movable, size_t count, std::vector<float>& to) {
    if (owns(slot, movable, count))
        to = std::move(*movable);
    else
        to.assign(slot, slot + count);
}

}  // namespace

DensePrediction a1_postprocess(const A1Slots& s, int32_t map_height, int32_t map_width,
                               const HeadCrop& crop, const A1SlotBuffers& movable) {
    DensePrediction d;
    // Negative sizes count as 0, which makes the planes empty.
    const size_t p = static_cast<size_t>(std::max(0, map_height)) * static_cast<size_t>(std::max(0, map_width));
    if (s.canonical)
        take_planes(s.canonical, movable.canonical, 3 * p, d.canonical);
    else
        d.canonical.assign(3 * p, 0.f);
    if (s.normal) take_planes(s.normal, movable.normal, 3 * p, d.normal);
    // The confidence and the mask are written over their raw output when the
    // prediction may take that buffer (each value read before it is written).
    if (s.conf && owns(s.conf, movable.conf, p))
        d.confidence = std::move(*movable.conf);
    else
        d.confidence.assign(p, 1.f);
    if (s.conf) {
        // Moving a vector hands over its buffer, so s.conf still points at live data, now the same
        // memory as d.confidence. That works because entry i depends on raw entry i alone.
        for (size_t i = 0; i < p; ++i) {
            const float v = s.conf[i];
            // Softplus, log(1 + e^v), replaced by v itself above 20, where the two are nearly
            // equal and exp could overflow for large v. A larger raw value means less confidence:
            // v = 0 gives 1 / 0.694 = 1.44, and very negative values approach 1000.
            const float sp = v > 20.f ? v : std::log1p(std::exp(v));
            d.confidence[i] = 1.f / (sp + 0.001f);
        }
    }
    if (s.mask && owns(s.mask, movable.mask, p))
        d.mask = std::move(*movable.mask);
    else
        d.mask.assign(p, 1.f);
    if (s.mask)
        for (size_t i = 0; i < p; ++i) d.mask[i] = s.mask[i] > 0.f ? 1.f : 0.f;
    if (s.seg) take_planes(s.seg, movable.seg, 6 * p, d.seg);
    if (s.occseg) take_planes(s.occseg, movable.occseg, 8 * p, d.occseg);
    d.map_width = map_width;
    d.map_height = map_height;
    d.crop_cx = crop.cx;
    d.crop_cy = crop.cy;
    // Uses the unrounded height, so a crop 259 pixels high gives exactly 0.5.
    d.crop_scale = crop.height / 518.f;
    return d;
}

}  // namespace kx2

#include "inference/head_crop.h"

#include <algorithm>
#include <cmath>

namespace kx2 {

HeadCrop compute_head_crop(const HeadBox& head, int32_t image_width, int32_t image_height,
                           float aspect) {
    HeadCrop c;
    c.aspect = aspect > 1e-6f ? aspect : 1.f;
    c.image_width = image_width;
    c.image_height = image_height;
    c.cx = (head.x0 + head.x1) / 2.f;
    c.cy = (head.y0 + head.y1) / 2.f + 0.1f * (head.y1 - head.y0);
    c.height = 1.7f * std::max(head.y1 - head.y0, (head.x1 - head.x0) * c.aspect);
    const float w = c.height / c.aspect;
    c.x0 = std::round(c.cx - w / 2.f);
    c.y0 = std::round(c.cy - c.height / 2.f);
    c.x1 = std::round(c.cx + w / 2.f);
    c.y1 = std::round(c.cy + c.height / 2.f);
    return c;
}

void extract_head_crop_rgb518(const uint8_t* frame, int32_t width, int32_t height,
                              const HeadCrop& crop, std::vector<uint8_t>& image, int32_t size,
                              std::vector<uint8_t>* mask) {
    const int32_t n = size >= 1 ? size : kHeadCropSide;
    const size_t px = static_cast<size_t>(n) * n;
    image.assign(px * 3, 0);
    if (mask) mask->assign(px, 0);
    if (width < 1 || height < 1 || !frame) return;
    const double x0 = std::round(static_cast<double>(crop.x0));
    const double y0 = std::round(static_cast<double>(crop.y0));
    const double x1 = std::round(static_cast<double>(crop.x1));
    const double y1 = std::round(static_cast<double>(crop.y1));
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return;
    const double span_x = std::max(1.0, x1 - x0);
    const double span_y = std::max(1.0, y1 - y0);
    const double step_x = span_x / n, step_y = span_y / n;
    const bool shrink = step_x > 1.05 || step_y > 1.05;
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int32_t r = 0; r < n; ++r) {
        const double y = y0 + (r + 0.5) * step_y - 0.5;
        if (!(y >= 0.0 && y < height)) continue;
        for (int32_t c = 0; c < n; ++c) {
            const double x = x0 + (c + 0.5) * step_x - 0.5;
            if (!(x >= 0.0 && x < width)) continue;
            const size_t o = static_cast<size_t>(r) * n + c;
            if (mask) (*mask)[o] = 1;
            uint8_t* out = image.data() + 3 * o;
            if (shrink) {
                const int64_t ra = std::clamp<int64_t>(static_cast<int64_t>(std::floor(y0 + r * step_y)), 0, height - 1);
                int64_t rb = static_cast<int64_t>(std::ceil(y0 + (r + 1) * step_y));
                rb = std::min<int64_t>(std::max(rb, ra + 1), height);
                const int64_t ca = std::clamp<int64_t>(static_cast<int64_t>(std::floor(x0 + c * step_x)), 0, width - 1);
                int64_t cb = static_cast<int64_t>(std::ceil(x0 + (c + 1) * step_x));
                cb = std::min<int64_t>(std::max(cb, ca + 1), width);
                uint64_t sum[3] = {0, 0, 0};
                for (int64_t yy = ra; yy < rb; ++yy) {
                    const uint8_t* row = frame + static_cast<size_t>(yy) * stride;
                    for (int64_t xx = ca; xx < cb; ++xx) {
                        sum[0] += row[xx * 3 + 0];
                        sum[1] += row[xx * 3 + 1];
                        sum[2] += row[xx * 3 + 2];
                    }
                }
                const uint64_t cnt = static_cast<uint64_t>((rb - ra) * (cb - ca));
                out[0] = static_cast<uint8_t>(sum[2] / cnt);
                out[1] = static_cast<uint8_t>(sum[1] / cnt);
                out[2] = static_cast<uint8_t>(sum[0] / cnt);
            } else {
                const double fx = std::floor(x), fy = std::floor(y);
                const int32_t xa = std::clamp<int32_t>(static_cast<int32_t>(fx), 0, width - 1);
                const int32_t xb = std::clamp<int32_t>(static_cast<int32_t>(fx) + 1, 0, width - 1);
                const int32_t ya = std::clamp<int32_t>(static_cast<int32_t>(fy), 0, height - 1);
                const int32_t yb = std::clamp<int32_t>(static_cast<int32_t>(fy) + 1, 0, height - 1);
                const float wx = static_cast<float>(x - fx), wy = static_cast<float>(y - fy);
                const uint8_t* p00 = frame + static_cast<size_t>(ya) * stride + static_cast<size_t>(xa) * 3;
                const uint8_t* p01 = frame + static_cast<size_t>(ya) * stride + static_cast<size_t>(xb) * 3;
                const uint8_t* p10 = frame + static_cast<size_t>(yb) * stride + static_cast<size_t>(xa) * 3;
                const uint8_t* p11 = frame + static_cast<size_t>(yb) * stride + static_cast<size_t>(xb) * 3;
                for (int ch = 0; ch < 3; ++ch) {
                    const float top = p00[ch] + (static_cast<float>(p01[ch]) - p00[ch]) * wx;
                    const float bot = p10[ch] + (static_cast<float>(p11[ch]) - p10[ch]) * wx;
                    const float v = std::clamp(top + (bot - top) * wy + 0.5f, 0.f, 255.f);
                    out[2 - ch] = static_cast<uint8_t>(v);
                }
            }
        }
    }
}

void a1_sapiens2_preprocess(const std::vector<uint8_t>& image, std::vector<float>& tensor) {
    tensor.assign(kHeadTensorFloats, 0.f);
    if (image.size() < kHeadTensorFloats) return;
    for (size_t p = 0; p < kHeadCropPixels; ++p)
        for (size_t c = 0; c < 3; ++c)
            tensor[c * kHeadCropPixels + p] = image[3 * p + c] / 255.f;
}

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

DensePrediction a1_postprocess(const A1Slots& s, int32_t map_height, int32_t map_width,
                               const HeadCrop& crop) {
    DensePrediction d;
    const size_t p = static_cast<size_t>(std::max(0, map_height)) * static_cast<size_t>(std::max(0, map_width));
    if (s.canonical)
        d.canonical.assign(s.canonical, s.canonical + 3 * p);
    else
        d.canonical.assign(3 * p, 0.f);
    if (s.normal) d.normal.assign(s.normal, s.normal + 3 * p);
    d.confidence.assign(p, 1.f);
    if (s.conf) {
        for (size_t i = 0; i < p; ++i) {
            const float v = s.conf[i];
            const float sp = v > 20.f ? v : std::log1p(std::exp(v));
            d.confidence[i] = 1.f / (sp + 0.001f);
        }
    }
    d.mask.assign(p, 1.f);
    if (s.mask)
        for (size_t i = 0; i < p; ++i) d.mask[i] = s.mask[i] > 0.f ? 1.f : 0.f;
    if (s.seg) d.seg.assign(s.seg, s.seg + 6 * p);
    if (s.occseg) d.occseg.assign(s.occseg, s.occseg + 8 * p);
    d.map_width = map_width;
    d.map_height = map_height;
    d.crop_cx = crop.cx;
    d.crop_cy = crop.cy;
    d.crop_scale = crop.height / 518.f;
    return d;
}

}  // namespace kx2

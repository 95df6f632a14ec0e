/*
 * Builds planar input tensors for two networks and turns one network's heatmaps back into a head
 * box. On the identity path a similarity is solved from five points to the template, then every
 * output pixel is pulled back through its inverse into the frame. On the pose path
 * sapiens_preprocess fits a 3:4 window around a person and hands out its origin and scale; the
 * same x0, y0, sx, sy must go to sapiens_postprocess, or the head box lands in the wrong place.
 */
#include "inference/face_align.h"

#include <algorithm>
#include <cmath>

namespace kx2 {

namespace {
constexpr float kPoseMean[3] = {123.675f, 116.28f, 103.53f};
constexpr float kPoseStd[3] = {58.395f, 57.12f, 57.375f};
}  // namespace

// Closed-form solution: both point sets are centred on their means, then the dot products (sa) and
// cross products (sb) are divided by the spread of the input points (c). With size 112 and points
// equal to the template, sa equals c and sb is 0, so a = 1, b = 0 and the translation is 0.
bool arcface_estimate_norm(const float kx[5], const float ky[5], int32_t size, float m[6]) {
    if (!kx || !ky || !m) return false;
    const double sc = static_cast<double>(size) / 112.0;
    double mx = 0, my = 0, tx = 0, ty = 0;
    for (int i = 0; i < 5; ++i) {
        mx += kx[i];
        my += ky[i];
        tx += kArcfaceTemplate[i][0] * sc;
        ty += kArcfaceTemplate[i][1] * sc;
    }
    mx /= 5;
    my /= 5;
    tx /= 5;
    ty /= 5;
    double c = 0, sa = 0, sb = 0;
    for (int i = 0; i < 5; ++i) {
        const double xs = kx[i] - mx, ys = ky[i] - my;
        const double u = kArcfaceTemplate[i][0] * sc - tx, v = kArcfaceTemplate[i][1] * sc - ty;
        c += xs * xs + ys * ys;
        sa += xs * u + ys * v;
        sb += xs * v - ys * u;
    }
    // Five coinciding points have no spread, and the divisions below would be by zero.
    if (!(c >= 1e-9)) return false;  // also refuses NaN points
    const double a = sa / c, b = sb / c;
    m[0] = static_cast<float>(a);
    m[1] = static_cast<float>(-b);
    m[2] = static_cast<float>(tx - (a * mx - b * my));
    m[3] = static_cast<float>(b);
    m[4] = static_cast<float>(a);
    m[5] = static_cast<float>(ty - (b * mx + a * my));
    return true;
}

bool arcface_norm_crop_chw(const uint8_t* frame, int32_t width, int32_t height, const float kx[5],
                           const float ky[5], int32_t size, std::vector<float>& tensor) {
    if (size <= 0 || size > 4096) return false;
    float m[6];
    if (!arcface_estimate_norm(kx, ky, size, m)) return false;
    const float a = m[0], b = m[3], tx = m[2], ty = m[5];
    // a and b are the scale times cosine and sine, so det is the squared scale that the inverse
    // map divides by.
    const float det = a * a + b * b;
    if (!(det >= 1e-12f)) return false;
    const size_t plane = static_cast<size_t>(size) * size;
    tensor.assign(3 * plane, 0.f);
    // Without a frame the call still succeeds, with every value -1.
    const bool have = frame != nullptr && width > 0 && height > 0;
    for (int32_t i = 0; i < size; ++i) {
        for (int32_t j = 0; j < size; ++j) {
            const float dx = j - tx, dy = i - ty;
            const float x = (a * dx + b * dy) / det;
            const float y = (-b * dx + a * dy) / det;
            const size_t o = static_cast<size_t>(i) * size + j;
            // The negated comparisons also catch NaN, which must not reach the integer casts
            // below. At x = width - 1 the min on x1 keeps the second tap in the row.
            if (!have || !(x >= 0.f) || !(y >= 0.f) || x > width - 1 || y > height - 1) {
                tensor[o] = tensor[plane + o] = tensor[2 * plane + o] = -1.f;
                continue;
            }
            const int32_t x0 = static_cast<int32_t>(x), y0 = static_cast<int32_t>(y);
            const int32_t x1 = std::min(width - 1, x0 + 1), y1 = std::min(height - 1, y0 + 1);
            const float fx = x - x0, fy = y - y0;
            const uint8_t* p00 = frame + (static_cast<size_t>(y0) * width + x0) * 3;
            const uint8_t* p01 = frame + (static_cast<size_t>(y0) * width + x1) * 3;
            const uint8_t* p10 = frame + (static_cast<size_t>(y1) * width + x0) * 3;
            const uint8_t* p11 = frame + (static_cast<size_t>(y1) * width + x1) * 3;
            for (int p = 0; p < 3; ++p) {
                // The frame is interleaved B, G, R, so plane 0 (red) reads byte 2.
                const int c = 2 - p;
                const float top = p00[c] + (static_cast<float>(p01[c]) - p00[c]) * fx;
                const float bot = p10[c] + (static_cast<float>(p11[c]) - p10[c]) * fx;
                const float v = top + (bot - top) * fy;
                tensor[p * plane + o] = (v - 127.5f) / 127.5f;
            }
        }
    }
    return true;
}

void sapiens_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                        const PersonBox& person, float padding, std::vector<float>& tensor,
                        float& x0, float& y0, float& sx, float& sy) {
    tensor.assign(kSapiensTensorFloats, 0.f);
    const float bw = (person.x1 - person.x0) * padding;
    const float bh = (person.y1 - person.y0) * padding;
    float cw, ch;
    // Grows one side until the window has the 576:768 shape of the input, so the person is not
    // stretched. A padded box of 100 x 400 has ratio 0.25 and becomes 300 x 400, giving sx = sy =
    // 0.52.
    if (bw / bh > 0.75f) {
        cw = bw;
        ch = bw / 0.75f;
    } else {
        cw = bh * 0.75f;
        ch = bh;
    }
    const float cx = 0.5f * (person.x0 + person.x1);
    const float cy = 0.5f * (person.y0 + person.y1);
    x0 = cx - cw / 2.f;
    y0 = cy - ch / 2.f;
    sx = cw / kSapiensInW;
    sy = ch / kSapiensInH;
    // The window outputs are already written here, so a missing frame still yields them, beside an
    // all-zero tensor.
    if (!frame || width < 1 || height < 1) return;
    const size_t plane = static_cast<size_t>(kSapiensInW) * kSapiensInH;
    std::vector<int32_t> xa(kSapiensInW), xb(kSapiensInW);
    std::vector<float> xw(kSapiensInW);
    // Column taps are worked out once and shared by all rows. Samples beyond the frame repeat its
    // edge pixel: at fl = -1 both taps clamp to 0. The clamp comes before the cast because
    // converting an out-of-range float to int is undefined.
    for (int32_t j = 0; j < kSapiensInW; ++j) {
        const float fx = x0 + (j + 0.5f) * sx;
        const float fl = std::floor(fx);
        const bool ok = std::isfinite(fl);
        const float c0 = ok ? std::clamp(fl, 0.f, static_cast<float>(width - 1)) : 0.f;
        xa[j] = static_cast<int32_t>(c0);
        xb[j] = std::min(width - 1, static_cast<int32_t>(ok ? std::clamp(fl + 1.f, 0.f, static_cast<float>(width - 1)) : 0.f));
        xw[j] = ok ? fx - fl : 0.f;
    }
    for (int32_t i = 0; i < kSapiensInH; ++i) {
        const float fy = y0 + (i + 0.5f) * sy;
        const float fl = std::floor(fy);
        const bool ok = std::isfinite(fl);
        const int32_t ya = static_cast<int32_t>(ok ? std::clamp(fl, 0.f, static_cast<float>(height - 1)) : 0.f);
        const int32_t yb = static_cast<int32_t>(ok ? std::clamp(fl + 1.f, 0.f, static_cast<float>(height - 1)) : 0.f);
        const float wy = ok ? fy - fl : 0.f;
        const uint8_t* ra = frame + static_cast<size_t>(ya) * width * 3;
        const uint8_t* rb = frame + static_cast<size_t>(yb) * width * 3;
        for (int p = 0; p < 3; ++p) {
            const int c = 2 - p;
            float* out = tensor.data() + p * plane + static_cast<size_t>(i) * kSapiensInW;
            for (int32_t j = 0; j < kSapiensInW; ++j) {
                const float top = ra[xa[j] * 3 + c] + (static_cast<float>(ra[xb[j] * 3 + c]) - ra[xa[j] * 3 + c]) * xw[j];
                const float bot = rb[xa[j] * 3 + c] + (static_cast<float>(rb[xb[j] * 3 + c]) - rb[xa[j] * 3 + c]) * xw[j];
                out[j] = (top + (bot - top) * wy - kPoseMean[p]) / kPoseStd[p];
            }
        }
    }
}

bool sapiens_postprocess(const float* heatmaps, int32_t k, int32_t h, int32_t w, float x0,
                         float y0, float sx, float sy, HeadBox& head) {
    // Only maps 70 to 271 are read. Since 20 hits are required at the end, fewer than 90 maps
    // cannot succeed.
    if (!heatmaps || k < 71 || h < 1 || w < 1) return false;
    const int32_t n = std::min(k - 70, 202);
    const size_t hw = static_cast<size_t>(h) * w;
    float mnx = 0, mny = 0, mxx = 0, mxy = 0;
    int32_t count = 0;
    for (int32_t kk = 70; kk < 70 + n; ++kk) {
        const float* m = heatmaps + static_cast<size_t>(kk) * hw;
        size_t best = 0;
        float p = m[0];
        for (size_t q = 1; q < hw; ++q)
            if (m[q] > p) {
                p = m[q];
                best = q;
            }
        const int32_t c = static_cast<int32_t>(best % w);
        const int32_t r = static_cast<int32_t>(best / w);
        float ox = 0.f, oy = 0.f;
        // Refines the peak by a parabola through it and its two neighbours; a peak on the border
        // lacks one and stays on its cell. With l = 0.5, p = 0.9 and rr = 0.7, d is -1.2 and ox is
        // 0.17, towards the larger neighbour.
        if (c > 0 && c < w - 1) {
            const float l = m[best - 1], rr = m[best + 1];
            const float d = 2.f * (l + rr - 2.f * p);
            if (std::fabs(d) > 1e-8f) ox = std::clamp((l - rr) / d, -0.5f, 0.5f);
        }
        if (r > 0 && r < h - 1) {
            const float u = m[best - w], dn = m[best + w];
            const float d = 2.f * (u + dn - 2.f * p);
            if (std::fabs(d) > 1e-8f) oy = std::clamp((u - dn) / d, -0.5f, 0.5f);
        }
        if (!(p >= 0.3f)) continue;
        const float tx = (c + ox) * static_cast<float>(kSapiensInW) / w;
        const float ty = (r + oy) * static_cast<float>(kSapiensInH) / h;
        const float fx = x0 + sx * tx, fy = y0 + sy * ty;
        if (count == 0) {
            mnx = mxx = fx;
            mny = mxy = fy;
        } else {
            mnx = std::min(mnx, fx);
            mxx = std::max(mxx, fx);
            mny = std::min(mny, fy);
            mxy = std::max(mxy, fy);
        }
        ++count;
    }
    if (count < 20) return false;
    // Widens the extent of the found points by fixed fractions, mostly upwards. Points spanning
    // 100 to 200 on both axes give x 95.1 to 205.3 and y 20.3 to 210.9.
    const float dx = mxx - mnx, dy = mxy - mny;
    head.x0 = mnx - 0.049f * dx;
    head.y0 = mny - 0.7968f * dy;
    head.x1 = mxx + 0.053f * dx;
    head.y1 = mxy + 0.109f * dy;
    // Measured against the full 202 points even when fewer maps came in, so 101 hits score 0.5.
    head.score = static_cast<float>(count) / 202.f;
    return true;
}

}  // namespace kx2

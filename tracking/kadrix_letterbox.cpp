/*
 * Resamples a frame into a padded square with a separable eight-tap Lanczos filter, and maps
 * points of the square back. letterbox_geometry settles the content size and padding.
 * LetterboxPreprocess filters each source row across into one buffer, then filters that buffer
 * down into the padded image and splits it into planes. The LetterboxInfo it returns is what
 * letterbox_to_frame needs to undo the placement.
 */
#include "tracking/kadrix_letterbox.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kx2 {

// The longer side after stretching the width by the aspect fills the square. For 1920 x 1080 with
// aspect 1 and T = 640, wa is 1920, the scale is 0.333, the content is 640 x 360 and pad_y is 140.
// An empty frame keeps scale 0 and a full-square content size.
LetterboxInfo letterbox_geometry(int w, int h, int T, float a, int* cw, int* ch) {
    LetterboxInfo info;
    info.src_width = w;
    info.src_height = h;
    info.size = T;
    info.aspect = a;
    const float wa = static_cast<float>(w) * a;
    int nw = T, nh = T;
    if (w > 0 && h > 0) {
        info.scale = std::min(static_cast<float>(T) / h, static_cast<float>(T) / wa);
        if (static_cast<float>(h) > wa) {
            nw = static_cast<int>(wa * static_cast<float>(T) / static_cast<float>(h));
        } else {
            nh = static_cast<int>(static_cast<float>(h) * static_cast<float>(T) / wa);
        }
    }
    nw = std::max(0, std::min(nw, T));
    nh = std::max(0, std::min(nh, T));
    // The integer halving puts an odd pixel on the right or bottom: 640 - 361 = 279 gives 139
    // before and 140 after. The pads must stay whole, as LetterboxPreprocess uses them as pixel
    // indexes.
    info.pad_x = static_cast<float>((T - nw) / 2);
    info.pad_y = static_cast<float>((T - nh) / 2);
    if (cw) *cw = nw;
    if (ch) *ch = nh;
    return info;
}

void letterbox_to_frame(const LetterboxInfo& info, float u, float v, float& x, float& y) {
    // The halves convert between pixel indexes and pixel centres. In a 1920 x 1080 frame v = 140
    // gives 0.5 / 0.333 - 0.5 = 1, the middle of source rows 0 to 2. Only x is divided by the
    // aspect, because the scale applies to the stretched width.
    const float s = info.scale;
    float fx = ((u - info.pad_x + 0.5f) / s - 0.5f) / info.aspect;
    float fy = (v - info.pad_y + 0.5f) / s - 0.5f;
    // Clamped into the frame; a value that is not a number comes out as 0.
    fx = std::isnan(fx) ? 0.f : std::max(0.f, std::min(fx, static_cast<float>(info.src_width - 1)));
    fy = std::isnan(fy) ? 0.f : std::max(0.f, std::min(fy, static_cast<float>(info.src_height - 1)));
    x = fx;
    y = fy;
}

// Bytes 10, 20, 30 become 255, 30, 20, 10, the channel order that source_row expects.
void bgr_to_argb8(const uint8_t* bgr, int width, int height, std::vector<uint8_t>& out) {
    const size_t n = static_cast<size_t>(std::max(0, width)) * static_cast<size_t>(std::max(0, height));
    out.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
        out[4 * i] = 255;
        out[4 * i + 1] = bgr[3 * i + 2];
        out[4 * i + 2] = bgr[3 * i + 1];
        out[4 * i + 3] = bgr[3 * i];
    }
}

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kPadValue = 127.f / 255.f;

// sinc(d) * sinc(d / 4), cut off at a distance of four pixels. Zero is handled apart because both
// quotients would be 0 / 0.
float lanczos4(float d) {
    if (d == 0.f) return 1.f;
    if (std::fabs(d) >= 4.f) return 0.f;
    const float a = kPi * d;
    const float b = kPi * d / 4.f;
    return std::sin(a) / a * (std::sin(b) / b);
}

// Taps and normalised weights of one output position.
void taps(int k, float step, int limit, int idx[8], float wt[8]) {
    // Centre of output pixel k in source pixels. With step 3 and k = 0 this is 1, so the taps
    // cover source pixels -2 to 5; the reach is eight pixels whatever the step.
    const float s = std::fmaf(static_cast<float>(k) + 0.5f, step, -0.5f);
    const int K = static_cast<int>(std::floor(s));
    float sum = 0.f;
    for (int t = 0; t < 8; ++t) {
        const int p = K - 3 + t;
        wt[t] = lanczos4(s - static_cast<float>(p));
        sum += wt[t];
        // Beyond the border the edge pixel is repeated, but the weight keeps the distance of the
        // unclamped position.
        idx[t] = std::min(std::max(p, 0), limit - 1);
    }
    // The raw weights sum only nearly to 1; dividing by the sum keeps a flat area at its own
    // value.
    if (sum != 0.f)
        for (int t = 0; t < 8; ++t) wt[t] /= sum;
}

// Process-wide working buffers of LetterboxPreprocess (callers serialise).
struct Working {
    std::vector<float> image;     // T x T x 3, interleaved RGB
    std::vector<float> columns;   // h x content width x 3: rows filtered across
    std::vector<float> row;       // one source row as floats, w x 3
};
Working& working() {
    static Working w;
    return w;
}

// One source row as float RGB in the 0..255 scale, from the pixel depth the
// stride tells (four channels: alpha, red, green, blue).
void source_row(const uint8_t* row, int w, int q, float* out) {
    // q is bytes per pixel: 16 for float, 8 for 16-bit, less for bytes. The c + 1 steps over
    // alpha, and memcpy allows rows that are not aligned for the wider types.
    if (q >= 16) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                float v;
                std::memcpy(&v, row + static_cast<size_t>(x) * 16 + (c + 1) * 4, 4);
                out[3 * x + c] = v * 255.f;
            }
    } else if (q >= 8) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                uint16_t v;
                std::memcpy(&v, row + static_cast<size_t>(x) * 8 + (c + 1) * 2, 2);
                // Full scale is 32768 here, not 65535, so 16384 becomes 127.5.
                out[3 * x + c] = static_cast<float>(v) * (255.f / 32768.f);
            }
    } else {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<float>(row[static_cast<size_t>(x) * 4 + c + 1]);
    }
}

}  // namespace

LetterboxInfo LetterboxPreprocess(const void* pixels, int w, int h, int stride, int T,
                                  std::vector<float>& out, float aspect) {
    // Integer division tolerates row padding: 1920 pixels with a stride of 7744 still give 4.
    const int q = w > 0 ? stride / w : 4;
    int nw = 0, nh = 0;
    const LetterboxInfo info = letterbox_geometry(w, h, T, aspect, &nw, &nh);
    Working& wk = working();
    const size_t plane = static_cast<size_t>(T) * T;
    // The whole square is grey first, so the content only overwrites its own rectangle, and a null
    // or empty frame yields plain padding.
    wk.image.assign(plane * 3, kPadValue);

    if (pixels && w > 0 && h > 0 && nw > 0 && nh > 0) {
        // The steps come from the rounded content size, so the content spans the whole source;
        // they can differ slightly from the value info.scale implies.
        const float sy = static_cast<float>(h) / nh;
        const float sx = static_cast<float>(w) / nw;
        std::vector<int> cidx(static_cast<size_t>(nw) * 8);
        std::vector<float> cwt(static_cast<size_t>(nw) * 8);
        for (int k = 0; k < nw; ++k) taps(k, sx, w, &cidx[k * 8], &cwt[k * 8]);
        // Across: every source row filtered to the content width.
        wk.row.resize(static_cast<size_t>(w) * 3);
        wk.columns.resize(static_cast<size_t>(h) * nw * 3);
        for (int y = 0; y < h; ++y) {
            source_row(static_cast<const uint8_t*>(pixels) + static_cast<size_t>(y) * stride, w, q,
                       wk.row.data());
            float* dst = &wk.columns[static_cast<size_t>(y) * nw * 3];
            for (int k = 0; k < nw; ++k) {
                float acc[3] = {0.f, 0.f, 0.f};
                for (int t = 0; t < 8; ++t) {
                    const float cw = cwt[k * 8 + t];
                    const float* src = &wk.row[3 * static_cast<size_t>(cidx[k * 8 + t])];
                    for (int c = 0; c < 3; ++c) acc[c] += cw * src[c];
                }
                for (int c = 0; c < 3; ++c) dst[3 * k + c] = acc[c];
            }
        }
        // Down: each content row from eight filtered source rows.
        for (int j = 0; j < nh; ++j) {
            int ridx[8];
            float rwt[8];
            taps(j, sy, h, ridx, rwt);
            float* dst = &wk.image[(static_cast<size_t>(info.pad_y) + j) * T * 3 +
                                   static_cast<size_t>(info.pad_x) * 3];
            for (int k = 0; k < nw * 3; ++k) {
                float acc = 0.f;
                for (int t = 0; t < 8; ++t)
                    acc += rwt[t] * wk.columns[static_cast<size_t>(ridx[t]) * nw * 3 + k];
                // Some Lanczos weights are negative, so sums can leave 0..255 near sharp edges.
                // The first pass stays unclamped, as cutting there would alter what this pass adds
                // up.
                dst[k] = std::min(255.f, std::max(0.f, acc)) / 255.f;
            }
        }
    }
    out.resize(plane * 3);
    // Value c of pixel p moves to c * plane + p, the 1 x 3 x T x T layout given to the session.
    for (size_t p = 0; p < plane; ++p)
        for (int c = 0; c < 3; ++c) out[c * plane + p] = wk.image[3 * p + c];
    return info;
}

}  // namespace kx2

/*
 * Turns 8-bit, three-byte pixels into the planar float input of three networks, and turns the raw
 * outputs back into points, labels and key points at frame scale. Both directions of a network
 * must use the same geometry: the point map derives its letterbox again from the frame size, the
 * lip labels take the size of the rectangle that was cut out, and key points go back through the
 * crop that sampled them. The functions keep no state between calls. Outputs are sized and filled
 * before the image or network data is read, so a null pointer still leaves a defined result.
 */
#include "inference/aux_prep.h"

#include <algorithm>
#include <cmath>

#include "inference/bilinear_table.h"
#include "inference/network_output_check.h"

namespace kx2 {

namespace {
constexpr float kImnetMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kImnetStd[3] = {0.229f, 0.224f, 0.225f};

struct Letterbox {
    int32_t nw = 0, nh = 0, ox = 0, oy = 0;
};

// Fits the frame into 768 x 1024 with one scale for both axes and centres it. A 1920 x 1080 frame
// gets s = min(0.4, 0.948) = 0.4, hence nw = 768, nh = 432, ox = 0 and oy = (1024 - 432) / 2 =
// 296. Sizes are truncated, so a very thin frame can end with a side of 0; callers test nw and nh
// before dividing by them or sampling.
Letterbox pointmap_letterbox(int32_t width, int32_t height) {
    Letterbox l;
    if (width < 1 || height < 1) return l;
    const double s = std::min(768.0 / width, 1024.0 / height);
    l.nw = static_cast<int32_t>(s * width);
    l.nh = static_cast<int32_t>(s * height);
    l.ox = l.nw < 768 ? (768 - l.nw) / 2 : 0;
    l.oy = l.nh < 1024 ? (1024 - l.nh) / 2 : 0;
    return l;
}
}  // namespace

void pointmap_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                         std::vector<float>& tensor) {
    const size_t plane = static_cast<size_t>(kPointmapW) * kPointmapH;
    tensor.resize(kPointmapTensorFloats);
    for (int p = 0; p < 3; ++p) {
        // The padding is what a black pixel becomes after normalising, (0 - mean) / std, about
        // -2.118 in plane 0. All three planes are filled first and the picture is then written
        // over the middle.
        const float pad = -kImnetMean[p] / kImnetStd[p];
        std::fill(tensor.begin() + static_cast<std::ptrdiff_t>(p * plane),
                  tensor.begin() + static_cast<std::ptrdiff_t>((p + 1) * plane), pad);
    }
    const Letterbox l = pointmap_letterbox(width, height);
    if (l.nw <= 0 || l.nh <= 0 || !frame) return;
    const int32_t nw = std::min(l.nw, kPointmapW), nh = std::min(l.nh, kPointmapH);
    // Plane p reads byte 2 - p of a pixel, while mean and sd are indexed by plane, not by byte.
    const int32_t bytes[3] = {2, 1, 0};
    // The resize works on raw 0..255 values, so the statistics are scaled up instead of dividing
    // each sample by 255.
    const float mean[3] = {kImnetMean[0] * 255.f, kImnetMean[1] * 255.f, kImnetMean[2] * 255.f};
    const float sd[3] = {kImnetStd[0] * 255.f, kImnetStd[1] * 255.f, kImnetStd[2] * 255.f};
    // The letterbox corner inside plane 0. Adding plane or 2 * plane reaches the same corner in
    // the others, and the row stride of kPointmapW steps over the side padding.
    float* base = tensor.data() + static_cast<size_t>(l.oy) * kPointmapW + l.ox;
    bilinear::resize_bytes_to_planes(frame, width, height, nw, nh,
                                     static_cast<double>(width) / l.nw,
                                     static_cast<double>(height) / l.nh, base, base + plane,
                                     base + 2 * plane, kPointmapW, bytes, mean, sd);
}

// Undoes the letterbox: every frame pixel samples the nw x nh picture area bilinearly, and the
// three planes become interleaved triples. The taps are computed relative to that area, so ox and
// oy must be added when indexing the full plane.
void pointmap_postprocess(const float* output, float scale, int32_t width, int32_t height,
                          std::vector<float>& points) {
    if (width < 1 || height < 1) {
        points.clear();
        return;
    }
    points.assign(static_cast<size_t>(width) * height * 3, 0.f);
    const Letterbox l = pointmap_letterbox(width, height);
    // With a zero scale the points stay at zero instead of being divided by it.
    if (!output || scale == 0.f || l.nw <= 0 || l.nh <= 0) return;
    const int32_t nw = std::min(l.nw, kPointmapW), nh = std::min(l.nh, kPointmapH);
    const std::vector<bilinear::Tap> tx = bilinear::taps(nw, width, static_cast<double>(nw) / width);
    const std::vector<bilinear::Tap> ty = bilinear::taps(nh, height, static_cast<double>(nh) / height);
    const size_t plane = static_cast<size_t>(kPointmapW) * kPointmapH;
    for (int32_t i = 0; i < height; ++i) {
        const bilinear::Tap& ry = ty[static_cast<size_t>(i)];
        const size_t r0 = static_cast<size_t>(ry.i0 + l.oy) * kPointmapW + l.ox;
        const size_t r1 = static_cast<size_t>(ry.i1 + l.oy) * kPointmapW + l.ox;
        for (int32_t j = 0; j < width; ++j) {
            const bilinear::Tap& cx = tx[static_cast<size_t>(j)];
            float* out = points.data() + (static_cast<size_t>(i) * width + j) * 3;
            for (int p = 0; p < 3; ++p) {
                const float* pl = output + p * plane;
                const float top = pl[r0 + cx.i0] + (pl[r0 + cx.i1] - pl[r0 + cx.i0]) * cx.w;
                const float bot = pl[r1 + cx.i0] + (pl[r1 + cx.i1] - pl[r1 + cx.i0]) * cx.w;
                out[p] = (top + (bot - top) * ry.w) / scale;
            }
        }
    }
}

// Stretches the rectangle over the whole 768 x 1024 input without keeping its aspect ratio. The
// rectangle may reach past the frame, in which case the border pixels repeat. An empty rectangle
// leaves the tensor at plain zeros.
void lip_seg_preprocess(const uint8_t* frame, int32_t width, int32_t height, const int32_t rect[4],
                        std::vector<float>& tensor) {
    const size_t plane = static_cast<size_t>(kPointmapW) * kPointmapH;
    tensor.assign(kPointmapTensorFloats, 0.f);
    if (!frame || !rect || width < 1 || height < 1) return;
    // Widened before subtracting so that extreme corners can't overflow 32 bits.
    const int64_t rw = static_cast<int64_t>(rect[2]) - rect[0];
    const int64_t rh = static_cast<int64_t>(rect[3]) - rect[1];
    if (rw <= 0 || rh <= 0) return;
    struct T {
        int32_t a, b;
        float w;
    };
    // Lines up pixel centres and floors the position at 0. With span 384 and dst 768, j = 0 gives
    // -0.25, raised to 0; j = 1 gives 0.25, so the taps are 0 and 1 with weight 0.25; j = 767
    // gives 383.25, where both taps are 383 and the weight has no effect.
    auto taps = [](int64_t span, int32_t dst, int64_t origin, int32_t limit) {
        std::vector<T> t(static_cast<size_t>(dst));
        for (int32_t j = 0; j < dst; ++j) {
            const double x = std::max(0.0, (j + 0.5) * static_cast<double>(span) / dst - 0.5);
            const double f = std::floor(x);
            const int64_t fi = static_cast<int64_t>(f);
            const int64_t a = origin + std::min(span - 1, fi);
            const int64_t b = origin + std::min(span - 1, fi + 1);
            // The index is limited to the rectangle first and to the frame only after the origin
            // is added: with origin -10, offset 3 becomes -7 and then column 0.
            t[static_cast<size_t>(j)] = {static_cast<int32_t>(std::clamp<int64_t>(a, 0, limit - 1)),
                                         static_cast<int32_t>(std::clamp<int64_t>(b, 0, limit - 1)),
                                         static_cast<float>(x - f)};
        }
        return t;
    };
    const std::vector<T> tx = taps(rw, kPointmapW, rect[0], width);
    const std::vector<T> ty = taps(rh, kPointmapH, rect[1], height);
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int32_t i = 0; i < kPointmapH; ++i) {
        const T& ry = ty[static_cast<size_t>(i)];
        const uint8_t* ra = frame + static_cast<size_t>(ry.a) * stride;
        const uint8_t* rb = frame + static_cast<size_t>(ry.b) * stride;
        for (int32_t j = 0; j < kPointmapW; ++j) {
            const T& cx = tx[static_cast<size_t>(j)];
            for (int p = 0; p < 3; ++p) {
                const int c = 2 - p;
                const float top = ra[cx.a * 3 + c] + (static_cast<float>(ra[cx.b * 3 + c]) - ra[cx.a * 3 + c]) * cx.w;
                const float bot = rb[cx.a * 3 + c] + (static_cast<float>(rb[cx.b * 3 + c]) - rb[cx.a * 3 + c]) * cx.w;
                const float v = top + (bot - top) * ry.w;
                tensor[p * plane + static_cast<size_t>(i) * kPointmapW + j] =
                    (v / 255.f - kImnetMean[p]) / kImnetStd[p];
            }
        }
    }
}

// Interpolates the logits of each class at every rectangle pixel and then picks the largest, so
// class borders are finer than the network's grid; labels themselves could not be blended. The
// strict comparison keeps the lower class on a tie, and a pixel with no value above -1e30 gets
// label 0.
void lip_seg_postprocess(const float* logits, int32_t rect_w, int32_t rect_h,
                         std::vector<uint8_t>& labels) {
    if (rect_w <= 0 || rect_h <= 0) {
        labels.clear();
        return;
    }
    labels.assign(static_cast<size_t>(rect_w) * rect_h, 0);
    if (!logits) return;
    const std::vector<bilinear::Tap> tx = bilinear::taps(kPointmapW, rect_w, 768.0 / rect_w);
    const std::vector<bilinear::Tap> ty = bilinear::taps(kPointmapH, rect_h, 1024.0 / rect_h);
    const size_t plane = static_cast<size_t>(kPointmapW) * kPointmapH;
    for (int32_t k = 0; k < rect_h; ++k) {
        bilinear::Tap ry = ty[static_cast<size_t>(k)];
        // The sample coordinate is floored at 0 first, so a negative one reads row 0 fully.
        const double yc = (k + 0.5) * 1024.0 / rect_h - 0.5;
        if (yc < 0.0) ry = {0, std::min(1, kPointmapH - 1), 0.f};
        const size_t r0 = static_cast<size_t>(ry.i0) * kPointmapW;
        const size_t r1 = static_cast<size_t>(ry.i1) * kPointmapW;
        for (int32_t l = 0; l < rect_w; ++l) {
            bilinear::Tap cx = tx[static_cast<size_t>(l)];
            const double xc = (l + 0.5) * 768.0 / rect_w - 0.5;
            // Columns get the same floor as rows: with rect_w = 1536 the first centre is 0.5 * 0.5
            // - 0.5 = -0.25, so column 0 is read with weight 0 for its neighbour.
            if (xc < 0.0) cx = {0, 1, 0.f};
            float best = -1e30f;
            int32_t label = 0;
            for (int32_t c = 0; c < kLipSegClasses; ++c) {
                const float* pl = logits + c * plane;
                const float top = pl[r0 + cx.i0] * (1.f - cx.w) + pl[r0 + cx.i1] * cx.w;
                const float bot = pl[r1 + cx.i0] * (1.f - cx.w) + pl[r1 + cx.i1] * cx.w;
                const float v = top * (1.f - ry.w) + bot * ry.w;
                if (v > best) {
                    best = v;
                    label = c;
                }
            }
            labels[static_cast<size_t>(k) * rect_w + l] = static_cast<uint8_t>(label);
        }
    }
}

// Enlarges the box by 1.25 about its centre, then extends one side to reach the input's 3:4 shape,
// so one step serves both axes. Box (100, 100, 200, 300) grows to 125 x 250, is widened to 187.5 x
// 250, and gives ox = 56.25, oy = 75 and step = 187.5 / 288, about 0.651. A NaN coordinate fails
// the negated limit test.
bool rtmpose_crop(const float box[4], RtmposeCrop& crop) {
    if (!box) return false;
    // The box comes from a detector's output: beyond any image it makes no crop.
    for (int k = 0; k < 4; ++k)
        if (!(std::fabs(box[k]) <= kNetworkOutputLimit)) return false;
    const double bw = 1.25 * (static_cast<double>(box[2]) - box[0]);
    const double bh = 1.25 * (static_cast<double>(box[3]) - box[1]);
    double cw, ch;
    if (bw > 0.75 * bh) {
        cw = bw;
        ch = bw / 0.75;
    } else {
        cw = 0.75 * bh;
        ch = bh;
    }
    if (!std::isfinite(cw) || !std::isfinite(ch) || cw <= 0.0 || ch <= 0.0) return false;
    const double cx = 0.5 * (static_cast<double>(box[0]) + box[2]);
    const double cy = 0.5 * (static_cast<double>(box[1]) + box[3]);
    crop.ox = cx - cw / 2.0;
    crop.oy = cy - ch / 2.0;
    crop.step = cw / kRtmposeW;
    return std::isfinite(crop.ox) && std::isfinite(crop.oy);
}

// Walks the network input and looks up each pixel's place in the frame. Neighbours outside the
// frame add nothing and the weights are not rescaled, so the picture fades to black at its border.
void rtmpose_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                        const RtmposeCrop& crop, std::vector<float>& tensor) {
    static const double kMean[3] = {123.675, 116.28, 103.53};
    static const double kStd[3] = {58.395, 57.12, 57.375};
    const size_t plane = static_cast<size_t>(kRtmposeW) * kRtmposeH;
    tensor.assign(3 * plane, 0.f);
    if (!frame || width < 1 || height < 1) return;
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int32_t i = 0; i < kRtmposeH; ++i) {
        const double y = crop.oy + i * crop.step;
        const double fy = std::floor(y);
        const double wy = y - fy;
        // Rows outside the frame (however far) read nothing: -2 and -1 stand for them.
        const int64_t y0 = fy >= -1.0 && fy < height ? static_cast<int64_t>(fy) : -2, y1 = y0 + 1;
        for (int32_t j = 0; j < kRtmposeW; ++j) {
            const double x = crop.ox + j * crop.step;
            const double fx = std::floor(x);
            const double wx = x - fx;
            // The range is tested before the cast because converting a double that doesn't fit the
            // integer is undefined. A floor of -1 is kept on purpose: x0 is skipped, but x1 = 0
            // still adds its share.
            const int64_t x0 = fx >= -1.0 && fx < width ? static_cast<int64_t>(fx) : -2, x1 = x0 + 1;
            double acc[3] = {0, 0, 0};
            const int64_t xs[2] = {x0, x1}, ys[2] = {y0, y1};
            const double wxs[2] = {1.0 - wx, wx}, wys[2] = {1.0 - wy, wy};
            for (int a = 0; a < 2; ++a) {
                if (ys[a] < 0 || ys[a] >= height) continue;
                for (int b = 0; b < 2; ++b) {
                    if (xs[b] < 0 || xs[b] >= width) continue;
                    const uint8_t* p = frame + static_cast<size_t>(ys[a]) * stride + static_cast<size_t>(xs[b]) * 3;
                    const double w = wys[a] * wxs[b];
                    for (int c = 0; c < 3; ++c) acc[c] += w * p[c];
                }
            }
            const size_t o = static_cast<size_t>(i) * kRtmposeW + j;
            for (int c = 0; c < 3; ++c)
                tensor[c * plane + o] = static_cast<float>((acc[c] - kMean[c]) / kStd[c]);
        }
    }
}

// Takes the peak of each key point's x and y rows separately. The rows have 576 and 768 bins, two
// per input pixel, so the bin is halved before the crop maps it to the frame: bin 300 is input
// column 150, which with ox = 56.25 and step 0.651 lands near 153.9.
void rtmpose_decode(const float* simcc_x, const float* simcc_y, const RtmposeCrop& crop,
                    std::vector<float>& keypoints, std::vector<float>& scores) {
    keypoints.assign(2 * kRtmposePoints, 0.f);
    scores.assign(kRtmposePoints, 0.f);
    if (!simcc_x || !simcc_y) return;
    for (int k = 0; k < kRtmposePoints; ++k) {
        const float* rx = simcc_x + static_cast<size_t>(k) * 576;
        const float* ry = simcc_y + static_cast<size_t>(k) * 768;
        const int ix = static_cast<int>(std::max_element(rx, rx + 576) - rx);
        const int iy = static_cast<int>(std::max_element(ry, ry + 768) - ry);
        const float score = (rx[ix] + ry[iy]) / 2.f;
        // Without a positive score the point is put half an input pixel before the crop's origin;
        // the score is stored all the same, so it tells such points apart.
        double u = -0.5, v = -0.5;
        if (score > 0.f) {
            u = ix / 2.0;
            v = iy / 2.0;
        }
        keypoints[2 * k] = static_cast<float>(crop.ox + u * crop.step);
        keypoints[2 * k + 1] = static_cast<float>(crop.oy + v * crop.step);
        scores[k] = score;
    }
}

}  // namespace kx2

/*
 * Prepares the input tensors of three detectors and decodes their raw outputs into scored boxes in
 * frame pixels. RTMDet and SCRFD frames are shrunk or enlarged evenly into the top-left corner of
 * a padded square, and the scale reported there has to be handed to the matching postprocess call,
 * which divides by it. RF-DETR stretches the frame instead, so its fractional boxes need just the
 * frame size. The first two decoders filter, sort by score and then run the greedy suppression,
 * which relies on that order; the RF-DETR one sorts and truncates without suppression.
 */
#include "inference/detector_prep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "inference/bilinear_table.h"

namespace kx2 {

constexpr float RFDETRConfig::MEAN[3];
constexpr float RFDETRConfig::STD[3];
constexpr int32_t SCRFDConfig::STRIDES[3];

namespace {

// Mean and deviation are indexed by plane, and the RTMDet planes keep the frame's B, G, R order.
// These are therefore the RFDETRConfig numbers reversed.
constexpr float kRtmdetMean[3] = {103.53f, 116.28f, 123.675f};
constexpr float kRtmdetStd[3] = {57.375f, 57.12f, 58.395f};
// Grey level 114 after normalisation, per plane: (114 - 103.53) / 57.375 = 0.182484. Changing a
// mean or deviation means recomputing this.
constexpr float kRtmdetPad[3] = {0.182484f, -0.0399159f, -0.165682f};
constexpr float kScrfdMean[3] = {127.5f, 127.5f, 127.5f};
constexpr float kScrfdStd[3] = {128.f, 128.f, 128.f};
// A black byte after normalisation: (0 - 127.5) / 128.
constexpr float kScrfdPad = -0.99609375f;

// The environment is read once, on the first call, so later changes to the variable have no
// effect. Just the first character is tested.
bool nms_debug_on() {
    static std::once_flag once;
    static bool on = false;
    std::call_once(once, [] {
        const char* v = std::getenv("KX2_NMS_DEBUG");
        on = v != nullptr && v[0] == '1';
    });
    return on;
}

float box_area(const PersonBox& b) { return (b.x1 - b.x0) * (b.y1 - b.y0); }

// A stable sort keeps equal scores in input order, which makes the suppression result repeatable.
// Callers drop NaN scores beforehand, since NaN would break the ordering the sort requires.
void sort_by_score(std::vector<PersonBox>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const PersonBox& a, const PersonBox& b) { return a.score > b.score; });
}

}  // namespace

void resize_and_normalise_chw(const uint8_t* frame, int32_t width, int32_t height, float* dst,
                              int32_t dst_w, int32_t dst_h, const float* mean, const float* stdev) {
    if (dst_w <= 0 || dst_h <= 0 || !dst) return;
    static const float kZero[3] = {0.f, 0.f, 0.f};
    static const float kOne[3] = {1.f, 1.f, 1.f};
    // Plane 0 takes byte 2, the red of a BGR pixel, so mean and stdev must be given in R, G, B
    // order.
    const int32_t bytes[3] = {2, 1, 0};
    const size_t plane = static_cast<size_t>(dst_w) * static_cast<size_t>(dst_h);
    bilinear::resize_bytes_to_planes(frame, width, height, dst_w, dst_h,
                                     static_cast<double>(width) / dst_w,
                                     static_cast<double>(height) / dst_h, dst, dst + plane,
                                     dst + 2 * plane, dst_w, bytes, mean ? mean : kZero,
                                     stdev ? stdev : kOne);
}

void rtmdet_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                       std::vector<float>& tensor, float& scale, float& pad_x, float& pad_y) {
    const size_t plane = static_cast<size_t>(kRtmdetSize) * kRtmdetSize;
    tensor.resize(kRtmdetTensorFloats);
    // The whole canvas is padded first because the image covers only part of it. An early return
    // below thus still leaves a fully initialised tensor.
    for (int p = 0; p < 3; ++p)
        std::fill(tensor.begin() + static_cast<std::ptrdiff_t>(p * plane),
                  tensor.begin() + static_cast<std::ptrdiff_t>((p + 1) * plane), kRtmdetPad[p]);
    pad_x = 0.f;
    pad_y = 0.f;
    // Zero marks an unusable frame size; rtmdet_postprocess returns no boxes for it.
    scale = 0.f;
    if (width < 1 || height < 1) return;
    // The smaller ratio makes both sides fit. For 1920 x 1080 it is min(0.333, 0.593) = 0.333,
    // giving a 640 x 360 image with rows 360 to 639 left as padding.
    scale = std::min(640.f / static_cast<float>(width), 640.f / static_cast<float>(height));
    const int32_t nw = std::min<int32_t>(640, static_cast<int32_t>(std::round(width * scale)));
    const int32_t nh = std::min<int32_t>(640, static_cast<int32_t>(std::round(height * scale)));
    if (nw <= 0 || nh <= 0 || !frame) return;
    const int32_t bytes[3] = {0, 1, 2};
    // The ratios come from the rounded sizes, not from scale, so the resized image spans the full
    // frame. The stride is the canvas width rather than nw, which starts each image row at the
    // left edge of a canvas row.
    bilinear::resize_bytes_to_planes(frame, width, height, nw, nh,
                                     static_cast<double>(width) / nw,
                                     static_cast<double>(height) / nh, tensor.data(),
                                     tensor.data() + plane, tensor.data() + 2 * plane, kRtmdetSize,
                                     bytes, kRtmdetMean, kRtmdetStd);
}

std::vector<PersonBox> rtmdet_postprocess(const float* dets, const float* labels, int64_t n,
                                          float scale, float pad_x, float pad_y,
                                          int32_t frame_height, int32_t frame_width,
                                          float score_threshold, float containment_threshold) {
    std::vector<PersonBox> cand;
    if (!dets || n <= 0 || !(scale > 0.f)) return cand;
    for (int64_t i = 0; i < n; ++i) {
        const float* d = dets + i * 5;
        const float score = d[4];
        // Written as a negated test so that a NaN score is skipped too.
        if (!(score >= score_threshold)) continue;
        if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]) ||
            !std::isfinite(d[3]) || !std::isfinite(score))
            continue;
        // Only class 0 passes; without labels every class does.
        if (labels && labels[i] != 0.f) continue;
        PersonBox b;
        // Undoes the preprocessing: with scale 1/3 and no padding offset, input x 320 becomes
        // frame x 960.
        b.x0 = (d[0] - pad_x) / scale;
        b.y0 = (d[1] - pad_y) / scale;
        b.x1 = (d[2] - pad_x) / scale;
        b.y1 = (d[3] - pad_y) / scale;
        // Drops boxes lower than 8% of the frame height, 86.4 pixels for a height of 1080.
        if (b.y1 - b.y0 < 0.08f * static_cast<float>(frame_height)) continue;
        b.score = score;
        cand.push_back(b);
    }
    sort_by_score(cand);
    // Keeps the eight best scores. The cut comes before suppression, so overlapping duplicates use
    // up places too.
    if (cand.size() >= 9) cand.resize(8);
    const float area = frame_width > 0 ? static_cast<float>(frame_width) * frame_height : 0.f;
    std::vector<PersonBox> kept = nms(cand, 0.3f, containment_threshold, area);
    // The result is ordered tallest first, not by score; equal heights stay in score order.
    std::stable_sort(kept.begin(), kept.end(), [](const PersonBox& a, const PersonBox& b) {
        return (a.y1 - a.y0) > (b.y1 - b.y0);
    });
    return kept;
}

std::vector<PersonBox> nms(const std::vector<PersonBox>& boxes, float iou_threshold,
                           float containment_threshold, float frame_area) {
    std::vector<PersonBox> out;
    std::vector<char> suppressed(boxes.size(), 0);
    for (size_t i = 0; i < boxes.size(); ++i) {
        // A suppressed box suppresses nothing itself, so only boxes already in the output can
        // remove later ones.
        if (suppressed[i]) continue;
        const PersonBox& a = boxes[i];
        out.push_back(a);
        const float area_i = box_area(a);
        const bool large = frame_area > 0.f && area_i > 0.75f * frame_area;
        for (size_t j = i + 1; j < boxes.size(); ++j) {
            if (suppressed[j]) continue;
            const PersonBox& b = boxes[j];
            const float area_j = box_area(b);
            // A box filling over 75% of the frame spares those under half its area. Otherwise
            // anyone standing inside it would have a containment near 1 and vanish.
            if (large && area_j < 0.5f * area_i) continue;
            const float iw = std::max(0.f, std::min(a.x1, b.x1) - std::max(a.x0, b.x0));
            const float ih = std::max(0.f, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
            const float inter = iw * ih;
            const float iou = inter / (area_j + area_i - inter + 1e-6f);
            // Containment catches a small box inside a big one, which IoU misses: 100 x 100 within
            // 400 x 400 has an IoU of 0.0625 but a containment of 1.
            const float contain = inter / std::min(area_j + 1e-6f, area_i);
            if (iou > iou_threshold || contain > containment_threshold) {
                suppressed[j] = 1;
                if (nms_debug_on()) {
                    std::fprintf(stderr,
                                 "[nms] suppress j=%zu by i=%zu  iou=%.3f containment=%.3f  "
                                 "box_i=[%.0f,%.0f,%.0f,%.0f] score=%.2f area=%.0f  "
                                 "box_j=[%.0f,%.0f,%.0f,%.0f] score=%.2f area=%.0f\n",
                                 j, i, iou, contain, a.x0, a.y0, a.x1, a.y1, a.score, area_i,
                                 b.x0, b.y0, b.x1, b.y1, b.score, area_j);
                }
            }
        }
    }
    return out;
}

void scrfd_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                      std::vector<float>& tensor, float& scale) {
    tensor.assign(kRtmdetTensorFloats, kScrfdPad);
    scale = 0.f;
    if (width < 1 || height < 1) return;
    scale = 640.f / static_cast<float>(std::max(width, height));
    // The lower bound of 1 keeps a very thin frame visible: 2000 x 1 scales to a height of 0.32,
    // which rounds to 0 and is raised to one row.
    const int32_t nw = std::clamp<int32_t>(static_cast<int32_t>(std::round(scale * width)), 1, 640);
    const int32_t nh = std::clamp<int32_t>(static_cast<int32_t>(std::round(scale * height)), 1, 640);
    if (!frame) return;
    // Written straight into the corner: the same values as a scratch copy.
    const size_t plane = 640u * 640u;
    const int32_t bytes[3] = {2, 1, 0};
    bilinear::resize_bytes_to_planes(frame, width, height, nw, nh,
                                     static_cast<double>(width) / nw,
                                     static_cast<double>(height) / nh, tensor.data(),
                                     tensor.data() + plane, tensor.data() + 2 * plane, 640, bytes,
                                     kScrfdMean, kScrfdStd);
}

std::vector<PersonBox> scrfd_postprocess(const float* const scores[3], const float* const boxes[3],
                                         const float* const kps[3], float scale,
                                         float score_threshold) {
    std::vector<PersonBox> cand;
    if (!scores || !boxes || !(scale > 0.f)) return cand;
    for (int k = 0; k < 3; ++k) {
        const float* sc = scores[k];
        const float* bx = boxes[k];
        const float* kp = kps ? kps[k] : nullptr;
        // A stride without scores or boxes is skipped while the others are still decoded.
        if (!sc || !bx) continue;
        const int32_t s = SCRFDConfig::STRIDES[k];
        const int32_t g = SCRFDConfig::SIZE / s;
        for (int32_t y = 0; y < g; ++y) {
            for (int32_t x = 0; x < g; ++x) {
                for (int a = 0; a < 2; ++a) {
                    // Cells run row by row with their two anchors adjacent. At stride 8 (g = 80),
                    // y = 1, x = 2, a = 1 gives (80 + 2) * 2 + 1 = 165, so its box starts at float
                    // 660 and its key points at 1650.
                    const size_t n = (static_cast<size_t>(y) * g + x) * 2 + a;
                    const float score = sc[n];
                    if (!(score >= score_threshold) || !std::isfinite(score)) continue;
                    const float cx = static_cast<float>(x * s);
                    const float cy = static_cast<float>(y * s);
                    const float* d = bx + 4 * n;
                    PersonBox b;
                    // Outputs are distances from the cell point in units of the stride. For x =
                    // 10, stride 8, d[0] = 2 and scale 0.5, the left edge is (80 - 16) / 0.5 =
                    // 128.
                    b.x0 = (cx - d[0] * s) / scale;
                    b.y0 = (cy - d[1] * s) / scale;
                    b.x1 = (cx + d[2] * s) / scale;
                    b.y1 = (cy + d[3] * s) / scale;
                    b.score = score;
                    if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) ||
                        !std::isfinite(b.y1))
                        continue;
                    if (kp) {
                        const float* q = kp + 10 * n;
                        for (int m = 0; m < 5; ++m) {
                            b.kpt_x[m] = (cx + q[2 * m] * s) / scale;
                            b.kpt_y[m] = (cy + q[2 * m + 1] * s) / scale;
                        }
                        b.has_kpts = 1;
                    }
                    cand.push_back(b);
                }
            }
        }
    }
    sort_by_score(cand);
    std::vector<PersonBox> kept = nms(cand, 0.4f, 0.75f, 0.f);
    // Boxes grow only after suppression, so its thresholds see the detector's own sizes. Width and
    // height are read before any edge moves. A 100 x 100 box becomes 130 x 182, extended more
    // above than below; it may leave the frame, and the key points stay put.
    for (PersonBox& b : kept) {
        const float w = b.x1 - b.x0;
        const float h = b.y1 - b.y0;
        b.x0 -= 0.15f * w;
        b.y0 -= 0.52f * h;
        b.x1 += 0.15f * w;
        b.y1 += 0.30f * h;
    }
    return kept;
}

void rfdetr_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                       std::vector<float>& tensor) {
    tensor.assign(kRfdetrTensorFloats, 0.f);
    resize_and_normalise_chw(frame, width, height, tensor.data(), RFDETRConfig::SIZE,
                             RFDETRConfig::SIZE, RFDETRConfig::MEAN, RFDETRConfig::STD);
}

std::vector<PersonBox> rfdetr_postprocess(const float* boxes, const float* logits,
                                          int32_t frame_width, int32_t frame_height,
                                          float score_threshold) {
    std::vector<PersonBox> out;
    if (!boxes || !logits) return out;
    const float fw = static_cast<float>(frame_width);
    const float fh = static_cast<float>(frame_height);
    for (int q = 0; q < RFDETRConfig::QUERIES; ++q) {
        const float* b = boxes + 4 * q;
        PersonBox p;
        // Centre and size fractions become clipped corners: cx 0.5 and w 0.2 in a 1920-wide frame
        // give 768 to 1152. The inner max keeps the upper bound from falling below 0, which
        // std::clamp requires.
        p.x0 = std::clamp((b[0] - 0.5f * b[2]) * fw, 0.f, std::max(0.f, fw));
        p.y0 = std::clamp((b[1] - 0.5f * b[3]) * fh, 0.f, std::max(0.f, fh));
        p.x1 = std::clamp((b[0] + 0.5f * b[2]) * fw, 0.f, std::max(0.f, fw));
        p.y1 = std::clamp((b[1] + 0.5f * b[3]) * fh, 0.f, std::max(0.f, fh));
        // NaN corners fail both tests and drop the query.
        if (!(p.x1 - p.x0 >= 1.f) || !(p.y1 - p.y0 >= 1.f)) continue;
        // Each class has its own sigmoid and test, so one query can add the same box twice with
        // different scores.
        for (int c = 0; c < 2; ++c) {
            const float score = 1.f / (1.f + std::exp(-logits[2 * q + c]));
            if (score > score_threshold) {
                p.score = score;
                out.push_back(p);
            }
        }
    }
    sort_by_score(out);
    // Up to 600 entries are possible from 300 queries; the sort above ensures that the lowest
    // scores are cut.
    if (out.size() > 300) out.resize(300);
    return out;
}

}  // namespace kx2

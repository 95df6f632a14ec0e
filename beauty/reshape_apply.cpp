#include "beauty/reshape_apply.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "src/parallel_range.h"

namespace kx2 {
namespace {

size_t pixel_count(const ReshapeField& f) {
    return static_cast<size_t>(std::max(0, f.width)) * static_cast<size_t>(std::max(0, f.height));
}

bool image_matches(const hostweave::ImageBuf& image, const ReshapeField& field) {
    return image.valid && image.usable() && image.width == field.width && image.height == field.height;
}

// Image coordinates rounded half away from zero, kept inside the range the
// drawing functions handle; far-off points are clipped by them anyway.
cv::Point rounded(float x, float y) {
    auto r = [](float v) {
        if (!std::isfinite(v)) return 0;
        const double c = std::max(-1e7, std::min(1e7, static_cast<double>(v)));
        return static_cast<int>(std::round(c));
    };
    return cv::Point(r(x), r(y));
}

bool is_outline(const std::vector<uint8_t>& m, int w, int h, int x, int y) {
    if (x == 0 || y == 0 || x == w - 1 || y == h - 1) return true;
    const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
    return !m[i - 1] || !m[i + 1] || !m[i - static_cast<size_t>(w)] || !m[i + static_cast<size_t>(w)];
}

// Planes of the warp, kept between frames on the calling thread (let go
// after frames above kScratchKeepPixels): the turned-over frame, and the
// blocks under the map and the resampled box, whose size changes with the
// moved box from frame to frame.
struct ApplyScratch {
    cv::Mat flipped;
    std::vector<float> map, result;
};

// A rows x cols plane of `type` (floats) over the block, which grows when
// the plane outgrows it and is otherwise reused: a plane of each new box
// size would be fresh pages to fault in every frame.
cv::Mat plane_over(std::vector<float>& block, int rows, int cols, int type) {
    const size_t floats = static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_MAT_CN(type);
    if (block.size() < floats) {
        block = std::vector<float>();
        block.resize(floats + floats / 8);  // headroom for a box that grows a little
    }
    return cv::Mat(rows, cols, type, block.data());
}

constexpr size_t kScratchKeepPixels = size_t{4096} * 4096;

ApplyScratch& apply_scratch() {
    thread_local ApplyScratch scratch;
    return scratch;
}

// Pixels looked at together when a row is scanned for moving ones.
constexpr int kScanPixels = 8;

// The box {x0, y0, x1, y1} (exclusive ends) of the pixels a field moves,
// offsets that are not finite counting as zero; false when none moves.
bool moved_box(const ReshapeField& field, int box[4]) {
    const int w = field.width, h = field.height;
    std::vector<int> first(static_cast<size_t>(h), w), last(static_cast<size_t>(h), -1);
    hostweave::ParallelRange(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* off = field.offsets.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 2;
            auto moves = [&](int x) {
                const float dx = off[2 * x], dy = off[2 * x + 1];
                return (std::isfinite(dx) && dx != 0.f) || (std::isfinite(dy) && dy != 0.f);
            };
            // Runs of pixels whose offsets are all zero (of either sign) are
            // passed over a run at a time; any other run is looked at pixel
            // by pixel.
            auto still = [&](int x) {
                uint32_t any = 0;
                for (int k = 0; k < 2 * kScanPixels; ++k) {
                    uint32_t bits;
                    std::memcpy(&bits, off + 2 * x + k, 4);
                    any |= bits & 0x7FFFFFFFu;
                }
                return any == 0;
            };
            int a = 0;
            while (a + kScanPixels <= w && still(a)) a += kScanPixels;
            while (a < w && !moves(a)) ++a;
            if (a == w) continue;
            int b = w;
            while (b - kScanPixels > a && still(b - kScanPixels)) b -= kScanPixels;
            --b;
            while (!moves(b)) --b;
            first[static_cast<size_t>(y)] = a;
            last[static_cast<size_t>(y)] = b;
        }
    });
    box[0] = w, box[1] = h, box[2] = box[3] = 0;
    for (int y = 0; y < h; ++y) {
        if (last[static_cast<size_t>(y)] < 0) continue;
        box[0] = std::min(box[0], first[static_cast<size_t>(y)]);
        box[2] = std::max(box[2], last[static_cast<size_t>(y)] + 1);
        if (box[3] == 0) box[1] = y;
        box[3] = y + 1;
    }
    return box[3] > 0;
}

}  // namespace

void apply_reshape_field(hostweave::ImageBuf& image, const ReshapeField& field, bool flip_rows) {
    if (!image_matches(image, field) || field.offsets.size() != 2 * pixel_count(field))
        throw std::invalid_argument("Reshape: image/field mismatch");
    const int w = field.width, h = field.height;
    cv::Mat view(h, w, CV_32FC4, static_cast<void*>(image.data),
                 static_cast<size_t>(image.stride) * sizeof(hostweave::Pixel));
    // A pixel whose offset is zero takes its own value (the cubic's weights
    // there are 0, 1, 0, 0), so only the box of moved pixels is resampled.
    int box[4];
    if (!moved_box(field, box)) return;
    const int bw = box[2] - box[0], bh = box[3] - box[1];
    ApplyScratch& scratch = apply_scratch();
    cv::Mat src = view;
    cv::Mat map = plane_over(scratch.map, bh, bw, CV_32FC2);
    // The lowest and highest source row the map reads, found by each part
    // over its own rows as it writes them (the least and greatest of finite
    // values, whatever the order they are met in).
    std::mutex rows_mtx;
    float lo = static_cast<float>(h), hi = 0.f;
    hostweave::ParallelRange(bh, [&](int r0, int r1) {
        float part_lo = static_cast<float>(h), part_hi = 0.f;
        for (int r = r0; r < r1; ++r) {
            const int y = box[1] + r;
            cv::Vec2f* row = map.ptr<cv::Vec2f>(r);
            const float* off = field.offsets.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 2;
            for (int x = box[0]; x < box[2]; ++x) {
                const float dx = std::isfinite(off[2 * x]) ? off[2 * x] : 0.f;
                const float dy = std::isfinite(off[2 * x + 1]) ? off[2 * x + 1] : 0.f;
                const float sy = static_cast<float>(y) + dy;
                row[x - box[0]] = cv::Vec2f(static_cast<float>(x) + dx, sy);
                part_lo = std::min(part_lo, sy), part_hi = std::max(part_hi, sy);
            }
        }
        std::lock_guard<std::mutex> lock(rows_mtx);
        lo = std::min(lo, part_lo), hi = std::max(hi, part_hi);
    });
    if (flip_rows) {
        // Top row first: only the rows the resampling reads (the cubic's
        // four taps around each mapped row, edge rows included) are turned
        // over; the others are never read.
        const int r0 = static_cast<int>(std::clamp(std::floor(lo) - 3.f, 0.f, static_cast<float>(h - 1)));
        const int r1 = static_cast<int>(std::clamp(std::floor(hi) + 4.f, 0.f, static_cast<float>(h - 1)));
        scratch.flipped.create(h, w, CV_32FC4);
        hostweave::ParallelRange(r1 - r0 + 1, [&](int a, int b) {
            for (int y = r0 + a; y < r0 + b; ++y)
                std::copy(view.ptr<float>(h - 1 - y), view.ptr<float>(h - 1 - y) + static_cast<size_t>(w) * 4,
                          scratch.flipped.ptr<float>(y));
        });
        // The edge rows the border rule repeats.
        for (const int y : {0, h - 1})
            std::copy(view.ptr<float>(h - 1 - y), view.ptr<float>(h - 1 - y) + static_cast<size_t>(w) * 4,
                      scratch.flipped.ptr<float>(y));
        src = scratch.flipped;
    }
    // Of the map's size and the frame's type already: the resampling writes
    // into it in place.
    cv::Mat result = plane_over(scratch.result, bh, bw, CV_32FC4);
    cv::remap(src, result, map, cv::noArray(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    hostweave::ParallelRange(bh, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const int y = box[1] + r;
            hostweave::Pixel* dst = image.row(flip_rows ? h - 1 - y : y) + box[0];
            std::copy(result.ptr<float>(r), result.ptr<float>(r) + static_cast<size_t>(bw) * 4,
                      reinterpret_cast<float*>(dst));
        }
    });
    if (pixel_count(field) > kScratchKeepPixels) scratch = ApplyScratch{};
}

void draw_reshape_overlay(hostweave::ImageBuf& image, const ReshapeField& field, int mode, bool flip_rows) {
    if (!image_matches(image, field)) throw std::invalid_argument("Reshape overlay: dimensions mismatch");
    if (mode < kReshapeGuideAll || mode > kReshapeGuideArrows) return;
    const int w = field.width, h = field.height;
    const size_t np = pixel_count(field);
    cv::Mat layer = cv::Mat::zeros(h, w, CV_32FC4);

    const bool all = mode == kReshapeGuideAll;
    // A plane of the wrong size (a field not built for this image) is left out
    // rather than read past its end.
    const bool slim_ok = field.slim_influence.size() == np;
    const bool lift_ok = field.lift_influence.size() == np;
    const bool hold_ok = field.hold_mask.size() == np;
    const bool outer_ok = field.outer_mask.size() == np;
    const bool draw_slim = (all || mode == kReshapeGuideSlimming) && slim_ok;
    const bool draw_lift = (all || mode == kReshapeGuideChinLift) && lift_ok;
    const bool draw_hold = (all || mode == kReshapeGuideFeatureHold) && hold_ok;
    const bool draw_outer = (all || mode == kReshapeGuideSlimming) && outer_ok;

    for (int y = 0; y < h; ++y) {
        cv::Vec4f* row = layer.ptr<cv::Vec4f>(y);
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
            cv::Vec4f c(0.f, 0.f, 0.f, 0.f);
            float s = 0.f;
            if (draw_slim) {
                s = 0.42f * field.slim_influence[i];
                c = cv::Vec4f(0.f, s, s, s);
            }
            if (draw_lift) {
                const float l = 0.55f * field.lift_influence[i];
                if (all)
                    c = cv::Vec4f(l, s * (1.f - l), s * (1.f - l) + l, s * (1.f - l) + l);
                else
                    c = cv::Vec4f(l, 0.f, l, l);
            }
            if (draw_hold && field.hold_mask[i]) {
                if (is_outline(field.hold_mask, w, h, x, y))
                    c = cv::Vec4f(0.f, 1.f, 0.f, 1.f);
                else
                    c = cv::Vec4f(0.82f * c[0], 0.82f * c[1] + 0.18f, 0.82f * c[2], 0.82f * c[3] + 0.18f);
            }
            if (draw_outer && field.outer_mask[i] && is_outline(field.outer_mask, w, h, x, y))
                c = cv::Vec4f(1.f, 1.f, 0.f, 1.f);
            row[x] = c;
        }
    }

    if ((all || mode == kReshapeGuideArrows) && field.offsets.size() == 2 * np) {
        const int step = std::max(16, std::min(w, h) / 24);
        const int half = step / 2;
        if (half < w && half < h)
            for (int y = half; y < h; y += step)
                for (int x = half; x < w; x += step) {
                    const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
                    const float dx = field.offsets[2 * i], dy = field.offsets[2 * i + 1];
                    if (!(std::hypot(dx, dy) >= 0.25f)) continue;
                    cv::arrowedLine(layer, cv::Point(x, y), rounded(x - dx, y - dy), cv::Scalar(1, 1, 1, 1), 1,
                                    cv::LINE_8, 0, 0.35);
                }
    }

    if (all || mode == kReshapeGuideSlimming || mode == kReshapeGuideChinLift) {
        auto closed = [&](const std::vector<float>& pts, const cv::Scalar& colour) {
            const size_t count = pts.size() / 2;
            for (size_t k = 0; k < count; ++k) {
                const size_t j = (k + 1) % count;
                cv::line(layer, rounded(pts[2 * k], pts[2 * k + 1]), rounded(pts[2 * j], pts[2 * j + 1]), colour, 1,
                         cv::LINE_8);
            }
        };
        closed(field.source_contour, cv::Scalar(1, 0.65, 0, 1));
        closed(field.achieved_contour, cv::Scalar(1, 1, 1, 1));
        for (size_t k = 0; k + 1 < field.cheek_pins.size(); k += 2)
            cv::circle(layer, rounded(field.cheek_pins[k], field.cheek_pins[k + 1]), 3, cv::Scalar(1, 0, 0, 1),
                       cv::FILLED);
        if ((all || mode == kReshapeGuideChinLift) && field.lift_guide.size() == 8) {
            const auto& g = field.lift_guide;
            const cv::Scalar magenta(1, 0, 1, 1);
            cv::circle(layer, rounded(g[0], g[1]), 4, magenta, cv::FILLED);
            cv::circle(layer, rounded(g[4], g[5]), 4, magenta, cv::FILLED);
            cv::circle(layer, rounded(g[2], g[3]), 5, cv::Scalar(1, 1, 1, 1), 1);
            cv::arrowedLine(layer, rounded(g[2], g[3]), rounded(g[6], g[7]), magenta, 1, cv::LINE_8, 0, 0.25);
        }
    }

    for (int j = 0; j < h; ++j) {
        const cv::Vec4f* ov = layer.ptr<cv::Vec4f>(j);
        hostweave::Pixel* dst = image.row(flip_rows ? h - 1 - j : j);
        for (int x = 0; x < w; ++x) {
            const float keep = 1.f - ov[x][3];
            dst[x].r = dst[x].r * keep + ov[x][0];
            dst[x].g = dst[x].g * keep + ov[x][1];
            dst[x].b = dst[x].b * keep + ov[x][2];
            dst[x].a = dst[x].a * keep + ov[x][3];
        }
    }
}

}  // namespace kx2

#include "beauty/reshape_grid.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "src/parallel_range.h"

namespace kx2 {
namespace reshape {
namespace {

// Keeps polygon coordinates where OpenCV's fixed-point fill cannot overflow;
// only degenerate heads reach this far outside any frame.
int trunc_coord(double v) {
    constexpr double kLimit = 30000.0;
    if (!(v == v)) return 0;
    v = std::max(-kLimit, std::min(kLimit, v));
    return static_cast<int>(v);
}

}  // namespace

bool front_valid(const ReshapeFrame& frame, size_t i) {
    if (i >= frame.normal_z.size() || 2 * i + 1 >= frame.points.size()) return false;
    if (!(frame.normal_z[i] < 0.f)) return false;
    const float x = frame.points[2 * i], y = frame.points[2 * i + 1];
    return std::abs(x) <= FLT_MAX && std::abs(y) <= FLT_MAX;
}

std::vector<cv::Point> hull(const std::vector<cv::Point2f>& points, double factor) {
    std::vector<cv::Point> out;
    if (points.size() < 8) return out;
    std::vector<cv::Point2f> h;
    cv::convexHull(points, h, false, true);
    if (h.empty()) return out;
    double cx = 0.0, cy = 0.0;
    for (const auto& p : h) {
        cx += p.x;
        cy += p.y;
    }
    cx /= static_cast<double>(h.size());
    cy /= static_cast<double>(h.size());
    out.reserve(h.size());
    for (const auto& p : h)
        out.emplace_back(trunc_coord(cx + (p.x - cx) * factor), trunc_coord(cy + (p.y - cy) * factor));
    return out;
}

cv::Mat polygon(const std::vector<cv::Point>& points, int width, int height) {
    cv::Mat m(std::max(1, height), std::max(1, width), CV_8UC1);
    polygon_into(points, m);
    return m;
}

void polygon_into(const std::vector<cv::Point>& points, cv::Mat& dst) {
    // Cleared in bands of rows over the row workers: a frame-sized mask is
    // megabytes to clear, the polygon only its own rows to fill.
    const size_t row_bytes = static_cast<size_t>(dst.cols) * dst.elemSize();
    hostweave::ParallelRows(dst.rows, dst.cols, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) std::memset(dst.ptr(y), 0, row_bytes);
    });
    if (points.size() >= 3) {
        const std::vector<std::vector<cv::Point>> polys{points};
        cv::fillPoly(dst, polys, cv::Scalar(255), cv::LINE_8, 0);
    }
}

cv::Point2f point_at_arc(const std::vector<cv::Point2f>& pts, const std::vector<double>& cum, double a) {
    const size_t m = pts.size();
    if (m == 0) return cv::Point2f(0.f, 0.f);
    long k = static_cast<long>(std::upper_bound(cum.begin(), cum.end(), a) - cum.begin()) - 1;
    k = std::max(0L, std::min(k, static_cast<long>(m) - 1));
    const size_t kk = static_cast<size_t>(k);
    const double t = (a - cum[kk]) / std::max(1e-6, cum[kk + 1] - cum[kk]);
    const cv::Point2f& p0 = pts[kk];
    const cv::Point2f& p1 = pts[(kk + 1) % m];
    return cv::Point2f(static_cast<float>((1.0 - t) * p0.x + t * p1.x), static_cast<float>((1.0 - t) * p0.y + t * p1.y));
}

std::vector<cv::Point2f> curve_samples(const std::vector<cv::Point>& polygon_pts, int count) {
    std::vector<cv::Point2f> out;
    const size_t m = polygon_pts.size();
    if (m < 3 || count <= 0) return out;
    std::vector<cv::Point2f> pts(polygon_pts.begin(), polygon_pts.end());
    std::vector<double> cum(m + 1, 0.0);
    for (size_t k = 0; k < m; ++k) {
        const cv::Point2f d = pts[(k + 1) % m] - pts[k];
        cum[k + 1] = cum[k] + std::hypot(static_cast<double>(d.x), static_cast<double>(d.y));
    }
    const double perimeter = cum[m];
    if (!(perimeter >= 1e-4)) return out;
    out.reserve(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j) out.push_back(point_at_arc(pts, cum, j * perimeter / count));
    return out;
}

std::vector<cv::Point> largest_contour(const cv::Mat& mask) {
    std::vector<std::vector<cv::Point>> contours;
    cv::Mat copy = mask.clone();
    cv::findContours(copy, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Point> best;
    double best_area = -1.0;
    for (auto& c : contours) {
        const double area = cv::contourArea(c);
        if (area > best_area) {
            best_area = area;
            best = c;
        }
    }
    return best;
}

cv::Mat distance_to_zero(const cv::Mat& src) {
    cv::Mat d;
    cv::distanceTransform(src, d, cv::DIST_L2, 5, CV_32F);
    return d;
}

cv::Mat within_distance_of(const cv::Mat& mask, double limit) {
    cv::Mat outside, within;
    cv::compare(mask, 0, outside, cv::CMP_EQ);
    // Every step of the chamfer costs at least the cells it moves along
    // either axis, so a cell more than limit cells from the mask's box in
    // either direction is further than limit; and a cell within limit has
    // its nearest mask cell, and a shortest path to it, inside the box grown
    // by a margin beyond limit. The transform runs on that rectangle only.
    const cv::Rect all(0, 0, mask.cols, mask.rows);
    const cv::Rect box = cv::boundingRect(mask);
    cv::Rect reach = all;
    if (std::isfinite(limit) && limit < 1e6 && box.area() > 0) {
        const int m = static_cast<int>(std::ceil(std::max(0.0, limit))) + 2;
        reach = cv::Rect(box.x - m, box.y - m, box.width + 2 * m, box.height + 2 * m) & all;
    }
    if (reach == all) {
        cv::compare(distance_to_zero(outside), limit, within, cv::CMP_LE);
        return within;
    }
    within = cv::Mat::zeros(mask.size(), CV_8UC1);
    cv::Mat part = within(reach);
    cv::compare(distance_to_zero(outside(reach)), limit, part, cv::CMP_LE);
    return within;
}

// Both distances matter only within 1 + soft' of their masks, and a chamfer
// distance inside a rectangle that holds every seed nearer than the margin is
// the same as over the whole image: each transform runs on that rectangle.
cv::Mat hold_factor(const cv::Mat& hold, const cv::Mat* containing, double soft) {
    cv::Mat factor, keep;
    hold_factor_into(hold, containing, soft, factor, keep);
    return factor;
}

namespace {

// Bytes looked at together in a row scan: a run of them that are all zero
// is passed over at once.
constexpr int kScanBytes = 32;

bool all_zero(const uint8_t* p) {
    uint64_t any = 0;
    for (int k = 0; k < kScanBytes; k += 8) {
        uint64_t v;
        std::memcpy(&v, p + k, 8);
        any |= v;
    }
    return any == 0;
}

// The first and the last non-zero byte of a row of w bytes; -1 when none.
int first_set(const uint8_t* row, int w) {
    int x = 0;
    while (x + kScanBytes <= w && all_zero(row + x)) x += kScanBytes;
    for (; x < w; ++x)
        if (row[x] != 0) return x;
    return -1;
}

int last_set(const uint8_t* row, int w) {
    int x = w;
    while (x - kScanBytes >= 0 && all_zero(row + x - kScanBytes)) x -= kScanBytes;
    for (--x; x >= 0; --x)
        if (row[x] != 0) return x;
    return -1;
}

}  // namespace

cv::Rect mask_bounds(const cv::Mat& mask) {
    const int w = mask.cols, h = mask.rows;
    std::vector<int> first(static_cast<size_t>(std::max(0, h)), w), last(static_cast<size_t>(std::max(0, h)), -1);
    hostweave::ParallelRange(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t* row = mask.ptr<uint8_t>(y);
            const int a = first_set(row, w);
            if (a < 0) continue;
            first[static_cast<size_t>(y)] = a;
            last[static_cast<size_t>(y)] = last_set(row, w);
        }
    });
    int x0 = w, x1 = -1, y0 = -1, y1 = -1;
    for (int y = 0; y < h; ++y) {
        if (last[static_cast<size_t>(y)] < 0) continue;
        x0 = std::min(x0, first[static_cast<size_t>(y)]);
        x1 = std::max(x1, last[static_cast<size_t>(y)]);
        if (y0 < 0) y0 = y;
        y1 = y;
    }
    return y0 < 0 ? cv::Rect() : cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

void hold_factor_into(const cv::Mat& hold, const cv::Mat* containing, double soft, cv::Mat& factor, cv::Mat& keep) {
    const cv::Rect image(0, 0, hold.cols, hold.rows);
    hold_factor_in_box(hold, containing, soft, image, factor);
    keep.release();
}

void hold_factor_in_box(const cv::Mat& hold, const cv::Mat* containing, double soft, const cv::Rect& box_in,
                        cv::Mat& factor) {
    const double sw = std::max(1.0, soft);
    const int margin = static_cast<int>(std::ceil(std::min(1e6, 1.0 + sw))) + 2;
    const cv::Rect image(0, 0, hold.cols, hold.rows);
    const cv::Rect box = box_in & image;
    auto around = [&](const cv::Rect& r) {
        return cv::Rect(r.x - margin, r.y - margin, r.width + 2 * margin, r.height + 2 * margin) & image;
    };
    factor.create(box.height, box.width, CV_32FC1);
    if (box.area() <= 0) return;
    // Each distance transform runs on its mask's bounds and a margin; every
    // pixel of the box takes its value there (1 beyond the hold's margin, 0
    // beyond the containing mask's).
    cv::Rect hold_roi, keep_roi;
    const cv::Rect hb = mask_bounds(hold);
    if (hb.area() > 0) hold_roi = around(hb);
    if (containing) {
        const cv::Rect cb = mask_bounds(*containing);
        if (cb.area() > 0) keep_roi = around(cb);
    }
    // The box's rows in parts over the row workers, each part running both
    // transforms on its own rows and `margin` rows above and below. A
    // distance below 1 + soft' comes from a path of chamfer steps that moves
    // no more rows than its length (no step costs less than the rows it
    // moves), so it lies within the margin and the part's value is the
    // whole rectangle's; any other value is at least 1 + soft' in both, where
    // the factor is 1 either way.
    const int rows_per_part = static_cast<int>(std::min<long>(1L << 20, std::max(32L, 2L * margin)));
    hostweave::ParallelRange(box.height, rows_per_part, [&](int r0, int r1) {
        const int ya = box.y + r0, yb = box.y + r1;
        const cv::Rect rows(0, ya - margin, hold.cols, yb - ya + 2 * margin);
        const cv::Rect hold_part = hold_roi & rows, keep_part = keep_roi & rows;
        cv::Mat dh, di;
        if (hold_part.area() > 0) {
            cv::Mat not_hold;
            cv::compare(hold(hold_part), 0, not_hold, cv::CMP_EQ);
            dh = distance_to_zero(not_hold);
        }
        if (keep_part.area() > 0) di = distance_to_zero((*containing)(keep_part));
        for (int y = ya; y < yb; ++y) {
            float* row = factor.ptr<float>(y - box.y);
            const bool hold_row = y >= hold_part.y && y < hold_part.y + hold_part.height;
            const bool keep_row = y >= keep_part.y && y < keep_part.y + keep_part.height;
            for (int c = 0; c < box.width; ++c) {
                const int x = box.x + c;
                float f = 1.f;
                if (hold_row && x >= hold_part.x && x < hold_part.x + hold_part.width)
                    f = static_cast<float>(smooth01((dh.at<float>(y - hold_part.y, x - hold_part.x) - 1.0) / sw));
                if (containing) {
                    float k = 0.f;
                    if (keep_row && x >= keep_part.x && x < keep_part.x + keep_part.width)
                        k = static_cast<float>(smooth01((di.at<float>(y - keep_part.y, x - keep_part.x) - 1.0) / sw));
                    f *= k;
                }
                row[c] = f;
            }
        }
    });
}

void grid_blur(cv::Mat& m, double sigma) {
    const double cap = std::max(1.0, static_cast<double>(std::max(m.rows, m.cols)));
    if (!(sigma > 0.0)) return;
    sigma = std::min(sigma, cap);
    cv::GaussianBlur(m, m, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
}

cv::Mat splat(const ReshapeFrame& frame, const std::vector<float>& values, int gw, int gh, int s, double sigma) {
    cv::Mat sum = cv::Mat::zeros(gh, gw, CV_32FC1);
    cv::Mat count = cv::Mat::zeros(gh, gw, CV_32FC1);
    const size_t n = std::min(values.size(), frame.normal_z.size());
    for (size_t i = 0; i < n; ++i) {
        if (!(frame.normal_z[i] < 0.f) || !(values[i] > 0.001f) || 2 * i + 1 >= frame.points.size()) continue;
        const double x = frame.points[2 * i], y = frame.points[2 * i + 1];
        if (!(std::abs(x) <= FLT_MAX) || !(std::abs(y) <= FLT_MAX)) continue;
        const double cx = std::max(0.0, std::min(static_cast<double>(gw - 1), x / s));
        const double cy = std::max(0.0, std::min(static_cast<double>(gh - 1), y / s));
        const int col = static_cast<int>(cx), row = static_cast<int>(cy);
        sum.at<float>(row, col) += values[i];
        count.at<float>(row, col) += 1.f;
    }
    for (int r = 0; r < gh; ++r)
        for (int c = 0; c < gw; ++c)
            if (count.at<float>(r, c) > 0.f) sum.at<float>(r, c) /= count.at<float>(r, c);
    grid_blur(sum, sigma);
    double peak = 0.0;
    cv::minMaxLoc(sum, nullptr, &peak);
    if (peak > 1e-6) sum /= peak;
    return sum;
}

}  // namespace reshape
}  // namespace kx2

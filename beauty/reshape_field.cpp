#include "beauty/reshape_field.h"

#include "beauty/reshape_grid.h"
#include "beauty/reshape_resize.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "src/parallel_range.h"

namespace kx2 {
namespace {

using reshape::smooth01;

// Larger sides than this would overflow the resampler's fixed-point maps.
constexpr int kMaxSide = 32767;

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// A non-finite setting would poison every offset; it falls back to the
// record's default instead.
ReshapeSettings sanitized(const ReshapeSettings& in) {
    const ReshapeSettings d;
    ReshapeSettings s = in;
    float* fields[] = {&s.slim,       &s.chin,      &s.lift_center, &s.lift_width,    &s.lift_inside,
                       &s.lift_soft,  &s.ear_height, &s.chin_width, &s.temple,        &s.jaw,
                       &s.far,        &s.midline_width, &s.hold,    &s.outer,         &s.ramp,
                       &s.slim_blur,  &s.slim_gamma, &s.chin_reach, &s.chin_band,     &s.chin_blur,
                       &s.chin_angle};
    const float defaults[] = {d.slim,      d.chin,       d.lift_center,   d.lift_width, d.lift_inside,
                              d.lift_soft, d.ear_height, d.chin_width,    d.temple,     d.jaw,
                              d.far,       d.midline_width, d.hold,       d.outer,      d.ramp,
                              d.slim_blur, d.slim_gamma, d.chin_reach,    d.chin_band,  d.chin_blur,
                              d.chin_angle};
    for (size_t k = 0; k < sizeof(defaults) / sizeof(defaults[0]); ++k) *fields[k] = finite_or(*fields[k], defaults[k]);
    return s;
}

ReshapeFrame sanitized(const ReshapeFrame& in) {
    ReshapeFrame f = in;
    for (float& v : f.slim_px) v = finite_or(v, 0.f);
    if (!std::isfinite(f.up[0]) || !std::isfinite(f.up[1])) f.up[0] = f.up[1] = 0.f;
    f.turn = finite_or(f.turn, 0.f);
    return f;
}

// Multiplies every channel of a float image by the factor plane.
void hold_field(cv::Mat& field, const cv::Mat& factor) {
    const int channels = field.channels();
    hostweave::ParallelRange(field.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            float* row = field.ptr<float>(y);
            const float* f = factor.ptr<float>(y);
            for (int x = 0; x < field.cols; ++x)
                for (int c = 0; c < channels; ++c) row[x * channels + c] *= f[x];
        }
    });
}

// Full-frame work planes kept between frames on the calling thread: a
// render builds one field per frame at the same size, and making these afresh
// each time costs more in page faults than the arithmetic on them. Planes
// beyond kScratchKeepPixels are let go after the call so that one huge frame
// does not pin its memory on every worker.
struct FieldScratch {
    cv::Mat slim_off, lift_off, factor, keep;
    // Under the hold factor of the outer mask's box, whose size changes with
    // the head from frame to frame: a block that only grows.
    std::vector<float> factor_block;
};

constexpr size_t kScratchKeepPixels = size_t{4096} * 4096;

FieldScratch& field_scratch() {
    thread_local FieldScratch scratch;
    return scratch;
}

// A Mat header over a vector's memory; OpenCV writes into it in place as
// long as the destination's size and type already match.
cv::Mat plane_over(std::vector<float>& v, int width, int height, int channels) {
    v.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels));
    return cv::Mat(height, width, CV_32FC(channels), v.data());
}

cv::Mat plane_over(std::vector<uint8_t>& v, int width, int height) {
    v.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    return cv::Mat(height, width, CV_8UC1, v.data());
}

std::vector<cv::Point> scaled(const std::vector<cv::Point>& poly, int s) {
    std::vector<cv::Point> out;
    out.reserve(poly.size());
    for (const auto& p : poly) out.emplace_back(p.x * s, p.y * s);
    return out;
}

cv::Vec2f bilinear(const cv::Mat& D, double x, double y) {
    x = std::max(0.0, std::min(static_cast<double>(D.cols - 1), x));
    y = std::max(0.0, std::min(static_cast<double>(D.rows - 1), y));
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, D.cols - 1), y1 = std::min(y0 + 1, D.rows - 1);
    const double fx = x - x0, fy = y - y0;
    const cv::Vec2f a = D.at<cv::Vec2f>(y0, x0), b = D.at<cv::Vec2f>(y0, x1);
    const cv::Vec2f c = D.at<cv::Vec2f>(y1, x0), d = D.at<cv::Vec2f>(y1, x1);
    cv::Vec2f out;
    for (int k = 0; k < 2; ++k)
        out[k] = static_cast<float>((1 - fy) * ((1 - fx) * a[k] + fx * b[k]) + fy * ((1 - fx) * c[k] + fx * d[k]));
    return out;
}

// Where a source point lands: q with q + D(q) = p, by damped Newton steps.
cv::Point2d invert_point(const cv::Mat& D, const cv::Point2d& p) {
    cv::Point2d q = p;
    auto residual = [&](const cv::Point2d& at) {
        const cv::Vec2f d = bilinear(D, at.x, at.y);
        return cv::Point2d(at.x + d[0] - p.x, at.y + d[1] - p.y);
    };
    for (int it = 0; it < 60; ++it) {
        const cv::Point2d r = residual(q);
        const double rn = std::hypot(r.x, r.y);
        if (rn < 0.001) break;
        const cv::Vec2f dxp = bilinear(D, q.x + 1, q.y), dxm = bilinear(D, q.x - 1, q.y);
        const cv::Vec2f dyp = bilinear(D, q.x, q.y + 1), dym = bilinear(D, q.x, q.y - 1);
        const double j00 = 1.0 + (dxp[0] - dxm[0]) / 2.0, j01 = (dyp[0] - dym[0]) / 2.0;
        const double j10 = (dxp[1] - dxm[1]) / 2.0, j11 = 1.0 + (dyp[1] - dym[1]) / 2.0;
        const double det = j00 * j11 - j01 * j10;
        if (std::abs(det) < 1e-5) break;
        const cv::Point2d delta((j11 * r.x - j01 * r.y) / det, (-j10 * r.x + j00 * r.y) / det);
        double alpha = 1.0;
        cv::Point2d cand;
        for (;;) {
            cand = q - delta * alpha;
            if (alpha <= 0.015) break;
            const cv::Point2d rc = residual(cand);
            if (std::hypot(rc.x, rc.y) < rn) break;
            alpha *= 0.5;
        }
        q = cand;
    }
    return q;
}

// The fold test of one pixel: lowers k to where the local Jacobian's
// determinant along the scaled field would reach 0.15.
void fold_step(const cv::Mat& D, int y, int x, double& k) {
    const cv::Vec2f l = D.at<cv::Vec2f>(y, x - 1), r = D.at<cv::Vec2f>(y, x + 1);
    const cv::Vec2f u = D.at<cv::Vec2f>(y - 1, x), d = D.at<cv::Vec2f>(y + 1, x);
    const double a = (r[0] - l[0]) / 2.0, b = (d[0] - u[0]) / 2.0;
    const double c = (r[1] - l[1]) / 2.0, dd = (d[1] - u[1]) / 2.0;
    const double tr = a + dd, det = a * dd - b * c;
    auto q = [&](double t) { return 1.0 + tr * t + det * t * t; };
    double t1 = k;
    if (det > 0.0 && tr < 0.0) t1 = std::min(-tr / (2.0 * det), k);
    if (q(t1) >= 0.15) return;
    double lo = 0.0, hi = t1;
    for (int i = 0; i < 22; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (q(mid) < 0.15)
            hi = mid;
        else
            lo = mid;
    }
    k = std::min(k, lo);
}

// Over the interior pixels of `within` only (the others must fold nothing).
double fold_factor(const cv::Mat& D, const cv::Rect& within) {
    const int w = D.cols, h = D.rows;
    if (w < 3 || h < 3) return 1.0;
    const int ya = std::max(1, within.y), yb = std::min(h - 2, within.y + within.height - 1);
    const int xa = std::max(1, within.x), xb = std::min(w - 2, within.x + within.width - 1);
    if (ya > yb || xa > xb) return 1.0;
    // k only changes at a pixel that folds at the k reached so far, and a
    // pixel that does not fold at k = 1 folds at no smaller k: find the
    // pixels that fold at 1 in parallel, then walk only those, in order.
    std::vector<std::vector<int>> folding(static_cast<size_t>(h));
    hostweave::ParallelRange(yb - ya + 1, [&](int r0, int r1) {
        for (int y = ya + r0; y < ya + r1; ++y)
            for (int x = xa; x <= xb; ++x) {
                double k1 = 1.0;
                fold_step(D, y, x, k1);
                if (k1 < 1.0) folding[static_cast<size_t>(y)].push_back(x);
            }
    });
    double k = 1.0;
    for (int y = ya; y <= yb; ++y)
        for (int x : folding[static_cast<size_t>(y)]) fold_step(D, y, x, k);
    return k;
}

// a x b rounded to a float of its own: never fused into a following sum, as
// the whole-frame steps (a multiply, then an add) never fuse it.
inline float rounded_product(float a, float b) {
    float p = a * b;
    __asm__("" : "+x"(p));
    return p;
}

// 10-13 over the whole frame: the hold attenuation (when guided), the
// influences clamped to [0, 1], the total offsets with non-finite values
// zeroed, and the fold protection (when guided).
void finish_planes_whole(bool guided, const cv::Mat& full_hold, const cv::Mat& full_outer, double soft_width,
                         cv::Mat& slim_off, cv::Mat& lift_off, cv::Mat& factor, cv::Mat& keep, cv::Mat infl[2],
                         cv::Mat& total, ReshapeField& out) {
    if (guided) {
        reshape::hold_factor_into(full_hold, &full_outer, soft_width, factor, keep);
        hold_field(slim_off, factor);
        hold_field(lift_off, factor);
    }
    for (int k = 0; k < 2; ++k) {
        cv::Mat& m = infl[k];
        cv::max(m, 0.0, m);
        cv::min(m, 1.0, m);
        if (guided) hold_field(m, factor);
    }
    cv::add(slim_off, lift_off, total);
    // A non-finite offset could only come from degenerate input; it warps nothing.
    cv::patchNaNs(total, 0.0);
    hostweave::ParallelRange(total.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            float* row = total.ptr<float>(y);
            for (int x = 0; x < total.cols * 2; ++x)
                if (!std::isfinite(row[x])) row[x] = 0.f;
        }
    });
    if (guided && total.cols >= 3 && total.rows >= 3) {
        const double k = fold_factor(total, cv::Rect(0, 0, total.cols, total.rows));
        out.scale = static_cast<float>(k);
        if (k != 1.0) total *= k;
    }
}

// The same when guided, in one pass over the frame: the hold factor is 0
// wherever the full-resolution outer mask is off, so every plane is 0 outside
// the mask's bounds and only the pixels inside are worked out (with the same
// arithmetic, element by element, as the whole-frame steps). A zero may come
// out with the other sign.
void finish_planes_in_outer_box(const cv::Mat& full_hold, const cv::Mat& full_outer, const cv::Rect& box,
                                double soft_width, const cv::Mat& slim_off, const cv::Mat& lift_off, cv::Mat& factor,
                                cv::Mat infl[2], cv::Mat& total, ReshapeField& out) {
    const int w = total.cols, h = total.rows;
    reshape::hold_factor_in_box(full_hold, &full_outer, soft_width, box, factor);
    const int bx1 = box.x + box.width;
    // Zeros outside the box first, then the box's rows, which hold all the
    // work, split over the workers on their own.
    hostweave::ParallelRange(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            float* t = total.ptr<float>(y);
            float* i0 = infl[0].ptr<float>(y);
            float* i1 = infl[1].ptr<float>(y);
            const bool inside = y >= box.y && y < box.y + box.height;
            const int a = inside ? box.x : w, b = inside ? bx1 : w;
            std::fill(t, t + 2 * a, 0.f);
            std::fill(i0, i0 + a, 0.f);
            std::fill(i1, i1 + a, 0.f);
            std::fill(t + 2 * b, t + 2 * w, 0.f);
            std::fill(i0 + b, i0 + w, 0.f);
            std::fill(i1 + b, i1 + w, 0.f);
        }
    });
    hostweave::ParallelRange(box.height, [&](int r0, int r1) {
        for (int y = box.y + r0; y < box.y + r1; ++y) {
            float* t = total.ptr<float>(y);
            float* i0 = infl[0].ptr<float>(y);
            float* i1 = infl[1].ptr<float>(y);
            const float* f = factor.ptr<float>(y - box.y) - box.x;
            const float* so = slim_off.ptr<float>(y);
            const float* lo = lift_off.ptr<float>(y);
            for (int x = box.x; x < bx1; ++x) {
                for (int c = 0; c < 2; ++c) {
                    const float v = rounded_product(so[2 * x + c], f[x]) + rounded_product(lo[2 * x + c], f[x]);
                    t[2 * x + c] = std::isfinite(v) ? v : 0.f;
                }
                for (float* m : {i0, i1}) {
                    float v = m[x] > 0.f ? m[x] : 0.f;  // a value that is not a number takes 0
                    v = v < 1.f ? v : 1.f;
                    m[x] = v * f[x];
                }
            }
        }
    });
    if (w >= 3 && h >= 3 && box.area() > 0) {
        // Outside the box every neighbourhood is flat and folds nothing.
        const cv::Rect reach(box.x - 1, box.y - 1, box.width + 2, box.height + 2);
        const double k = fold_factor(total, reach & cv::Rect(0, 0, w, h));
        out.scale = static_cast<float>(k);
        if (k != 1.0) {
            cv::Mat inner = total(box);
            inner *= k;
        }
    }
}

}  // namespace

ReshapeField build_reshape_field(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame,
                                 const ReshapeSettings& settings, int width, int height) {
    ReshapeField out;
    build_reshape_field_into(anatomy, frame, settings, width, height, out);
    return out;
}

namespace {

void build_field(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame_in, const ReshapeSettings& settings_in,
                 int width, int height, bool reference, ReshapeField& out) {
    out.width = width;
    out.height = height;
    out.scale = 1.f;
    // The lists are grown point by point below; the planes are rewritten whole.
    out.lift_guide.clear();
    out.cheek_pins.clear();
    out.source_contour.clear();
    out.achieved_contour.clear();
    const size_t n = anatomy.slim_weight.size();
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || n == 0 ||
        frame_in.points.size() != 2 * n || frame_in.normal_z.size() != n || frame_in.slim_px.size() != n)
        throw std::invalid_argument("Reshape: invalid frame dimensions");
    const ReshapeSettings st = sanitized(settings_in);
    const ReshapeFrame frame = sanitized(frame_in);

    // 2. Working grid.
    // Steps beyond a few hundred pixels would only overflow the polygon scaling.
    int s = std::min(std::min(st.grid_step, 256), std::min(width, height));
    if (s < 2) s = 1;
    const int gw = std::max(1, width / s), gh = std::max(1, height / s);
    // Made (all zero) below unless the contour warp writes all four.
    reshape::WorkGrids grids;

    // 3. Vertex sets in grid coordinates.
    auto has = [n](const std::vector<uint8_t>& m, size_t i) { return m.size() == n && m[i] != 0; };
    std::vector<cv::Point2f> feature, eye, nose_lip, skin, face, midline;
    for (size_t i = 0; i < n; ++i) {
        if (!reshape::front_valid(frame, i)) continue;
        const cv::Point2f q(frame.points[2 * i] / static_cast<float>(s), frame.points[2 * i + 1] / static_cast<float>(s));
        if (!std::isfinite(q.x) || !std::isfinite(q.y)) continue;
        if (has(anatomy.feature_mask, i)) feature.push_back(q);
        if (has(anatomy.eye_mask, i)) eye.push_back(q);
        if (has(anatomy.nose_lip_mask, i)) nose_lip.push_back(q);
        if (has(anatomy.feature_mask, i) || anatomy.slim_weight[i] > 0.005f) skin.push_back(q);
        if (has(anatomy.hockey_mask, i)) face.push_back(q);
        if (has(anatomy.midline_mask, i)) midline.push_back(q);
    }

    // 4. Polygons.
    std::vector<cv::Point> hold_poly = reshape::hull(feature, st.hold);
    const std::vector<cv::Point> face_poly = reshape::hull(face, 1.0);
    cv::Mat hold_mask = reshape::polygon(hold_poly, gw, gh);
    const cv::Mat face_mask = reshape::polygon(face_poly, gw, gh);
    cv::Mat outer_mask = cv::Mat::zeros(gh, gw, CV_8UC1);

    // 5. Refined hold: eyes and nose-lip hulls, joined when they fall apart.
    if (st.contour_guided && eye.size() >= 8 && nose_lip.size() >= 8) {
        std::vector<cv::Point> eye_poly = reshape::hull(eye, st.hold);
        double ex = 0.0, ey = 0.0;
        for (const auto& p : eye_poly) {
            ex += p.x;
            ey += p.y;
        }
        ex /= static_cast<double>(eye_poly.size());
        ey /= static_cast<double>(eye_poly.size());
        for (auto& p : eye_poly)
            p = cv::Point(static_cast<int>(ex + (p.x - ex) * 1.06), static_cast<int>(ey + (p.y - ey) * 1.35));
        const std::vector<cv::Point> nl_poly = reshape::hull(nose_lip, st.hold);
        hold_mask = reshape::polygon(eye_poly, gw, gh) | reshape::polygon(nl_poly, gw, gh);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(hold_mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        std::vector<cv::Point> best = reshape::largest_contour(hold_mask);
        if (!best.empty()) hold_poly = best;
        if (contours.size() >= 2) {
            double bd = 1e30;
            cv::Point pa, pb;
            for (const auto& a : eye_poly)
                for (const auto& b : nl_poly) {
                    const double d = std::hypot(static_cast<double>(a.x - b.x), static_cast<double>(a.y - b.y));
                    if (d < bd) {
                        bd = d;
                        pa = a;
                        pb = b;
                    }
                }
            cv::line(hold_mask, pa, pb, cv::Scalar(255), 3, cv::LINE_8);
            best = reshape::largest_contour(hold_mask);
            if (!best.empty()) hold_poly = best;
        }
    }

    // 6. Face ellipse, background limit and the first-pass slimming.
    double soft_width = 2.0;
    bool slim_first_pass = false;
    cv::RotatedRect slim_ellipse;
    double slim_size = 0.0;
    if (!hold_poly.empty() && skin.size() >= 16) {
        cv::RotatedRect E;
        try {
            E = cv::fitEllipse(skin);
        } catch (const cv::Exception&) {
            E = cv::RotatedRect(cv::Point2f(NAN, NAN), cv::Size2f(0.f, 0.f), 0.f);  // degenerate set: skipped below
        }
        const double F = static_cast<double>(E.size.width) + E.size.height;
        if (std::isfinite(F) && std::isfinite(E.center.x) && std::isfinite(E.center.y) && std::isfinite(E.angle)) {
            soft_width = std::max(2.0, F * 0.01 * s);
            // Clamped like the polygons: only a degenerate head reaches the limits.
            auto axis = [&](double v) { return static_cast<int>(std::min(30000.0, std::max(0.0, v * st.outer * 0.5))); };
            auto centre = [](double v) { return static_cast<int>(std::max(-30000.0, std::min(30000.0, v))); };
            cv::ellipse(outer_mask, cv::Point(centre(E.center.x), centre(E.center.y)),
                        cv::Size(axis(E.size.width), axis(E.size.height)), E.angle, 0, 360, cv::Scalar(255), cv::FILLED);
            if (st.contour_guided && !face_poly.empty()) {
                const cv::Rect box = cv::boundingRect(face_poly);
                const double limit = std::max(3.0, (st.outer - 1.0) * (box.width + box.height) * 0.25);
                outer_mask = reshape::within_distance_of(face_mask, limit);
            }
            slim_ellipse = E;
            slim_size = F;
            slim_first_pass = true;
        }
    }

    // 8. Contour warp. Where it runs to the end it replaces every grid, so
    // the first passes (6, 7) are built only when it does not. Its grids
    // matter only where the full-resolution outer mask is on (the hold
    // factor is 0 elsewhere), which the bicubic upsampling reads from cells
    // at most two away: they are evaluated on the outer mask's cells and a
    // margin around them.
    bool warped = false;
    if (st.contour_guided) {
        cv::Rect cells(0, 0, gw, gh);
        if (!reference) {
            constexpr int kMargin = 3;
            const cv::Rect ob = cv::boundingRect(outer_mask);
            cells = cv::Rect(ob.x - kMargin, ob.y - kMargin, ob.width + 2 * kMargin, ob.height + 2 * kMargin) &
                    cv::Rect(0, 0, gw, gh);
            if (ob.area() <= 0 || cells.area() <= 0) cells = cv::Rect(0, 0, 1, 1);
        }
        warped = reshape::contour_warp(face_poly, hold_poly, outer_mask, frame, anatomy, st, s, cells, grids, out);
    }
    if (!warped) {
        grids.slim_offset = cv::Mat::zeros(gh, gw, CV_32FC2);
        grids.lift_offset = cv::Mat::zeros(gh, gw, CV_32FC2);
        grids.slim_influence = cv::Mat::zeros(gh, gw, CV_32FC1);
        grids.lift_influence = cv::Mat::zeros(gh, gw, CV_32FC1);
    }
    if (!warped || reference) {
        reshape::WorkGrids first;
        reshape::WorkGrids& dst = warped ? first : grids;
        if (slim_first_pass)
            reshape::first_pass_slimming(anatomy, frame, st, s, slim_ellipse, slim_size, hold_mask, outer_mask,
                                         midline, dst);
        // 7. First-pass chin lift.
        if (!face_poly.empty() && face.size() >= 16)
            reshape::first_pass_chin_lift(anatomy, frame, st, s, face, face_mask, dst);
    }

    // 9. Full resolution. The masks, influences and offsets are written
    // straight into the field's own arrays; the rest lives in the scratch.
    // When guided, every plane is 0 outside the full-resolution outer mask's
    // bounds, so the grids are upsampled over that box only.
    const cv::Size full(width, height);
    FieldScratch& scratch = field_scratch();
    cv::Mat full_outer = plane_over(out.outer_mask, width, height);
    cv::resize(outer_mask, full_outer, full, 0, 0, cv::INTER_NEAREST);
    const bool in_box = !reference && st.contour_guided;
    const cv::Rect outer_box = in_box ? reshape::mask_bounds(full_outer) : cv::Rect(0, 0, width, height);
    auto upsample = [&](const cv::Mat& grid, cv::Mat& plane) {
        if (in_box)
            reshape::resize_cubic_in_box(grid, full, outer_box, plane);
        else
            cv::resize(grid, plane, full, 0, 0, cv::INTER_CUBIC);
    };
    cv::Mat& slim_off = scratch.slim_off;
    cv::Mat& lift_off = scratch.lift_off;
    upsample(grids.slim_offset, slim_off);
    upsample(grids.lift_offset, lift_off);
    cv::Mat full_hold = plane_over(out.hold_mask, width, height);
    cv::Mat full_face = plane_over(out.face_mask, width, height);
    reshape::polygon_into(scaled(hold_poly, s), full_hold);
    reshape::polygon_into(scaled(face_poly, s), full_face);

    cv::Mat infl[2] = {plane_over(out.slim_influence, width, height, 1), plane_over(out.lift_influence, width, height, 1)};
    upsample(grids.slim_influence, infl[0]);
    upsample(grids.lift_influence, infl[1]);
    cv::Mat total = plane_over(out.offsets, width, height, 2);
    if (in_box && outer_box.area() > 0)
        scratch.factor = plane_over(scratch.factor_block, outer_box.width, outer_box.height, 1);
    if (in_box)
        finish_planes_in_outer_box(full_hold, full_outer, outer_box, soft_width, slim_off, lift_off, scratch.factor,
                                   infl, total, out);
    else
        finish_planes_whole(st.contour_guided, full_hold, full_outer, soft_width, slim_off, lift_off, scratch.factor,
                            scratch.keep, infl, total, out);
    if (static_cast<size_t>(width) * static_cast<size_t>(height) > kScratchKeepPixels) scratch = FieldScratch{};

    // 15. Where the source contour lands under the final offsets.
    for (size_t i = 0; i + 1 < out.source_contour.size(); i += 2) {
        const cv::Point2d q = invert_point(total, cv::Point2d(out.source_contour[i], out.source_contour[i + 1]));
        if (i + 1 < out.achieved_contour.size()) {
            out.achieved_contour[i] = static_cast<float>(q.x);
            out.achieved_contour[i + 1] = static_cast<float>(q.y);
        }
    }
}

}  // namespace

void build_reshape_field_into(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame, const ReshapeSettings& settings,
                              int width, int height, ReshapeField& out) {
    build_field(anatomy, frame, settings, width, height, false, out);
}

ReshapeField build_reshape_field_reference(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame,
                                           const ReshapeSettings& settings, int width, int height) {
    ReshapeField out;
    build_field(anatomy, frame, settings, width, height, true, out);
    return out;
}

}  // namespace kx2

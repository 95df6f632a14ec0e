// First-pass slimming and chin-lift grids: per-vertex anatomy weights
// splatted onto the working grid and shaped by distance fields of the grid
// masks. The contour warp replaces them on the normal path; they decide the
// result when it cannot run.
#include "beauty/reshape_grid.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kx2 {
namespace reshape {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Interpolates linearly between sorted magnitudes: with five values the rank is 4 * 0.95 = 3.8, so
// the result is v[3] plus 0.8 of the gap to v[4]. An empty input gives 0, which the caller floors
// before dividing.
double percentile95_abs(const std::vector<float>& xs) {
    if (xs.empty()) return 0.0;
    std::vector<float> v(xs.size());
    for (size_t i = 0; i < xs.size(); ++i) v[i] = std::abs(xs[i]);
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double rho = static_cast<double>(n - 1) * 0.95;
    const size_t i = static_cast<size_t>(std::floor(rho));
    return v[i] + (rho - static_cast<double>(i)) * (v[std::min(i + 1, n - 1)] - v[i]);
}

// Sets the pixel scale of the slimming offset. The search starts at 0, so when no vertex weighs
// more than 0.2 the whole slim offset is zero.
float max_slim_px(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame) {
    float best = 0.f;
    const size_t n = std::min(anatomy.slim_weight.size(), frame.slim_px.size());
    for (size_t i = 0; i < n; ++i)
        if (anatomy.slim_weight[i] > 0.2f && frame.slim_px[i] > best) best = frame.slim_px[i];
    return best;
}

// Anatomy arrays may be shorter than the weights; a missing distance is passed as infinity and so
// counts as far from the jaw or temple.
float at_or(const std::vector<float>& v, size_t i, float fallback) { return i < v.size() ? v[i] : fallback; }
bool flag(const std::vector<uint8_t>& v, size_t i) { return i < v.size() && v[i] != 0; }

}  // namespace

// Everything spatial here, the ellipse and midline included, is in grid cells; only the offset's
// magnitude comes from the frame's slim_px.
void first_pass_slimming(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame, const ReshapeSettings& st, int s,
                         const cv::RotatedRect& E, double F, const cv::Mat& hold_mask, const cv::Mat& outer_mask,
                         const std::vector<cv::Point2f>& midline, WorkGrids& grids) {
    const int gh = hold_mask.rows, gw = hold_mask.cols;
    cv::Mat not_hold;
    // The transform measures to the nearest zero, so the hold mask is inverted to get each free
    // cell's distance from the hold. The outer mask is used as it is, giving the distance inward
    // from its boundary.
    cv::compare(hold_mask, 0, not_hold, cv::CMP_EQ);
    const cv::Mat d_hold = distance_to_zero(not_hold);
    const cv::Mat d_outer = distance_to_zero(outer_mask);
    const double ramp = std::max(2.0, F * st.ramp * 0.25);

    const double p95 = percentile95_abs(anatomy.template_x);
    const double mid_w = std::max(1e-9, p95 * st.midline_width);

    const size_t n = anatomy.slim_weight.size();
    std::vector<float> w(n, 0.f);
    for (size_t i = 0; i < n; ++i) {
        const double gJ = smooth01(1.0 - at_or(anatomy.jaw_distance, i, INFINITY) / 0.03);
        const double gT = smooth01(1.0 - at_or(anatomy.temple_distance, i, INFINITY) / 0.045);
        // The jaw term adds and the temple term then scales the sum. The clamp stops a strong
        // temple setting from turning a weight negative.
        double wi = std::max((anatomy.slim_weight[i] + gJ * st.jaw) * (1.0 - gT * st.temple), 0.0);
        if (flag(anatomy.ear_mask, i)) wi = 0.0;
        // Only vertices whose template_x has the sign of the turn are weakened. With turn 0.5,
        // tanh near 1 and far 0.6, the weight is multiplied by 1 - 0.6 * 0.5 = 0.7.
        const double turned = std::tanh(at_or(anatomy.template_x, i, 0.f) / mid_w) * frame.turn;
        wi *= 1.0 - st.far * std::min(1.0, std::max(0.0, turned));
        w[i] = static_cast<float>(wi);
    }
    const float max_px = max_slim_px(anatomy, frame);

    // The splat is normalised to a peak of 1, so scaling all weights alike changes nothing;
    // strength comes from max_px and st.slim.
    const cv::Mat slim_splat = splat(frame, w, gw, gh, s, std::max(1.5, F * st.slim_blur * 0.25));
    cv::Mat infl = cv::Mat::zeros(gh, gw, CV_32FC1);
    for (int r = 0; r < gh; ++r)
        for (int c = 0; c < gw; ++c) {
            if (outer_mask.at<uint8_t>(r, c) == 0 || hold_mask.at<uint8_t>(r, c) != 0) continue;
            const double v = std::min(1.0, std::max(0.0, static_cast<double>(slim_splat.at<float>(r, c))));
            if (v <= 0.0) continue;  // 0 to any power stays 0, even a negative one
            infl.at<float>(r, c) = static_cast<float>(std::pow(v, static_cast<double>(st.slim_gamma)) *
                                                      smooth01(d_hold.at<float>(r, c) / ramp) *
                                                      smooth01(d_outer.at<float>(r, c) / ramp));
        }
    // Blurring after the masking softens the edges but also spreads a little influence into held
    // and outer cells, so the grid is not exactly zero there.
    const double sig = std::max(1.0, ramp * 0.25);
    grid_blur(infl, sig);
    grids.slim_influence = infl;

    // With fewer than 8 midline points the axis stays vertical through the ellipse centre.
    double cx = E.center.x, cy = E.center.y, ux = 0.0, uy = 1.0;
    if (midline.size() >= 8) {
        cx = cy = 0.0;
        for (const auto& p : midline) {
            cx += p.x;
            cy += p.y;
        }
        cx /= static_cast<double>(midline.size());
        cy /= static_cast<double>(midline.size());
        cv::Mat m(static_cast<int>(midline.size()), 2, CV_64FC1);
        for (size_t k = 0; k < midline.size(); ++k) {
            m.at<double>(static_cast<int>(k), 0) = midline[k].x - cx;
            m.at<double>(static_cast<int>(k), 1) = midline[k].y - cy;
        }
        // The first right singular vector of the centred points is their direction of greatest
        // spread, which is the fitted midline.
        cv::SVD svd(m, cv::SVD::MODIFY_A);
        double vx = svd.vt.at<double>(0, 0), vy = svd.vt.at<double>(0, 1);
        // When slimming is purely horizontal, a fit no steeper than 45 degrees is dropped for the
        // vertical: (0.8, 0.6) becomes (0, 1).
        if (!st.slim_along_axis && std::abs(vy) <= std::abs(vx)) {
            vx = 0.0;
            vy = 1.0;
        }
        // The sign of a singular vector is arbitrary, so the axis is turned to point down the
        // image.
        if (vy > 0.0) {
            ux = vx;
            uy = vy;
        } else {
            ux = -vx;
            uy = -vy;
        }
    }
    const double nx = -uy, ny = ux;
    const double dir_x = st.slim_along_axis ? nx : -1.0;
    const double dir_y = st.slim_along_axis ? ny : 0.0;
    // The tanh over this width takes the offset smoothly through zero at the midline instead of
    // jumping between opposite directions.
    const double band = std::max(1.0, static_cast<double>(E.size.width) * 0.06);
    cv::Mat off(gh, gw, CV_32FC2);
    for (int r = 0; r < gh; ++r)
        for (int c = 0; c < gw; ++c) {
            const double sd = (c - cx) * nx + (r - cy) * ny;
            // Offsets point away from the midline on both sides. For a vertical axis, a cell 10 to
            // the right with band 5 has sd = -10 and tanh(-2) = -0.96; times dir_x = -1, that
            // gives a positive x offset.
            const double k = max_px * st.slim * infl.at<float>(r, c) * std::tanh(sd / band);
            off.at<cv::Vec2f>(r, c) = cv::Vec2f(static_cast<float>(k * dir_x), static_cast<float>(k * dir_y));
        }
    grids.slim_offset = off;
}

void first_pass_chin_lift(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame, const ReshapeSettings& st, int s,
                          const std::vector<cv::Point2f>& face_set, const cv::Mat& face_mask, WorkGrids& grids) {
    const int gh = face_mask.rows, gw = face_mask.cols;
    cv::RotatedRect E2;
    try {
        E2 = cv::fitEllipse(face_set);
    } catch (const cv::Exception&) {
        return;  // a degenerate face set leaves the lift grids at zero
    }
    // OpenCV's ellipse size holds full axis lengths, so this is a mean diameter: 80 by 100 gives
    // 90.
    const double R2 = (static_cast<double>(E2.size.width) + E2.size.height) * 0.5;
    if (!std::isfinite(R2)) return;
    cv::Mat outside;
    cv::compare(face_mask, 0, outside, cv::CMP_EQ);
    const cv::Mat d_out = distance_to_zero(outside);
    const cv::Mat d_in = distance_to_zero(face_mask);

    // Contour guidance overwrites the values but keeps this array's length, so vertices beyond the
    // end of chin_weight get no lift in either mode.
    std::vector<float> weights = anatomy.chin_weight;
    if (st.contour_guided)
        for (size_t i = 0; i < weights.size(); ++i)
            weights[i] = flag(anatomy.ear_mask, i)
                             ? 0.f
                             : static_cast<float>(smooth01(1.0 - at_or(anatomy.jaw_distance, i, INFINITY) / 0.018));
    const cv::Mat chin_splat = splat(frame, weights, gw, gh, s, std::max(1.5, R2 * st.chin_blur));

    const double A = st.chin_angle * kPi / 180.0;
    const double sa = std::sin(A), ca = std::cos(A);
    // Positive inside the face and negative outside, so its gradient points inward across the
    // contour.
    const cv::Mat signed_d = d_in - d_out;
    cv::Mat gx, gy;
    // The 3x3 kernel sums to 8 on a unit slope; the 0.125 scale makes the result a change per
    // cell.
    cv::Sobel(signed_d, gx, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);
    cv::Sobel(signed_d, gy, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);

    cv::Mat infl = cv::Mat::zeros(gh, gw, CV_32FC1);
    const double band = std::max(0.001, static_cast<double>(st.chin_band));
    for (int r = 0; r < gh; ++r)
        for (int c = 0; c < gw; ++c) {
            const bool inside = face_mask.at<uint8_t>(r, c) != 0;
            const double splat_v = chin_splat.at<float>(r, c);
            double v = 0.0;
            if (st.contour_guided) {
                const double D = inside ? d_in.at<float>(r, c) : d_out.at<float>(r, c);
                const double reach = inside ? std::max(2.0, R2 * 0.12) : std::max(4.0, R2 * st.chin_reach);
                const double a = smooth01(1.0 - D / reach);
                const double gxv = gx.at<float>(r, c), gyv = gy.at<float>(r, c);
                // Cosine between the inward normal and the lift direction (sa, -ca). At angle 0
                // the bottom edge gives 1 and vertical sides give 0; the ramp below starts at 0.25
                // and is full at 0.85, which selects the lower contour.
                const double g = (gxv * sa - gyv * ca) / std::max(1e-6, std::hypot(gxv, gyv));
                const double b = smooth01((g - 0.25) / 0.6);
                v = a * splat_v * b;
            } else if (!inside) {
                const double a =
                    std::min(1.0, std::max(0.0, d_out.at<float>(r, c) / std::max(4.0, R2 * st.chin_reach)));
                // Two opposed ramps form a band outside the face that vanishes both at the contour
                // and at full reach.
                v = smooth01(a / band) * smooth01((1.0 - a) / band) * splat_v;
            }
            infl.at<float>(r, c) = static_cast<float>(v);
        }
    const double sig = std::max(1.0, R2 * 0.02);
    grid_blur(infl, sig);
    grids.lift_influence = infl;

    double ux = frame.up[0], uy = frame.up[1];
    if (st.contour_guided) {
        const double len = std::hypot(ux, uy);
        // The angle replaces the direction of the up vector but keeps its length, which carries
        // the lift's size.
        ux = len * sa;
        uy = -len * ca;
    }
    cv::Mat off(gh, gw, CV_32FC2);
    for (int r = 0; r < gh; ++r)
        for (int c = 0; c < gw; ++c) {
            // The offset runs against the lift: up (0, -12) with chin 0.5 and influence 1 gives
            // (0, 6).
            const double k = -st.chin * infl.at<float>(r, c);
            off.at<cv::Vec2f>(r, c) = cv::Vec2f(static_cast<float>(k * ux), static_cast<float>(k * uy));
        }
    grids.lift_offset = off;
}

}  // namespace reshape
}  // namespace kx2

// The contour warp: pins on the face contour at ear height and near the
// chin, an inward bump between them (slimming), a lifted stretch of the lower
// contour (chin lift), spread over the grid by a thin-plate spline held at
// zero on the feature-hold outline and the outer boundary.
#include "beauty/reshape_grid.h"
#include "beauty/reshape_tps.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cmath>

#include "src/parallel_range.h"

namespace kx2 {
namespace reshape {
namespace {

constexpr double kPi = 3.14159265358979323846;

double dot(const cv::Point2d& a, const cv::Point2d& b) { return a.x * b.x + a.y * b.y; }
cv::Point2d to_d(const cv::Point2f& p) { return cv::Point2d(p.x, p.y); }

double clampd(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

// Points are held in grid cells; multiplying by s returns them to full-frame pixels, appended as
// flat x, y pairs.
void push(std::vector<float>& out, const cv::Point2d& p, double s) {
    out.push_back(static_cast<float>(p.x * s));
    out.push_back(static_cast<float>(p.y * s));
}

// Where one contour edge passes a given level: t is the fraction of the way from the edge's first
// point to its second, p the point itself in grid cells.
struct Crossing {
    double t;
    cv::Point2d p;
};

}  // namespace

// Positions here are in grid cells (full-frame pixels divided by s), while displacements stay in
// full-frame pixels. On false, grids has not been touched and the caller fills it from the first
// passes instead; the point lists of field may already have been added to by then.
bool contour_warp(const std::vector<cv::Point>& face_hull, const std::vector<cv::Point>& hold_polygon,
                  const cv::Mat& outer_mask, const ReshapeFrame& frame, const ReshapeAnatomy& anatomy,
                  const ReshapeSettings& st, int s, const cv::Rect& cells, WorkGrids& grids, ReshapeField& field) {
    // 1. Samples.
    const std::vector<cv::Point2f> Ff = curve_samples(face_hull, 48);
    const std::vector<cv::Point2f> Hf = curve_samples(hold_polygon, 24);
    if (Ff.empty() || Hf.empty()) return false;
    const std::vector<cv::Point> outer_contour = largest_contour(outer_mask);
    if (outer_contour.empty()) return false;
    const std::vector<cv::Point2f> Of = curve_samples(outer_contour, 32);
    if (Of.empty()) return false;
    std::vector<cv::Point2d> F, H, O;
    for (const auto& p : Ff) F.push_back(to_d(p));
    for (const auto& p : Hf) H.push_back(to_d(p));
    for (const auto& p : Of) O.push_back(to_d(p));

    // 2. Face frame.
    cv::Point2d cF(0.0, 0.0);
    for (const auto& p : F) cF += p;
    cF *= 1.0 / static_cast<double>(F.size());
    // The shorter of the two arrays bounds every vertex index below, so a frame with mismatched
    // lists is not read past its end.
    const size_t n = std::min(frame.normal_z.size(), frame.points.size() / 2);
    std::vector<cv::Point2f> mid;
    for (size_t i = 0; i < n && i < anatomy.midline_mask.size(); ++i)
        if (anatomy.midline_mask[i] && front_valid(frame, i))
            mid.emplace_back(frame.points[2 * i] / static_cast<float>(s), frame.points[2 * i + 1] / static_cast<float>(s));
    // Straight down the image is the face axis unless at least 8 front-facing midline points allow
    // a line to be fitted.
    cv::Point2d u(0.0, 1.0);
    if (mid.size() >= 8) {
        cv::Vec4f line;
        cv::fitLine(mid, line, cv::DIST_L2, 0, 0.01, 0.01);
        const double len = std::hypot(static_cast<double>(line[0]), static_cast<double>(line[1]));
        if (len > 0.0 && std::isfinite(len)) u = cv::Point2d(line[0] / len, line[1] / len);
    }
    const cv::Point2d up(frame.up[0], frame.up[1]);
    // A fitted line has no preferred direction. Turning u against frame.up makes it point towards
    // the chin, which the levels, the chin tip and the lower pins all rely on. A zero up vector
    // leaves u as it is.
    if (dot(u, up) > 0.0) u = -u;
    // The axis across the face: for u = (0, 1) this is (1, 0), towards the right of the image.
    const cv::Point2d np(u.y, -u.x);
    auto tau = [&](const cv::Point2d& P) { return dot(P - cF, u); };

    // 3. Extent.
    double tMin = INFINITY, tMax = -INFINITY;
    for (const auto& p : F) {
        tMin = std::min(tMin, tau(p));
        tMax = std::max(tMax, tau(p));
    }
    const double L0 = tMax - tMin;
    // The floor of 1 only protects the division in nu; the reaches further down use the unfloored
    // L0.
    const double L = std::max(1.0, L0);
    // Level along the face: 0 at the topmost contour point and 1 at the chin end. With tMin = -40
    // and tMax = 60, a point at tau 10 has level 0.5.
    auto nu = [&](const cv::Point2d& P) { return (tau(P) - tMin) / L; };

    // 4. Scales.
    double maxPx = 0.0;
    // The largest slimming distance among vertices that carry real weight sets the height of the
    // whole bump. With no such vertex it stays 0 and the contour is not slimmed.
    for (size_t i = 0; i < anatomy.slim_weight.size() && i < frame.slim_px.size(); ++i)
        if (anatomy.slim_weight[i] > 0.2f && frame.slim_px[i] > maxPx) maxPx = frame.slim_px[i];
    const double upLen = std::hypot(up.x, up.y);
    const double A = st.chin_angle * kPi / 180.0;
    // In top-down pixels an angle of 0 gives (0, -1), straight up; positive angles lean the lift
    // to the right.
    const cv::Point2d lift_dir(std::sin(A), -std::cos(A));

    // 5-6. Ear level and the upper pin level.
    double earMin = INFINITY, earMax = -INFINITY;
    for (size_t i = 0; i < n && i < anatomy.ear_mask.size(); ++i)
        if (anatomy.ear_mask[i] && front_valid(frame, i)) {
            const double t = tau(cv::Point2d(frame.points[2 * i] / static_cast<double>(s),
                                             frame.points[2 * i + 1] / static_cast<double>(s)));
            earMin = std::min(earMin, t);
            earMax = std::max(earMax, t);
        }
    // With no visible ear vertex earMin stays above earMax and the level defaults to 0.5.
    // Otherwise it is the middle of the ear range: ears from tau -5 to 15 with tMin = -40 and L =
    // 100 give 0.45.
    const double earFrac = earMin <= earMax ? clampd(((earMin + earMax) / 2.0 - tMin) / L, 0.42, 0.65) : 0.5;
    // A positive ear_height raises the pins: level 0.45 with ear_height 10 becomes 0.35. The upper
    // limit of 0.75 also keeps this level below the start of the bisection range.
    const double pinFrac = clampd(earFrac - st.ear_height / 100.0, 0.2, 0.75);

    // 7. Lower pin level by bisection on the contour width.
    double hMin = INFINITY, hMax = -INFINITY;
    for (const auto& p : H) {
        hMin = std::min(hMin, dot(p, np));
        hMax = std::max(hMax, dot(p, np));
    }
    // The lower pins go where the face contour has narrowed to this share of the hold outline's
    // width, both measured across the face.
    const double threshold = (hMax - hMin) * clampd(st.chin_width, 0.1, 0.8);
    auto crossings = [&](size_t k, double f, std::vector<Crossing>& out) {
        const cv::Point2d& a = F[k];
        const cv::Point2d& b = F[(k + 1) % F.size()];
        const double n0 = nu(a) - f, n1 = nu(b) - f;
        // Only a strict change of sign counts, so n0 - n1 cannot be zero in the division. Ends at
        // -0.1 and 0.3 from the level give t = 0.25.
        if (n0 * n1 < 0.0) {
            const double t = n0 / (n0 - n1);
            out.push_back({t, a + (b - a) * t});
        }
    };
    auto width_at = [&](double f) {
        double lo = INFINITY, hi = -INFINITY;
        std::vector<Crossing> cr;
        for (size_t k = 0; k < F.size(); ++k) crossings(k, f, cr);
        for (const auto& c : cr) {
            lo = std::min(lo, dot(c.p, np));
            hi = std::max(hi, dot(c.p, np));
        }
        return cr.empty() ? 0.0 : std::max(0.0, hi - lo);
    };
    // Since pinFrac is at most 0.75, lo starts at 0.83 or less and stays below hi. lowFrac
    // therefore exceeds pinFrac by at least about 0.08, which keeps the division for mu well away
    // from zero.
    double lo = std::max(pinFrac + 0.08, 0.78), hi = 0.999;
    for (int it = 0; it < 24; ++it) {
        const double m = (lo + hi) / 2.0;
        // A contour still wider than the threshold moves the search towards the chin. If it is
        // already narrow enough at the start, the result settles at the initial lo; if it never
        // narrows enough, near 0.999.
        if (width_at(m) > threshold)
            lo = m;
        else
            hi = m;
    }
    const double lowFrac = (lo + hi) / 2.0;

    // 8. Pinned contour.
    std::vector<cv::Point2d> C;
    for (size_t k = 0; k < F.size(); ++k) {
        C.push_back(F[k]);
        std::vector<Crossing> upper, lower;
        crossings(k, pinFrac, upper);
        crossings(k, lowFrac, lower);
        for (const auto& c : upper) push(field.cheek_pins, c.p, s);
        for (const auto& c : lower) push(field.cheek_pins, c.p, s);
        std::vector<Crossing> all(upper);
        all.insert(all.end(), lower.begin(), lower.end());
        // One edge can cross both levels. Sorting by position along the edge keeps C in contour
        // order, which the arc lengths and the neighbour tangents depend on.
        std::stable_sort(all.begin(), all.end(), [](const Crossing& x, const Crossing& y) { return x.t < y.t; });
        for (const auto& c : all) C.push_back(c.p);
    }
    const size_t m = C.size();

    // 9. Arc length and the chin tip.
    std::vector<double> r(m + 1, 0.0);
    for (size_t k = 0; k < m; ++k) {
        const cv::Point2d d = C[(k + 1) % m] - C[k];
        r[k + 1] = r[k] + std::hypot(d.x, d.y);
    }
    const double Lambda = r[m];
    // Written as a negation so that a perimeter that is not a number is refused as well as a zero
    // one.
    if (!(Lambda > 0.0)) return false;
    size_t tip = 0;
    for (size_t k = 1; k < m; ++k)
        if (dot(C[k], u) > dot(C[tip], u)) tip = k;
    std::vector<cv::Point2f> Cf(C.begin(), C.end());
    auto at_arc = [&](double a) { return to_d(point_at_arc(Cf, r, a)); };

    // 10. Lifted segment.
    const double side = dot(C[(tip + 1) % m] - C[tip], np) >= 0.0 ? 1.0 : -1.0;
    // The shift is at most 22% of the perimeter: with Lambda = 400 and lift_center = 0.5 it is 44
    // cells from the tip.
    const double centre = r[tip] + Lambda * side * clampd(st.lift_center, -1.0, 1.0) * 0.22;
    const double halfW = Lambda * clampd(st.lift_width, 0.05, 1.0) * 0.25;
    const double soft = clampd(st.lift_soft, 0.05, 1.0);
    auto lambda_w = [&](double a) {
        // The remainder gives the shortest way round the closed contour, so the segment may
        // straddle arc position 0. With halfW = 50 and soft = 0.5, a point 40 from the centre
        // passes (1 - 0.8) / 0.5 = 0.4 to the smoothing.
        return smooth01((1.0 - std::abs(std::remainder(a - centre, Lambda)) / halfW) / soft);
    };
    // The fmod of a negative value is negative; centre - halfW can fall to -0.47 Lambda, so whole
    // turns are added first to land in [0, Lambda).
    const double a_start = std::fmod(centre - halfW + 2.0 * Lambda, Lambda);
    const double a_centre = std::fmod(centre + 2.0 * Lambda, Lambda);
    const double a_end = std::fmod(centre + halfW + 2.0 * Lambda, Lambda);
    push(field.lift_guide, at_arc(a_start), s);
    push(field.lift_guide, at_arc(a_centre), s);
    push(field.lift_guide, at_arc(a_end), s);
    // The arrow's tip is computed in full-frame pixels, hence the scale of 1. Its length is at
    // least 20 pixels so that it stays visible when the up vector is short or zero.
    push(field.lift_guide, at_arc(a_centre) * static_cast<double>(s) + lift_dir * std::max(20.0, 10.0 * upLen), 1.0);

    // 11. Contour targets.
    std::vector<cv::Point2d> ctrl;
    std::vector<cv::Point2d> value;
    const std::vector<cv::Point2f> hold_f(hold_polygon.begin(), hold_polygon.end());
    for (size_t i = 0; i < m; ++i) {
        const cv::Point2d& P = C[i];
        // The tangent spans both neighbours, wrapping at the ends. Its perpendicular is then
        // turned towards the centroid, so the normal points inward for either winding.
        const cv::Point2d t = C[(i + 1) % m] - C[(i + m - 1) % m];
        cv::Point2d normal = cv::Point2d(-t.y, t.x) * (1.0 / std::max(1e-6, std::hypot(t.x, t.y)));
        if (dot(normal, cF - P) < 0.0) normal = -normal;
        const double v = nu(P);
        const double mu = clampd((v - pinFrac) / (lowFrac - pinFrac), 0.0, 1.0);
        const double s_mu = std::sin(kPi * mu);
        // The squared sine rises from 0 at one pin level to 1 halfway and back to 0 with a flat
        // slope at both ends. The explicit test makes the pins and everything beyond them exactly
        // 0, which rounding in sin would not.
        const double bump = (v <= pinFrac + 1e-5 || v >= lowFrac - 1e-5) ? 0.0 : s_mu * s_mu;
        // The temple setting weakens slimming fully at the upper pins and fades out by mu = 0.25;
        // the jaw setting strengthens it from mu = 0.45, in full from 0.8.
        const double templeF = 1.0 - st.temple * smooth01((0.25 - mu) * 4.0);
        const double jawF = 1.0 + st.jaw * smooth01((mu - 0.45) / 0.35);
        const double farF = st.far * smooth01((std::abs(frame.turn) - 0.7) / 0.3);
        // Positive on the side of the face that the sign of turn selects; only that side is
        // reduced, and only once the turn exceeds 0.7 in size.
        const double sideTurn = dot(P - cF, np) >= 0.0 ? frame.turn : -frame.turn;
        // Only the inward normal's part across the face is used, so points move sideways and the
        // effect fades where the contour runs level, as under the chin.
        const double mag = dot(normal, np) * maxPx * templeF * bump * jawF * (1.0 - farF * std::max(0.0, sideTurn));
        const cv::Point2d slimVec = np * mag;
        const cv::Point2d liftVec = lift_dir * (lambda_w(r[i]) * upLen);
        cv::Point2d T = P + (slimVec * static_cast<double>(st.slim) + liftVec * static_cast<double>(st.chin)) *
                                (1.0 / s);
        // The signed distance is positive inside the hold outline. A point outside may travel at
        // most 95% of its distance to that outline, so it cannot cross it: at d = -10 a move of 19
        // cells is cut to 9.5 and kappa is 0.5.
        const double d = cv::pointPolygonTest(hold_polygon, cv::Point2f(static_cast<float>(P.x), static_cast<float>(P.y)), true);
        const double allowed = std::max(0.0, -0.95 * d);
        const double before = std::hypot(T.x - P.x, T.y - P.y);
        double kappa = 1.0;
        if (before > allowed && before > 0.0) {
            T = P + (T - P) * (allowed / before);
            kappa = allowed / before;
        }
        const bool inside = d >= 0.0;
        if (inside) {
            ctrl.push_back(P);
            value.emplace_back(0.0, 0.0);
        } else {
            ctrl.push_back(T);
            // The warp reads backwards, so the control sits at the destination T and its value
            // points back the way the point came. It holds slimming at unit strength only: st.slim
            // is multiplied in during grid evaluation and the lift has its own grid.
            value.push_back(-kappa * slimVec);
        }
        push(field.source_contour, P, s);
        // A first estimate; the caller replaces these entries with the landing points found from
        // the final offsets, pairing them with source_contour by index.
        push(field.achieved_contour, inside ? P : T, s);
    }

    // 12. Lifted contour as a closed polyline with weights.
    std::vector<double> arcs;
    for (int k = 0; k < 192; ++k) arcs.push_back(k * Lambda / 192.0);
    // The exact ends and peak of the lift are added to the 192 even samples so that the polyline
    // does not miss them between two samples.
    arcs.push_back(a_start);
    arcs.push_back(a_centre);
    arcs.push_back(a_end);
    std::sort(arcs.begin(), arcs.end());
    std::vector<cv::Point2d> lifted;
    std::vector<double> lifted_w;
    for (double a : arcs) {
        const double w = lambda_w(a);
        lifted.push_back(at_arc(std::fmod(a + 2.0 * Lambda, Lambda)) + lift_dir * (w * upLen * st.chin / s));
        lifted_w.push_back(w);
    }

    // 13. Zero controls.
    for (const auto& p : H) {
        ctrl.push_back(p);
        value.emplace_back(0.0, 0.0);
    }
    for (const auto& p : O) {
        ctrl.push_back(p);
        value.emplace_back(0.0, 0.0);
    }

    // 14. Thin-plate spline.
    const int N = static_cast<int>(ctrl.size());
    // Dividing coordinates by the longer grid side keeps them around 0 to 1, so the kernel, linear
    // and constant terms have comparable sizes in the solve.
    const double sigma = std::max(outer_mask.rows, outer_mask.cols);
    // The first N rows ask the spline to meet each control's value; the last three make the
    // weights sum to zero with no linear moment, which leaves constant and linear parts to the
    // three extra unknowns. Both offset components share this matrix as two right-hand columns.
    cv::Mat Asys = cv::Mat::zeros(N + 3, N + 3, CV_64FC1);
    cv::Mat B = cv::Mat::zeros(N + 3, 2, CV_64FC1);
    for (int k = 0; k < N; ++k) {
        for (int j = 0; j < N; ++j) {
            const cv::Point2d d = (ctrl[static_cast<size_t>(k)] - ctrl[static_cast<size_t>(j)]) * (1.0 / sigma);
            Asys.at<double>(k, j) = tps_u(d.x * d.x + d.y * d.y);
        }
        Asys.at<double>(k, k) += 1e-9;
        const double px = ctrl[static_cast<size_t>(k)].x / sigma, py = ctrl[static_cast<size_t>(k)].y / sigma;
        Asys.at<double>(k, N) = 1.0;
        Asys.at<double>(k, N + 1) = px;
        Asys.at<double>(k, N + 2) = py;
        Asys.at<double>(N, k) = 1.0;
        Asys.at<double>(N + 1, k) = px;
        Asys.at<double>(N + 2, k) = py;
        B.at<double>(k, 0) = value[static_cast<size_t>(k)].x;
        B.at<double>(k, 1) = value[static_cast<size_t>(k)].y;
    }
    cv::Mat X;
    // LU is the quick route; a failure or a result that is not finite falls back to SVD, which
    // copes with a singular matrix.
    bool solved = cv::solve(Asys, B, X, cv::DECOMP_LU) && cv::checkRange(X);
    if (!solved) solved = cv::solve(Asys, B, X, cv::DECOMP_SVD) && cv::checkRange(X);
    if (!solved) return false;

    // 15. Grid evaluation.
    const int gh = outer_mask.rows, gw = outer_mask.cols;
    const cv::Mat face_mask = polygon(face_hull, gw, gh);
    // How far the lift spreads from the contour, in cells: this value applies within the face
    // polygon and the next one outside it.
    const double reachIn = std::max(1.0, L0 * st.lift_inside);
    const double reachOut = std::max(1.0, L0 * st.chin_reach);
    const double maxPxFloor = std::max(1e-6, maxPx);
    // The opposite of lift_dir, since a backward warp lifts a pixel by fetching it from lower
    // down.
    const cv::Point2d back_dir(-std::sin(A), std::cos(A));
    cv::Mat slim_off = cv::Mat::zeros(gh, gw, CV_32FC2), lift_off = cv::Mat::zeros(gh, gw, CV_32FC2);
    cv::Mat slim_in = cv::Mat::zeros(gh, gw, CV_32FC1), lift_in = cv::Mat::zeros(gh, gw, CV_32FC1);
    // An empty request means the whole grid. Cells outside the box keep the zeros they were
    // created with.
    const cv::Rect box = cells.area() > 0 ? (cells & cv::Rect(0, 0, gw, gh)) : cv::Rect(0, 0, gw, gh);
    // Columns from a multiple of four: each column keeps the spline path
    // (vector or scalar) it has on a whole row.
    const int col_first = box.x / 4 * 4, col_end = box.x + box.width;
    const double a0x = X.at<double>(N, 0), a1x = X.at<double>(N + 1, 0), a2x = X.at<double>(N + 2, 0);
    const double a0y = X.at<double>(N, 1), a1y = X.at<double>(N + 1, 1), a2y = X.at<double>(N + 2, 1);
    const size_t nl = lifted.size();
    struct Segment {
        double ax, ay, dx, dy, inv_len2, w0, w1;
    };
    std::vector<Segment> segs(nl);
    for (size_t k = 0; k < nl; ++k) {
        const cv::Point2d& a = lifted[k];
        const cv::Point2d ab = lifted[(k + 1) % nl] - a;
        // The floor on the squared length lets two coincident points form a harmless segment whose
        // nearest point is its start.
        segs[k] = {a.x, a.y, ab.x, ab.y, 1.0 / std::max(1e-6, dot(ab, ab)), lifted_w[k], lifted_w[(k + 1) % nl]};
    }
    // A cell farther than the reach from every segment lifts by nothing
    // (omega x 0), whichever segment is nearest; one nearer than the reach
    // finds its nearest among the segments that come within the reach of
    // its row. So each row looks only at those, in the same order: the same
    // nearest segment and the same values. The reach is padded far beyond
    // the rounding of the distances.
    const double reach_pad = std::max(reachIn, reachOut) * (1.0 + 1e-9) + 1e-6;
    // Every cell is independent: rows are spread over our own workers, so a
    // render never adds OpenCV's pool on top of them. A row sums every
    // control over its cells: rows are handed out one at a time, as there
    // are only a few hundred of them.
    hostweave::ParallelInOrder(box.height, [&](int row_index) {
        // The spline is summed a row at a time, control by control, in the
        // same order for every pixel.
        std::vector<double> sum_x(static_cast<size_t>(gw)), sum_y(static_cast<size_t>(gw));
        std::vector<uint32_t> near;
        near.reserve(nl);
        {
            const int row = box.y + row_index;
            near.clear();
            for (size_t k = 0; k < nl; ++k) {
                const Segment& g = segs[k];
                const double lo = std::min(g.ay, g.ay + g.dy), hi = std::max(g.ay, g.ay + g.dy);
                // Segments with values that are not finite never come nearest; kept as they were.
                if (!(row >= lo - reach_pad && row <= hi + reach_pad) && std::isfinite(lo) && std::isfinite(hi))
                    continue;
                near.push_back(static_cast<uint32_t>(k));
            }
            for (int col = col_first; col < col_end; ++col) {
                // The linear part, using the same division by sigma as the matrix rows; the
                // weighted kernel of each control is then added on top.
                sum_x[static_cast<size_t>(col)] = a0x + a1x * col / sigma + a2x * row / sigma;
                sum_y[static_cast<size_t>(col)] = a0y + a1y * col / sigma + a2y * row / sigma;
            }
            for (int k = 0; k < N; ++k) {
                const double dy = (row - ctrl[static_cast<size_t>(k)].y) / sigma;
                tps_add_cols(sum_x.data(), sum_y.data(), gw, col_first, col_end, ctrl[static_cast<size_t>(k)].x,
                             dy * dy, sigma, X.at<double>(k, 0), X.at<double>(k, 1));
            }
            for (int col = box.x; col < col_end; ++col) {
                const double fx = sum_x[static_cast<size_t>(col)], fy = sum_y[static_cast<size_t>(col)];
                slim_off.at<cv::Vec2f>(row, col) = cv::Vec2f(static_cast<float>(st.slim * fx), static_cast<float>(st.slim * fy));
                // The influence is the unit-strength shift relative to the largest slimming
                // distance, so it does not depend on st.slim: a shift of 3 with maxPx = 12 gives
                // 0.25.
                slim_in.at<float>(row, col) = static_cast<float>(std::min(1.0, std::hypot(fx, fy) / maxPxFloor));

                // Nearest point of the lifted polyline; squared lengths compare
                // the same way as lengths.
                double best2 = 1e60, omega = 0.0;
                for (const uint32_t k : near) {
                    const Segment& g = segs[k];
                    const double qx = col - g.ax, qy = row - g.ay;
                    const double t = clampd((qx * g.dx + qy * g.dy) * g.inv_len2, 0.0, 1.0);
                    const double ex = qx - g.dx * t, ey = qy - g.dy * t;
                    const double d2 = ex * ex + ey * ey;
                    if (d2 < best2) {
                        best2 = d2;
                        // The lift weight is interpolated at the nearest point, so it varies
                        // smoothly between polyline vertices.
                        omega = (1.0 - t) * g.w0 + t * g.w1;
                    }
                }
                const double best = std::sqrt(best2);
                const double reach = face_mask.at<uint8_t>(row, col) ? reachIn : reachOut;
                // Full weight on the lifted contour, falling to 0 at the reach: 15 cells away with
                // a reach of 60 passes 0.75 to the smoothing.
                const double li = omega * smooth01(1.0 - best / reach);
                lift_in.at<float>(row, col) = static_cast<float>(li);
                // Already in full-frame pixels, as the caller enlarges the grids without rescaling
                // their values.
                const double k = st.chin * upLen * li;
                lift_off.at<cv::Vec2f>(row, col) =
                    cv::Vec2f(static_cast<float>(k * back_dir.x), static_cast<float>(k * back_dir.y));
            }
        }
    });
    // All four grids are handed over together and only on success, because the caller allocates
    // none of them when this function returns true.
    grids.slim_offset = slim_off;
    grids.lift_offset = lift_off;
    grids.slim_influence = slim_in;
    grids.lift_influence = lift_in;
    return true;
}

}  // namespace reshape
}  // namespace kx2

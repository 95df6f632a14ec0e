// Polygon, arc-length and splat helpers of the reshape field build.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>

#include "beauty/reshape_grid.h"
#include "src/parallel_range.h"

using namespace kx2;
using namespace kx2::reshape;

namespace {

// Points start at (cx + r, cy) and step by 2 pi / count. The starting point is not repeated at the
// end, so count is the number of distinct points.
std::vector<cv::Point2f> circle_points(int count, float cx, float cy, float r) {
    std::vector<cv::Point2f> pts;
    for (int k = 0; k < count; ++k) {
        const double a = 2.0 * M_PI * k / count;
        pts.emplace_back(cx + r * static_cast<float>(std::cos(a)), cy + r * static_cast<float>(std::sin(a)));
    }
    return pts;
}

// Builds a frame whose per-vertex arrays match in length: x and y interleaved in points, one
// normal_z and a zero slim_px for each vertex. The splat tests pass -1 for a vertex that faces the
// camera.
ReshapeFrame frame_of(const std::vector<cv::Point2f>& pts, float nz) {
    ReshapeFrame f;
    for (const auto& p : pts) {
        f.points.push_back(p.x);
        f.points.push_back(p.y);
        f.normal_z.push_back(nz);
        f.slim_px.push_back(0.f);
    }
    return f;
}

}  // namespace

// The minimum applies to the input points, not to the corners of the hull: the next test gets a
// four-cornered hull from ten points.
TEST(ReshapeGrid, HullNeedsEightPoints) {
    EXPECT_TRUE(hull(circle_points(7, 10, 10, 5), 1.0).empty());
    EXPECT_FALSE(hull(circle_points(8, 10, 10, 5), 1.0).empty());
}

TEST(ReshapeGrid, HullScalesAboutTheCentroidOfItsVertices) {
    // A square with extra points inside: the centroid is the hull's, not the input's.
    std::vector<cv::Point2f> pts = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    // The six inner points lift the input above the minimum of eight and pull its mean to about
    // (27.5, 27.2), while the hull's centroid stays at (50, 50). Scaling by 1.06 about the latter
    // gives 50 - 53 = -3 and 50 + 53 = 103; about the input mean the left side would land near
    // -1.65 instead.
    for (int k = 0; k < 6; ++k) pts.emplace_back(10.f + k, 12.f);
    const auto h1 = hull(pts, 1.0);
    ASSERT_EQ(h1.size(), 4u);
    for (const auto& p : h1) EXPECT_TRUE((p.x == 0 || p.x == 100) && (p.y == 0 || p.y == 100));
    const auto h2 = hull(pts, 1.06);
    ASSERT_EQ(h2.size(), 4u);
    for (const auto& p : h2) {
        EXPECT_TRUE(p.x == -3 || p.x == 103) << p.x;
        EXPECT_TRUE(p.y == -3 || p.y == 103) << p.y;
    }
}

TEST(ReshapeGrid, HullTruncatesTowardZero) {
    // The point at angle 0 has x = 10.7, which truncates to 10 where rounding would give 11. On
    // the opposite side -10.7 becomes -10, where rounding down would give -11.
    std::vector<cv::Point2f> pts = circle_points(16, 0.f, 0.f, 10.7f);
    for (const auto& p : hull(pts, 1.0)) {
        EXPECT_LE(std::abs(p.x), 10);
        EXPECT_LE(std::abs(p.y), 10);
    }
}

TEST(ReshapeGrid, PolygonFillsOnlyWithThreePoints) {
    EXPECT_EQ(cv::countNonZero(polygon({{1, 1}, {5, 5}}, 8, 8)), 0);
    // Width comes before height in the arguments. The square reaches y = 7 but the mask has only
    // rows 0 to 5, so clipping leaves 8 * 6 = 48 set pixels.
    const cv::Mat m = polygon({{0, 0}, {7, 0}, {7, 7}, {0, 7}}, 8, 6);
    EXPECT_EQ(m.rows, 6);
    EXPECT_EQ(m.cols, 8);
    EXPECT_EQ(cv::countNonZero(m), 48);
}

// Drawn into a mask that held something else, of odd sizes, a view into a
// larger one among them, on 1, 2, 3 and 8 threads: the mask is a zeroed
// one with the polygon filled, and the bytes beside the view are left alone.
TEST(ReshapeGrid, PolygonIntoAKeptMaskIsTheFreshMask) {
    // The polygon lies wholly inside the two larger sizes. It misses the 1 x 1 and 37 x 23 masks
    // altogether, so there the call has nothing to fill and must still clear the old contents.
    const std::vector<cv::Point> head = {{40, 12}, {171, 30}, {190, 300}, {95, 371}, {8, 222}};
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (const cv::Size size : {cv::Size(1, 1), cv::Size(37, 23), cv::Size(211, 399), cv::Size(1920, 1080)}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << size);
            cv::Mat fresh = cv::Mat::zeros(size, CV_8UC1);
            cv::fillPoly(fresh, std::vector<std::vector<cv::Point>>{head}, cv::Scalar(255), cv::LINE_8, 0);
            // The value 77 is neither background nor fill, so any byte the call fails to write
            // shows up in the comparison.
            cv::Mat kept(size, CV_8UC1, cv::Scalar(77));
            polygon_into(head, kept);
            EXPECT_EQ(cv::countNonZero(kept != fresh), 0);
            // The view leaves three columns free on each side and two rows above and below. Its
            // rows are not contiguous in memory, so clearing it as one block would run into these
            // margins.
            cv::Mat outer(size.height + 4, size.width + 6, CV_8UC1, cv::Scalar(9));
            cv::Mat view = outer(cv::Rect(3, 2, size.width, size.height));
            polygon_into(head, view);
            EXPECT_EQ(cv::countNonZero(view != fresh), 0);
            // With the view itself set back to 9, any other value left in the outer mask must be a
            // write outside the view.
            view.setTo(cv::Scalar(9));
            EXPECT_EQ(cv::countNonZero(outer != 9), 0);
        }
    }
    // The limit is shared by the whole process, so it is put back here; otherwise later tests
    // would run with the last value of 8.
    hostweave::SetParallelRangeLimit(0);
}

TEST(ReshapeGrid, CurveSamplesAreEvenByArcLength) {
    const std::vector<cv::Point> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // The curve is treated as closed: its length is 40, so eight samples lie 5 apart, starting on
    // the first vertex. The last one, (0, 5), falls on the closing edge from (0, 10) back to (0,
    // 0).
    const auto s = curve_samples(square, 8);
    ASSERT_EQ(s.size(), 8u);
    const cv::Point2f expect[] = {{0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5}};
    for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(s[static_cast<size_t>(k)].x, expect[k].x, 1e-4);
        EXPECT_NEAR(s[static_cast<size_t>(k)].y, expect[k].y, 1e-4);
    }
    EXPECT_TRUE(curve_samples({{0, 0}, {1, 1}}, 8).empty());
    // Three coincident points pass the count check but give a curve of length zero, along which no
    // spacing can be measured.
    EXPECT_TRUE(curve_samples({{3, 3}, {3, 3}, {3, 3}}, 8).empty());
    EXPECT_TRUE(curve_samples(square, 0).empty());
}

TEST(ReshapeGrid, SplatWithoutVerticesIsZero) {
    // Back-facing, too small, or not finite: nothing passes.
    ReshapeFrame f = frame_of({{4, 4}, {8, 8}, {NAN, 3}}, -1.f);
    // Each vertex now fails for one reason alone: the first by its normal, the second by its value
    // of 0.0005, the third by its NaN coordinate.
    f.normal_z[0] = 0.5f;
    const std::vector<float> values = {1.f, 0.0005f, 1.f};
    const cv::Mat g = splat(f, values, 6, 5, 2, 1.5);
    EXPECT_EQ(cv::countNonZero(g), 0);
}

TEST(ReshapeGrid, SplatOnOneCellPeaksAtOne) {
    // With a step of 2 the first two vertices fall at (4.75, 2.6) and (4.95, 2.95) in grid units.
    // Both belong to cell (4, 2), since the position is cut down and not rounded. The third vertex
    // has value 0 and adds nothing.
    const ReshapeFrame f = frame_of({{9.5f, 5.2f}, {9.9f, 5.9f}, {1e30f, -1e30f}}, -1.f);
    const cv::Mat g = splat(f, {0.3f, 0.5f, 0.f}, 12, 10, 2, 1.5);
    double peak = 0.0;
    cv::Point at;
    cv::minMaxLoc(g, nullptr, &peak, nullptr, &at);
    // The result is scaled to a peak of 1 although the largest input value is only 0.5.
    EXPECT_NEAR(peak, 1.0, 1e-6);
    EXPECT_EQ(at, cv::Point(4, 2));
}

TEST(ReshapeGrid, SplatClampsFarVerticesToTheBorder) {
    // These coordinates are finite, so the vertex is kept, but they do not fit an int and must be
    // clamped before conversion. The left border and the bottom row of the 8 x 8 grid give cell
    // (0, 7).
    const ReshapeFrame f = frame_of({{-1e30f, 1e30f}}, -1.f);
    const cv::Mat g = splat(f, {1.f}, 8, 8, 4, 1.5);
    double peak = 0.0;
    cv::Point at;
    cv::minMaxLoc(g, nullptr, &peak, nullptr, &at);
    EXPECT_EQ(at, cv::Point(0, 7));
}

namespace {

// The attenuation computed over the whole image, as the definition reads.
cv::Mat full_image_hold_factor(const cv::Mat& hold, const cv::Mat* containing, double soft) {
    cv::Mat not_hold;
    // The transform measures the distance to the nearest zero pixel, so the hold is inverted
    // first: dh is then 0 on the hold and grows away from it.
    cv::compare(hold, 0, not_hold, cv::CMP_EQ);
    const cv::Mat dh = distance_to_zero(not_hold);
    cv::Mat di;
    // The containing mask is not inverted, so di measures how deep a pixel lies inside it and is 0
    // outside.
    if (containing) di = distance_to_zero(*containing);
    const double sw = std::max(1.0, soft);
    cv::Mat f(hold.rows, hold.cols, CV_32FC1);
    for (int y = 0; y < hold.rows; ++y)
        for (int x = 0; x < hold.cols; ++x) {
            // The ramp's argument is 0 at a distance of 1 pixel and reaches 1 at sw + 1. With soft
            // = 6, a pixel 4 away from the hold gets (4 - 1) / 6 = 0.5.
            double v = smooth01((dh.at<float>(y, x) - 1.0) / sw);
            if (containing) v *= smooth01((di.at<float>(y, x) - 1.0) / sw);
            f.at<float>(y, x) = static_cast<float>(v);
        }
    return f;
}

}  // namespace

TEST(ReshapeGrid, HoldFactorMatchesTheWholeImageDefinition) {
    const int w = 160, h = 120;
    auto ellipse_mask = [&](cv::Point c, cv::Size axes) {
        cv::Mat m = cv::Mat::zeros(h, w, CV_8UC1);
        cv::ellipse(m, c, axes, 20.0, 0, 360, cv::Scalar(255), cv::FILLED);
        return m;
    };
    const cv::Mat empty = cv::Mat::zeros(h, w, CV_8UC1);
    const cv::Mat full(h, w, CV_8UC1, cv::Scalar(255));
    const cv::Mat hold = ellipse_mask({70, 60}, {20, 12});
    const cv::Mat two_holds = hold | ellipse_mask({120, 30}, {6, 9});
    const cv::Mat outer = ellipse_mask({75, 62}, {60, 45});
    const cv::Mat outer_at_edge = ellipse_mask({10, 100}, {70, 50});
    // Besides ordinary masks the cases cover an empty hold, which gives the transform no zero
    // pixel to measure to, empty and full containing masks, a null containing mask, and a soft
    // width of 0.2 that is raised to 1.
    struct Case {
        const cv::Mat* hold;
        const cv::Mat* containing;
        double soft;
    } cases[] = {
        {&hold, &outer, 6.0},  {&two_holds, &outer, 2.5},  {&hold, &outer_at_edge, 12.0}, {&empty, &outer, 4.0},
        {&hold, &empty, 4.0},  {&full, &outer, 3.0},       {&hold, &full, 3.0},           {&hold, nullptr, 30.0},
        {&empty, nullptr, 2.0}, {&empty, &full, 0.2},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
        const Case& c = cases[k];
        const cv::Mat got = hold_factor(*c.hold, c.containing, c.soft);
        const cv::Mat want = full_image_hold_factor(*c.hold, c.containing, c.soft);
        double worst = 0.0;
        cv::minMaxLoc(cv::abs(got - want), nullptr, &worst);
        // A tolerance is needed because the reference multiplies the two ramps in double and
        // rounds once.
        EXPECT_LT(worst, 1e-6) << "case " << k;
        // Over a box only: the same bits as the whole image's factor there,
        // boxes inside, across the edge and outside the image.
        for (const cv::Rect box : {cv::Rect(40, 30, 70, 50), cv::Rect(-10, 90, 60, 60), cv::Rect(0, 0, w, h),
                                   cv::Rect(5, 7, 1, 1), cv::Rect(w + 5, 0, 10, 10)}) {
            cv::Mat part;
            hold_factor_in_box(*c.hold, c.containing, c.soft, box, part);
            // The output covers only the part of the box inside the image: the box at (-10, 90) of
            // size 60 x 60 becomes 50 x 30 at (0, 90). The last box misses the image and must give
            // an empty result.
            const cv::Rect inside = box & cv::Rect(0, 0, w, h);
            ASSERT_EQ(part.size(), inside.size()) << "case " << k;
            if (inside.area() > 0) EXPECT_EQ(cv::norm(part, got(inside), cv::NORM_INF), 0.0) << "case " << k;
        }
        EXPECT_EQ(mask_bounds(*c.hold), cv::boundingRect(*c.hold)) << "case " << k;
        if (c.containing) EXPECT_EQ(mask_bounds(*c.containing), cv::boundingRect(*c.containing)) << "case " << k;
    }
}

// The same factor with each transform run over the whole image in one
// piece, in the factor's own float arithmetic: the bits the parts of rows
// must give.
cv::Mat one_piece_hold_factor(const cv::Mat& hold, const cv::Mat* containing, double soft) {
    cv::Mat not_hold;
    cv::compare(hold, 0, not_hold, cv::CMP_EQ);
    const cv::Mat dh = distance_to_zero(not_hold);
    cv::Mat di;
    if (containing) di = distance_to_zero(*containing);
    const double sw = std::max(1.0, soft);
    cv::Mat f(hold.rows, hold.cols, CV_32FC1);
    for (int y = 0; y < hold.rows; ++y)
        for (int x = 0; x < hold.cols; ++x) {
            // Each ramp is rounded to float before the product, unlike in full_image_hold_factor.
            // The order of rounding decides the last bit, and the test using this reference
            // compares bytes.
            float v = static_cast<float>(smooth01((dh.at<float>(y, x) - 1.0) / sw));
            if (containing) v *= static_cast<float>(smooth01((di.at<float>(y, x) - 1.0) / sw));
            f.at<float>(y, x) = v;
        }
    return f;
}

// The transforms run in parts of rows on the row workers: a frame-sized
// head's masks (holds of several blobs, an outer mask cut by the frame's
// edges, a mask touching no edge), narrow and wide soft bands, boxes inside
// and across the edges, on 1, 2, 3 and 8 threads: the one-piece factor's
// bits.
TEST(ReshapeGrid, HoldFactorInPartsOfRowsIsTheOnePieceFactor) {
    const int w = 480, h = 420;
    cv::Mat hold = cv::Mat::zeros(h, w, CV_8UC1);
    cv::ellipse(hold, {200, 150}, {40, 18}, 10.0, 0, 360, cv::Scalar(255), cv::FILLED);
    cv::ellipse(hold, {300, 160}, {35, 15}, -8.0, 0, 360, cv::Scalar(255), cv::FILLED);
    cv::ellipse(hold, {250, 260}, {30, 60}, 0.0, 0, 360, cv::Scalar(255), cv::FILLED);
    cv::Mat outer = cv::Mat::zeros(h, w, CV_8UC1);
    cv::ellipse(outer, {250, 210}, {190, 230}, 5.0, 0, 360, cv::Scalar(255), cv::FILLED);  // cut at top and bottom
    cv::Mat inner = cv::Mat::zeros(h, w, CV_8UC1);
    cv::ellipse(inner, {240, 200}, {150, 170}, 0.0, 0, 360, cv::Scalar(255), cv::FILLED);
    // The width of 140 makes pixels up to 141 away matter, so a part of rows cannot be computed
    // from the mask rows near it alone.
    struct Case {
        const cv::Mat* containing;
        double soft;
    } cases[] = {{&outer, 2.0}, {&inner, 9.0}, {&outer, 31.0}, {nullptr, 5.0}, {&inner, 140.0}};
    for (const Case& c : cases) {
        const cv::Mat want = one_piece_hold_factor(hold, c.containing, c.soft);
        for (const cv::Rect box : {cv::Rect(0, 0, w, h), cv::Rect(60, 20, 380, 390), cv::Rect(-20, 300, 200, 200)}) {
            for (const unsigned threads : {1u, 2u, 3u, 8u}) {
                hostweave::SetParallelRangeLimit(threads);
                cv::Mat part;
                hold_factor_in_box(hold, c.containing, c.soft, box, part);
                // The limit is reset before the checks, because a failing ASSERT_EQ returns from
                // the test at once and would leave it set.
                hostweave::SetParallelRangeLimit(0);
                const cv::Rect inside = box & cv::Rect(0, 0, w, h);
                ASSERT_EQ(part.size(), inside.size());
                // The box of want is a view with the full image's row step. The clone packs its
                // rows together so that one memcmp can cover them all.
                EXPECT_EQ(std::memcmp(part.data, want(inside).clone().data, part.total() * sizeof(float)), 0)
                    << "soft " << c.soft << " box " << box << " threads " << threads;
            }
        }
    }
}

TEST(ReshapeGrid, WithinDistanceMatchesTheWholeGridTransform) {
    const int w = 200, h = 140;
    // Reference by definition: the distance of each pixel to the mask, compared with the limit,
    // giving 255 where it is at most the limit and 0 elsewhere.
    auto whole_grid = [](const cv::Mat& mask, double limit) {
        cv::Mat outside, within;
        cv::compare(mask, 0, outside, cv::CMP_EQ);
        cv::compare(distance_to_zero(outside), limit, within, cv::CMP_LE);
        return within;
    };
    cv::Mat blob = cv::Mat::zeros(h, w, CV_8UC1);
    cv::ellipse(blob, {90, 70}, {30, 40}, 25.0, 0, 360, cv::Scalar(255), cv::FILLED);
    cv::Mat two = blob.clone();
    cv::circle(two, {170, 20}, 6, cv::Scalar(255), cv::FILLED);
    cv::Mat at_edge = cv::Mat::zeros(h, w, CV_8UC1);
    cv::ellipse(at_edge, {5, 130}, {40, 25}, 0.0, 0, 360, cv::Scalar(255), cv::FILLED);
    cv::Mat dots = cv::Mat::zeros(h, w, CV_8UC1);
    for (int k = 0; k < 9; ++k) dots.at<uint8_t>(20 + 11 * k, 60 + 7 * k) = 255;
    const cv::Mat empty = cv::Mat::zeros(h, w, CV_8UC1);
    const cv::Mat full(h, w, CV_8UC1, cv::Scalar(255));
    const cv::Mat* masks[] = {&blob, &two, &at_edge, &dots, &empty, &full};
    // A limit of 0 must return the mask's own pixels, and 400 exceeds the grid's diagonal of about
    // 244, so any non-empty mask then covers the whole grid. The empty mask has no pixel to be
    // near to.
    for (size_t k = 0; k < sizeof(masks) / sizeof(masks[0]); ++k)
        for (double limit : {0.0, 1.0, 3.0, 7.5, 14.0, 40.0, 400.0}) {
            const cv::Mat got = within_distance_of(*masks[k], limit);
            const cv::Mat want = whole_grid(*masks[k], limit);
            ASSERT_EQ(got.size(), want.size());
            ASSERT_EQ(got.type(), want.type());
            EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "mask " << k << " limit " << limit;
        }
}

// Rows are scanned runs of bytes at a time: masks of many widths with lone
// set bytes at, before and after the ends of the runs and at the rows' ends
// have the bounds OpenCV finds.
TEST(ReshapeGrid, MaskBoundsOfLoneBytes) {
    // The widths sit just below, at and just above 32 and 64, with 1 and 7 for rows shorter than
    // 32 bytes.
    for (const int w : {1, 7, 31, 32, 33, 64, 65, 97}) {
        const int h = 5;
        EXPECT_EQ(mask_bounds(cv::Mat::zeros(h, w, CV_8UC1)), cv::Rect()) << w;
        for (int x = 0; x < w; ++x)
            for (int other = 0; other < w; other += 7) {
                cv::Mat m = cv::Mat::zeros(h, w, CV_8UC1);
                m.at<uint8_t>(1, x) = 255;
                m.at<uint8_t>(3, other) = 1;
                // The mirrored column makes the left and right bounds come from different rows.
                // For width 33, x = 32 and other = 0 the bounds are columns 0 to 32 and rows 1 to
                // 4. The values 1 and 9 check that any non-zero byte counts, not only 255.
                m.at<uint8_t>(4, w - 1 - x) = 9;
                EXPECT_EQ(mask_bounds(m), cv::boundingRect(m)) << "width " << w << " x " << x << " other " << other;
                cv::Mat one = cv::Mat::zeros(h, w, CV_8UC1);
                one.at<uint8_t>(2, x) = 1;
                // A single set byte must give a box of size 1 x 1 at its own position, which
                // catches a bound that is off by one at either end.
                EXPECT_EQ(mask_bounds(one), cv::Rect(x, 2, 1, 1)) << "width " << w << " x " << x;
            }
    }
}

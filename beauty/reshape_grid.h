#pragma once
// Working-grid helpers of the reshape field build. Uses OpenCV: include it
// only from the reshape's own sources (and its tests), never from headers the
// effect sees.
#include "beauty/reshape_anatomy.h"
#include "beauty/reshape_types.h"

#include <opencv2/core.hpp>

#include <vector>

namespace kx2 {
namespace reshape {

// Smoothstep of t clamped to [0, 1].
inline double smooth01(double t) {
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    return t * t * (3.0 - 2.0 * t);
}

// Finite and facing the camera.
bool front_valid(const ReshapeFrame& frame, size_t i);

// Convex hull scaled about the centroid of its own vertices, truncated to
// integers; empty for fewer than 8 points.
std::vector<cv::Point> hull(const std::vector<cv::Point2f>& points, double factor);
// 8-bit mask of height x width, the polygon filled with 255 (3+ points).
cv::Mat polygon(const std::vector<cv::Point>& points, int width, int height);
// The same mask drawn into dst (CV_8UC1, any size >= 1 x 1), reusing its memory.
void polygon_into(const std::vector<cv::Point>& points, cv::Mat& dst);
// Points evenly spaced by arc length along a closed polygon.
std::vector<cv::Point2f> curve_samples(const std::vector<cv::Point>& polygon, int count);
// Point at arc a along a closed polyline with cumulative lengths cum
// (cum.size() == pts.size() + 1, cum.back() the perimeter).
cv::Point2f point_at_arc(const std::vector<cv::Point2f>& pts, const std::vector<double>& cum, double a);
// Largest external contour of a mask (strictly larger replaces); empty when none.
std::vector<cv::Point> largest_contour(const cv::Mat& mask);
// Euclidean distance (mask 5) from every pixel to the nearest zero pixel of src.
cv::Mat distance_to_zero(const cv::Mat& src);
// 8-bit mask: 255 where distance_to_zero of (mask == 0) is at most limit,
// that is on the mask's cells and those within limit of them; 0 elsewhere.
cv::Mat within_distance_of(const cv::Mat& mask, double limit);
// Attenuation that fades a field to zero at the hold outline (and at the
// edge of the containing region) over a soft band: S((dh - 1) / soft') x
// S((di - 1) / soft'), dh the distance to the hold, di the distance to the
// outside of the containing mask, soft' = max(1, soft).
cv::Mat hold_factor(const cv::Mat& hold, const cv::Mat* containing, double soft);
// The same factor written into factor, which keeps its memory when it
// already has the hold's size (keep is let go: no longer used).
void hold_factor_into(const cv::Mat& hold, const cv::Mat* containing, double soft, cv::Mat& factor, cv::Mat& keep);
// The same factor over the pixels of box only (factor is box-sized, the box
// clipped to the image): each value equal to hold_factor's there.
void hold_factor_in_box(const cv::Mat& hold, const cv::Mat* containing, double soft, const cv::Rect& box,
                        cv::Mat& factor);
// cv::boundingRect of the non-zero pixels of an 8-bit mask, rows scanned on
// the row workers; empty when none is set.
cv::Rect mask_bounds(const cv::Mat& mask);
// Gaussian blur (reflect-101 border) in place. Sigmas beyond the grid's own
// size, which only degenerate heads produce, are capped there: the blur is
// flat by then and a larger kernel would only cost time.
void grid_blur(cv::Mat& m, double sigma);
// Per-vertex values averaged per grid cell, blurred and peak-normalised.
cv::Mat splat(const ReshapeFrame& frame, const std::vector<float>& values, int gw, int gh, int s, double sigma);

// The four working grids: offsets CV_32FC2, influences CV_32FC1, gh x gw.
struct WorkGrids {
    cv::Mat slim_offset, lift_offset, slim_influence, lift_influence;
};

void first_pass_slimming(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame, const ReshapeSettings& settings,
                         int s, const cv::RotatedRect& ellipse, double face_size, const cv::Mat& hold_mask,
                         const cv::Mat& outer_mask, const std::vector<cv::Point2f>& midline, WorkGrids& grids);

void first_pass_chin_lift(const ReshapeAnatomy& anatomy, const ReshapeFrame& frame, const ReshapeSettings& settings,
                          int s, const std::vector<cv::Point2f>& face_set, const cv::Mat& face_mask,
                          WorkGrids& grids);

// True when it wrote all four grids (otherwise they are left as they were).
// The grids are evaluated on the cells of `cells` only and are 0 elsewhere;
// an empty rectangle means every cell.
bool contour_warp(const std::vector<cv::Point>& face_hull, const std::vector<cv::Point>& hold_polygon,
                  const cv::Mat& outer_mask, const ReshapeFrame& frame, const ReshapeAnatomy& anatomy,
                  const ReshapeSettings& settings, int s, const cv::Rect& cells, WorkGrids& grids,
                  ReshapeField& field);

}  // namespace reshape
}  // namespace kx2

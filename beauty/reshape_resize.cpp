#include "beauty/reshape_resize.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <numeric>

namespace kx2 {
namespace reshape {
namespace {

// OpenCV's cubic resize of floats works each destination row as vectors of
// up to 16 floats and the rest of the row one by one, which sums the four
// taps in another order. A row whose length is a multiple of 16 floats has
// no rest, whatever the vector width.
constexpr int kRowFloats = 16;

bool power_of_two(int v) { return v > 0 && (v & (v - 1)) == 0; }

// The grid cells [lo, hi) to resize so that destination pixels [a, b) of a
// resize by the whole factor s come out as in the whole-frame resize: every
// such pixel's four taps lie inside the cells, away from their ends, unless
// an end is the grid's own edge, where both resizes repeat the same edge
// cell. The span is widened to a multiple of `multiple` cells; false when
// even the whole grid is not one.
bool tap_span(int a, int b, int cells, int s, int multiple, int& lo, int& hi) {
    // A pixel x reads cells floor((x + 0.5) / s - 0.5) - 1 to that + 2.
    lo = std::max(0, a / s - 2);
    hi = std::min(cells, (b + s - 1) / s + 3);
    while ((hi - lo) % multiple != 0) {
        if (hi < cells)
            ++hi;
        else if (lo > 0)
            --lo;
        else
            return false;
    }
    return true;
}

}  // namespace

void resize_cubic_in_box(const cv::Mat& src, cv::Size full, const cv::Rect& box_in, cv::Mat& dst) {
    dst.create(full, src.type());
    const cv::Rect box = box_in & cv::Rect(0, 0, full.width, full.height);
    if (box.width <= 0 || box.height <= 0 || src.empty()) return;
    const int cn = src.channels();
    const int sx = full.width / src.cols, sy = full.height / src.rows;
    // With power-of-two factors every source coordinate the resize works out
    // is exact, so a crop's pixels see the same taps and weights as the
    // whole frame's.
    bool part = src.depth() == CV_32F && sx * src.cols == full.width && sy * src.rows == full.height &&
                power_of_two(sx) && power_of_two(sy) && (full.width * cn) % kRowFloats == 0;
    int x0 = 0, x1 = src.cols, y0 = 0, y1 = src.rows;
    if (part) {
        const int multiple = kRowFloats / std::gcd(kRowFloats, sx * cn);
        part = tap_span(box.x, box.x + box.width, src.cols, sx, multiple, x0, x1) &&
               tap_span(box.y, box.y + box.height, src.rows, sy, 1, y0, y1);
    }
    if (!part || (x0 == 0 && x1 == src.cols && y0 == 0 && y1 == src.rows)) {
        cv::resize(src, dst, full, 0, 0, cv::INTER_CUBIC);
        return;
    }
    // The crop's own edge pixels differ from the whole frame's (they repeat
    // the crop's edge cells), but they lie outside the box.
    cv::Mat into = dst(cv::Rect(x0 * sx, y0 * sy, (x1 - x0) * sx, (y1 - y0) * sy));
    cv::resize(src(cv::Range(y0, y1), cv::Range(x0, x1)), into, into.size(), 0, 0, cv::INTER_CUBIC);
}

}  // namespace reshape
}  // namespace kx2

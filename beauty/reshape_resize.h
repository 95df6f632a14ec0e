#pragma once
// Bicubic upsampling of a working grid to the frame when only a box of the
// frame is read afterwards. Uses OpenCV: include it only from the reshape's
// own sources and tests.
#include <opencv2/core.hpp>

namespace kx2 {
namespace reshape {

// dst (allocated to `full` and src's type unless it has them) gets, inside
// `box`, the values that cv::resize(src, dst, full, 0, 0, INTER_CUBIC) writes
// there, to the bit; pixels outside the box are unspecified. When the frame
// is a power-of-two multiple of the grid on each axis, only the grid cells
// under the box (and the taps around them) are resized, straight into their
// place in dst; otherwise the whole frame is.
void resize_cubic_in_box(const cv::Mat& src, cv::Size full, const cv::Rect& box, cv::Mat& dst);

}  // namespace reshape
}  // namespace kx2

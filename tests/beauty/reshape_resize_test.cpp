// The box-only bicubic upsampling of a working grid against OpenCV's resize
// of the whole frame: the box's pixels equal to the bit, boxes touching each
// edge and corner of the frame, one and two channels, factors 1 to 8, frames
// that take the crop and frames that fall back to the whole resize, on 1, 2,
// 3 and 8 threads.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "beauty/reshape_resize.h"

using kx2::reshape::resize_cubic_in_box;

namespace {

// Values of both signs and a wide range, so that any change in the order of
// the taps' sum shows in the last bit.
cv::Mat random_grid(int w, int h, int cn, unsigned seed) {
    cv::Mat m(h, w, CV_32FC(cn));
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, cv::Scalar::all(-37.0), cv::Scalar::all(41.0));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * cn; ++x)
            if ((x + 3 * y) % 7 == 0) m.ptr<float>(y)[x] *= 1e-3f;
    return m;
}

// Rows of the box compared byte for byte; the first differing pixel named.
std::string box_difference(const cv::Mat& whole, const cv::Mat& part, const cv::Rect& box) {
    const size_t row_bytes = static_cast<size_t>(box.width) * whole.elemSize();
    for (int y = box.y; y < box.y + box.height; ++y) {
        const uchar* a = whole.ptr(y) + box.x * whole.elemSize();
        const uchar* b = part.ptr(y) + box.x * part.elemSize();
        if (std::memcmp(a, b, row_bytes) == 0) continue;
        for (int x = 0; x < box.width; ++x)
            if (std::memcmp(a + x * whole.elemSize(), b + x * part.elemSize(), whole.elemSize()) != 0)
                return "first difference at " + std::to_string(box.x + x) + "," + std::to_string(y);
    }
    return {};
}

struct ThreadCount {
    explicit ThreadCount(int n) : saved(cv::getNumThreads()) { cv::setNumThreads(n); }
    ~ThreadCount() { cv::setNumThreads(saved); }
    int saved;
};

}  // namespace

TEST(ReshapeResize, BoxEqualsTheWholeFrameResize) {
    struct Size {
        int gw, gh, sx, sy;
    };
    const Size sizes[] = {
        {480, 270, 4, 4},  // 1920 x 1080 at the field's own step
        {48, 36, 4, 4},    // 192 x 144
        {58, 34, 4, 4},    // 232 wide: rows of 232 floats are no multiple of 16, the whole frame
        {32, 20, 8, 2},    // different factors on the axes
        {64, 40, 2, 2},    // crops of odd cell counts would leave rows of 2 mod 4 floats
        {45, 30, 2, 2},    // 90 wide: the whole frame
        {40, 30, 1, 1},    // no upsampling
        {30, 17, 4, 4},    // 120 wide: a one-channel row is no multiple of 16 floats
        {20, 11, 3, 3},    // a factor that is not a power of two: the whole frame
    };
    int cropped = 0;
    for (const Size& sz : sizes) {
        const int W = sz.gw * sz.sx, H = sz.gh * sz.sy;
        const cv::Rect boxes[] = {
            {W / 3, H / 4, W / 3, H / 2},           // inside
            {0, 0, W / 2, H / 3},                   // top left corner
            {W / 2, H / 2, W - W / 2, H - H / 2},   // bottom right corner
            {0, H / 3, W, 5},                       // full width band
            {W / 5, 0, 3, H},                       // full height band
            {W - 1, H - 1, 1, 1},                   // last pixel
            {0, 0, 1, 1},                           // first pixel
            {5, 7, 1, 1},                           // one inner pixel
            {0, 0, W, H},                           // the whole frame
            {-10, H - 3, W / 2 + 10, 40},           // reaching past the frame
        };
        for (int cn : {1, 2}) {
            const cv::Mat grid = random_grid(sz.gw, sz.gh, cn, static_cast<unsigned>(sz.gw * 31 + cn));
            for (int threads : {1, 2, 3, 8}) {
                const ThreadCount budget(threads);
                cv::Mat whole;
                cv::resize(grid, whole, cv::Size(W, H), 0, 0, cv::INTER_CUBIC);
                for (const cv::Rect& b : boxes) {
                    SCOPED_TRACE(testing::Message() << sz.gw << "x" << sz.gh << " by " << sz.sx << "," << sz.sy
                                                    << " cn " << cn << " threads " << threads << " box " << b);
                    // Starts from a value no resize writes, so untouched pixels show.
                    cv::Mat part(H, W, CV_32FC(cn), cv::Scalar::all(1e30));
                    resize_cubic_in_box(grid, cv::Size(W, H), b, part);
                    const cv::Rect box = b & cv::Rect(0, 0, W, H);
                    EXPECT_EQ(box_difference(whole, part, box), "");
                    bool untouched = false;
                    for (int y = 0; y < H && !untouched; ++y)
                        untouched = part.ptr<float>(y)[0] == 1e30f || part.ptr<float>(y)[W * cn - 1] == 1e30f;
                    cropped += untouched ? 1 : 0;
                }
            }
        }
    }
    EXPECT_GT(cropped, 100);  // most boxes took the crop
}

TEST(ReshapeResize, AllocatesTheFrameAndSkipsEmptyBoxes) {
    const cv::Mat grid = random_grid(16, 8, 2, 7);
    cv::Mat dst;
    resize_cubic_in_box(grid, cv::Size(64, 32), cv::Rect(), dst);
    EXPECT_EQ(dst.size(), cv::Size(64, 32));
    EXPECT_EQ(dst.type(), CV_32FC2);
    resize_cubic_in_box(grid, cv::Size(64, 32), cv::Rect(70, 40, 5, 5), dst);  // off the frame
    EXPECT_EQ(dst.size(), cv::Size(64, 32));
}

// Input preparation: compared with OpenCV's resize where the rule is the
// same half-pixel bilinear, and checked against the stated constants.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>

#include "inference/aux_prep.h"
#include "inference/detector_prep.h"
#include "inference/face_align.h"
#include "inference/head_crop.h"
#include "inference_test_util.h"

using kx2test::Frame;

namespace {

// The seed makes a frame repeatable within one standard library. Each channel has its own slope
// (channel 0 rises by 7 per column and 15 per row, channel 2 by 21 and 5), so swapped planes or
// swapped axes show up as large differences. The noise adds 0 to 15, and the mask wraps the sum
// into a byte.
Frame noise_frame(int32_t w, int32_t h, uint32_t seed) {
    Frame f(w, h);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 255);
    // Smooth-ish content so that rounding differences stay small.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                f.px[(static_cast<size_t>(y) * w + x) * 3 + c] =
                    static_cast<uint8_t>((x * (c + 1) * 7 + y * (3 - c) * 5 + d(rng) / 16) & 0xFF);
    return f;
}

// The first Mat only borrows the frame's bytes, and the cast is there because its constructor
// takes a non-const pointer. convertTo writes to a buffer of its own, so the result does not
// depend on the frame's lifetime. Resizing in float keeps OpenCV from rounding to whole bytes,
// which the tight tolerances below rely on.
cv::Mat as_float_mat(const Frame& f) {
    cv::Mat m(f.h, f.w, CV_8UC3, const_cast<uint8_t*>(f.data()));
    cv::Mat out;
    m.convertTo(out, CV_32FC3);
    return out;
}

// Largest |ours - reference| over a dst_w x dst_h region of one plane.
float plane_diff(const float* plane, int32_t stride, const cv::Mat& ref, int channel, float mean,
                 float sd, int32_t w, int32_t h) {
    // The stride is separate from the width so that the image part of a letterboxed plane can be
    // compared without its padding. The channel counts in the frame's blue, green, red order:
    // callers pass 2 - p for a tensor with red first and p for one with blue first.
    float worst = 0.f;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const float want = (ref.at<cv::Vec3f>(y, x)[channel] - mean) / sd;
            // The difference is in normalised units: a bound of 2e-4 with a deviation of 58.395 is
            // about 0.012 of a grey level.
            worst = std::max(worst, std::fabs(plane[static_cast<size_t>(y) * stride + x] - want));
        }
    return worst;
}

struct ResizeCase {
    int32_t sw, sh, dw, dh;
};

}  // namespace

TEST(InferencePrep, ResizeAndNormaliseMatchesOpenCvBilinear) {
    // The sizes cover a strong shrink with unequal factors, an unchanged size, enlargements, a
    // single source pixel whose neighbours must all be clamped, and an exact halving, where each
    // sample falls midway between source pixels.
    const ResizeCase cases[] = {{1920, 1080, 384, 384}, {640, 480, 640, 480}, {100, 60, 333, 211},
                                {37, 91, 384, 384},     {1, 1, 5, 3},         {800, 800, 400, 400}};
    const float mean[3] = {123.675f, 116.28f, 103.53f};
    const float sd[3] = {58.395f, 57.12f, 57.375f};
    for (const ResizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        const Frame f = noise_frame(c.sw, c.sh, 7);
        std::vector<float> out(3u * c.dw * c.dh);
        kx2::resize_and_normalise_chw(f.data(), c.sw, c.sh, out.data(), c.dw, c.dh, mean, sd);
        cv::Mat ref;
        // INTER_LINEAR blends only the nearest source pixels even when shrinking five times, so a
        // resize that averaged over a larger area would fail here.
        cv::resize(as_float_mat(f), ref, cv::Size(c.dw, c.dh), 0, 0, cv::INTER_LINEAR);
        const size_t plane = static_cast<size_t>(c.dw) * c.dh;
        for (int p = 0; p < 3; ++p)
            EXPECT_LT(plane_diff(out.data() + p * plane, c.dw, ref, 2 - p, mean[p], sd[p], c.dw, c.dh), 2e-4f)
                << "plane " << p;
    }
}

// Null mean and deviation leave the values in 0..255. Each plane has 2 x 2 = 4 values, so the
// planes start at 0, 4 and 8, and the blue, green, red pixel {10, 20, 30} comes out with red
// first.
TEST(InferencePrep, ResizeWithoutMeanOrStdKeepsBytes) {
    Frame f(4, 4, {10, 20, 30});
    std::vector<float> out(3 * 2 * 2);
    kx2::resize_and_normalise_chw(f.data(), 4, 4, out.data(), 2, 2, nullptr, nullptr);
    EXPECT_FLOAT_EQ(out[0], 30.f);
    EXPECT_FLOAT_EQ(out[4], 20.f);
    EXPECT_FLOAT_EQ(out[8], 10.f);
    kx2::resize_and_normalise_chw(f.data(), 4, 4, out.data(), 0, 2, nullptr, nullptr);  // no-op
}

TEST(InferencePrep, RtmdetLetterboxTopLeftOnGrey) {
    const Frame f = noise_frame(1280, 720, 3);
    std::vector<float> t;
    // The padding offsets start at 1, so finding 0 afterwards proves that the call wrote them.
    float scale = 0, px = 1, py = 1;
    kx2::rtmdet_preprocess(f.data(), f.w, f.h, t, scale, px, py);
    ASSERT_EQ(t.size(), 1228800u);
    // The tighter side sets the scale: min(640 / 1280, 640 / 720) = 0.5, which gives a 640 x 360
    // image and leaves rows 360 to 639 as padding.
    EXPECT_FLOAT_EQ(scale, 0.5f);
    EXPECT_EQ(px, 0.f);
    EXPECT_EQ(py, 0.f);
    cv::Mat ref;
    cv::resize(as_float_mat(f), ref, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
    // These are in blue, green, red order, and plane p is compared with channel p: this tensor
    // keeps the frame's channel order, while the other tensors compared here put red first.
    const float mean[3] = {103.53f, 116.28f, 123.675f}, sd[3] = {57.375f, 57.12f, 58.395f};
    for (int p = 0; p < 3; ++p)
        EXPECT_LT(plane_diff(t.data() + p * 409600, 640, ref, p, mean[p], sd[p], 640, 360), 2e-4f);
    // Row 360 is the first one below the image. Each plane is padded with the same grey under its
    // own mean and deviation, for example (114 - 116.28) / 57.12 = -0.0399 in plane 1.
    EXPECT_NEAR(t[360 * 640 + 5], 0.182484f, 1e-6);
    EXPECT_NEAR(t[409600 + 639 * 640], -0.0399159f, 1e-6);
    EXPECT_NEAR(t[2 * 409600 + 500 * 640 + 600], -0.165682f, 1e-6);
    // The stated padding is grey 114 normalised.
    EXPECT_NEAR((114 - 103.53f) / 57.375f, 0.182484f, 1e-5);
}

// A square frame leaves no padding, so the first and the last value of a plane (index 640 * 640 -
// 1 = 409599) both hold the single pixel. The second call reuses the tensor and must replace
// everything the first one left in it.
TEST(InferencePrep, OnePixelFrameFillsTheWholeTensor) {
    Frame f(1, 1, {10, 100, 200});
    std::vector<float> t;
    float scale = 0, px = 0, py = 0;
    kx2::rtmdet_preprocess(f.data(), 1, 1, t, scale, px, py);
    EXPECT_FLOAT_EQ(scale, 640.f);
    EXPECT_NEAR(t[0], (10 - 103.53f) / 57.375f, 1e-5);
    EXPECT_NEAR(t[409599], (10 - 103.53f) / 57.375f, 1e-5);
    EXPECT_NEAR(t[2 * 409600 + 409599], (200 - 123.675f) / 58.395f, 1e-5);
    kx2::scrfd_preprocess(f.data(), 1, 1, t, scale);
    EXPECT_FLOAT_EQ(scale, 640.f);
    EXPECT_NEAR(t[409599], (200 - 127.5f) / 128.f, 1e-6);  // plane 0 is red
    EXPECT_NEAR(t[2 * 409600], (10 - 127.5f) / 128.f, 1e-6);
}

TEST(InferencePrep, ScrfdPadsBlackBelowAWideFrame) {
    const Frame f = noise_frame(1920, 1080, 5);
    std::vector<float> t;
    float scale = 0;
    kx2::scrfd_preprocess(f.data(), f.w, f.h, t, scale);
    EXPECT_FLOAT_EQ(scale, 640.f / 1920.f);
    cv::Mat ref;
    cv::resize(as_float_mat(f), ref, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
    for (int p = 0; p < 3; ++p)
        EXPECT_LT(plane_diff(t.data() + p * 409600, 640, ref, 2 - p, 127.5f, 128.f, 640, 360), 2e-4f);
    // Black padding is (0 - 127.5) / 128 = -0.99609375. The image is 1080 / 3 = 360 rows high, so
    // row 360 is the first padded row; the next check takes the very last value of the tensor.
    EXPECT_FLOAT_EQ(t[360 * 640], -0.99609375f);
    EXPECT_FLOAT_EQ(t[2 * 409600 + 639 * 640 + 639], -0.99609375f);
}

// Width and height are scaled independently (500 to 384 and 200 to 384), so there is no padding
// and no scale to hand back. A plane holds 384 * 384 = 147456 values, three of them 442368.
TEST(InferencePrep, RfdetrStretchesTheWholeFrame) {
    const Frame f = noise_frame(500, 200, 9);
    std::vector<float> t;
    kx2::rfdetr_preprocess(f.data(), f.w, f.h, t);
    ASSERT_EQ(t.size(), 442368u);
    cv::Mat ref;
    cv::resize(as_float_mat(f), ref, cv::Size(384, 384), 0, 0, cv::INTER_LINEAR);
    for (int p = 0; p < 3; ++p)
        EXPECT_LT(plane_diff(t.data() + p * 147456, 384, ref, 2 - p, kx2::RFDETRConfig::MEAN[p],
                             kx2::RFDETRConfig::STD[p], 384, 384),
                  2e-4f);
}

TEST(InferencePrep, PointmapLetterboxOfATwoToOneFrame) {
    const Frame f = noise_frame(800, 400, 11);
    std::vector<float> t;
    kx2::pointmap_preprocess(f.data(), f.w, f.h, t);
    ASSERT_EQ(t.size(), kx2::kPointmapTensorFloats);
    // The tensor is 768 wide and 1024 high. The scale is min(768 / 800, 1024 / 400) = 0.96.
    const size_t plane = 1024u * 768u;
    // 768 x 384, centred vertically: oy = 320.
    EXPECT_NEAR(t[319 * 768 + 10], -2.117904f, 1e-5);
    // Row 704 = 320 + 384 is the first one below the image, as 319 is the last one above it.
    // Padding is black, so each plane holds -mean / deviation there.
    EXPECT_NEAR(t[plane + 704 * 768 + 10], -2.035714f, 1e-5);
    EXPECT_NEAR(t[2 * plane + 0], -1.804444f, 1e-5);
    cv::Mat ref;
    cv::resize(as_float_mat(f), ref, cv::Size(768, 384), 0, 0, cv::INTER_LINEAR);
    // The usual means and deviations for values in 0..1 are multiplied by 255 because the
    // reference image still holds 0..255.
    const float mean[3] = {0.485f * 255, 0.456f * 255, 0.406f * 255};
    const float sd[3] = {0.229f * 255, 0.224f * 255, 0.225f * 255};
    for (int p = 0; p < 3; ++p)
        EXPECT_LT(plane_diff(t.data() + p * plane + 320 * 768, 768, ref, 2 - p, mean[p], sd[p], 768, 384), 2e-4f);
}

TEST(InferencePrep, PointmapPostprocessCoversEveryFramePixel) {
    // A network output equal to the column index of the 1024 x 768 map: the
    // resampled X of each frame pixel follows the letterboxed position.
    std::vector<float> out(kx2::kPointmapTensorFloats, 0.f);
    const size_t plane = 1024u * 768u;
    // The first plane holds the column, the second the row and the third a constant. Bilinear
    // sampling reproduces such ramps, so each result shows directly where the map was read.
    for (size_t i = 0; i < plane; ++i) {
        out[i] = static_cast<float>(i % 768);
        out[plane + i] = static_cast<float>(i / 768);
        out[2 * plane + i] = 5.f;
    }
    std::vector<float> pts;
    kx2::pointmap_postprocess(out.data(), 2.f, 800, 400, pts);
    ASSERT_EQ(pts.size(), 800u * 400u * 3u);
    // Pixel (row 200, col 400): letterbox x = (400.5) * 768/800 - 0.5, y = 320 + (200.5) * 384/400 - 0.5.
    const float* p = &pts[(200u * 800u + 400u) * 3u];
    // The column read is 400.5 * 0.96 - 0.5 = 383.98, and dividing by the scale of 2 gives 191.99.
    // The constant 5 becomes 2.5 in the same way.
    EXPECT_NEAR(p[0], (400.5f * 0.96f - 0.5f) / 2.f, 1e-3);
    EXPECT_NEAR(p[1], (320.f + 200.5f * 0.96f - 0.5f) / 2.f, 1e-3);
    EXPECT_FLOAT_EQ(p[2], 2.5f);
    // A scale of 0 must give zeros, not the result of a division by it. pts still holds the points
    // of the previous call, so they have to be overwritten.
    kx2::pointmap_postprocess(out.data(), 0.f, 800, 400, pts);
    for (float v : pts) ASSERT_EQ(v, 0.f);
}

TEST(InferencePrep, LipSegStretchesTheRectangle) {
    Frame f(100, 100, {0, 0, 90});
    // The rectangle is red 180 on a surround of 90. Both the first and the last tensor value must
    // be exactly the 180 colour, so sampling at the edges may not blend in pixels from outside the
    // rectangle.
    f.rect(20, 30, 60, 50, {0, 0, 180});
    std::vector<float> t;
    const int32_t rect[4] = {20, 30, 60, 50};
    kx2::lip_seg_preprocess(f.data(), f.w, f.h, rect, t);
    ASSERT_EQ(t.size(), kx2::kPointmapTensorFloats);
    const float want = (180.f / 255.f - 0.485f) / 0.229f;
    EXPECT_NEAR(t[0], want, 1e-5);
    EXPECT_NEAR(t[1023 * 768 + 767], want, 1e-5);
    // Equal left and right edges make the rectangle empty. The old values must be replaced by
    // zeros; checking every 4099th one is quick and lands on a different column at each step.
    const int32_t empty[4] = {20, 30, 20, 50};
    kx2::lip_seg_preprocess(f.data(), f.w, f.h, empty, t);
    for (size_t i = 0; i < t.size(); i += 4099) ASSERT_EQ(t[i], 0.f);
}

TEST(InferencePrep, HeadCropBilinearMatchesOpenCvInside) {
    const Frame f = noise_frame(1000, 800, 13);
    kx2::HeadCrop crop;
    crop.x0 = 200;
    crop.y0 = 100;
    crop.x1 = 600;  // 400 px span: enlargement
    crop.y1 = 500;
    std::vector<uint8_t> img, mask;
    // A side length of 0 selects the default of 518.
    kx2::extract_head_crop_rgb518(f.data(), f.w, f.h, crop, img, 0, &mask);
    ASSERT_EQ(img.size(), 518u * 518u * 3u);
    cv::Mat roi(cv::Mat(f.h, f.w, CV_8UC3, const_cast<uint8_t*>(f.data())), cv::Rect(200, 100, 400, 400));
    cv::Mat ref;
    cv::resize(as_float_mat(f)(cv::Rect(200, 100, 400, 400)), ref, cv::Size(518, 518), 0, 0, cv::INTER_LINEAR);
    int worst = 0;
    // The two outermost rows and columns are left out: OpenCV repeats the edge of the region it is
    // given, although the frame goes on beyond it.
    for (int r = 2; r < 516; ++r)
        for (int c = 2; c < 516; ++c)
            for (int ch = 0; ch < 3; ++ch) {
                // The reference is in float, so 0.5 is added to round it to the nearest byte. The
                // crop has red first and the frame blue first, hence 2 - ch.
                const int want = static_cast<int>(ref.at<cv::Vec3f>(r, c)[2 - ch] + 0.5f);
                worst = std::max(worst, std::abs(int(img[(r * 518 + c) * 3 + ch]) - want));
            }
    EXPECT_LE(worst, 1);
    for (uint8_t m : mask) ASSERT_EQ(m, 1);
}

TEST(InferencePrep, HeadCropShrinkIsTheBoxMean) {
    const Frame f = noise_frame(1600, 1600, 17);
    kx2::HeadCrop crop;
    crop.x0 = 0;
    crop.y0 = 0;
    // 1554 = 3 * 518, so each output pixel covers exactly nine whole source pixels and INTER_AREA
    // gives their plain mean, with no partly covered pixels to weigh.
    crop.x1 = 1554;  // step 3: box mean of 3 x 3
    crop.y1 = 1554;
    std::vector<uint8_t> img;
    kx2::extract_head_crop_rgb518(f.data(), f.w, f.h, crop, img, 518, nullptr);
    cv::Mat ref;
    cv::resize(cv::Mat(f.h, f.w, CV_8UC3, const_cast<uint8_t*>(f.data()))(cv::Rect(0, 0, 1554, 1554)), ref,
               cv::Size(518, 518), 0, 0, cv::INTER_AREA);
    int worst = 0;
    for (int r = 0; r < 518; ++r)
        for (int c = 0; c < 518; ++c)
            for (int ch = 0; ch < 3; ++ch)
                worst = std::max(worst, std::abs(int(img[(r * 518 + c) * 3 + ch]) - int(ref.at<cv::Vec3b>(r, c)[2 - ch])));
    EXPECT_LE(worst, 1);  // ours truncates, OpenCV rounds
}

TEST(InferencePrep, HeadCropHalfOutsideIsBlackWithMaskZero) {
    Frame f(200, 200, {10, 20, 30});
    kx2::HeadCrop crop;
    // The crop spans 200 frame pixels in 100 output pixels, so the frame begins at output column
    // 50. Column 10 lies near frame x = -79 and column 90 near x = 81.
    crop.x0 = -100;
    crop.y0 = 0;
    crop.x1 = 100;
    crop.y1 = 200;
    std::vector<uint8_t> img, mask;
    kx2::extract_head_crop_rgb518(f.data(), f.w, f.h, crop, img, 100, &mask);
    ASSERT_EQ(img.size(), 100u * 100u * 3u);
    EXPECT_EQ(mask[50 * 100 + 10], 0);
    EXPECT_EQ(img[(50 * 100 + 10) * 3], 0);
    EXPECT_EQ(mask[50 * 100 + 90], 1);
    EXPECT_EQ(img[(50 * 100 + 90) * 3], 30);  // red first
    EXPECT_EQ(img[(50 * 100 + 90) * 3 + 2], 10);
}

TEST(InferencePrep, ZeroSizeHeadBoxUsesOnePixelSpan) {
    Frame f(50, 50, {1, 2, 3});
    f.rect(20, 20, 21, 21, {100, 150, 200});
    // Both corners coincide. compute_head_crop keeps the height of 0, so extract_head_crop_rgb518
    // has to widen the span itself; otherwise the sampling step would be 0.
    kx2::HeadBox hb{20.f, 20.f, 20.f, 20.f, 1.f, 0};
    const kx2::HeadCrop crop = kx2::compute_head_crop(hb, 50, 50, 1.f);
    EXPECT_EQ(crop.height, 0.f);
    std::vector<uint8_t> img;
    kx2::extract_head_crop_rgb518(f.data(), f.w, f.h, crop, img, 0, nullptr);
    ASSERT_EQ(img.size(), 518u * 518u * 3u);
    // The middle of the output shows the single bright pixel at (20, 20), and its red value of 200
    // comes first.
    EXPECT_EQ(img[(259 * 518 + 259) * 3], 200);
}

TEST(InferencePrep, A1TensorIsBytesOverTwoFiftyFive) {
    std::vector<uint8_t> img(518u * 518u * 3u, 0);
    img[0] = 255;
    // Byte 4 is the second channel of the second pixel. It moves to position 1 of plane 1, which
    // starts at 518 * 518 = 268324, and 51 / 255 = 0.2.
    img[4] = 51;
    std::vector<float> t;
    kx2::a1_sapiens2_preprocess(img, t);
    ASSERT_EQ(t.size(), 804972u);
    EXPECT_FLOAT_EQ(t[0], 1.f);
    EXPECT_FLOAT_EQ(t[268324 + 1], 0.2f);
    // An image one byte short still gives a tensor of full size, filled with zeros. The sevens put
    // in beforehand show that nothing old is kept.
    img.pop_back();
    t.assign(3, 7.f);
    kx2::a1_sapiens2_preprocess(img, t);
    ASSERT_EQ(t.size(), 804972u);
    EXPECT_EQ(t[0], 0.f);
}

TEST(InferencePrep, SapiensCropAspectRules) {
    const Frame f = noise_frame(64, 64, 1);
    std::vector<float> t;
    float x0, y0, sx, sy;
    struct Case {
        kx2::PersonBox box;
        float cw, ch;
    };
    kx2::PersonBox wide{0, 0, 100, 100, 1};
    kx2::PersonBox narrow{0, 0, 40, 100, 1};
    kx2::PersonBox exact{0, 0, 75, 100, 1};
    // The crop must have the network's ratio 576 / 768 = 0.75, and it is reached by growing the
    // side that is too short, never by cutting. After the 1.25 margin the square box is 125 wide
    // and grows to 166.67 high; the narrow one is 50 x 125 and grows to 93.75 wide.
    const Case cases[] = {{wide, 125.f, 125.f / 0.75f}, {narrow, 125.f * 0.75f, 125.f}, {exact, 93.75f, 125.f}};
    for (const Case& c : cases) {
        kx2::sapiens_preprocess(f.data(), f.w, f.h, c.box, 1.25f, t, x0, y0, sx, sy);
        ASSERT_EQ(t.size(), kx2::kSapiensTensorFloats);
        // sx and sy are frame pixels per network pixel, so multiplying by the network size gives
        // the crop size back. Column 288 is the middle of the network input and must fall on the
        // middle of the box.
        EXPECT_NEAR(sx * 576.f, c.cw, 1e-3);
        EXPECT_NEAR(sy * 768.f, c.ch, 1e-3);
        EXPECT_NEAR(x0 + sx * 288.f, 0.5f * (c.box.x0 + c.box.x1), 1e-3);
    }
}

TEST(InferencePrep, ArcfaceAlignment) {
    const Frame f = noise_frame(300, 300, 21);
    float kx[5], ky[5], m[6];
    for (int i = 0; i < 5; ++i) {
        // The points are the template moved by (50, 60), so the best fit is a pure shift back: no
        // turn, scale 1 and offsets -50 and -60. m leads from frame to crop.
        kx[i] = kx2::kArcfaceTemplate[i][0] + 50.f;
        ky[i] = kx2::kArcfaceTemplate[i][1] + 60.f;
    }
    ASSERT_TRUE(kx2::arcface_estimate_norm(kx, ky, 112, m));
    EXPECT_NEAR(m[0], 1.f, 1e-5);
    EXPECT_NEAR(m[3], 0.f, 1e-5);
    EXPECT_NEAR(m[2], -50.f, 1e-3);
    EXPECT_NEAR(m[5], -60.f, 1e-3);
    std::vector<float> t;
    ASSERT_TRUE(kx2::arcface_norm_crop_chw(f.data(), f.w, f.h, kx, ky, 112, t));
    // Crop pixel (20, 10) comes from frame pixel (70, 70). Plane 0 is red, which is byte 2 of the
    // frame pixel.
    const uint8_t* px = f.data() + (static_cast<size_t>(60 + 10) * 300 + 50 + 20) * 3;
    EXPECT_NEAR(t[10 * 112 + 20], (px[2] - 127.5f) / 127.5f, 1e-4);
    // Degenerate points: no tensor.
    float same[5] = {10, 10, 10, 10, 10};
    EXPECT_FALSE(kx2::arcface_estimate_norm(same, same, 112, m));
    EXPECT_FALSE(kx2::arcface_norm_crop_chw(f.data(), f.w, f.h, same, same, 112, t));
    // At the border: pixels beyond the frame are -1 in every plane.
    for (int i = 0; i < 5; ++i) {
        // Moving the points 40 to the left places crop column 5 at frame x = -35. Outside pixels
        // count as black, and (0 - 127.5) / 127.5 = -1.
        kx[i] = kx2::kArcfaceTemplate[i][0] - 40.f;
        ky[i] = kx2::kArcfaceTemplate[i][1];
    }
    ASSERT_TRUE(kx2::arcface_norm_crop_chw(f.data(), f.w, f.h, kx, ky, 112, t));
    EXPECT_EQ(t[50 * 112 + 5], -1.f);
    EXPECT_EQ(t[112 * 112 + 50 * 112 + 5], -1.f);
    EXPECT_EQ(t[2 * 112 * 112 + 50 * 112 + 5], -1.f);
}

TEST(InferencePrep, RtmposeCropOfATallBox) {
    const float box[4] = {0.f, 0.f, 100.f, 400.f};
    kx2::RtmposeCrop c;
    ASSERT_TRUE(kx2::rtmpose_crop(box, c));
    // The height decides here: 400 * 1.25 = 500, and 500 * 0.75 = 375 is the width. One step
    // serves both axes, since 375 / 288 = 500 / 384. The left edge is the box centre 50 minus half
    // of 375, so it may lie outside the frame.
    EXPECT_NEAR(c.step * 288, 375.0, 1e-9);
    EXPECT_NEAR(c.step * 384, 500.0, 1e-9);
    EXPECT_NEAR(c.ox, 50.0 - 187.5, 1e-9);
    const float zero[4] = {5.f, 5.f, 5.f, 5.f};
    EXPECT_FALSE(kx2::rtmpose_crop(zero, c));
    const float nan_box[4] = {0.f, 0.f, std::nanf(""), 1.f};
    EXPECT_FALSE(kx2::rtmpose_crop(nan_box, c));
}

/*
 * Checks, on small hand-computed inputs, the steps around tracking at reduced size: shrinking a
 * frame, scaling boxes between sizes, blacking out people, and smoothing a sequence of head boxes.
 * The tests share no state. Frames are packed rows of three-byte pixels, so pixel x, y starts at
 * (y * w + x) * 3. Sequences pair each box with a valid flag of the same index.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/test_util.h"
#include "tracking/track_resolution.h"

using kx2::HeadBox;
using kx2_test::box;

TEST(TrackResolution, Dims) {
    struct Case {
        int w, h, ow, oh;
    };
    // 4096 x 2160 scales to a height of 1012.5 and becomes 1012; 2000 x 1 would give 0.96 and is
    // raised to 2.
    for (const Case& c : {Case{3840, 2160, 1920, 1080}, Case{4096, 2160, 1920, 1012},
                          Case{1920, 1080, 1920, 1080}, Case{2000, 1, 1920, 2}}) {
        int w = 0, h = 0;
        kx2::sapiens_track_dims(c.w, c.h, w, h);
        EXPECT_EQ(w, c.ow);
        EXPECT_EQ(h, c.oh) << c.w << "x" << c.h;
    }
}

TEST(TrackResolution, DownscaleAveragesBlocks) {
    int w = 3840, h = 4;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                px[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>((x % 2) * 10 + y + c);
    // w and h go in as the source size and come back as the new one, with px replaced to match.
    kx2::downscale_for_sapiens_track(px, w, h);
    ASSERT_EQ(w, 1920);
    ASSERT_EQ(h, 2);
    ASSERT_EQ(px.size(), 1920u * 2 * 3);
    // Block of rows 0-1, columns 0-1: (0 + 10 + 1 + 11) / 4 = 5 for channel 0.
    EXPECT_EQ(px[0], 5);
    // Channel 2: (2 + 12 + 3 + 13) / 4 = 7.5, cut to 7, not rounded.
    EXPECT_EQ(px[2], 7);
    // Rows 2-3: (2 + 12 + 3 + 13) / 4 = 7.
    EXPECT_EQ(px[1920 * 3], 7);

    int w2 = 2880, h2 = 1620;
    std::vector<uint8_t> q(static_cast<size_t>(w2) * h2 * 3, 200);
    kx2::downscale_for_sapiens_track(q, w2, h2);
    EXPECT_EQ(w2, 1920);
    EXPECT_EQ(h2, 1080);
    for (uint8_t v : q) ASSERT_EQ(v, 200);  // every block had pixels

    int w3 = 1920, h3 = 2;
    std::vector<uint8_t> r(1920 * 2 * 3, 9);
    kx2::downscale_for_sapiens_track(r, w3, h3);
    EXPECT_EQ(r.size(), 1920u * 2 * 3);
}

TEST(TrackResolution, ScaleBox) {
    kx2::PersonBox b = box(10, 20, 30, 40, 0.7f);
    b.kpt_x[0] = 3;
    const kx2::PersonBox s = kx2::scale_person_box(b, 2.0, 0.5);
    EXPECT_FLOAT_EQ(s.x0, 20);
    EXPECT_FLOAT_EQ(s.x1, 60);
    EXPECT_FLOAT_EQ(s.y0, 10);
    EXPECT_FLOAT_EQ(s.y1, 20);
    // Unscaled although x doubles: has_kpts was not set on this box.
    EXPECT_FLOAT_EQ(s.kpt_x[0], 3);
    EXPECT_FLOAT_EQ(s.score, 0.7f);
}

namespace {
int count_black(const std::vector<uint8_t>& px) {
    int n = 0;
    for (size_t i = 0; i < px.size(); i += 3) n += px[i] == 0 && px[i + 1] == 0 && px[i + 2] == 0;
    return n;
}
}  // namespace

TEST(Blackout, GrownRectanglesAndKeep) {
    const int w = 40, h = 40;
    std::vector<uint8_t> px(w * h * 3, 255);
    // A growth of 0.1 on a 10-pixel box adds 1 pixel per side.
    kx2::blackout_person_boxes(px, w, h, {box(10, 10, 20, 20)}, nullptr, 0.1f);
    EXPECT_EQ(count_black(px), 13 * 13);  // 9 .. 21 both ways
    EXPECT_EQ(px[(9 * w + 9) * 3], 0);
    EXPECT_EQ(px[(22 * w + 22) * 3], 255);

    std::vector<uint8_t> q(w * h * 3, 255);
    const kx2::PersonBox keep = box(10, 10, 20, 20);
    kx2::blackout_person_boxes(q, w, h, {keep}, &keep, 0.1f);
    EXPECT_EQ(count_black(q), 0);

    std::vector<uint8_t> r(w * h * 3, 255);
    kx2::blackout_person_boxes(r, w, h, {keep, box(15, 15, 35, 35)}, &keep, 0.0f);
    EXPECT_EQ(r[(18 * w + 18) * 3], 255);  // inside the keep box
    EXPECT_EQ(r[(25 * w + 25) * 3], 0);
    EXPECT_EQ(r[(18 * w + 25) * 3], 0);   // row crossing keep, right of it

    std::vector<uint8_t> s(w * h * 3, 255);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Neither a NaN corner nor a box wholly outside the frame may paint anything; converting NaN
    // to an integer index would be undefined.
    kx2::blackout_person_boxes(s, w, h, {box(nan, 0, 10, 10), box(100, 100, 120, 120)}, nullptr, 0.1f);
    EXPECT_EQ(count_black(s), 0);
}

TEST(HeadBoxSmoothing, Median3AndGaps) {
    auto hb = [](float x0) {
        HeadBox b;
        b.x0 = x0;
        b.x1 = x0 + 10;
        b.y1 = 10;
        b.score = 1;
        return b;
    };
    std::vector<HeadBox> boxes = {hb(0), hb(50), hb(2)};
    kx2::median3_head_boxes(boxes, {1, 1, 1});
    EXPECT_FLOAT_EQ(boxes[1].x0, 2.f);
    boxes = {hb(0), hb(50), hb(2)};
    // With an invalid neighbour there is no median, and the outlier stays.
    kx2::median3_head_boxes(boxes, {0, 1, 1});
    EXPECT_FLOAT_EQ(boxes[1].x0, 50.f);

    // 12 is the longest gap that may be filled, 13 is left alone. From 0 to 130 over 13 steps
    // gives 10 per frame.
    for (int gap : {12, 13}) {
        std::vector<HeadBox> b(gap + 2);
        std::vector<uint8_t> v(gap + 2, 0);
        b.front() = hb(0);
        b.back() = hb(130);
        b.front().person_index = 4;
        v.front() = v.back() = 1;
        const int filled = kx2::interpolate_head_gaps(b, v, 12);
        if (gap == 12) {
            EXPECT_EQ(filled, 12);
            EXPECT_NEAR(b[1].x0, 10.f, 1e-4);
            EXPECT_EQ(b[1].person_index, 4);
        } else {
            EXPECT_EQ(filled, 0);
        }
    }
    // A gap at the start has no box before it and is not filled.
    std::vector<HeadBox> c = {HeadBox{}, hb(0), hb(1)};
    std::vector<uint8_t> cv = {0, 1, 1};
    EXPECT_EQ(kx2::interpolate_head_gaps(c, cv, 12), 0);
}

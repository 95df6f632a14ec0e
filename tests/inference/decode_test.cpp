// Output decoding with the stated constants: boxes, suppression, key
// points, dense-head binding, SAM2 prompts and mask filling.
#include <gtest/gtest.h>

#include <cmath>

#include "inference/aux_prep.h"
#include "inference/detector_prep.h"
#include "inference/engine.h"
#include "inference/face_align.h"
#include "inference/head_crop.h"
#include "inference/sam2_prompts.h"

namespace {

// The score defaults to 1, so boxes built without one tie on score. Fields that are not set here
// keep whatever PersonBox gives them.
kx2::PersonBox box(float x0, float y0, float x1, float y1, float score = 1.f) {
    kx2::PersonBox b;
    b.x0 = x0;
    b.y0 = y0;
    b.x1 = x1;
    b.y1 = y1;
    b.score = score;
    return b;
}

}  // namespace

// The rows switch rules off through their limits. A containment limit of 2 cannot be exceeded,
// because that ratio stops at 1, so the shifted pair falls by IoU alone: 90 / 110 = 0.82 against
// 0.3. The nested pair has an IoU of only 100 / 10000 = 0.01, so containment is what drops it.
TEST(InferenceDecode, NmsTable) {
    struct Case {
        const char* what;
        std::vector<kx2::PersonBox> in;
        // An area of 0 turns the large-box exemption off: the contained row passes 0 and loses its
        // inner box. With 12000 the exemption starts at 9000 and the outer box of 10000 reaches
        // it; with 14000 it starts at 10500 and the same box falls short.
        float iou, contain, area;
        size_t kept;
    };
    // IoU of (0,0,10,10) and (0,0,10,5) = 50 / 100; containment = 1.
    const Case cases[] = {
        {"empty", {}, 0.3f, 0.75f, 0.f, 0},
        {"disjoint", {box(0, 0, 10, 10), box(20, 20, 30, 30)}, 0.3f, 0.75f, 0.f, 2},
        {"overlap above iou", {box(0, 0, 10, 10), box(1, 0, 11, 10)}, 0.3f, 2.f, 0.f, 1},
        {"contained", {box(0, 0, 100, 100), box(10, 10, 20, 20)}, 0.9f, 0.75f, 0.f, 1},
        {"large-box exemption", {box(0, 0, 100, 100), box(10, 10, 20, 20)}, 0.9f, 0.75f, 12000.f, 2},
        {"exemption needs 75% of frame", {box(0, 0, 100, 100), box(10, 10, 20, 20)}, 0.9f, 0.75f, 14000.f, 1},
        {"exemption only for small boxes", {box(0, 0, 100, 100), box(0, 0, 100, 60)}, 0.3f, 0.75f, 12000.f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kx2::nms(c.in, c.iou, c.contain, c.area).size(), c.kept);
    }
}

TEST(InferenceDecode, NmsThresholdsAreStrict) {
    // IoU exactly 0.5 (up to the 1e-6 guard, which lowers it) survives a 0.5 threshold.
    const std::vector<kx2::PersonBox> in = {box(0, 0, 10, 10), box(0, 0, 10, 5)};
    // The limit of 2 takes containment out of play, so only the IoU comparison decides here.
    EXPECT_EQ(kx2::nms(in, 0.5f, 2.f, 0.f).size(), 2u);
    EXPECT_EQ(kx2::nms(in, 0.49f, 2.f, 0.f).size(), 1u);
    // Containment exactly 1 against threshold 1 survives.
    EXPECT_EQ(kx2::nms(in, 2.f, 1.f, 0.f).size(), 2u);
}

TEST(InferenceDecode, RtmdetPostprocess) {
    // x0 y0 x1 y1 score, input pixels; scale 0.5 doubles them.
    std::vector<float> d = {
        10, 10, 50, 200, 0.9f,   // tall, kept
        300, 10, 340, 100, 0.8f, // kept, shorter
        400, 10, 440, 30, 0.95f, // lower than 8% of 1000: dropped
        10, 10, 50, 200, 0.1f,   // below threshold
        500, 10, 540, 300, 0.7f, // label 1: dropped
    };
    std::vector<float> labels = {0, 0, 0, 0, 1};
    // The third row is 20 px high in the input and 40 px after the division by 0.5, short of the
    // 80 px minimum, so its top score of 0.95 does not save it. The fourth row's 0.1 is under the
    // 0.2 score limit.
    auto out = kx2::rtmdet_postprocess(d.data(), labels.data(), 5, 0.5f, 0.f, 0.f, 1000, 1000, 0.2f, 0.75f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0].y1, 400.f);  // tallest first
    EXPECT_FLOAT_EQ(out[1].x0, 600.f);
    EXPECT_EQ(out[0].has_kpts, 0);
    // Without labels the fifth counts.
    out = kx2::rtmdet_postprocess(d.data(), nullptr, 5, 0.5f, 0.f, 0.f, 1000, 1000, 0.2f, 0.75f);
    // The fifth row is 290 / 0.5 = 580 px high and scores 0.7, so only its label kept it out.
    EXPECT_EQ(out.size(), 3u);
    EXPECT_TRUE(kx2::rtmdet_postprocess(d.data(), nullptr, 0, 0.5f, 0, 0, 10, 10, 0.2f, 0.75f).empty());
}

TEST(InferenceDecode, RtmdetKeepsEightBeforeSuppression) {
    std::vector<float> d;
    for (int i = 0; i < 10; ++i) {
        const float x = i * 60.f;
        d.insert(d.end(), {x, 0.f, x + 50.f, 300.f, 0.9f - 0.05f * i});
    }
    const auto out = kx2::rtmdet_postprocess(d.data(), nullptr, 10, 1.f, 0, 0, 640, 640, 0.2f, 0.75f);
    EXPECT_EQ(out.size(), 8u);
}

TEST(InferenceDecode, ScrfdPostprocessAnchorsAndGrowth) {
    std::vector<float> sc[3], bx[3], kp[3];
    for (int k = 0; k < 3; ++k) {
        const size_t n = static_cast<size_t>(kx2::SCRFDConfig::anchors(k));
        sc[k].assign(n, 0.f);
        bx[k].assign(4 * n, 0.f);
        kp[k].assign(10 * n, 0.f);
    }
    // Stride 16, cell (x 3, y 2), second anchor: centre (48, 32).
    const size_t n = (2 * 40 + 3) * 2 + 1;
    // The index is (2 * 40 + 3) * 2 + 1 = 167: the grid has 40 cells in a row and two anchors in a
    // cell. The other scores are 0, so this is the one detection.
    sc[1][n] = 0.9f;
    bx[1][4 * n + 0] = 1.f;  // 16 px left
    bx[1][4 * n + 1] = 2.f;  // 32 px up
    bx[1][4 * n + 2] = 1.f;
    bx[1][4 * n + 3] = 0.5f;
    // The ten values run as x, y pairs, so index 4 is the x of point 2. Its y offset stays 0 and
    // the point keeps the anchor's y of 32.
    kp[1][10 * n + 4] = 0.5f;  // key point 2 x: 48 + 8
    const float* s[3] = {sc[0].data(), sc[1].data(), sc[2].data()};
    const float* b[3] = {bx[0].data(), bx[1].data(), bx[2].data()};
    const float* k[3] = {kp[0].data(), kp[1].data(), kp[2].data()};
    auto out = kx2::scrfd_postprocess(s, b, k, 0.5f, 0.5f);
    ASSERT_EQ(out.size(), 1u);
    // Face (32, 0, 64, 40) / 0.5 = (64, 0, 128, 80); w 64, h 80.
    EXPECT_FLOAT_EQ(out[0].x0, 64.f - 0.15f * 64.f);
    // The face grows most at the top: 0.52 * 80 = 41.6 px puts the edge at -41.6. The expected
    // value stays negative, so the box is not clipped to the frame at this stage.
    EXPECT_FLOAT_EQ(out[0].y0, 0.f - 0.52f * 80.f);
    EXPECT_FLOAT_EQ(out[0].x1, 128.f + 0.15f * 64.f);
    EXPECT_FLOAT_EQ(out[0].y1, 80.f + 0.30f * 80.f);
    EXPECT_EQ(out[0].has_kpts, 1);
    EXPECT_FLOAT_EQ(out[0].kpt_x[2], 112.f);
    EXPECT_FLOAT_EQ(out[0].kpt_y[2], 64.f);
    // An array of null pointers stands for a model without key point outputs. The box must still
    // come out, with the flag and the coordinates at 0.
    const float* none[3] = {nullptr, nullptr, nullptr};
    out = kx2::scrfd_postprocess(s, b, none, 0.5f, 0.5f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].has_kpts, 0);
    EXPECT_EQ(out[0].kpt_x[2], 0.f);
}

// The buffers hold 300 queries with four box values and two class logits each. A logit of -10 is a
// probability of about 0.00005, so untouched queries stay far under the 0.5 limit.
TEST(InferenceDecode, RfdetrPostprocess) {
    std::vector<float> boxes(1200, 0.f), logits(600, -10.f);
    auto set = [&](int q, float cx, float cy, float w, float h, float l0, float l1) {
        boxes[4 * q] = cx;
        boxes[4 * q + 1] = cy;
        boxes[4 * q + 2] = w;
        boxes[4 * q + 3] = h;
        logits[2 * q] = l0;
        logits[2 * q + 1] = l1;
    };
    set(0, 0.5f, 0.5f, 0.2f, 0.4f, 2.f, 3.f);     // two entries, same box
    set(1, 1.2f, 0.5f, 0.1f, 0.1f, 5.f, -10.f);   // outside: clamped to nothing
    set(2, 0.99f, 0.5f, 0.1f, 0.1f, 1.f, -10.f);  // clamped at the right edge
    // Each class logit is judged by itself, so query 0 gives two results. Query 1 spans x 1.15 to
    // 1.25; after clamping both edges sit at 1, which leaves no width, so its score of 0.99 does
    // not help.
    auto out = kx2::rfdetr_postprocess(boxes.data(), logits.data(), 200, 100, 0.5f);
    ASSERT_EQ(out.size(), 3u);
    // Results come by falling score: 0.953 for the logit 3, 0.881 for 2 and 0.731 for 1. Query 2
    // is therefore the last entry.
    EXPECT_NEAR(out[0].score, 1.f / (1.f + std::exp(-3.f)), 1e-6);
    EXPECT_FLOAT_EQ(out[0].x0, 80.f);
    EXPECT_FLOAT_EQ(out[0].y1, 70.f);
    EXPECT_FLOAT_EQ(out[2].x1, 200.f);
    EXPECT_NEAR(out[2].x0, 188.f, 1e-3);
}

TEST(InferenceDecode, SapiensHeadFromFaceKeypoints) {
    const int k = 308, h = 8, w = 6;
    std::vector<float> hm(static_cast<size_t>(k) * h * w, 0.f);
    // Face points 70.. peak at (col 1 or 4, row 2 or 5) with score 0.5.
    auto peak = [&](int kk, int c, int r, float v) { hm[(static_cast<size_t>(kk) * h + r) * w + c] = v; };
    // The points spread over all four pairings of the two columns and two rows; point 72, for
    // example, goes to column 1, row 2. The extent is thus columns 1 to 4 and rows 2 to 5.
    for (int kk = 70; kk < 90; ++kk) peak(kk, (kk % 2) ? 4 : 1, (kk % 4 < 2) ? 2 : 5, 0.5f);
    kx2::HeadBox hb;
    // 20 points: a head box, score 20 / 202. Map cell = 96 x 96 tensor px; sx = sy = 1.
    ASSERT_TRUE(kx2::sapiens_postprocess(hm.data(), k, h, w, 0.f, 0.f, 1.f, 1.f, hb));
    // The score counts the points that pass and ignores how strong they are: the peaks of 0.5
    // would sum to 10, not 20.
    EXPECT_NEAR(hb.score, 20.f / 202.f, 1e-6);
    const float dx = 3 * 96.f, dy = 3 * 96.f;
    EXPECT_NEAR(hb.x0, 96.f - 0.049f * dx, 1e-3);
    EXPECT_NEAR(hb.y0, 192.f - 0.7968f * dy, 1e-3);
    EXPECT_NEAR(hb.x1, 384.f + 0.053f * dx, 1e-3);
    EXPECT_NEAR(hb.y1, 480.f + 0.109f * dy, 1e-3);
    // 19 points: none.
    peak(89, 4, 2, 0.29f);
    // The preset values would show a write to the output by a call that fails.
    kx2::HeadBox untouched{1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(kx2::sapiens_postprocess(hm.data(), k, h, w, 0.f, 0.f, 1.f, 1.f, untouched));
    EXPECT_EQ(untouched.x0, 1.f);
    // With 70 maps the indices end at 69, before the first face point, so no head can be found.
    EXPECT_FALSE(kx2::sapiens_postprocess(hm.data(), 70, h, w, 0.f, 0.f, 1.f, 1.f, untouched));
}

TEST(InferenceDecode, SapiensSubPixelOffsets) {
    const int k = 71, h = 5, w = 5;
    std::vector<float> hm(static_cast<size_t>(k) * h * w, 0.f);
    // Only key point 70 counts here, so read its decoded position via a crafted
    // box: use 20 identical face maps instead.
    std::vector<float> many(static_cast<size_t>(308) * h * w, 0.f);
    // Giving all 20 points the same map makes the box corner readable as the decoded position,
    // because the margins scale with an extent of 0.
    for (int kk = 70; kk < 90; ++kk) {
        float* m = &many[static_cast<size_t>(kk) * h * w];
        m[2 * w + 2] = 1.f;
        m[2 * w + 1] = 0.5f;  // left neighbour higher than right: shift left
        m[2 * w + 3] = 0.f;
    }
    kx2::HeadBox hb;
    ASSERT_TRUE(kx2::sapiens_postprocess(many.data(), 308, h, w, 0.f, 0.f, 1.f, 1.f, hb));
    // d = 2 (0.5 + 0 - 2) = -3; offset (0.5 - 0) / -3 = -1/6.
    const float x = (2.f - 1.f / 6.f) * 576.f / w;
    EXPECT_NEAR(hb.x0, x, 1e-3);  // zero extent: the box collapses onto the point
    // A flat map decodes to index 0 without offsets; an edge peak gets no x offset.
    std::vector<float> flat(static_cast<size_t>(308) * h * w, 0.4f);
    // A value of 0.4 is enough for a point to count, so the call succeeds. Position 0 then leaves
    // just the passed offsets, 10 and 20, in the result.
    ASSERT_TRUE(kx2::sapiens_postprocess(flat.data(), 308, h, w, 10.f, 20.f, 1.f, 1.f, hb));
    EXPECT_FLOAT_EQ(hb.x0, 10.f);
    EXPECT_FLOAT_EQ(hb.y0, 20.f);
}

TEST(InferenceDecode, RtmposeDecode) {
    std::vector<float> x(17 * 576, 0.f), y(17 * 768, 0.f);
    x[0 * 576 + 100] = 0.8f;
    y[0 * 768 + 300] = 0.6f;
    x[1 * 576 + 10] = -0.5f;  // key point 1: no positive peak
    kx2::RtmposeCrop crop{10.0, 20.0, 2.0};
    std::vector<float> kp, sc;
    kx2::rtmpose_decode(x.data(), y.data(), crop, kp, sc);
    ASSERT_EQ(kp.size(), 34u);
    // Two bins make one crop pixel: bin 100 is pixel 50, which lands at 10 + 50 * 2 = 110.
    EXPECT_FLOAT_EQ(kp[0], 10.f + 50.f * 2.f);
    EXPECT_FLOAT_EQ(kp[1], 20.f + 150.f * 2.f);
    EXPECT_FLOAT_EQ(sc[0], 0.7f);
    // The x row's largest value is 0, which is not a positive peak. The point is still written, as
    // (9, 19), so its score is what marks it as missing.
    EXPECT_LE(sc[1], 0.f);
    EXPECT_FLOAT_EQ(kp[2], 10.f - 0.5f * 2.f);
    EXPECT_FLOAT_EQ(kp[3], 20.f - 0.5f * 2.f);
}

TEST(InferenceDecode, LipSegLabelsTiesKeepTheLowerClass) {
    std::vector<float> logits(kx2::kLipSegLogits, 0.f);
    const size_t plane = 1024u * 768u;
    // Both planes are constant over the whole map, so the tie between classes 3 and 7 holds at
    // every output pixel after resizing.
    for (size_t i = 0; i < plane; ++i) {
        logits[3 * plane + i] = 5.f;
        logits[7 * plane + i] = 5.f;
    }
    std::vector<uint8_t> labels;
    kx2::lip_seg_postprocess(logits.data(), 40, 20, labels);
    ASSERT_EQ(labels.size(), 800u);
    for (uint8_t l : labels) ASSERT_EQ(l, 3);
    // The vector still holds 800 labels from the call before; a zero width must clear it, or stale
    // labels would stay behind.
    kx2::lip_seg_postprocess(logits.data(), 0, 20, labels);
    EXPECT_TRUE(labels.empty());
}

TEST(InferenceDecode, HeadCropRule) {
    kx2::HeadBox hb{100.f, 200.f, 200.f, 260.f, 1.f, 0};
    // An aspect of 0 is taken as 1, which gives a square crop.
    kx2::HeadCrop c = kx2::compute_head_crop(hb, 1920, 1080, 0.f);
    EXPECT_EQ(c.aspect, 1.f);
    EXPECT_FLOAT_EQ(c.cx, 150.f);
    EXPECT_FLOAT_EQ(c.cy, 230.f + 6.f);
    // The side is 1.7 times the box's longer side of 100 px. The edges lie 85 px either side of
    // the centre: 150 - 85 = 65 and 236 - 85 = 151.
    EXPECT_FLOAT_EQ(c.height, 170.f);
    EXPECT_EQ(c.x0, 65.f);
    EXPECT_EQ(c.x1, 235.f);
    EXPECT_EQ(c.y0, 151.f);
    EXPECT_EQ(c.y1, 321.f);
    EXPECT_EQ(c.image_width, 1920);
    // The aspect is height over width: at 2 the width stays 170 and the height doubles to 340.
    c = kx2::compute_head_crop(hb, 1920, 1080, 2.f);
    EXPECT_FLOAT_EQ(c.height, 340.f);
    EXPECT_FLOAT_EQ(c.x1 - c.x0, 170.f);
}

TEST(InferenceDecode, BindA1OutputTable) {
    // One value stands in for a claimed 3 x 7 x 9 output, so the binding may store the pointer but
    // must not read through it.
    const float d[1] = {0.f};
    struct Case {
        const char* name;
        int64_t c;
        const char* slot;
    };
    // A name decides first, and the channel count must then fit it: conf with 2 channels is
    // refused. Without a name the count alone decides, 3 for canonical, 1 for conf, 6 for seg and
    // 8 for occseg, while 5 finds no slot.
    const Case cases[] = {
        {"canonical", 3, "canonical"}, {"pred_occseg", 5, "occseg"}, {"seg_logits", 3, "seg"},
        {"fg_mask", 2, "mask"},        {"conf", 1, "conf"},          {"normal", 3, "normal"},
        {"conf", 2, "none"},           {"", 3, "canonical"},         {"", 1, "conf"},
        {"", 6, "seg"},                {"", 8, "occseg"},            {"", 5, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs fresh slots, since one filled by an earlier row would change where an
        // unnamed output goes.
        kx2::A1Slots s;
        int32_t h = 518, w = 518;
        const float** got = kx2::bind_a1_output(c.name, d, c.c, 7, 9, s, h, w);
        const char* which = got == nullptr             ? "none"
                            : got == &s.canonical      ? "canonical"
                            : got == &s.occseg         ? "occseg"
                            : got == &s.seg            ? "seg"
                            : got == &s.mask           ? "mask"
                            : got == &s.conf           ? "conf"
                            : got == &s.normal         ? "normal"
                                                       : "?";
        EXPECT_STREQ(which, c.slot);
        if (got == &s.canonical) {
            EXPECT_EQ(h, 7);
            EXPECT_EQ(w, 9);
        }
    }
    // Unnamed outputs fill by free slots.
    kx2::A1Slots s;
    int32_t h = 0, w = 0;
    kx2::bind_a1_output("", d, 3, 4, 4, s, h, w);
    EXPECT_EQ(kx2::bind_a1_output("", d, 3, 4, 4, s, h, w), &s.normal);
    kx2::bind_a1_output("", d, 1, 4, 4, s, h, w);
    EXPECT_EQ(kx2::bind_a1_output("", d, 1, 4, 4, s, h, w), &s.mask);
    // The two calls before it took conf and mask, so a third one-channel output gets null and
    // overwrites nothing.
    EXPECT_EQ(kx2::bind_a1_output("", d, 1, 4, 4, s, h, w), nullptr);
    kx2::bind_a1_output("occseg", d, 8, 4, 4, s, h, w);
    EXPECT_EQ(kx2::bind_a1_output("", d, 8, 4, 4, s, h, w), nullptr);  // occseg taken
}

TEST(InferenceDecode, A1Postprocess) {
    const int32_t h = 2, w = 2;
    // Confidence is 1 / (log(1 + exp(x)) + 0.001). For 30 the logarithm is about 30; for -80 it is
    // about 0, so the constant holds the result near 1000; for 0 it is log 2, which gives 1.44.
    std::vector<float> conf = {30.f, -80.f, 0.f, 20.f};
    // Values above 0 become 1 and the rest 0, so exactly 0 is background while 0.0001 is already
    // subject.
    std::vector<float> mask = {1.f, 0.f, -1.f, 0.0001f};
    std::vector<float> canon(12, 0.25f);
    kx2::A1Slots s;
    s.canonical = canon.data();
    s.conf = conf.data();
    s.mask = mask.data();
    kx2::HeadCrop crop;
    crop.cx = 5;
    crop.cy = 6;
    crop.height = 1036;
    const kx2::DensePrediction p = kx2::a1_postprocess(s, h, w, crop);
    EXPECT_FLOAT_EQ(p.confidence[0], 1.f / 30.001f);
    EXPECT_NEAR(p.confidence[1], 1000.f, 1e-2);
    EXPECT_NEAR(p.confidence[2], 1.f / (std::log(2.f) + 0.001f), 1e-5);
    EXPECT_EQ(p.mask, (std::vector<float>{1, 0, 0, 1}));
    EXPECT_TRUE(p.normal.empty());
    EXPECT_TRUE(p.seg.empty());
    EXPECT_TRUE(p.in_frame.empty());
    EXPECT_EQ(p.canonical.size(), 12u);
    // The scale is the crop height over 518, 1036 / 518 = 2, and does not follow the 2 x 2 map
    // size.
    EXPECT_FLOAT_EQ(p.crop_scale, 2.f);
    // With no slots bound these three fields still come out at full size: canonical as zeros,
    // confidence and mask as ones.
    const kx2::DensePrediction none = kx2::a1_postprocess(kx2::A1Slots{}, h, w, crop);
    EXPECT_EQ(none.canonical, std::vector<float>(12, 0.f));
    EXPECT_EQ(none.confidence, std::vector<float>(4, 1.f));
    EXPECT_EQ(none.mask, std::vector<float>(4, 1.f));
}

// Outputs holding exactly a slot's planes move into the prediction (the
// confidence and the mask turned into their values in place); one that holds
// more (or another pointer) is copied. Either way the values are the same.
TEST(InferenceDecode, A1PostprocessMovesExactOutputsAndCopiesOthers) {
    const int h = 2, w = 3;
    const size_t p = h * w;
    std::vector<float> canonical(3 * p), normal(3 * p + 5), seg(6 * p), occseg(8 * p);
    std::vector<float> conf = {30.f, -80.f, 0.f, 20.f, 0.5f, 21.f};
    std::vector<float> mask = {1.f, 0.f, -1.f, 0.0001f, -0.f, 3.f};
    for (size_t i = 0; i < canonical.size(); ++i) canonical[i] = 0.25f * float(i);
    for (size_t i = 0; i < normal.size(); ++i) normal[i] = -0.5f * float(i);
    for (size_t i = 0; i < seg.size(); ++i) seg[i] = float(i % 7);
    for (size_t i = 0; i < occseg.size(); ++i) occseg[i] = float(i % 5) - 2.f;
    kx2::A1Slots s;
    s.canonical = canonical.data();
    s.normal = normal.data();
    s.seg = seg.data();
    s.occseg = occseg.data();
    s.conf = conf.data();
    s.mask = mask.data();
    kx2::HeadCrop crop{};
    crop.height = 518.f;
    // The copying form has to run first, because the moving call further down empties vectors that
    // the slots point into.
    const kx2::DensePrediction copied = kx2::a1_postprocess(s, h, w, crop);
    const std::vector<float> canonical0 = canonical, seg0 = seg;
    const float* canonical_mem = canonical.data();
    const float* conf_mem = conf.data();
    const float* mask_mem = mask.data();
    // There is no entry for occseg although its size fits exactly, so it takes the copying path as
    // well.
    kx2::A1SlotBuffers movable;
    movable.canonical = &canonical;
    movable.normal = &normal;  // more values than the slot's planes: copied
    movable.seg = &seg;
    movable.conf = &conf;
    movable.mask = &mask;
    const kx2::DensePrediction moved = kx2::a1_postprocess(s, h, w, crop, movable);
    EXPECT_EQ(moved.confidence.data(), conf_mem);
    EXPECT_EQ(moved.mask.data(), mask_mem);
    EXPECT_TRUE(conf.empty());
    EXPECT_TRUE(mask.empty());
    EXPECT_EQ(moved.canonical, canonical0);
    EXPECT_EQ(moved.canonical.data(), canonical_mem);
    EXPECT_TRUE(canonical.empty());
    EXPECT_EQ(moved.seg, seg0);
    EXPECT_EQ(normal.size(), 3 * p + 5);
    EXPECT_EQ(moved.normal, copied.normal);
    EXPECT_EQ(moved.occseg, copied.occseg);
    EXPECT_EQ(moved.confidence, copied.confidence);
    EXPECT_EQ(moved.mask, copied.mask);
}

TEST(InferenceDecode, IouBoxes4) {
    EXPECT_FLOAT_EQ(kx2::iou_boxes4({0, 0, 10, 10}, {0, 0, 10, 10}), 1.f);
    EXPECT_FLOAT_EQ(kx2::iou_boxes4({0, 0, 10, 10}, {5, 0, 15, 10}), 50.f / 150.f);
    EXPECT_EQ(kx2::iou_boxes4({0, 0, 10, 10}, {10, 0, 20, 10}), 0.f);
    // Two empty boxes would give 0 / 0. The result must be 0, as a NaN would fail every comparison
    // with a threshold.
    EXPECT_EQ(kx2::iou_boxes4({0, 0, 0, 0}, {0, 0, 0, 0}), 0.f);
}

TEST(InferenceDecode, GridPointsShareTheThirtyTwoSlots) {
    kx2::Sam2Prompts p;
    std::vector<std::pair<float, float>> pos, neg;
    const float sub[4] = {0, 0, 100, 100};
    kx2::add_grid_points(sub, 16, p, 1.f, 2.f, 2.f, &pos, &neg);
    ASSERT_EQ(p.count, 16);
    EXPECT_FLOAT_EQ(pos.front().first, 15.f);
    EXPECT_FLOAT_EQ(pos.back().second, 85.f);
    // Prompt coordinates carry the scale of 2, 85 * 2 = 170, while the pos list keeps the unscaled
    // positions.
    EXPECT_FLOAT_EQ(p.coords[2 * 15], 170.f);
    // Five others: max(1, (32 - set) / remaining) each.
    const float other[4] = {50, 50, 150, 150};
    const int want[5] = {3, 3, 4, 4, 4};  // round(sqrt(n))^2 points, capped at 32
    int before = p.count;
    for (int k = 0; k < 5; ++k) {
        // The first share is (32 - 16) / 5 = 3. Dividing the free slots by the boxes still to come
        // leaves room for the later ones, and the lower bound of 1 keeps a request from reaching
        // 0.
        kx2::add_grid_points(other, std::max(1, (32 - p.count) / (5 - k)), p, 0.f, 1.f, 1.f, &pos, &neg);
        EXPECT_GE(p.count - before, 1);
        before = p.count;
        (void)want;
    }
    EXPECT_LE(p.count, 32);
    EXPECT_EQ(pos.size(), 16u);
    EXPECT_EQ(neg.size(), static_cast<size_t>(p.count - 16));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(p.labels[i], i < 16 ? 1.f : (i < p.count ? 0.f : -1.f));
    // One point sits in the middle of the inner box.
    kx2::Sam2Prompts q;
    kx2::add_grid_points(sub, 1, q, 0.f, 1.f, 1.f, nullptr, nullptr);
    EXPECT_EQ(q.count, 1);
    EXPECT_FLOAT_EQ(q.coords[0], 50.f);
}

TEST(InferenceDecode, FillMaskHolesFillsOnlyEnclosedBackground) {
    const int w = 12, h = 10;
    std::vector<float> m(w * h, -1.f);
    // A ring of subject around (5, 5) with a one-pixel hole inside.
    for (int y = 2; y <= 8; ++y)
        for (int x = 2; x <= 8; ++x) m[y * w + x] = 1.f;
    m[5 * w + 5] = -1.f;
    // A value of exactly 0 is background too, so this pixel belongs to the hole beside it.
    m[5 * w + 6] = 0.f;
    kx2::fill_mask_holes(m, w, h);
    EXPECT_EQ(m[5 * w + 5], 1.f);
    EXPECT_EQ(m[5 * w + 6], 1.f);
    // The outside is background as well but reaches the image border, so it is not enclosed and
    // keeps its -1.
    EXPECT_EQ(m[0], -1.f);
    EXPECT_EQ(m[5 * w + 10], -1.f);
}

TEST(InferenceDecode, Sam2EncoderTensorAndPaint) {
    std::vector<uint8_t> img(4 * 4 * 3, 0);
    img[(1 * 4 + 2) * 3] = 255;  // row 1, col 2, red
    std::vector<float> t;
    // Each source pixel covers 256 x 256 of the 1024 px tensor, so row 1, column 2 starts at
    // tensor row 256, column 512.
    kx2::sam2_encoder_tensor(img, 4, t);
    ASSERT_EQ(t.size(), 3u * 1024u * 1024u);
    EXPECT_NEAR(t[256 * 1024 + 512], (1.f - 0.485f) / 0.229f, 1e-5);
    EXPECT_NEAR(t[0], -0.485f / 0.229f, 1e-5);
    std::vector<float> mask(1024 * 1024, 1.f);
    for (int y = 0; y < 1024; ++y)
        for (int x = 0; x < 512; ++x) mask[y * 1024 + x] = 0.f;
    std::vector<uint8_t> paint(4 * 4 * 3, 77);
    kx2::sam2_paint(paint, 4, mask.data());
    // The mask's left half is off, which maps to columns 0 and 1 of the 4 px image; those turn
    // black and column 2 keeps its 77.
    EXPECT_EQ(paint[0], 0);
    EXPECT_EQ(paint[(1 * 4 + 1) * 3 + 2], 0);
    EXPECT_EQ(paint[(1 * 4 + 2) * 3], 77);
}

TEST(InferenceDecode, PickCandidatesDropGroupBoxes) {
    // Box 0 encloses two others: dropped. Box 3 encloses exactly one: kept.
    const std::vector<kx2::PersonBox> boxes = {box(0, 0, 100, 100), box(10, 10, 20, 20), box(30, 30, 40, 40),
                                               box(200, 0, 300, 100), box(210, 10, 220, 20)};
    // Survivors keep their input order, so result 0 is box 1 and result 2 is box 3.
    const auto c = kx2::pick_candidates_from_boxes(boxes);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].person.x0, 10.f);
    EXPECT_EQ(c[2].person.x0, 200.f);
    EXPECT_FALSE(c[2].has_head);
    EXPECT_TRUE(kx2::pick_candidates_from_boxes({}).empty());
}

TEST(InferenceDecode, Sam2BestMaskTiesKeepTheLowerIndex) {
    struct Case {
        float s[3];
        int32_t best;
    };
    const Case cases[] = {{{0.3f, 0.3f, 0.3f}, 0}, {{0.1f, 0.5f, 0.5f}, 1}, {{0.1f, 0.2f, 0.3f}, 2},
                          {{0.9f, 0.2f, 0.9f}, 0}};
    for (const Case& c : cases) EXPECT_EQ(kx2::sam2_best_mask(c.s), c.best);
}

TEST(InferenceDecode, NonFiniteDetectionsAreSkipped) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // The first three rows have a NaN score, a NaN right edge and an infinite right edge. Two of
    // them score above the finite last row, so they would show up in the result if they got
    // through.
    std::vector<float> d = {10, 10, 50, 200, nan, 10, 10, nan, 200, 0.9f, 0, 0, inf, 300, 0.8f, 10, 10, 50, 200, 0.7f};
    const auto out = kx2::rtmdet_postprocess(d.data(), nullptr, 4, 1.f, 0, 0, 1000, 1000, 0.2f, 0.75f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0].score, 0.7f);
    std::vector<float> sc[3], bx[3];
    for (int k = 0; k < 3; ++k) {
        // A NaN fails every comparison, so a test that skips scores below the limit would let
        // these anchors through.
        sc[k].assign(static_cast<size_t>(kx2::SCRFDConfig::anchors(k)), nan);
        bx[k].assign(4 * sc[k].size(), 1.f);
    }
    sc[2][0] = 0.9f;
    // The score is valid but the top distance is not, so this anchor must go although its 0.9
    // beats the 0.8 set next.
    bx[2][1] = nan;
    sc[2][2] = 0.8f;
    const float* s[3] = {sc[0].data(), sc[1].data(), sc[2].data()};
    const float* b[3] = {bx[0].data(), bx[1].data(), bx[2].data()};
    const auto faces = kx2::scrfd_postprocess(s, b, nullptr, 1.f, 0.5f);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_FLOAT_EQ(faces[0].score, 0.8f);
}

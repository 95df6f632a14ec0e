/*
 * Checks the steps on either side of the network: scaling a frame into a padded 640 x 640 planar
 * input, turning the output tensors into a short list of detections, and mapping points back to
 * frame pixels. Decoding is tested on hand-made tensors whose values tell which anchor they came
 * from. The last test joins the steps by running small fixture models through the engine's shared
 * session and decoding what comes out. That session must have a model loaded before inference, and
 * the test empties it before and after.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/onnx_session.h"
#include "tests/tracking/test_util.h"
#include "tracking/kadrix_decode.h"
#include "tracking/kadrix_engine.h"
#include "tracking/kadrix_letterbox.h"

using kx2::KadrixResult;

namespace {

// The three network outputs as flat arrays with their shapes, n anchors each. Shapes and arrays
// are separate public fields, so a test can make them disagree before calling run.
struct Tensors {
    std::vector<float> boxes, scores, params;
    std::vector<int64_t> bs, ss, ps;
    int P;
    explicit Tensors(int n, int p = 413) : P(p) {
        boxes.assign(static_cast<size_t>(n) * 4, 0.f);
        scores.assign(n, 0.f);
        params.assign(static_cast<size_t>(n) * p, 0.f);
        bs = {1, n, 4};
        ss = {1, n, 1};
        ps = {1, n, p};
    }
    void set(int i, float x0, float y0, float x1, float y1, float s) {
        boxes[4 * i] = x0;
        boxes[4 * i + 1] = y0;
        boxes[4 * i + 2] = x1;
        boxes[4 * i + 3] = y1;
        scores[i] = s;
        // Each parameter encodes its anchor and column, so a result shows where it came from:
        // anchor 2, column 5 holds 2005.
        for (int k = 0; k < P; ++k) params[static_cast<size_t>(i) * P + k] = static_cast<float>(i * 1000 + k);
    }
    int run(float thr, std::vector<KadrixResult>& r) const {
        return kx2::KadrixPostprocessAll(boxes, bs, scores, ss, params, ps, thr, r);
    }
};

}  // namespace

TEST(KadrixDecode, ThresholdNmsAndOrder) {
    Tensors t(3);
    t.set(0, 0, 0, 10, 10, 0.5f);   // exactly the threshold: kept
    t.set(1, 0, 0, 10, 10, 0.4f);   // below
    t.set(2, 100, 100, 110, 110, 0.9f);
    std::vector<KadrixResult> r;
    ASSERT_EQ(t.run(0.5f, r), 2);
    EXPECT_FLOAT_EQ(r[0].score, 0.9f);
    // The best result must carry the parameters of anchor 2, so they have to move along with the
    // box and score when results are sorted.
    EXPECT_FLOAT_EQ(r[0].params[5], 2005.f);
    EXPECT_TRUE(r[1].valid);

    // IoU exactly 0.3 keeps both; above it only the better one.
    Tensors u(2);
    u.set(0, 0, 0, 10, 10, 0.9f);
    u.set(1, 0, 0, 10, 3, 0.8f);  // inter 30, union 100 + 30 - 30 = 100 -> 0.3
    ASSERT_EQ(u.run(0.1f, r), 2);
    // The intersection is now 31 and the union 100 + 31 - 31 = 100, so the overlap of 0.31 is over
    // the limit and the weaker box goes.
    u.set(1, 0, 0, 10, 3.1f, 0.8f);
    ASSERT_EQ(u.run(0.1f, r), 1);

    // Twelve separated detections: the eight best, in descending order.
    Tensors w(12);
    // Boxes 10 wide at steps of 20 never overlap, so only the cap of eight removes any. Scores
    // rise with i from 0.2 to 0.75, so the results run from anchor 11 down to anchor 4, which has
    // 0.4.
    for (int i = 0; i < 12; ++i) w.set(i, 20.f * i, 0, 20.f * i + 10, 10, 0.2f + 0.05f * i);
    ASSERT_EQ(w.run(0.1f, r), 8);
    for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(r[k].score, 0.2f + 0.05f * (11 - k));

    // Degenerate boxes never suppress each other.
    Tensors z(2);
    // Both boxes have no area, so intersection and union are zero and a plain division would be 0
    // / 0.
    z.set(0, 5, 5, 5, 5, 0.9f);
    z.set(1, 5, 5, 5, 5, 0.8f);
    EXPECT_EQ(z.run(0.1f, r), 2);
}

TEST(KadrixDecode, ParamWidthsAndShapes) {
    // A result holds columns up to 412 whatever the model's width: with 420 the surplus is
    // dropped, and with 400 the missing columns read as 0.
    for (int P : {420, 400}) {
        Tensors t(1, P);
        t.set(0, 0, 0, 10, 10, 0.9f);
        std::vector<KadrixResult> r;
        ASSERT_EQ(t.run(0.5f, r), 1);
        EXPECT_FLOAT_EQ(r[0].params[399], 399.f);
        EXPECT_FLOAT_EQ(r[0].params[412], P == 420 ? 412.f : 0.f);
    }
    std::vector<KadrixResult> r;
    {
        Tensors t(2);
        t.set(0, 0, 0, 10, 10, 0.9f);
        t.bs = {2, 4};  // two-dimensional forms decode too
        t.ss = {2, 1};
        t.ps = {2, 413};
        EXPECT_EQ(t.run(0.5f, r), 1);
        // A box needs four coordinates, so a last dimension of 3 is refused, as is a shape with no
        // anchor dimension.
        t.bs = {2, 3};
        EXPECT_EQ(t.run(0.5f, r), 0);
        t.bs = {2};
        EXPECT_EQ(t.run(0.5f, r), 0);
    }
    {
        // The three outputs must agree on the anchor count.
        Tensors t(2);
        t.set(0, 0, 0, 10, 10, 0.9f);
        t.set(1, 50, 0, 60, 10, 0.9f);
        t.ss = {1, 3, 1};
        EXPECT_EQ(t.run(0.5f, r), 0);
        t.ss = {1, 2, 1};
        t.ps = {1, 1, 413};
        EXPECT_EQ(t.run(0.5f, r), 0);
        // Arrays shorter than their shapes decode to nothing.
        t.ps = {1, 2, 413};
        // One row of 413 where the shape promises 2 x 413 = 826, so trusting the shape would read
        // past the end.
        t.params.resize(413);
        EXPECT_EQ(t.run(0.5f, r), 0);
        EXPECT_TRUE(r.empty());
    }
}

TEST(Letterbox, GeometryAndPadding) {
    struct Case {
        int w, h;
        float a;
        int nw, nh, px, py;
    };
    // 1920 x 1080 scales by 640 / 1920 = 1/3 to 640 x 360, leaving (640 - 360) / 2 = 140 rows
    // above. With pixel aspect 2, a width of 960 counts as 1920 and gives the same result. 641 x
    // 640 leaves a single spare row, and half of it rounds down to 0.
    for (const Case& c : {Case{1920, 1080, 1.f, 640, 360, 0, 140}, Case{1080, 1920, 1.f, 360, 640, 140, 0},
                          Case{960, 1080, 2.f, 640, 360, 0, 140}, Case{500, 500, 1.f, 640, 640, 0, 0},
                          Case{641, 640, 1.f, 640, 639, 0, 0}}) {
        int nw = 0, nh = 0;
        const kx2::LetterboxInfo info = kx2::letterbox_geometry(c.w, c.h, 640, c.a, &nw, &nh);
        EXPECT_EQ(nw, c.nw) << c.w << "x" << c.h;
        EXPECT_EQ(nh, c.nh) << c.w << "x" << c.h;
        EXPECT_EQ(info.pad_x, c.px);
        EXPECT_EQ(info.pad_y, c.py);
    }
    const kx2::LetterboxInfo info = kx2::letterbox_geometry(1920, 1080, 640, 1.f);
    EXPECT_FLOAT_EQ(info.scale, 1.f / 3.f);

    // 8-bit white frame: content 1.0, padding 127/255.
    const int w = 64, h = 36;
    std::vector<uint8_t> bgr(w * h * 3, 255), argb;
    kx2::bgr_to_argb8(bgr.data(), w, h, argb);
    std::vector<float> out;
    // The stride is in bytes, hence w * 4 here, w * 8 for 16-bit and w * 16 for float pixels. The
    // 64 x 36 frame grows tenfold to 640 x 360 and fills rows 140 to 499, so rows 10 and 600 are
    // padding and row 320 is content.
    const kx2::LetterboxInfo li = kx2::LetterboxPreprocess(argb.data(), w, h, w * 4, 640, out, 1.f);
    ASSERT_EQ(out.size(), 3u * 640 * 640);
    EXPECT_FLOAT_EQ(li.pad_y, 140.f);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(out[c * 640 * 640 + 10 * 640 + 320], 127.f / 255.f, 1e-6);
        EXPECT_NEAR(out[c * 640 * 640 + 600 * 640 + 320], 127.f / 255.f, 1e-6);
        EXPECT_NEAR(out[c * 640 * 640 + 320 * 640 + 320], 1.f, 1e-5);
    }
    // 16-bit at 32768 and float at 1.5 both reach 1.0.
    std::vector<uint16_t> px16(w * h * 4, 32768);
    kx2::LetterboxPreprocess(px16.data(), w, h, w * 8, 640, out, 1.f);
    EXPECT_NEAR(out[320 * 640 + 320], 1.f, 1e-5);
    std::vector<float> pxf(w * h * 4, 1.5f);
    kx2::LetterboxPreprocess(pxf.data(), w, h, w * 16, 640, out, 1.f);
    EXPECT_NEAR(out[320 * 640 + 320], 1.f, 1e-6);
}

TEST(Letterbox, ColourOrderAndMapBack) {
    const int w = 32, h = 32;
    std::vector<uint8_t> bgr(w * h * 3);
    for (int i = 0; i < w * h; ++i) {
        bgr[3 * i] = 10;       // blue
        bgr[3 * i + 1] = 100;  // green
        bgr[3 * i + 2] = 200;  // red
    }
    std::vector<uint8_t> argb;
    kx2::bgr_to_argb8(bgr.data(), w, h, argb);
    EXPECT_EQ(argb[0], 255);
    EXPECT_EQ(argb[1], 200);
    std::vector<float> out;
    kx2::LetterboxPreprocess(argb.data(), w, h, w * 4, 640, out, 1.f);
    // The output is planar in the order red, green, blue, each plane 640 * 640 long. Three
    // different values make any swap visible.
    EXPECT_NEAR(out[320 * 640 + 320], 200.f / 255.f, 1e-4);
    EXPECT_NEAR(out[640 * 640 + 320 * 640 + 320], 100.f / 255.f, 1e-4);
    EXPECT_NEAR(out[2 * 640 * 640 + 320 * 640 + 320], 10.f / 255.f, 1e-4);

    const kx2::LetterboxInfo info = kx2::letterbox_geometry(1920, 1080, 640, 1.f);
    float x, y;
    kx2::letterbox_to_frame(info, 5.f, 50.f, x, y);  // top padding
    EXPECT_FLOAT_EQ(y, 0.f);
    // Unclamped, x would be 640.4 * 3 - 0.5 = 1920.7 and y would be 460.5 * 3 - 0.5 = 1381, so
    // both stop at the last pixel.
    kx2::letterbox_to_frame(info, 639.9f, 600.f, x, y);
    EXPECT_FLOAT_EQ(x, 1919.f);
    EXPECT_FLOAT_EQ(y, 1079.f);
    kx2::letterbox_to_frame(info, 320.f, 320.f, x, y);
    // Pixel centres lie at half positions, so 0.5 is added before scaling and taken off after: x
    // is 961, and y, with 140 rows of padding removed, is 541.
    EXPECT_NEAR(x, (320.5f * 3.f) - 0.5f, 1e-3);
    EXPECT_NEAR(y, (180.5f * 3.f) - 0.5f, 1e-3);
    // Comparisons with NaN are false, so a simple clamp could let it through; the mapping must
    // give 0 instead.
    kx2::letterbox_to_frame(info, std::nanf(""), std::nanf(""), x, y);
    EXPECT_EQ(x, 0.f);
    EXPECT_EQ(y, 0.f);
}

TEST(KadrixInference, OutputsSortedByLastDimension) {
    if (std::string(KX2_TEST_ORT_LIB).empty()) GTEST_SKIP() << "no ONNX Runtime configured";
    hostweave::ml::set_runtime_library_override(KX2_TEST_ORT_LIB);
    const std::string dir = kx2_test::fixture_dir() + "/tracking_standin/";
    hostweave::OnnxSession& s = kadrix_engine::detail::session();
    std::vector<float> input(3 * 640 * 640, 0.5f);
    std::vector<float> b, sc, p;
    std::vector<int64_t> bs, ss, ps;
    // An earlier test may have left a model in the shared session, and the next check needs it
    // empty.
    s.shutdown();
    EXPECT_FALSE(kadrix_engine::run_inference(input, b, bs, sc, ss, p, ps));  // nothing loaded
    // A white square head in the middle of a grey frame.
    for (int c = 0; c < 3; ++c)
        for (int y = 300; y < 340; ++y)
            for (int x = 300; x < 340; ++x) input[c * 640 * 640 + y * 640 + x] = 1.f;
    ASSERT_TRUE(s.load(dir + "bad/core_extra_output.onnx", false)) << s.last_error;
    ASSERT_TRUE(kadrix_engine::run_inference(input, b, bs, sc, ss, p, ps));
    // This model has an output too many, so position cannot identify the tensors; boxes and
    // parameters are known by their last dimensions, 4 and 413.
    EXPECT_EQ(bs, (std::vector<int64_t>{1, 2, 4}));
    EXPECT_EQ(ps, (std::vector<int64_t>{1, 2, 413}));
    std::vector<kx2::KadrixResult> r;
    ASSERT_EQ(kx2::KadrixPostprocessAll(b, bs, sc, ss, p, ps, 0.5f, r), 1);
    // The white square covers pixels 300 to 339, so the box runs from 300 to the outer edge at
    // 340, and 320 is its centre.
    EXPECT_FLOAT_EQ(r[0].box[0], 300.f);
    EXPECT_FLOAT_EQ(r[0].box[3], 340.f);
    EXPECT_FLOAT_EQ(r[0].params[409], 320.f);
    EXPECT_FLOAT_EQ(r[0].params[412], 200.f);
    ASSERT_TRUE(s.load(dir + "bad/core_no_params.onnx", false)) << s.last_error;
    // The model loads, yet inference must fail when no output has the parameters' shape.
    EXPECT_FALSE(kadrix_engine::run_inference(input, b, bs, sc, ss, p, ps));
    s.shutdown();
}

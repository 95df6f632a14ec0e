// Applying a reshape field to an image and drawing its guide overlay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "beauty/reshape_apply.h"
#include "src/parallel_range.h"

using namespace kx2;
using hostweave::ImageBuf;
using hostweave::Pixel;

namespace {

struct Image {
    std::vector<Pixel> pixels;
    ImageBuf buf;
    Image(int w, int h, int stride_extra = 3) : pixels(static_cast<size_t>((w + stride_extra) * h)) {
        buf = ImageBuf::wrap(pixels.data(), w, h, w + stride_extra);
    }
    Pixel& at(int x, int y) { return buf.at(x, y); }
};

// A smooth, non-symmetric test picture.
void paint(Image& im) {
    for (int y = 0; y < im.buf.height; ++y)
        for (int x = 0; x < im.buf.width; ++x) {
            Pixel& p = im.at(x, y);
            p.r = static_cast<float>(std::sin(0.31 * x) + 0.02 * y);
            p.g = static_cast<float>(std::cos(0.17 * y) * 0.5 + 0.01 * x);
            p.b = static_cast<float>(0.003 * x * y);
            p.a = static_cast<float>(0.5 + 0.25 * std::sin(0.2 * (x + y)));
        }
}

ReshapeField field_of(int w, int h, float dx, float dy) {
    ReshapeField f;
    f.width = w;
    f.height = h;
    f.offsets.assign(static_cast<size_t>(w * h * 2), 0.f);
    for (size_t i = 0; i < f.offsets.size(); i += 2) {
        f.offsets[i] = dx;
        f.offsets[i + 1] = dy;
    }
    return f;
}

bool same(const Pixel& a, const Pixel& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Keys' cubic with a = -0.75, replicated edges: the reference the
// application's bicubic resampling must match.
float cubic_w(double t) {
    const double A = -0.75;
    t = std::abs(t);
    if (t <= 1.0) return static_cast<float>(((A + 2) * t - (A + 3)) * t * t + 1);
    if (t < 2.0) return static_cast<float>(((A * t - 5 * A) * t + 8 * A) * t - 4 * A);
    return 0.f;
}

Pixel bicubic_reference(const std::vector<Pixel>& src, int w, int h, double x, double y) {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    double acc[4] = {0, 0, 0, 0};
    for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i) {
            const int xx = std::min(w - 1, std::max(0, x0 + i)), yy = std::min(h - 1, std::max(0, y0 + j));
            const double wgt = cubic_w(fx - i) * cubic_w(fy - j);
            const Pixel& p = src[static_cast<size_t>(yy * w + xx)];
            acc[0] += wgt * p.r;
            acc[1] += wgt * p.g;
            acc[2] += wgt * p.b;
            acc[3] += wgt * p.a;
        }
    return Pixel{static_cast<float>(acc[0]), static_cast<float>(acc[1]), static_cast<float>(acc[2]),
                 static_cast<float>(acc[3])};
}

}  // namespace

TEST(ReshapeApply, ZeroFieldLeavesTheImageUnchanged) {
    Image im(37, 23);
    paint(im);
    const std::vector<Pixel> before = im.pixels;
    apply_reshape_field(im.buf, field_of(37, 23, 0.f, 0.f), false);
    for (size_t i = 0; i < before.size(); ++i) ASSERT_TRUE(same(before[i], im.pixels[i])) << i;
}

TEST(ReshapeApply, MatchesBruteForceBicubic) {
    const int w = 41, h = 29;
    Image im(w, h);
    paint(im);
    std::vector<Pixel> src(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[static_cast<size_t>(y * w + x)] = im.at(x, y);
    ReshapeField f = field_of(w, h, 0.f, 0.f);
    // Offsets on the resampler's 1/32 sub-pixel lattice, some beyond the edge.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y * w + x) * 2;
            f.offsets[i] = static_cast<float>(((x * 7 + y * 3) % 97 - 48) / 16.0);
            f.offsets[i + 1] = static_cast<float>(((x * 5 + y * 11) % 89 - 44) / 32.0);
        }
    apply_reshape_field(im.buf, f, false);
    double worst = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y * w + x) * 2;
            const Pixel ref = bicubic_reference(src, w, h, x + f.offsets[i], y + f.offsets[i + 1]);
            const Pixel& got = im.at(x, y);
            worst = std::max({worst, double(std::abs(ref.r - got.r)), double(std::abs(ref.g - got.g)), double(std::abs(ref.b - got.b)),
                              double(std::abs(ref.a - got.a))});
        }
    EXPECT_LT(worst, 2e-4);
}

// Only the box of moved pixels is resampled. The same local warp with a
// vanishing offset (1e-30 adds nothing to a coordinate) in two far corners,
// which makes the box the whole frame, is the plain whole-frame path: both
// give the same bytes, in both row orders.
TEST(ReshapeApply, MovedBoxGivesWhatTheWholeFrameGives) {
    const int w = 57, h = 43;
    for (const bool flip : {false, true}) {
        Image local(w, h), whole(w, h);
        paint(local);
        paint(whole);
        ReshapeField f = field_of(w, h, 0.f, 0.f);
        for (int y = 14; y < 31; ++y)
            for (int x = 20; x < 41; ++x) {
                const size_t i = static_cast<size_t>(y * w + x) * 2;
                f.offsets[i] = static_cast<float>(std::sin(0.3 * x) * 2.7);
                f.offsets[i + 1] = static_cast<float>(std::cos(0.2 * y) * -1.9);
            }
        ReshapeField g = f;
        g.offsets[0] = 1e-30f;
        g.offsets[g.offsets.size() - 1] = 1e-30f;
        apply_reshape_field(local.buf, f, flip);
        apply_reshape_field(whole.buf, g, flip);
        int moved = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                ASSERT_EQ(0, std::memcmp(&local.at(x, y), &whole.at(x, y), sizeof(Pixel))) << x << "," << y;
                moved += (y >= 14 && y < 31 && x >= 20 && x < 41) ? 1 : 0;
            }
        EXPECT_GT(moved, 300);
    }
}

// Rows are scanned for moving pixels runs of pixels at a time. A few lone
// moving pixels (at and beside the ends of the runs, at the rows' ends),
// offsets of -0, infinity and not-a-number (which move nothing) in runs of
// their own and beside moving ones, in odd widths: the same bytes as the
// whole frame resampled (a vanishing offset in two far corners), in both
// row orders.
TEST(ReshapeApply, LoneMovingPixelsAreInTheMovedBox) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (const int w : {5, 8, 9, 16, 17, 31, 40}) {
        const int h = 7;
        for (int lone = 0; lone < w; ++lone)
          for (int which = 0; which < 3; ++which)
            for (const bool flip : {false, true}) {
                SCOPED_TRACE(testing::Message() << "width " << w << " moving x " << lone << " case " << which
                                                << " flip " << flip);
                Image local(w, h), whole(w, h);
                paint(local);
                paint(whole);
                ReshapeField f = field_of(w, h, 0.f, 0.f);
                auto set = [&](int x, int y, float dx, float dy) {
                    f.offsets[static_cast<size_t>(y * w + x) * 2] = dx;
                    f.offsets[static_cast<size_t>(y * w + x) * 2 + 1] = dy;
                };
                for (int x = 0; x < w; ++x) set(x, 1, x % 2 ? -0.f : inf, x % 3 ? nan : -0.f);  // nothing moves
                // One moving pixel a case, so that the box is that pixel alone.
                if (which == 0) set(lone, 2, 0.f, 0.75f);
                if (which == 1) set(w - 1 - lone, 4, -0.5f, 0.f);
                if (which == 2) {
                    set(lone, 5, nan, 0.f);
                    set((lone + 1) % w, 5, 0.f, -inf);
                    set((lone + 2) % w, 5, 0.f, 1.25f);
                }
                ReshapeField g = f;
                g.offsets[0] = 1e-30f;
                g.offsets[g.offsets.size() - 1] = 1e-30f;
                apply_reshape_field(local.buf, f, flip);
                apply_reshape_field(whole.buf, g, flip);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        ASSERT_EQ(0, std::memcmp(&local.at(x, y), &whole.at(x, y), sizeof(Pixel))) << x << "," << y;
                // The moving pixel did move.
                Image still(w, h);
                paint(still);
                const int mx = which == 0 ? lone : (which == 1 ? w - 1 - lone : (lone + 2) % w);
                const int row = which == 0 ? 2 : (which == 1 ? 4 : 5), my = flip ? h - 1 - row : row;
                EXPECT_FALSE(same(local.at(mx, my), still.at(mx, my)));
            }
    }
}

TEST(ReshapeApply, SamplesBeyondTheEdgeTakeTheEdgePixel) {
    Image im(16, 8);
    paint(im);
    std::vector<Pixel> first_column;
    for (int y = 0; y < 8; ++y) first_column.push_back(im.at(0, y));
    apply_reshape_field(im.buf, field_of(16, 8, -1000.f, 0.f), false);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_NEAR(im.at(x, y).r, first_column[static_cast<size_t>(y)].r, 1e-6);
}

TEST(ReshapeApply, FlippedRowsMoveContentUpOnTheDisplayedFrame) {
    const int w = 8, h = 64;
    Image im(w, h);
    // Memory rows run bottom-up: displayed row Y is memory row h - 1 - Y.
    const int shown_row = 40;
    for (int x = 0; x < w; ++x) im.at(x, h - 1 - shown_row).r = 1.f;
    apply_reshape_field(im.buf, field_of(w, h, 0.f, 10.f), true);
    for (int Y = 0; Y < h; ++Y) {
        const float v = im.at(3, h - 1 - Y).r;
        if (Y == shown_row - 10)
            EXPECT_NEAR(v, 1.f, 1e-5);
        else
            EXPECT_NEAR(v, 0.f, 1e-5) << Y;
    }
}

// Bottom-up rows: the frame is the one the top-down resampling of the
// turned-over picture gives, turned back, to the byte. The fields read rows
// far from their own in opposite directions in different bands (so that
// every part of the row loop finds its own lowest and highest row), in odd
// sizes and on 1, 2, 3 and 8 threads, each after a call on another picture
// so that the kept planes hold other rows than this picture's.
TEST(ReshapeApply, FlippedRowsGiveTheTurnedOverTopDownFrame) {
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (const int w : {19, 64}) {
            for (const int h : {37, 131, 301}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, " << w << " x " << h);
                ReshapeField f = field_of(w, h, 0.f, 0.f);
                for (int y = 0; y < h; ++y)
                    for (int x = 2; x < w - 3; ++x) {
                        const size_t i = static_cast<size_t>(y * w + x) * 2;
                        f.offsets[i] = static_cast<float>(std::sin(0.4 * x + y) * 1.3);
                        // The top third reads towards the bottom, the bottom
                        // third towards the top, the middle a little.
                        f.offsets[i + 1] = y < h / 3 ? 0.45f * static_cast<float>(h - y) - 2.f
                                           : y >= 2 * h / 3 ? -0.4f * static_cast<float>(y) + 1.5f
                                                            : static_cast<float>(std::cos(0.3 * x) * 0.7);
                    }
                Image other(w, h), up(w, h), down(w, h);
                for (Pixel& p : other.pixels) p = Pixel{7.f, -7.f, 3.f, 1.f};
                apply_reshape_field(other.buf, f, true);
                paint(up);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) down.at(x, y) = up.at(x, h - 1 - y);
                apply_reshape_field(up.buf, f, true);
                apply_reshape_field(down.buf, f, false);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        ASSERT_EQ(0, std::memcmp(&up.at(x, y), &down.at(x, h - 1 - y), sizeof(Pixel)))
                            << x << "," << y;
            }
        }
    }
    hostweave::SetParallelRangeLimit(0);
}

// A head moving from frame to frame: the moved box grows, shrinks, changes
// shape and outgrows every earlier one, in odd sizes and both row orders.
// Every frame is the one a thread that never warped before gives (its kept
// planes fresh), to the byte.
TEST(ReshapeApply, MovedBoxesOfChangingSizesGiveWhatAFreshThreadGives) {
    const int w = 83, h = 61;
    struct Box {
        int x0, y0, x1, y1;
    };
    const Box boxes[] = {{20, 14, 41, 31}, {22, 15, 40, 30}, {5, 30, 78, 33}, {30, 2, 33, 59},
                         {21, 13, 43, 32}, {0, 0, w, h},     {40, 40, 41, 41}, {10, 9, 70, 50}};
    for (const bool flip : {false, true}) {
        int frame = 0;
        for (const Box& b : boxes) {
            SCOPED_TRACE(testing::Message() << "flip " << flip << " frame " << frame);
            ReshapeField f = field_of(w, h, 0.f, 0.f);
            for (int y = b.y0; y < b.y1; ++y)
                for (int x = b.x0; x < b.x1; ++x) {
                    const size_t i = static_cast<size_t>(y * w + x) * 2;
                    f.offsets[i] = static_cast<float>(std::sin(0.3 * x + frame) * 2.7);
                    f.offsets[i + 1] = static_cast<float>(std::cos(0.2 * y - frame) * -1.9) + 0.25f;
                }
            Image kept(w, h), fresh(w, h);
            paint(kept);
            paint(fresh);
            apply_reshape_field(kept.buf, f, flip);
            std::thread([&] { apply_reshape_field(fresh.buf, f, flip); }).join();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(0, std::memcmp(&kept.at(x, y), &fresh.at(x, y), sizeof(Pixel))) << x << "," << y;
            ++frame;
        }
    }
}

TEST(ReshapeApply, SizeMismatchThrowsAndLeavesTheImage) {
    Image im(10, 10);
    paint(im);
    const std::vector<Pixel> before = im.pixels;
    const ReshapeField cases[] = {field_of(11, 10, 1.f, 1.f), field_of(10, 9, 1.f, 1.f)};
    for (const auto& f : cases) {
        EXPECT_THROW(
            {
                try {
                    apply_reshape_field(im.buf, f, false);
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "Reshape: image/field mismatch");
                    throw;
                }
            },
            std::invalid_argument);
        EXPECT_THROW(draw_reshape_overlay(im.buf, f, 0, false), std::invalid_argument);
    }
    ReshapeField short_offsets = field_of(10, 10, 1.f, 1.f);
    short_offsets.offsets.pop_back();
    EXPECT_THROW(apply_reshape_field(im.buf, short_offsets, false), std::invalid_argument);
    ImageBuf invalid;
    EXPECT_THROW(apply_reshape_field(invalid, field_of(0, 0, 0.f, 0.f), false), std::invalid_argument);
    for (size_t i = 0; i < before.size(); ++i) ASSERT_TRUE(same(before[i], im.pixels[i]));
}

TEST(ReshapeApply, NonFiniteOffsetsWarpNothing) {
    Image im(12, 12);
    paint(im);
    const std::vector<Pixel> before = im.pixels;
    apply_reshape_field(im.buf, field_of(12, 12, NAN, INFINITY), false);
    for (size_t i = 0; i < before.size(); ++i) ASSERT_TRUE(same(before[i], im.pixels[i]));
}

TEST(ReshapeOverlay, ViewsThatDrawNothingLeaveTheImage) {
    Image im(30, 20);
    paint(im);
    const std::vector<Pixel> before = im.pixels;
    ReshapeField f = field_of(30, 20, 3.f, 3.f);
    f.slim_influence.assign(600, 1.f);
    f.lift_influence.assign(600, 1.f);
    f.outer_mask.assign(600, 255);
    f.lift_guide = {1, 1, 2, 2, 3, 3};  // three points: no chin-lift guide
    draw_reshape_overlay(im.buf, f, kReshapeGuideFeatureHold, false);  // empty hold mask
    draw_reshape_overlay(im.buf, f, 5, false);
    draw_reshape_overlay(im.buf, f, -1, false);
    for (size_t i = 0; i < before.size(); ++i) ASSERT_TRUE(same(before[i], im.pixels[i]));
}

TEST(ReshapeOverlay, ArrowsSitOnTheirGrid) {
    Image im(200, 100, 0);
    ReshapeField f = field_of(200, 100, 6.f, 0.f);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            if (x > 100) f.offsets[static_cast<size_t>(y * 200 + x) * 2] = 0.1f;  // too short to draw
    draw_reshape_overlay(im.buf, f, kReshapeGuideArrows, false);
    for (int y = 8; y < 100; y += 16)
        for (int x = 8; x < 200; x += 16) {
            const Pixel& p = im.at(x, y);
            if (x <= 100)
                EXPECT_FLOAT_EQ(p.a, 1.f) << x << "," << y;
            else
                EXPECT_FLOAT_EQ(p.a, 0.f) << x << "," << y;
        }
    // The arrow runs from its cell centre toward where the content moved (x - dx).
    EXPECT_FLOAT_EQ(im.at(5, 8).a, 1.f);
    EXPECT_FLOAT_EQ(im.at(11, 8).a, 0.f);
    EXPECT_FLOAT_EQ(im.at(8, 4).a, 0.f);
}

TEST(ReshapeOverlay, OnePixelWideImageIsAllOutline) {
    Image im(1, 9, 0);
    ReshapeField f = field_of(1, 9, 0.f, 0.f);
    f.outer_mask.assign(9, 255);
    f.slim_influence.assign(9, 0.f);
    draw_reshape_overlay(im.buf, f, kReshapeGuideSlimming, false);
    for (int y = 0; y < 9; ++y) {
        EXPECT_FLOAT_EQ(im.at(0, y).r, 1.f);
        EXPECT_FLOAT_EQ(im.at(0, y).g, 1.f);
        EXPECT_FLOAT_EQ(im.at(0, y).b, 0.f);
        EXPECT_FLOAT_EQ(im.at(0, y).a, 1.f);
    }
}

TEST(ReshapeOverlay, HoldFillAndOutlineWithFlippedRows) {
    const int w = 12, h = 10;
    Image im(w, h, 0);
    ReshapeField f = field_of(w, h, 0.f, 0.f);
    f.hold_mask.assign(static_cast<size_t>(w * h), 0);
    for (int y = 2; y <= 6; ++y)
        for (int x = 3; x <= 8; ++x) f.hold_mask[static_cast<size_t>(y * w + x)] = 255;
    draw_reshape_overlay(im.buf, f, kReshapeGuideFeatureHold, true);
    // Field row y lands on memory row h - 1 - y.
    const Pixel& outline = im.at(3, h - 1 - 4);
    EXPECT_FLOAT_EQ(outline.g, 1.f);
    EXPECT_FLOAT_EQ(outline.a, 1.f);
    const Pixel& inside = im.at(5, h - 1 - 4);
    EXPECT_NEAR(inside.g, 0.18f, 1e-6);
    EXPECT_NEAR(inside.a, 0.18f, 1e-6);
    EXPECT_FLOAT_EQ(im.at(5, 2).a, 0.f);  // memory row 2 is field row 7, outside the hold
}

TEST(ReshapeOverlay, FillsBlendSlimmingAndLift) {
    Image im(4, 4, 0);
    ReshapeField f = field_of(4, 4, 0.f, 0.f);
    f.slim_influence.assign(16, 1.f);
    f.lift_influence.assign(16, 1.f);
    draw_reshape_overlay(im.buf, f, kReshapeGuideAll, false);
    const float s = 0.42f, l = 0.55f;
    const Pixel& p = im.at(1, 1);
    EXPECT_NEAR(p.r, l, 1e-6);
    EXPECT_NEAR(p.g, s * (1 - l), 1e-6);
    EXPECT_NEAR(p.b, s * (1 - l) + l, 1e-6);
    EXPECT_NEAR(p.a, s * (1 - l) + l, 1e-6);
    Image im3(4, 4, 0);
    draw_reshape_overlay(im3.buf, f, kReshapeGuideChinLift, false);
    EXPECT_NEAR(im3.at(2, 2).r, l, 1e-6);
    EXPECT_NEAR(im3.at(2, 2).g, 0.f, 1e-6);
}

TEST(ReshapeOverlay, PlanesOfTheWrongSizeAreLeftOut) {
    Image im(8, 8, 0);
    ReshapeField f = field_of(8, 8, 0.f, 0.f);
    f.slim_influence.assign(3, 1.f);
    f.hold_mask.assign(5, 255);
    f.outer_mask.assign(70, 255);
    f.source_contour = {1e30f, -1e30f, NAN, 2.f, 4.f, 4.f};
    f.cheek_pins = {INFINITY, 3.f};
    draw_reshape_overlay(im.buf, f, kReshapeGuideAll, false);
    // The same as drawing the field without those planes; the far and
    // non-finite points leave every pixel finite.
    Image ref(8, 8, 0);
    ReshapeField g = field_of(8, 8, 0.f, 0.f);
    g.slim_influence.clear();
    g.hold_mask.clear();
    g.outer_mask.clear();
    g.source_contour = f.source_contour;
    g.cheek_pins = f.cheek_pins;
    draw_reshape_overlay(ref.buf, g, kReshapeGuideAll, false);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const Pixel& a = im.at(x, y);
            ASSERT_TRUE(std::isfinite(a.r) && std::isfinite(a.g) && std::isfinite(a.b) && std::isfinite(a.a));
            EXPECT_TRUE(same(a, ref.at(x, y))) << x << "," << y;
        }
}

TEST(ReshapeOverlay, ChinLiftGuideAndPinsAreDrawn) {
    Image im(64, 64, 0);
    ReshapeField f = field_of(64, 64, 0.f, 0.f);
    f.lift_guide = {10.f, 40.f, 32.f, 50.f, 54.f, 40.f, 32.f, 20.f};
    f.cheek_pins = {20.4f, 20.5f};
    f.source_contour = {5.f, 5.f, 58.f, 5.f, 58.f, 58.f};
    draw_reshape_overlay(im.buf, f, kReshapeGuideChinLift, false);
    const Pixel& start = im.at(10, 40);
    EXPECT_FLOAT_EQ(start.r, 1.f);
    EXPECT_FLOAT_EQ(start.g, 0.f);
    EXPECT_FLOAT_EQ(start.b, 1.f);
    EXPECT_FLOAT_EQ(im.at(32, 35).b, 1.f);   // on the arrow from the centre up to its tip
    EXPECT_FLOAT_EQ(im.at(21, 21).r, 1.f);   // pin at (20, 21) after rounding, radius 3
    EXPECT_FLOAT_EQ(im.at(21, 21).g, 0.f);
    EXPECT_FLOAT_EQ(im.at(30, 5).g, 0.65f);  // orange source contour
    // The feature-hold view draws none of these.
    Image plain(64, 64, 0);
    draw_reshape_overlay(plain.buf, f, kReshapeGuideFeatureHold, false);
    EXPECT_FLOAT_EQ(plain.at(10, 40).a, 0.f);
}

TEST(ReshapeRecords, DefaultsAreTheDocumentedOnes) {
    const ReshapeSettings s;
    const float expect[] = {s.slim, s.chin, s.lift_center, s.lift_width, s.lift_inside, s.lift_soft, s.ear_height,
                            s.chin_width, s.temple, s.jaw, s.far, s.midline_width, s.hold, s.outer, s.ramp,
                            s.slim_blur, s.slim_gamma, s.chin_reach, s.chin_band, s.chin_blur, s.chin_angle};
    const float want[] = {0.f, 0.f, 0.f, 0.5f, 0.25f, 0.5f, 0.f, 0.35f, 0.7f, 0.6f, 1.0f, 0.35f, 1.06f, 1.3f, 0.28f,
                          0.1f, 1.0f, 0.55f, 0.35f, 0.11f, 0.f};
    for (size_t k = 0; k < sizeof(want) / sizeof(want[0]); ++k) EXPECT_FLOAT_EQ(expect[k], want[k]) << k;
    EXPECT_EQ(s.grid_step, 4);
    EXPECT_TRUE(s.contour_guided);
    EXPECT_TRUE(s.slim_along_axis);
    const ReshapeField f;
    EXPECT_EQ(f.scale, 1.f);
    EXPECT_EQ(f.width, 0);
    EXPECT_TRUE(f.offsets.empty() && f.lift_guide.empty() && f.hold_mask.empty());
    const ReshapeFrame fr;
    EXPECT_EQ(fr.up[0], 0.f);
    EXPECT_EQ(fr.turn, 0.f);
}

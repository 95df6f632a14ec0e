// Bitmap text: glyph lookup, known pixels, banner layout and clipping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/text_draw.h"

namespace hostweave {
namespace {

using textdraw::detail::draw_text;
using textdraw::detail::find_glyph;

// An image that owns its pixels in px, with view laid over the same memory, so whatever is drawn
// through view can be read back with at(). Don't copy a Canvas or resize px: view would go on
// pointing at the old pixels.
struct Canvas {
    int w, h;
    std::vector<Pixel> px;
    ImageBuf view;
    // The default grey is neither white nor the colour of the darkened band, so ink, band and
    // untouched pixels can be told apart.
    Canvas(int w_, int h_, Pixel fill = Pixel{0.5f, 0.5f, 0.5f, 1.f}) : w(w_), h(h_), px(size_t(w_) * h_, fill) {
        view = ImageBuf::wrap(px.data(), w, h, w);
    }
    const Pixel& at(int x, int y) const { return px[size_t(y) * w + x]; }
    // Exact comparison is intended: white ink at full coverage gives exactly 1 in each channel,
    // and a partly blended pixel must not count as ink.
    bool white(int x, int y) const {
        const Pixel& p = at(x, y);
        return p.r == 1.f && p.g == 1.f && p.b == 1.f && p.a == 1.f;
    }
};

// No tolerance, since most callers use it to show that a pixel was not written or that two
// drawings agree exactly.
bool same(const Pixel& a, const Pixel& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// A glyph is eight bytes: its character, then seven rows with the leftmost of five columns in bit
// 4. For 'A', row 0 is 0x0E, binary 01110, so columns 1 to 3 are inked. Callers must keep row
// within 0..6, or the read leaves the glyph. A character without a glyph has no ink.
bool inked(char c, int col, int row) {
    const uint8_t* g = find_glyph(c);
    return g != nullptr && (g[1 + row] & (0x10 >> col)) != 0;
}

TEST(CoreTextDraw, GlyphLookup) {
    const std::string present = " !(),-./0123456789:@ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    ASSERT_EQ(present.size(), 47u);
    for (char c : present) {
        const uint8_t* g = find_glyph(c);
        ASSERT_NE(g, nullptr) << c;
        // The first byte of an entry is its own character, so this catches a lookup that lands on
        // a neighbour.
        EXPECT_EQ(g[0], static_cast<uint8_t>(c));
    }
    // Compares pointers, not shapes: lower case shares the capital's entry. 32 is the distance
    // between the cases in ASCII.
    for (char c = 'a'; c <= 'z'; ++c) EXPECT_EQ(find_glyph(c), find_glyph(static_cast<char>(c - 32))) << c;
    for (char c : std::string("#%+=?\"'*;<>[]\\^`{|}~")) EXPECT_EQ(find_glyph(c), nullptr) << c;
    // Where char is signed this value is negative, so it also checks that such a character is not
    // used as an index.
    EXPECT_EQ(find_glyph(static_cast<char>(200)), nullptr);
    EXPECT_EQ(find_glyph('\0'), nullptr);
    EXPECT_EQ(find_glyph('\n'), nullptr);
    const uint8_t q[8] = {'Q', 0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D};
    EXPECT_EQ(std::memcmp(find_glyph('q'), q, 8), 0);
}

TEST(CoreTextDraw, KnownPixelsAtScaleOneAndTwo) {
    for (int s : {1, 2}) {
        Canvas c(20, 20);
        const Pixel grey = c.at(0, 0);
        draw_text(c.view, 1, 2, "4", s, 1, 1, 1, 1);
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 20; ++x) {
                // Maps a canvas pixel back to its font cell. Division truncates towards zero, so
                // at scale 2 x = 0 would give column 0 as well; the x >= 1 and y >= 2 tests below
                // exclude that, and the limits on fx and fy come before inked() reads the glyph.
                const int fx = (x - 1) / s, fy = (y - 2) / s;
                const bool want = x >= 1 && y >= 2 && fx < 5 && fy < 7 && inked('4', fx, fy);
                if (want) {
                    EXPECT_TRUE(c.white(x, y)) << "scale " << s << " at " << x << "," << y;
                } else {
                    EXPECT_TRUE(same(c.at(x, y), grey)) << "scale " << s << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(CoreTextDraw, CoverageBlendsAndZeroAlphaDrawsNothing) {
    Canvas c(6, 7, Pixel{0.2f, 0.4f, 0.6f, 0.5f});
    draw_text(c.view, 0, 0, "-", 1, 1, 0, 0, 0.0f);
    // Coverage zero has to leave the exact values, which also gives the next draw its known
    // starting point.
    for (const Pixel& p : c.px) EXPECT_TRUE(same(p, Pixel{0.2f, 0.4f, 0.6f, 0.5f}));
    draw_text(c.view, 0, 0, "-", 1, 1, 0, 0, 0.5f);  // hyphen: row 3, columns 0..4
    const Pixel& p = c.at(2, 3);
    // The ink is weighted by its coverage and the old value by the rest: red becomes 0.2 * 0.5 +
    // 0.5 = 0.6, and alpha goes from 0.5 to 0.75.
    EXPECT_FLOAT_EQ(p.r, 0.2f * 0.5f + 0.5f);
    EXPECT_FLOAT_EQ(p.g, 0.4f * 0.5f);
    EXPECT_FLOAT_EQ(p.b, 0.6f * 0.5f);
    EXPECT_FLOAT_EQ(p.a, 0.5f * 0.5f + 0.5f);
    EXPECT_TRUE(same(c.at(5, 3), Pixel{0.2f, 0.4f, 0.6f, 0.5f}));  // the blank sixth column
}

TEST(CoreTextDraw, UnknownCharactersAdvanceAndLowerCaseMatches) {
    Canvas upper(40, 7), lower(40, 7), marked(40, 7);
    draw_text(upper.view, 0, 0, "AB", 1, 1, 1, 1, 1);
    draw_text(lower.view, 0, 0, "ab", 1, 1, 1, 1, 1);
    for (size_t i = 0; i < upper.px.size(); ++i) ASSERT_TRUE(same(upper.px[i], lower.px[i]));
    // '#' has no glyph but still takes six columns, five for the cell and one blank, so the 'A'
    // must start at x = 6.
    draw_text(marked.view, 0, 0, "#A", 1, 1, 1, 1, 1);
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 6; ++x) EXPECT_FALSE(marked.white(x, y));
        for (int x = 0; x < 5; ++x) EXPECT_EQ(marked.white(6 + x, y), inked('A', x, y));
    }
}

TEST(CoreTextDraw, ClipsAtEveryEdge) {
    // Text running off every edge of a small canvas leaves exactly the window
    // of the same text drawn on a canvas large enough to hold it all.
    constexpr int kPad = 64;
    // The padding has to hold the longest text: "WWWW" at scale 3 is (4 * 6 - 1) * 3 = 69 columns,
    // 61 to 129 of the 136 here.
    Canvas c(8, 5), big(8 + 2 * kPad, 5 + 2 * kPad);
    draw_text(c.view, -3, -2, "WWWW", 3, 1, 1, 1, 1);
    draw_text(c.view, 6, 3, "M", 4, 1, 1, 1, 1);
    draw_text(big.view, kPad - 3, kPad - 2, "WWWW", 3, 1, 1, 1, 1);
    draw_text(big.view, kPad + 6, kPad + 3, "M", 4, 1, 1, 1, 1);
    // Without this count the comparison would also pass if neither canvas received any ink.
    int inked_px = 0;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 8; ++x) {
            EXPECT_TRUE(same(c.at(x, y), big.at(kPad + x, kPad + y))) << x << "," << y;
            inked_px += c.white(x, y) ? 1 : 0;
        }
    EXPECT_GT(inked_px, 0);
    // Far outside, or no text at all: nothing changes.
    const std::vector<Pixel> before = c.px;
    // Coordinates near the ends of int's range, where careless clipping arithmetic could overflow.
    draw_text(c.view, 2000000000, 2000000000, "M", 8, 1, 1, 1, 1);
    draw_text(c.view, -2000000000, -2000000000, "M", 8, 1, 1, 1, 1);
    draw_text(c.view, 0, 0, nullptr, 1, 1, 1, 1, 1);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(same(c.px[i], before[i])) << i;
}

// The expected numbers follow one layout at scale s: a band 13 * s rows high ending 3 * s rows
// above the last edge, with the text 3 * s rows inside it. Here n characters are n * 6 - 1 columns
// wide, so 30 give 179, which just fits nine tenths of 200.
TEST(CoreTextDraw, BannerAt200PixelsWide) {
    const std::string text30 = "A" + std::string(29, ' ');
    Canvas c(200, 40);
    textdraw::draw_banner(c.view, text30.c_str());
    // Scale 1: band rows 24..36, text top row 27, x0 = (200 - 179) / 2 = 10.
    const Pixel dark{0.5f * 0.28f, 0.5f * 0.28f, 0.5f * 0.28f, 0.28f + 0.72f};
    // The rows on both sides of the band stay untouched, and the band reaches from the first
    // column to the last.
    EXPECT_TRUE(same(c.at(0, 23), Pixel{0.5f, 0.5f, 0.5f, 1}));
    EXPECT_TRUE(same(c.at(0, 24), dark));
    EXPECT_TRUE(same(c.at(199, 36), dark));
    EXPECT_TRUE(same(c.at(0, 37), Pixel{0.5f, 0.5f, 0.5f, 1}));
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(c.white(10 + x, 27 + y), inked('A', x, y)) << x << "," << y;
    }
    EXPECT_FALSE(c.white(9, 30));

    // Centring 239 columns on 200 would cut off the start of the text. From x0 = 3 the start stays
    // visible and the 'W' would begin at 3 + 39 * 6 = 237.
    const std::string text40 = "A" + std::string(38, ' ') + "W";
    Canvas d(200, 40);
    textdraw::draw_banner(d.view, text40.c_str());
    // W = 239 > 180: scale 1 from x0 = 3, the last glyph lies beyond the edge.
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(d.white(3 + x, 27 + y), inked('A', x, y));
    }
}

TEST(CoreTextDraw, RowsUpBuffersGetTheGlyphsMirroredInTheSameBand) {
    // A buffer whose row 0 is the picture's bottom: the same band, the glyph
    // rows mirrored so that the text reads upright on screen.
    for (int s : {1, 2}) {
        Canvas down(40, 40), up(40, 40);
        draw_text(down.view, 2, 5, "F7", s, 1, 1, 1, 1);
        draw_text(up.view, 2, 5, "F7", s, 1, 1, 1, 1, true);
        // Row y of one drawing pairs with row 7 * s - 1 - y of the other: at scale 1, row 5
        // matches row 11.
        for (int y = 0; y < 7 * s; ++y)
            for (int x = 0; x < 40; ++x) EXPECT_TRUE(same(up.at(x, 5 + y), down.at(x, 5 + 7 * s - 1 - y))) << s;
        for (int x = 0; x < 40; ++x) {
            EXPECT_TRUE(same(up.at(x, 4), down.at(x, 4)));
            EXPECT_TRUE(same(up.at(x, 5 + 7 * s), down.at(x, 5 + 7 * s)));
        }
    }
    Canvas down(200, 40), up(200, 40);
    textdraw::draw_banner(down.view, "ZERIRORA ON");
    textdraw::draw_banner(up.view, "ZERIRORA ON", true);
    // W = 65, w9 = 180: scale 2; band rows 8..33, glyph rows 14..27 mirrored.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 200; ++x) {
            // 41 is 14 + 27, so row 14 swaps with row 27. Other rows are compared as they stand,
            // which shows that the band itself does not move.
            const int mirrored = y >= 14 && y <= 27 ? 41 - y : y;
            EXPECT_TRUE(same(up.at(x, y), down.at(x, mirrored))) << x << "," << y;
        }
}

// 1728 / 119 would allow scale 14, so the cap decides here. The canvas starts transparent, so
// alpha alone shows where the band lies.
TEST(CoreTextDraw, BannerScaleCapsAtEight) {
    Canvas c(1920, 1080, Pixel{0, 0, 0, 0});
    textdraw::draw_banner(c.view, "ABCDEFGHIJKLMNOPQRST");
    // W = 119, w9 = 1728: scale 8; band rows 952..1055; text top row 976.
    EXPECT_FLOAT_EQ(c.at(0, 951).a, 0.f);
    EXPECT_FLOAT_EQ(c.at(0, 952).a, 0.72f);
    EXPECT_FLOAT_EQ(c.at(0, 1055).a, 0.72f);
    EXPECT_FLOAT_EQ(c.at(0, 1056).a, 0.f);
    const int x0 = (1920 - 119 * 8) / 2;  // 484
    // 'A' row 0 is 0x0E: font column 1 is inked, column 0 is not.
    EXPECT_FALSE(c.white(x0 + 7, 976));
    EXPECT_TRUE(c.white(x0 + 8, 976));
    // The far corner of the same font cell: at scale 8 it spans x0 + 8..x0 + 15 and rows 976..983.
    EXPECT_TRUE(c.white(x0 + 15, 983));
    EXPECT_FALSE(c.white(x0 + 8, 975));
}

// A band with its lower margin needs 16 rows at scale 1. On shorter images it starts at row 0 and
// the text at row 3, so ten rows still hold the whole text.
TEST(CoreTextDraw, ShortImages) {
    // "II" on a 20-pixel-wide image: W = 11 > w9 / 2, so scale 1; x0 = 4.
    Canvas ten(20, 10, Pixel{0, 0, 0, 0});
    textdraw::draw_banner(ten.view, "II");
    for (int y = 0; y < 10; ++y) EXPECT_FLOAT_EQ(ten.at(0, y).a, 0.72f) << y;
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(ten.white(4 + x, 3 + y), inked('I', x, y)) << x << "," << y;
    }

    Canvas eight(20, 8, Pixel{0, 0, 0, 0});
    textdraw::draw_banner(eight.view, "II");
    int rows_inked = 0;
    for (int y = 0; y < 8; ++y) {
        bool any = false;
        for (int x = 0; x < 20; ++x) any = any || eight.white(x, y);
        rows_inked += any ? 1 : 0;
        // Keeps y - 3 from going negative when it is used as a font row.
        if (y >= 3) {
            for (int x = 0; x < 5; ++x) EXPECT_EQ(eight.white(4 + x, y), inked('I', x, y - 3));
        }
    }
    EXPECT_EQ(rows_inked, 5);  // font rows 0..4 land on rows 3..7
}

TEST(CoreTextDraw, BadImagesAndEmptyTextLeaveTheImageAlone) {
    Canvas c(50, 20);
    const std::vector<Pixel> before = c.px;
    textdraw::draw_banner(c.view, "");
    textdraw::draw_banner(c.view, nullptr);
    // Each broken copy still refers to the pixels of c, so a stray write would show up in the
    // comparison at the end.
    ImageBuf invalid = c.view;
    invalid.valid = false;
    textdraw::draw_banner(invalid, "HELLO");
    ImageBuf short_rows = c.view;
    // A stride shorter than the width would make rows overlap, so such an image is refused.
    short_rows.stride = 10;
    textdraw::draw_banner(short_rows, "HELLO");
    textdraw::detail::draw_text(short_rows, 0, 0, "HELLO", 1, 1, 1, 1, 1);
    ImageBuf negative = c.view;
    negative.height = -20;
    textdraw::draw_banner(negative, "HELLO");
    ImageBuf null_data = c.view;
    null_data.data = nullptr;
    textdraw::draw_banner(null_data, "HELLO");
    textdraw::detail::draw_text(null_data, 0, 0, "HELLO", 1, 1, 1, 1, 1);
    for (size_t i = 0; i < before.size(); ++i) ASSERT_TRUE(same(before[i], c.px[i]));
}

}  // namespace
}  // namespace hostweave

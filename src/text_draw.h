// Status text written straight into a float image with a built-in 5 x 7 font.
#pragma once

#include <cstdint>

#include "src/image_buf.h"

namespace hostweave {
namespace textdraw {

// Darkens a band over the buffer's last rows and prints one line of white
// text centred in it, scaled to the image width (1x to 8x). rows_up: row 0 of
// the buffer is the bottom of the picture (OpenFX), so the glyphs' top rows
// go to the higher row numbers and the text reads upright.
void draw_banner(ImageBuf& img, const char* text, bool rows_up = false);

namespace detail {

// Eight bytes per glyph: the character, then seven row bytes top to bottom;
// bit 4 of a row byte is the leftmost column.
constexpr int kGlyphCount = 47;
constexpr uint64_t kPresenceMask = 0x87FFFFFF07FFF303ull;
extern const uint8_t kFont[kGlyphCount][8];

// The glyph's eight bytes, or null for characters the font lacks. Lower-case
// letters map to upper case.
const uint8_t* find_glyph(char c);

// One line with its top-left corner at (x, y); each font pixel becomes a
// scale x scale block, laid over the image with coverage a. rows_up: the 7 x
// scale rows from y are filled bottom-up (row 0 is the picture's bottom).
void draw_text(ImageBuf& img, int x, int y, const char* text, int scale, float r, float g, float b, float a,
               bool rows_up = false);

}  // namespace detail
}  // namespace textdraw
}  // namespace hostweave

// PNG frames decoded with libpng into float RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/ofxhost/pixels.h"

namespace ofxhost {

// Reads a PNG of any colour type, bit depth and interlacing as float RGBA,
// top row first: 16-bit samples as value / 65535, others as value / 255
// (palette, grey and low bit depths expanded, tRNS turned into alpha, no
// gamma applied), the same values stb_image gives. Chunk checksums are not
// checked, as stb_image does not check them either. False with a message
// naming the file for anything that is not a whole PNG, or one of more than
// max_pixels pixels (refused before any pixel memory is taken).
bool read_png(const std::string &path, uint64_t max_pixels, FloatImage &out, std::string &err);
// True when the file starts with the PNG signature.
bool has_png_signature(const std::string &path);

// Integer samples as their 0..1 values (value / 255, value / 65535), each
// float written once: memory `to` holds already is written over, fresh
// memory is not zero-filled first.
void assign_unit8(std::vector<float> &to, const uint8_t *samples, size_t count);
void assign_unit16(std::vector<float> &to, const uint16_t *samples, size_t count);

}  // namespace ofxhost

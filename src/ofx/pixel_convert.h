// Conversion between OpenFX host images and the framework's float pixels.
//
// Host images run bottom-up and may have padded or negative row bytes, one,
// three or four components and 8-bit, 16-bit or float channels. Everything
// here works on a plain description of such an image so that it can be
// tested without a host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/image_buf.h"

namespace hostweave {

namespace ofx {

// Channel types, numbered as the adapter's clip and image wrappers report them.
enum Depth : int { kDepthNone = 0, kDepthByte = 1, kDepthShort = 2, kDepthHalf = 3, kDepthFloat = 4 };
enum Components : int { kCompNone = 0, kCompRGBA = 1, kCompRGB = 2, kCompAlpha = 3 };
enum Premult : int { kOpaque = 0, kPremultiplied = 1, kUnpremultiplied = 2 };

struct HostImageView {
  void* data = nullptr;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // bounds, pixels, half-open
  long row_bytes = 0;                  // signed distance from a row to the one above
  int depth = kDepthNone;
  int components = kCompRGBA;

  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
};

int bytes_per_channel(int depth);  // 0 for depths we do not read
int channel_count(int components);  // 0 for unknown layouts

// True when the view can be read or written without leaving its rows: known
// depth and layout, positive size, and |row_bytes| covering a whole row.
bool host_image_usable(const HostImageView& img);

// Pointer to row r (0 = bottom row of the bounds).
uint8_t* host_row(const HostImageView& img, int r);

// Host image -> premultiplied float pixels, bottom row first, stride = width.
// The result always has width x height pixels (zero where nothing could be
// read); an unusable image yields all zeros.
std::vector<Pixel> image_to_pixels(const HostImageView& img, int premult);

// Float pixels -> host image. Writes min(height) rows and min(width) columns;
// with premult == kUnpremultiplied colour is divided by alpha for 0 < a < 1.
// Returns false when nothing could be written.
bool pixels_to_image(const Pixel* px, int w, int h, int stride, const HostImageView& img, int premult);

// 8-bit A, R, G, B bytes of a host image, top row first, after the footage
// colour transform (0 none, 1 LogC3, 2 scene-linear). Empty for unusable images.
// The rows are converted in bands on the process's worker pool.
std::vector<uint8_t> image_to_argb8(const HostImageView& img, int transform);
// The same into out, whose memory is written over (empty when the image is
// unusable).
void image_to_argb8(const HostImageView& img, int transform, std::vector<uint8_t>& out);
// Output rows [top_begin, top_end) of image_to_argb8 (top row first) written
// into out, which holds the whole image's width x height x 4 bytes. False
// (nothing written) for an unusable image.
bool image_rows_to_argb8(const HostImageView& img, int transform, int top_begin, int top_end, uint8_t* out);

// True when the image holds 8-bit codes only: a byte image, or a deeper one
// whose colour values (sampled over the whole image) are all multiples of
// 1/255 in 0..1 with at least 16 different codes among them.
bool holds_8bit_codes(const HostImageView& img);

// The footage transform of one channel value, as a byte.
uint8_t transform_channel_to_byte(float v, int transform);

// True when the host's float rows can be handed out as Pixel rows directly.
bool host_rows_are_pixels(const HostImageView& img);

// The host image itself as premultiplied float pixels, bottom row first,
// when reading it needs no conversion: 32-bit float RGBA whose rows are a
// whole number of pixels apart going up, and colour that is premultiplied
// or opaque. Otherwise the empty view, and image_to_pixels is the way in.
ImageBuf pixels_in_place(const HostImageView& img, int premult);

}  // namespace ofx
}  // namespace hostweave

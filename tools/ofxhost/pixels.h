// Pixel buffers handed to the plug-in, in OpenFX layout (rows bottom to top,
// signed row bytes), with guard bands that catch writes outside the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ofxhost {

// Float RGBA, top row first, as images are stored on disk.
struct FloatImage {
  int width = 0;
  int height = 0;
  std::vector<float> rgba;
};

enum class Depth { Byte, Short, Float };

bool depth_from_ofx(const std::string &s, Depth &d);
const char *depth_to_ofx(Depth d);
int depth_bytes(Depth d);  // bytes per component

struct PixelBuffer {
  int width = 0;
  int height = 0;
  Depth depth = Depth::Float;
  int comps = 4;          // 4: RGBA, 1: Alpha
  bool top_down = false;  // memory holds the top row first: negative row bytes
  int stride = 0;         // bytes between rows in memory (positive)
  std::vector<uint8_t> mem;

  uint8_t *data();        // address of pixel (0, 0), the bottom-left one
  int row_bytes() const;  // signed, as the plug-in sees it
  bool guards_intact() const;
  const uint8_t *row(int y) const;  // y counted from the bottom
  uint8_t *row(int y);
};

// Sets up a buffer, reusing the memory `out` already holds; false with a
// message when the size is unusable.
// Pixels start transparent black unless clear_pixels is false (the caller
// then writes every pixel itself).
bool make_buffer(int width, int height, Depth depth, bool top_down, int row_padding, PixelBuffer &out,
                 std::string &err, int comps = 4, bool clear_pixels = true);
// Released image memory is kept (a few buffers) for later images: images a
// plug-in fetches frame after frame then cost no fresh pages.
void recycle_buffer(PixelBuffer &buf);
// Moves pooled memory of at least `bytes` into buf (no change when none fits).
void reuse_pooled_memory(PixelBuffer &buf, size_t bytes);
// Bytes make_buffer sets up for such an image, guards included.
size_t buffer_bytes(int width, int height, Depth depth, int row_padding, int comps = 4);
// One-component buffers take the image's alpha when it has any, else its red
// channel (a grey mask stored without alpha).
void fill_from_float(PixelBuffer &buf, const FloatImage &img);
void to_float(const PixelBuffer &buf, FloatImage &img);
// 8-bit RGBA, top row first, as written to PNG (masks as grey); px is resized,
// and keeps its memory from call to call.
void to_rgba8(const PixelBuffer &buf, std::vector<uint8_t> &px);
void to_rgba8(const FloatImage &img, std::vector<uint8_t> &px);
// FNV-1a over the pixels in top-to-bottom order, padding excluded.
uint64_t pixel_hash(const PixelBuffer &buf);
// Pixels of an image seen at render scale `scale` (<= 1): max(1, ceil(n * scale)).
int scaled_size(int n, double scale);
// Nearest-sample resize, as a host's proxy render hands out smaller images.
void resample(const FloatImage &in, int width, int height, FloatImage &out);
uint64_t float_image_hash_at_depth(const FloatImage &img, Depth depth);

}  // namespace ofxhost

/*
 * Converts between rows of host images and Pixel values, and makes top-first ARGB bytes for code
 * that wants 8-bit input. The converters test the view with host_image_usable first and then find
 * rows through host_row, so padding and negative row bytes are dealt with there. Pixel buffers
 * keep the host's bottom-first order, while the ARGB path turns the picture over. No state is kept
 * between calls, and image_to_argb8 can therefore split its rows among workers that write separate
 * parts of one buffer. pixels_in_place is the shortcut that lends the host's memory without a
 * copy.
 */
#include "src/ofx/pixel_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "src/huge_pages.h"
#include "src/image_buf.h"
#include "src/parallel_range.h"

namespace hostweave {
namespace ofx {

int bytes_per_channel(int depth) {
  switch (depth) {
    case kDepthByte: return 1;
    case kDepthShort: return 2;
    case kDepthFloat: return 4;
    default: return 0;  // half floats are never declared, so never read
  }
}

int channel_count(int components) {
  switch (components) {
    case kCompRGBA: return 4;
    case kCompRGB: return 3;
    case kCompAlpha: return 1;
    default: return 0;
  }
}

// The absolute value lets images with negative row bytes through. A 1920 pixel wide float RGBA
// image needs 1920 * 4 * 4 = 30720 bytes a row; a smaller distance would make neighbouring rows
// overlap, so the view is refused.
bool host_image_usable(const HostImageView& img) {
  if (!img.data || img.width() <= 0 || img.height() <= 0) return false;
  const int bpc = bytes_per_channel(img.depth);
  const int nc = channel_count(img.components);
  if (bpc == 0 || nc == 0) return false;
  const long row = static_cast<long>(img.width()) * bpc * nc;
  return std::labs(img.row_bytes) >= row;
}

// With negative row_bytes the data pointer is still the bottom row and higher rows lie at lower
// addresses. r is not checked here, so callers must stay within 0 to height - 1.
uint8_t* host_row(const HostImageView& img, int r) {
  return static_cast<uint8_t*>(img.data) + static_cast<std::ptrdiff_t>(r) * img.row_bytes;
}

namespace {

inline float read_channel(const uint8_t* p, int depth) {
  switch (depth) {
    case kDepthFloat: {
      float v;
      // Copied with memcpy because host rows need not be aligned for float or uint16_t access.
      std::memcpy(&v, p, 4);
      return v;
    }
    case kDepthShort: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v / 65535.0f;
    }
    default: return *p / 255.0f;
  }
}

inline void write_channel(uint8_t* p, int depth, float v) {
  switch (depth) {
    // Float channels are stored as they are, so negatives, NaN and values above 1 survive; only
    // the integer depths clamp.
    case kDepthFloat: std::memcpy(p, &v, 4); return;
    case kDepthShort: {
      double s = 65535.0 * v + 0.5;
      if (!(s > 0.0)) s = 0.0;  // NaN lands here too
      // The clamps must come before the cast, since converting an out-of-range double to an
      // integer is undefined. A value of 1.0 gives 65535.5 and ends as 65535; 0.5 gives 32768.
      if (s > 65535.0) s = 65535.0;
      const uint16_t q = static_cast<uint16_t>(s);
      std::memcpy(p, &q, 2);
      return;
    }
    default: {
      double s = 255.0 * v + 0.5;
      if (!(s > 0.0)) s = 0.0;
      if (s > 255.0) s = 255.0;
      *p = static_cast<uint8_t>(s);
      return;
    }
  }
}

// Reads pixel x of a row as r, g, b, a whatever the host's layout.
inline Pixel read_pixel(const uint8_t* row, int x, int depth, int nc, int bpc) {
  const uint8_t* p = row + static_cast<std::ptrdiff_t>(x) * nc * bpc;
  Pixel px;
  if (nc == 1) {
    // A single-channel (mask) image: the matte as premultiplied white.
    const float a = read_channel(p, depth);
    px.r = px.g = px.b = px.a = a;
  } else {
    px.r = read_channel(p, depth);
    px.g = read_channel(p + bpc, depth);
    px.b = read_channel(p + 2 * bpc, depth);
    px.a = nc == 4 ? read_channel(p + 3 * bpc, depth) : 1.0f;
  }
  return px;
}

}  // namespace

std::vector<Pixel> image_to_pixels(const HostImageView& img, int premult) {
  const int w = std::max(img.width(), 0);
  const int h = std::max(img.height(), 0);
  std::vector<Pixel> out(static_cast<size_t>(w) * h);
  if (!host_image_usable(img)) return out;
  const int bpc = bytes_per_channel(img.depth);
  const int nc = channel_count(img.components);
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = host_row(img, r);
    Pixel* dst = out.data() + static_cast<size_t>(r) * w;
    for (int x = 0; x < w; ++x) {
      Pixel px = read_pixel(row, x, img.depth, nc, bpc);
      // Only four-channel images need this: three-channel ones read as alpha 1, and a mask is
      // already premultiplied white. Red 0.8 at alpha 0.5 becomes 0.4. Alpha of 0 or less clears
      // the colour, and alpha of 1 or more leaves it alone.
      if (premult == kUnpremultiplied && nc == 4) {
        if (px.a <= 0.f) {
          px.r = px.g = px.b = 0.f;
        } else if (px.a < 1.f) {
          px.r *= px.a;
          px.g *= px.a;
          px.b *= px.a;
        }
      }
      dst[x] = px;
    }
  }
  return out;
}

// The stride counts pixels, not bytes. Host rows and columns beyond the source size keep their old
// contents.
bool pixels_to_image(const Pixel* px, int w, int h, int stride, const HostImageView& img, int premult) {
  if (!px || w <= 0 || h <= 0 || stride < w) return false;
  if (!host_image_usable(img)) return false;
  const int bpc = bytes_per_channel(img.depth);
  const int nc = channel_count(img.components);
  const int rows = std::min(h, img.height());
  const int cols = std::min(w, img.width());
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = host_row(img, r);
    const Pixel* src = px + static_cast<std::ptrdiff_t>(r) * stride;
    for (int x = 0; x < cols; ++x) {
      Pixel p = src[x];
      // Undoes the multiplication of image_to_pixels: 0.4 at alpha 0.5 goes back to 0.8. The open
      // range avoids a division by zero and leaves opaque pixels exact.
      if (premult == kUnpremultiplied && p.a > 0.f && p.a < 1.f) {
        p.r /= p.a;
        p.g /= p.a;
        p.b /= p.a;
      }
      uint8_t* d = row + static_cast<std::ptrdiff_t>(x) * nc * bpc;
      if (nc == 1) {
        write_channel(d, img.depth, p.a);
        continue;
      }
      write_channel(d, img.depth, p.r);
      write_channel(d + bpc, img.depth, p.g);
      write_channel(d + 2 * bpc, img.depth, p.b);
      if (nc == 4) write_channel(d + 3 * bpc, img.depth, p.a);
    }
  }
  return true;
}

// Transform 1 first decodes to linear light and then runs through the same encoding as transform
// 2, so the order of the two blocks matters. For example, 0.391 decodes to about 0.18, is encoded
// to about 0.46 and returns 117; linear 0.18 under transform 2 gives 117 too.
uint8_t transform_channel_to_byte(float v, int transform) {
  float x = v;
  if (transform == 1) {
    // The logarithmic and the straight piece meet here, both giving about 0.0106, so the curve has
    // no visible jump.
    if (x > 0.14965783f)
      x = (std::pow(10.0f, (x - 0.385537f) / 0.24719f) - 0.052272f) / 5.555556f;
    else
      x = (x - 0.092809f) / 5.367655f;
  }
  if (transform == 1 || transform == 2) {
    if (!(x > 0.f)) x = 0.f;
    float y = x < 0.018f ? 4.5f * x : 1.099f * std::pow(x, 0.45f) - 0.099f;
    y = std::min(1.f, std::max(0.f, y));
    x = std::pow(y, 0.86956525f);
  }
  if (!(x > 0.f)) x = 0.f;  // NaN and negatives
  if (x > 1.f) x = 1.f;
  return static_cast<uint8_t>(x * 255.f + 0.5f);
}

bool holds_8bit_codes(const HostImageView& img) {
  if (!host_image_usable(img)) return false;
  if (img.depth == kDepthByte) return true;
  const int w = img.width();
  const int h = img.height();
  const int bpc = bytes_per_channel(img.depth);
  const int nc = channel_count(img.components);
  if (nc < 3) return false;
  // About 4096 samples on a grid over the whole image.
  const int step_x = std::max(1, w / 64), step_y = std::max(1, h / 64);
  bool seen[256] = {};
  int distinct = 0;
  // Sampling starts half a step in, so the grid is not tied to the image edge. At 1920 x 1080 the
  // steps are 30 and 16, starting at column 15 and row 8.
  for (int r = step_y / 2; r < h; r += step_y) {
    const uint8_t* row = host_row(img, r);
    for (int x = step_x / 2; x < w; x += step_x) {
      const Pixel p = read_pixel(row, x, img.depth, nc, bpc);
      for (float v : {p.r, p.g, p.b}) {
        // Written as a negated range test so that NaN is refused as well; it also keeps the index
        // into seen within 0..255.
        if (!(v >= 0.f && v <= 1.f)) return false;
        const float code = v * 255.f;
        const float nearest = std::floor(code + 0.5f);
        // A 16-bit 32896 is code 128 exactly and passes, while 32768 is about 127.502 and ends the
        // search with false.
        if (std::fabs(code - nearest) > 1e-3f) return false;
        const int k = static_cast<int>(nearest);
        if (!seen[k]) {
          seen[k] = true;
          ++distinct;
        }
      }
    }
  }
  // A flat or black frame fits the 8-bit grid whatever its real precision, so a few codes prove
  // nothing.
  return distinct >= 16;
}

namespace {

// One channel value as a byte without a footage transform: clamped to 0..1
// (NaN to 0), rounded half up. The same arithmetic as transform_channel_to_byte
// with transform 0.
inline uint8_t plain_byte(float v) {
  float x = v;
  if (!(x > 0.f)) x = 0.f;
  if (x > 1.f) x = 1.f;
  return static_cast<uint8_t>(x * 255.f + 0.5f);
}

// Output rows [top_begin, top_end) (top row first) of an image's ARGB bytes;
// the depth and layout are template arguments so that the pixel loop has no
// switch in it.
template <int kDepth, int kChannels, bool kPlain>
void argb8_rows(const HostImageView& img, int transform, int top_begin, int top_end, uint8_t* out) {
  const int w = img.width();
  const int h = img.height();
  const int bpc = bytes_per_channel(kDepth);
  for (int t = top_begin; t < top_end; ++t) {
    // Output row 0 is the host's last row, height - 1.
    const uint8_t* row = host_row(img, h - 1 - t);
    // Offset by the absolute output row, so every band passes the same start of the whole buffer,
    // not its own part.
    uint8_t* dst = out + static_cast<size_t>(t) * w * 4;
    for (int x = 0; x < w; ++x) {
      const Pixel p = read_pixel(row, x, kDepth, kChannels, bpc);
      if (kPlain) {
        dst[4 * x + 0] = plain_byte(p.a);
        dst[4 * x + 1] = plain_byte(p.r);
        dst[4 * x + 2] = plain_byte(p.g);
        dst[4 * x + 3] = plain_byte(p.b);
      } else {
        // Alpha is coverage rather than colour and skips the footage transform.
        dst[4 * x + 0] = transform_channel_to_byte(p.a, 0);
        dst[4 * x + 1] = transform_channel_to_byte(p.r, transform);
        dst[4 * x + 2] = transform_channel_to_byte(p.g, transform);
        dst[4 * x + 3] = transform_channel_to_byte(p.b, transform);
      }
    }
  }
}

template <int kDepth, int kChannels>
void argb8_rows_for(const HostImageView& img, int transform, int top_begin, int top_end, uint8_t* out) {
  if (transform == 0)
    argb8_rows<kDepth, kChannels, true>(img, transform, top_begin, top_end, out);
  else
    argb8_rows<kDepth, kChannels, false>(img, transform, top_begin, top_end, out);
}

template <int kDepth>
void argb8_rows_at(const HostImageView& img, int transform, int top_begin, int top_end, uint8_t* out) {
  // The depth, channel count and transform test are settled once per call through these nested
  // templates. Unknown layouts were refused by image_rows_to_argb8, so the default case here means
  // one channel.
  switch (channel_count(img.components)) {
    case 4: argb8_rows_for<kDepth, 4>(img, transform, top_begin, top_end, out); return;
    case 3: argb8_rows_for<kDepth, 3>(img, transform, top_begin, top_end, out); return;
    default: argb8_rows_for<kDepth, 1>(img, transform, top_begin, top_end, out); return;
  }
}

}  // namespace

bool image_rows_to_argb8(const HostImageView& img, int transform, int top_begin, int top_end, uint8_t* out) {
  if (!out || !host_image_usable(img)) return false;
  // Ranges reaching outside the image are cut to it; if nothing remains, no byte is written and
  // the result is still true.
  top_begin = std::max(top_begin, 0);
  top_end = std::min(top_end, img.height());
  switch (img.depth) {
    case kDepthFloat: argb8_rows_at<kDepthFloat>(img, transform, top_begin, top_end, out); break;
    case kDepthShort: argb8_rows_at<kDepthShort>(img, transform, top_begin, top_end, out); break;
    default: argb8_rows_at<kDepthByte>(img, transform, top_begin, top_end, out); break;
  }
  return true;
}

std::vector<uint8_t> image_to_argb8(const HostImageView& img, int transform) {
  std::vector<uint8_t> out;
  image_to_argb8(img, transform, out);
  return out;
}

void image_to_argb8(const HostImageView& img, int transform, std::vector<uint8_t>& out) {
  out.clear();
  if (!host_image_usable(img)) return;
  const size_t bytes = static_cast<size_t>(img.width()) * img.height() * 4;
  // A frame-sized buffer the allocator hands out fresh goes on huge pages.
  reserve_on_huge_pages(out, bytes);
  out.resize(bytes);
  // Row bands on the process's workers; every band writes its own rows.
  uint8_t* dst = out.data();
  // The lambda holds img by reference and a raw pointer into out, so it relies on ParallelRange
  // returning only after every band is done. out must not be resized meanwhile.
  ParallelRange(img.height(), [&img, transform, dst](int begin, int end) {
    image_rows_to_argb8(img, transform, begin, end, dst);
  });
}

bool host_rows_are_pixels(const HostImageView& img) {
  return img.data && img.depth == kDepthFloat && img.components == kCompRGBA && img.width() > 0 &&
         img.height() > 0 && img.row_bytes > 0 && img.row_bytes % static_cast<long>(sizeof(Pixel)) == 0 &&
         img.row_bytes / static_cast<long>(sizeof(Pixel)) >= img.width() &&
         (reinterpret_cast<uintptr_t>(img.data) % alignof(float)) == 0;
}

ImageBuf pixels_in_place(const HostImageView& img, int premult) {
  // Unpremultiplied colour has to be multiplied by alpha, which in place would alter the host's
  // own image, so it takes the copying path.
  if (premult == kUnpremultiplied || !host_rows_are_pixels(img)) return ImageBuf{};
  const long stride = img.row_bytes / static_cast<long>(sizeof(Pixel));
  if (stride > INT32_MAX) return ImageBuf{};
  return ImageBuf::wrap(static_cast<Pixel*>(img.data), img.width(), img.height(), static_cast<int32_t>(stride));
}

}  // namespace ofx
}  // namespace hostweave

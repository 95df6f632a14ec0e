#include "tools/ofxhost/png_read.h"

#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "src/huge_pages.h"

namespace ofxhost {
namespace {

// Integer samples read through a table of their 0..1 values, walked as a
// forward range so that vector::assign writes each value once (no zero fill
// of fresh memory first; memory of the same size is written over).
template <class T>
struct ScaledSamples {
  using iterator_category = std::forward_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float *;
  using reference = float;
  const T *at;
  const float *table;
  float operator*() const { return table[*at]; }
  ScaledSamples &operator++() {
    ++at;
    return *this;
  }
  ScaledSamples operator++(int) {
    ScaledSamples was = *this;
    ++at;
    return was;
  }
  bool operator==(const ScaledSamples &o) const { return at == o.at; }
  bool operator!=(const ScaledSamples &o) const { return at != o.at; }
};

// libpng reports errors by longjmp; the message is kept here for the caller.
struct PngFailure {
  std::jmp_buf jump;
  char message[200] = {};
};

void on_png_error(png_structp png, png_const_charp msg) {
  auto *failure = static_cast<PngFailure *>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", msg ? msg : "corrupt data");
  std::longjmp(failure->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

struct FileCloser {
  FILE *f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

// The decode proper. Everything that lives across the setjmp is either set
// before it or static storage (the per-thread buffers), so a longjmp out of
// libpng leaves nothing behind but the png structs, freed by the caller.
// Returns 0 on success, 1 on a libpng error (failure->message), 2 when the
// image has more than max_pixels pixels (nothing decoded then).
int decode_rgba(png_structp png, png_infop info, FILE *f, PngFailure *failure, uint64_t max_pixels, png_uint_32 &w, png_uint_32 &h,
                bool &sixteen, std::vector<uint8_t> &pixels, std::vector<png_bytep> &rows) {
  if (setjmp(failure->jump)) return 1;
  png_init_io(png, f);
  png_set_sig_bytes(png, 8);
  // Checksums go unchecked (chunk CRCs and zlib's Adler-32), as in stb_image:
  // a frame that stb_image read keeps reading, and inflate skips the sum.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_read_info(png, info);
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &bit_depth, &color_type, &interlace, nullptr, nullptr);
  if (w > 0x7fffffff / 8 || h > 0x7fffffff || static_cast<uint64_t>(w) * h > max_pixels) return 2;
  const int width = static_cast<int>(w), height = static_cast<int>(h);
  sixteen = bit_depth == 16;
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(color_type & PNG_COLOR_MASK_ALPHA)) png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  if (sixteen) png_set_swap(png);  // samples in the machine's byte order
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t row_bytes = static_cast<size_t>(width) * 4 * (sixteen ? 2 : 1);
  if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected row layout");
  pixels.resize(row_bytes * static_cast<size_t>(height));
  rows.resize(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) rows[static_cast<size_t>(y)] = pixels.data() + row_bytes * static_cast<size_t>(y);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return 0;
}

const float *unit8_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[static_cast<size_t>(v)] = static_cast<float>(v) / 255.f;
    return t;
  }();
  return table.data();
}

const float *unit16_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (int v = 0; v < 65536; ++v) t[static_cast<size_t>(v)] = static_cast<float>(v) / 65535.f;
    return t;
  }();
  return table.data();
}

}  // namespace

void assign_unit8(std::vector<float> &to, const uint8_t *samples, size_t count) {
  to.assign(ScaledSamples<uint8_t>{samples, unit8_table()}, ScaledSamples<uint8_t>{samples + count, unit8_table()});
}

void assign_unit16(std::vector<float> &to, const uint16_t *samples, size_t count) {
  to.assign(ScaledSamples<uint16_t>{samples, unit16_table()},
            ScaledSamples<uint16_t>{samples + count, unit16_table()});
}

bool read_png(const std::string &path, uint64_t max_pixels, FloatImage &out, std::string &err) {
  FileCloser file{std::fopen(path.c_str(), "rb")};
  if (!file.f) {
    err = path + ": cannot open file";
    return false;
  }
  unsigned char sig[8];
  const size_t got = std::fread(sig, 1, sizeof sig, file.f);
  if (got != sizeof sig || png_sig_cmp(sig, 0, 8) != 0) {
    err = path + ": cannot read image: not a PNG file";
    return false;
  }
  png_uint_32 w = 0, h = 0;
  PngFailure failure;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
  if (!png) {
    err = path + ": cannot decode image: out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    err = path + ": cannot decode image: out of memory";
    return false;
  }
  // Decoded samples stay in the thread's buffers from frame to frame.
  thread_local std::vector<uint8_t> pixels;
  thread_local std::vector<png_bytep> rows;
  bool sixteen = false;
  int status = 1;
  try {
    status = decode_rgba(png, info, file.f, &failure, max_pixels, w, h, sixteen, pixels, rows);
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (status == 1) {
    err = path + ": cannot decode image: " + failure.message;
    return false;
  }
  if (status == 2) {
    err = path + ": image size " + std::to_string(w) + "x" + std::to_string(h) + " is too large";
    return false;
  }
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  const size_t count = static_cast<size_t>(w) * h * 4;
  // A fresh image (33 MB of floats at 1920 x 1080) filled on huge pages
  // rather than 8,000 small ones; an image decoded into again keeps its memory.
  hostweave::reserve_on_huge_pages(out.rgba, count);
  if (sixteen)
    assign_unit16(out.rgba, reinterpret_cast<const uint16_t *>(pixels.data()), count);
  else
    assign_unit8(out.rgba, pixels.data(), count);
  return true;
}

bool has_png_signature(const std::string &path) {
  FileCloser file{std::fopen(path.c_str(), "rb")};
  unsigned char sig[8];
  return file.f && std::fread(sig, 1, sizeof sig, file.f) == sizeof sig && png_sig_cmp(sig, 0, 8) == 0;
}

}  // namespace ofxhost

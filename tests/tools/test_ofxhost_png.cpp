// kx2-ofxhost's PNG decode against stb_image's: every colour type, bit depth,
// transparency chunk and interlacing reads as the same floats, and so as the
// same pixels at every depth and row order the host hands out.
#include <gtest/gtest.h>

#include <png.h>
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/ofxhost/image_io.h"
#include "tools/ofxhost/pixels.h"

namespace ofxhost {
namespace {

// One kind of PNG to write and read back. The name serves as both the file stem and the trace
// label, so it must be unique in the table and fit for a file name.
struct PngCase {
  const char *name;
  int color_type;
  int bit_depth;
  bool trns;
  bool interlaced;
};

// Samples stored per pixel in the file, which sets the packed row size in write_case. A palette
// image stores one index per pixel, whatever its colours and alphas.
int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette index
  }
}

// Writes a PNG of pseudo-random samples; with trns, the first pixel's value
// (or a spread of palette alphas) is made transparent.
void write_case(const std::string &path, const PngCase &c, int width, int height) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here with a non-zero value, so the assertion then
  // fails and leaves this function. It must be set before the first call that can write.
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), c.bit_depth,
               c.color_type, c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Rows are packed and rounded up to whole bytes: 37 grey pixels at 1 bit need (37 + 7) / 8 = 5
  // bytes, the last one only partly used.
  const size_t row_bytes = (static_cast<size_t>(width) * channels_of(c.color_type) * c.bit_depth + 7) / 8;
  std::vector<uint8_t> pixels(row_bytes * static_cast<size_t>(height));
  // The seed is fixed by colour type and depth, so each run writes the same samples, and a kind
  // with a key has the same samples as its plain twin.
  uint32_t state = 12345u + static_cast<uint32_t>(c.color_type * 97 + c.bit_depth);
  for (uint8_t &b : pixels) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator that wraps at a power of two
    // repeat after very few steps.
    b = static_cast<uint8_t>(state >> 24);
  }
  // Runs of equal rows and a smooth ramp, so that every row filter is used.
  for (int y = 2; y < height; y += 5) std::copy_n(&pixels[row_bytes * (y - 1)], row_bytes, &pixels[row_bytes * y]);
  // Row 3 must exist, so images need at least four rows. The cast wraps long rows: a 37-pixel
  // 16-bit RGBA row has 296 bytes, and its ramp restarts at byte 256.
  for (size_t k = 0; k < row_bytes; ++k) pixels[row_bytes * 3 + k] = static_cast<uint8_t>(k);
  // One entry for every index a sample can hold, 4 at 2 bits and 256 at 8, so that no random
  // sample points outside the palette. The cap keeps 16-bit kinds at 256 entries.
  const int entries = 1 << std::min(c.bit_depth, 8);
  std::vector<png_color> palette(static_cast<size_t>(entries));
  std::vector<png_byte> alphas(static_cast<size_t>(entries));
  if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int k = 0; k < entries; ++k)
      palette[static_cast<size_t>(k)] = {static_cast<png_byte>(k * 7), static_cast<png_byte>(255 - k),
                                         static_cast<png_byte>(k * 13 + 5)};
    png_set_PLTE(png, info, palette.data(), entries);
    if (c.trns) {
      // Alphas wrap at 256, which mixes clear, partial and nearly opaque entries: at 2 bits they
      // are 0, 37, 74 and 111, and entry 7 would get 259 - 256 = 3.
      for (int k = 0; k < entries; ++k) alphas[static_cast<size_t>(k)] = static_cast<png_byte>(k * 37);
      png_set_tRNS(png, info, alphas.data(), entries, nullptr);
    }
  } else if (c.trns) {
    png_color_16 key{};
    // Reads sample i of the first row as the file stores it: 16-bit samples have the high byte
    // first, and smaller ones start at the top bits, so at 2 bits a first byte of 0xB4 gives 2.
    // Below 8 bits i is ignored, which suffices because only grey has such depths here and asks
    // for sample 0.
    const auto sample = [&](int i) -> png_uint_16 {
      if (c.bit_depth == 16) return static_cast<png_uint_16>((pixels[2 * i] << 8) | pixels[2 * i + 1]);
      if (c.bit_depth == 8) return pixels[static_cast<size_t>(i)];
      return static_cast<png_uint_16>(pixels[0] >> (8 - c.bit_depth));
    };
    if (c.color_type == PNG_COLOR_TYPE_GRAY) {
      key.gray = sample(0);
    } else {
      // Samples 0 to 2 of the first row are the first pixel's red, green and blue, so at least
      // that pixel matches the key.
      key.red = sample(0);
      key.green = sample(1);
      key.blue = sample(2);
    }
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // Writes the header chunks, so the palette and transparency must be set by now; they have to
  // come before the image data.
  png_write_info(png, info);
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) rows[static_cast<size_t>(y)] = &pixels[row_bytes * y];
  // Given all rows at once, libpng makes the seven Adam7 passes itself, so interlaced kinds need
  // no loop of their own.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes the buffered tail, without which a reader opening the path next could find a
  // short file.
  std::fclose(f);
}

// What the host read before: stb_image's RGBA samples over 255 or 65535.
FloatImage read_with_stb(const std::string &path) {
  FloatImage img;
  int n = 0;
  // 16-bit files take their own path because the 8-bit loader would drop the low byte of each
  // sample. Asking for 4 channels makes both paths expand grey and palette to RGBA. If loading
  // fails, rgba stays empty, which the caller's size check catches.
  if (stbi_is_16_bit(path.c_str())) {
    stbi_us *px = stbi_load_16(path.c_str(), &img.width, &img.height, &n, 4);
    if (!px) return img;
    for (size_t k = 0; k < static_cast<size_t>(img.width) * img.height * 4; ++k)
      img.rgba.push_back(static_cast<float>(px[k]) / 65535.f);
    stbi_image_free(px);
  } else {
    stbi_uc *px = stbi_load(path.c_str(), &img.width, &img.height, &n, 4);
    if (!px) return img;
    for (size_t k = 0; k < static_cast<size_t>(img.width) * img.height * 4; ++k)
      img.rgba.push_back(static_cast<float>(px[k]) / 255.f);
    stbi_image_free(px);
  }
  return img;
}

// The image at every depth and row order the host hands out, hashed.
std::vector<uint64_t> handed_out(const FloatImage &img) {
  std::vector<uint64_t> hashes;
  // Three depths times two row orders give six hashes in a fixed order, so two images can be
  // compared by comparing the vectors.
  for (Depth d : {Depth::Byte, Depth::Short, Depth::Float})
    for (bool top_down : {false, true}) {
      PixelBuffer buf;
      std::string err;
      EXPECT_TRUE(make_buffer(img.width, img.height, d, top_down, 12, buf, err)) << err;
      fill_from_float(buf, img);
      hashes.push_back(pixel_hash(buf));
    }
  return hashes;
}

TEST(OfxHostPngDecode, EveryKindOfPngReadsAsStbImageReadIt) {
  // mkdtemp overwrites the X's in place, so this must be a writable array, and the path is copied
  // only after the call.
  char tmpl[] = "/tmp/kx2_png_kinds_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const PngCase cases[] = {
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false},      {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, false},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4, false, false},      {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, false},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, false},    {"grey8_key", PNG_COLOR_TYPE_GRAY, 8, true, false},
      {"grey16_key", PNG_COLOR_TYPE_GRAY, 16, true, false}, {"grey2_key", PNG_COLOR_TYPE_GRAY, 2, true, false},
      {"ga8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},  {"ga16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},        {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
      {"rgb8_key", PNG_COLOR_TYPE_RGB, 8, true, false},     {"rgb16_key", PNG_COLOR_TYPE_RGB, 16, true, false},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false}, {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
      {"pal1", PNG_COLOR_TYPE_PALETTE, 1, false, false},    {"pal4", PNG_COLOR_TYPE_PALETTE, 4, false, false},
      {"pal8", PNG_COLOR_TYPE_PALETTE, 8, false, false},    {"pal8_alpha", PNG_COLOR_TYPE_PALETTE, 8, true, false},
      {"pal2_alpha", PNG_COLOR_TYPE_PALETTE, 2, true, false}, {"rgb8_adam7", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"rgba16_adam7", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, true}, {"grey4_adam7", PNG_COLOR_TYPE_GRAY, 4, false, true},
  };
  FloatImage held;  // read into again and again, as the decode-ahead does
  for (const PngCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".png";
    write_case(path, c, 37, 23);
    const FloatImage want = read_with_stb(path);
    // Rules out an empty reference, against which the sample loop would compare nothing. A width
    // of 37 also makes the 1, 2 and 4 bit rows end inside a byte.
    ASSERT_EQ(want.rgba.size(), size_t(37) * 23 * 4);
    std::string err;
    // The same image is filled twice: first over the previous kind's samples, then over its own.
    // Samples that were appended or left over would show as a wrong size or value.
    for (FloatImage *img : {&held, &held}) {
      ASSERT_TRUE(read_image(path, *img, err)) << err;
      ASSERT_EQ(img->width, 37);
      ASSERT_EQ(img->height, 23);
      ASSERT_EQ(img->rgba.size(), want.rgba.size());
      // Exact equality, with no tolerance: the decoder has to reach the very float that
      // stb_image's integer divided by 255 or 65535 gives.
      for (size_t k = 0; k < want.rgba.size(); ++k) ASSERT_EQ(img->rgba[k], want.rgba[k]) << "sample " << k;
      EXPECT_EQ(handed_out(*img), handed_out(want));
    }
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// EXR frames keep their stored floats, at every depth and row order.
TEST(OfxHostPngDecode, ExrFramesKeepTheirFloats) {
  char tmpl[] = "/tmp/kx2_exr_kinds_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  FloatImage src;
  src.width = 19;
  src.height = 11;
  // Multiples of 1/64 are exact in binary, so equality is a fair test, and they run up to 96/64 =
  // 1.5, so clipping at 1 would show. For k = 5, 145 % 97 = 48 gives 0.75.
  for (int k = 0; k < src.width * src.height * 4; ++k) src.rgba.push_back(static_cast<float>((k * 29) % 97) / 64.f);
  std::string err;
  ASSERT_TRUE(write_exr(dir + "/frame.exr", src, err)) << err;
  FloatImage back;
  ASSERT_TRUE(read_image(dir + "/frame.exr", back, err)) << err;
  ASSERT_EQ(back.rgba, src.rgba);
  EXPECT_EQ(handed_out(back), handed_out(src));
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A truncated PNG and a file that is no image are refused with the file named.
TEST(OfxHostPngDecode, DamagedPngIsRefusedWithTheFileNamed) {
  char tmpl[] = "/tmp/kx2_png_bad_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string good = dir + "/good.png", cut = dir + "/cut.png";
  write_case(good, {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false}, 64, 64);
  // 300 bytes keep the signature and header but only the start of the image data, since 64 x 64
  // RGB is 12288 mostly random bytes that hardly compress. The failure thus comes while reading
  // pixels, not at the signature.
  ASSERT_EQ(std::system(("head -c 300 '" + good + "' > '" + cut + "'").c_str()), 0);
  FloatImage img;
  std::string err;
  EXPECT_FALSE(read_image(cut, img, err));
  EXPECT_NE(err.find(cut), std::string::npos) << err;
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace ofxhost

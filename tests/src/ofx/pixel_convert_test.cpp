#include "src/ofx/pixel_convert.h"

#include <gtest/gtest.h>

#include <limits>

#include <cstring>
#include <vector>

#include "src/image_buf.h"

using namespace hostweave::ofx;
using hostweave::Pixel;

namespace {

// A host image over caller bytes, with a chosen row pitch and row order.
struct TestImage {
  std::vector<uint8_t> mem;
  HostImageView view;

  TestImage(int w, int h, int depth, int comps, int pad_bytes, bool negative) {
    const int bpp = bytes_per_channel(depth) * channel_count(comps);
    const long pitch = static_cast<long>(w) * bpp + pad_bytes;
    mem.assign(static_cast<size_t>(pitch) * h, 0xCD);
    view.x1 = 3;
    view.y1 = -2;
    view.x2 = 3 + w;
    view.y2 = -2 + h;
    view.depth = depth;
    view.components = comps;
    if (negative) {
      // Host memory is top-down: the bottom row is the last one in memory.
      view.data = mem.data() + static_cast<size_t>(pitch) * (h - 1);
      view.row_bytes = -pitch;
    } else {
      view.data = mem.data();
      view.row_bytes = pitch;
    }
  }
};

void put_rgba(TestImage& img, int x, int r, float v[4]) {
  uint8_t* p = host_row(img.view, r);
  const int bpc = bytes_per_channel(img.view.depth);
  for (int c = 0; c < 4; ++c) {
    uint8_t* d = p + (x * 4 + c) * bpc;
    if (img.view.depth == kDepthFloat) {
      std::memcpy(d, &v[c], 4);
    } else if (img.view.depth == kDepthShort) {
      uint16_t s = static_cast<uint16_t>(v[c]);
      std::memcpy(d, &s, 2);
    } else {
      *d = static_cast<uint8_t>(v[c]);
    }
  }
}

}  // namespace

TEST(PixelConvert, UnpremultipliedByteSourceIsPremultiplied) {
  TestImage img(2, 1, kDepthByte, kCompRGBA, 0, false);
  float a[4] = {255, 128, 0, 128};
  float b[4] = {200, 100, 50, 0};
  put_rgba(img, 0, 0, a);
  put_rgba(img, 1, 0, b);
  auto px = image_to_pixels(img.view, kUnpremultiplied);
  ASSERT_EQ(px.size(), 2u);
  EXPECT_NEAR(px[0].r, 0.50196f, 1e-4);
  EXPECT_NEAR(px[0].g, 0.25196f, 1e-4);
  EXPECT_NEAR(px[0].b, 0.f, 1e-6);
  EXPECT_NEAR(px[0].a, 0.50196f, 1e-4);
  EXPECT_EQ(px[1].r, 0.f);
  EXPECT_EQ(px[1].a, 0.f);
  // A premultiplied source is taken as read.
  auto same = image_to_pixels(img.view, kPremultiplied);
  EXPECT_NEAR(same[1].r, 200 / 255.f, 1e-6);
}

TEST(PixelConvert, RoundTripsEveryDepthAndRowOrder) {
  for (int depth : {kDepthByte, kDepthShort, kDepthFloat}) {
    for (bool negative : {false, true}) {
      for (int pad : {0, 12}) {
        TestImage img(5, 4, depth, kCompRGBA, pad, negative);
        std::vector<Pixel> src(20);
        for (int i = 0; i < 20; ++i) src[i] = Pixel{i / 20.f, 1.f - i / 20.f, 0.5f, 1.f};
        ASSERT_TRUE(pixels_to_image(src.data(), 5, 4, 5, img.view, kPremultiplied));
        auto back = image_to_pixels(img.view, kPremultiplied);
        const float tol = depth == kDepthByte ? 0.5f / 255 + 1e-6f : depth == kDepthShort ? 1e-4f : 0.f;
        for (int i = 0; i < 20; ++i) {
          EXPECT_NEAR(back[i].r, src[i].r, tol) << depth << negative << pad << " " << i;
          EXPECT_NEAR(back[i].g, src[i].g, tol);
        }
        // Row 0 of the buffer is the bottom row of the image wherever it sits in memory.
        const uint8_t* bottom = host_row(img.view, 0);
        if (negative)
          EXPECT_EQ(bottom, img.mem.data() + (img.mem.size() / 4) * 3);
        else
          EXPECT_EQ(bottom, img.mem.data());
      }
    }
  }
}

TEST(PixelConvert, OutputQuantisation) {
  TestImage s(3, 1, kDepthShort, kCompRGBA, 0, false);
  std::vector<Pixel> px{{1.2f, -0.3f, 0.5f, 1.f}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  ASSERT_TRUE(pixels_to_image(px.data(), 3, 1, 3, s.view, kPremultiplied));
  uint16_t v[4];
  std::memcpy(v, s.view.data, 8);
  EXPECT_EQ(v[0], 65535);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2], 32768);

  TestImage b(1, 1, kDepthByte, kCompRGBA, 0, false);
  std::vector<Pixel> half{{0.5f, 0.5f, 0.5f, 0.5f}};
  ASSERT_TRUE(pixels_to_image(half.data(), 1, 1, 1, b.view, kPremultiplied));
  EXPECT_EQ(static_cast<uint8_t*>(b.view.data)[0], 128);
  // Unpremultiplied output divides colour by alpha.
  ASSERT_TRUE(pixels_to_image(half.data(), 1, 1, 1, b.view, kUnpremultiplied));
  EXPECT_EQ(static_cast<uint8_t*>(b.view.data)[0], 255);
  EXPECT_EQ(static_cast<uint8_t*>(b.view.data)[3], 128);
}

TEST(PixelConvert, NotANumberOutputIsWrittenAsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN channel becomes 0 at the integer depths; its neighbours are kept.
  std::vector<Pixel> px{{nan, 0.5f, nan, 1.f}, {1.f, 1.f, 1.f, nan}};
  TestImage s(2, 1, kDepthShort, kCompRGBA, 0, false);
  ASSERT_TRUE(pixels_to_image(px.data(), 2, 1, 2, s.view, kPremultiplied));
  uint16_t v[8];
  std::memcpy(v, s.view.data, 16);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 8), (std::vector<uint16_t>{0, 32768, 0, 65535, 65535, 65535, 65535, 0}));
  TestImage b(2, 1, kDepthByte, kCompRGBA, 0, false);
  // Unpremultiplied: a NaN alpha divides nothing and is written as 0.
  ASSERT_TRUE(pixels_to_image(px.data(), 2, 1, 2, b.view, kUnpremultiplied));
  const uint8_t* q = static_cast<const uint8_t*>(b.view.data);
  EXPECT_EQ(std::vector<uint8_t>(q, q + 8), (std::vector<uint8_t>{0, 128, 0, 255, 255, 255, 255, 0}));
  TestImage m(2, 1, kDepthByte, kCompAlpha, 0, false);
  ASSERT_TRUE(pixels_to_image(px.data(), 2, 1, 2, m.view, kPremultiplied));
  EXPECT_EQ(static_cast<const uint8_t*>(m.view.data)[0], 255);
  EXPECT_EQ(static_cast<const uint8_t*>(m.view.data)[1], 0);
  // The overlay's byte conversion too, with and without a transfer curve.
  for (int transform : {0, 1, 2}) EXPECT_EQ(transform_channel_to_byte(nan, transform), 0) << transform;
}

TEST(PixelConvert, AlphaOnlyAndRgbImages) {
  TestImage m(2, 1, kDepthByte, kCompAlpha, 0, false);
  static_cast<uint8_t*>(m.view.data)[0] = 255;
  static_cast<uint8_t*>(m.view.data)[1] = 51;
  auto px = image_to_pixels(m.view, kPremultiplied);
  EXPECT_FLOAT_EQ(px[0].a, 1.f);
  EXPECT_FLOAT_EQ(px[1].a, 0.2f);
  EXPECT_FLOAT_EQ(px[1].r, 0.2f);

  TestImage rgb(1, 1, kDepthFloat, kCompRGB, 4, true);
  float c[3] = {0.1f, 0.2f, 0.3f};
  std::memcpy(rgb.view.data, c, 12);
  auto p = image_to_pixels(rgb.view, kOpaque);
  EXPECT_FLOAT_EQ(p[0].b, 0.3f);
  EXPECT_FLOAT_EQ(p[0].a, 1.f);
}

TEST(PixelConvert, BadImagesGiveZerosAndNoWrites) {
  TestImage img(4, 2, kDepthByte, kCompRGBA, 0, false);
  HostImageView short_rows = img.view;
  short_rows.row_bytes = 8;  // less than a row: would read across rows
  EXPECT_FALSE(host_image_usable(short_rows));
  auto z = image_to_pixels(short_rows, kPremultiplied);
  ASSERT_EQ(z.size(), 8u);
  EXPECT_EQ(z[0].a, 0.f);
  HostImageView half = img.view;
  half.depth = kDepthHalf;
  EXPECT_FALSE(host_image_usable(half));
  HostImageView null_data = img.view;
  null_data.data = nullptr;
  EXPECT_TRUE(image_to_pixels(null_data, kPremultiplied).size() == 8u);
  std::vector<Pixel> px(8);
  EXPECT_FALSE(pixels_to_image(px.data(), 4, 2, 4, short_rows, kPremultiplied));
  EXPECT_FALSE(pixels_to_image(px.data(), 4, 2, 3, img.view, kPremultiplied));  // stride < width
  EXPECT_FALSE(pixels_to_image(nullptr, 4, 2, 4, img.view, kPremultiplied));
  HostImageView negative_size = img.view;
  negative_size.x2 = negative_size.x1 - 3;
  EXPECT_TRUE(image_to_pixels(negative_size, kPremultiplied).empty());
}

TEST(PixelConvert, HostRowsAreHandedOutOnlyWhenExact) {
  TestImage f(4, 2, kDepthFloat, kCompRGBA, 0, false);
  EXPECT_TRUE(host_rows_are_pixels(f.view));
  TestImage padded(4, 2, kDepthFloat, kCompRGBA, 8, false);
  EXPECT_FALSE(host_rows_are_pixels(padded.view));  // not a whole number of pixels
  TestImage negative(4, 2, kDepthFloat, kCompRGBA, 0, true);
  EXPECT_FALSE(host_rows_are_pixels(negative.view));
  TestImage bytes(4, 2, kDepthByte, kCompRGBA, 0, false);
  EXPECT_FALSE(host_rows_are_pixels(bytes.view));
}

TEST(PixelConvert, SourceFrameBytesAndTransforms) {
  TestImage img(1, 2, kDepthShort, kCompRGBA, 0, false);
  float bottom[4] = {65535, 0, 0, 32768};
  float top[4] = {0, 65535, 0, 65535};
  put_rgba(img, 0, 0, bottom);
  put_rgba(img, 0, 1, top);
  auto argb = image_to_argb8(img.view, 0);
  ASSERT_EQ(argb.size(), 8u);
  // The bottom row of the picture is the second row of the bytes.
  EXPECT_EQ(argb[4], 128);
  EXPECT_EQ(argb[5], 255);
  EXPECT_EQ(argb[6], 0);
  EXPECT_EQ(argb[7], 0);
  EXPECT_EQ(argb[0], 255);
  EXPECT_EQ(argb[2], 255);

  EXPECT_EQ(transform_channel_to_byte(0.18f, 2), 117);
  EXPECT_EQ(transform_channel_to_byte(0.391f, 1), 117);
  for (int t : {0, 1, 2}) {
    EXPECT_EQ(transform_channel_to_byte(1.5f, t), 255) << t;
    EXPECT_EQ(transform_channel_to_byte(-1.f, t), 0) << t;
  }
  EXPECT_EQ(transform_channel_to_byte(0.f, 2), 0);
  EXPECT_EQ(transform_channel_to_byte(1.f, 2), 255);
}

// Float RGBA rows going up a whole number of pixels apart, with colour that
// needs no premultiplying, are read where they are; every other layout is
// converted. Where the host's rows are used, they read exactly as the
// conversion would.
TEST(PixelConvert, FloatRowsAreReadInPlaceOnlyWhenTheLayoutAllows) {
  struct Case {
    int depth, pad, premult;
    bool negative, in_place;
    int stride;
  } cases[] = {
      {kDepthFloat, 0, kPremultiplied, false, true, 3},
      {kDepthFloat, 0, kOpaque, false, true, 3},
      {kDepthFloat, 32, kPremultiplied, false, true, 5},  // padded by whole pixels
      {kDepthFloat, 8, kPremultiplied, false, false, 0},  // padded by part of one
      {kDepthFloat, 0, kPremultiplied, true, false, 0},   // top-down memory
      {kDepthFloat, 0, kUnpremultiplied, false, false, 0},
      {kDepthShort, 0, kPremultiplied, false, false, 0},
      {kDepthByte, 0, kPremultiplied, false, false, 0},
  };
  for (const Case& c : cases) {
    TestImage img(3, 2, c.depth, kCompRGBA, c.pad, c.negative);
    for (int r = 0; r < 2; ++r)
      for (int x = 0; x < 3; ++x) {
        float v[4] = {0.1f * x + r, 0.25f + 0.1f * r, std::numeric_limits<float>::quiet_NaN(), 0.5f};
        if (c.depth != kDepthFloat) v[0] = v[1] = v[2] = 7.f + x + 3 * r, v[3] = 200.f;
        put_rgba(img, x, r, v);
      }
    const hostweave::ImageBuf view = pixels_in_place(img.view, c.premult);
    EXPECT_EQ(view.valid, c.in_place) << c.depth << " " << c.pad << " " << c.negative << " " << c.premult;
    if (!c.in_place) continue;
    EXPECT_EQ(static_cast<void*>(view.data), static_cast<void*>(img.mem.data()));
    EXPECT_EQ(view.stride, c.stride);
    const std::vector<Pixel> converted = image_to_pixels(img.view, c.premult);
    for (int r = 0; r < 2; ++r)
      for (int x = 0; x < 3; ++x)
        EXPECT_EQ(std::memcmp(&view.at(x, r), &converted[static_cast<size_t>(r) * 3 + x], sizeof(Pixel)), 0)
            << x << "," << r;
  }
}

// Frames that reach the effect as 8-bit codes, whatever the image depth: a
// gradient of byte codes in a byte, short and float image; a float gradient
// between the codes, and a flat frame, are not.
TEST(PixelConvert, EightBitCodesAtAnyDepth) {
  struct Case {
    const char* name;
    int depth;
    float (*value)(int x);
    bool want;
  };
  const Case cases[] = {
      {"byte codes", kDepthByte, [](int x) { return float(x % 256); }, true},
      {"short codes", kDepthShort, [](int x) { return float((x % 256) * 257); }, true},
      {"float codes", kDepthFloat, [](int x) { return float(x % 256) / 255.f; }, true},
      {"float between codes", kDepthFloat, [](int x) { return (float(x % 256) + 0.37f) / 256.f; }, false},
      {"short between codes", kDepthShort, [](int x) { return float((x % 255) * 257 + 100); }, false},
      {"flat float", kDepthFloat, [](int) { return 0.5f; }, false},
      {"float above one", kDepthFloat, [](int x) { return float(x % 256) / 255.f * 2.f; }, false},
  };
  for (const Case& c : cases) {
    TestImage img(256, 8, c.depth, kCompRGBA, 0, false);
    for (int r = 0; r < 8; ++r)
      for (int x = 0; x < 256; ++x) {
        float v[4] = {c.value(x + r), c.value(x + 2 * r + 1), c.value(255 - x), c.depth == kDepthFloat ? 1.f : 255.f};
        if (c.depth == kDepthShort) v[3] = 65535.f;
        put_rgba(img, x, r, v);
      }
    EXPECT_EQ(holds_8bit_codes(img.view), c.want) << c.name;
  }
}

namespace {

// A channel value of an image of the given depth, from a seed, with values
// outside 0..1 and NaN among the float ones.
float sample_value(int depth, uint32_t seed) {
  seed = seed * 2654435761u + 12345u;
  const uint32_t s = seed >> 8;
  if (depth == kDepthByte) return static_cast<float>(s % 256u);
  if (depth == kDepthShort) return static_cast<float>(s % 65536u);
  switch (s % 11u) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return -0.25f;
    case 2: return 1.75f;
    default: return static_cast<float>(s % 100000u) / 99999.0f;
  }
}

// What one stored value reads as (the adapter's scaling of each depth).
float read_back(int depth, float stored) {
  if (depth == kDepthByte) return stored / 255.0f;
  if (depth == kDepthShort) return stored / 65535.0f;
  return stored;
}

}  // namespace

// The conversion to 8-bit ARGB, run in row bands on the worker pool or one
// band at a time, gives every pixel as the footage transform of that pixel
// alone: both row orders, every depth and layout the adapter reads, padded
// rows, all three transforms. The image is tall enough to be cut into bands.
TEST(PixelConvert, ArgbBytesInBandsEqualThePixelByPixelConversion) {
  const int w = 37, h = 301;
  for (int depth : {kDepthByte, kDepthShort, kDepthFloat})
    for (int comps : {kCompRGBA, kCompRGB, kCompAlpha})
      for (bool negative : {false, true}) {
        TestImage img(w, h, depth, comps, 12, negative);
        const int nc = channel_count(comps), bpc = bytes_per_channel(depth);
        std::vector<float> stored(static_cast<size_t>(w) * h * nc);
        for (int r = 0; r < h; ++r)
          for (int x = 0; x < w; ++x)
            for (int c = 0; c < nc; ++c) {
              const size_t i = (static_cast<size_t>(r) * w + x) * nc + c;
              stored[i] = sample_value(depth, static_cast<uint32_t>(i));
              uint8_t* d = host_row(img.view, r) + (x * nc + c) * bpc;
              if (depth == kDepthFloat) {
                std::memcpy(d, &stored[i], 4);
              } else if (depth == kDepthShort) {
                const uint16_t s = static_cast<uint16_t>(stored[i]);
                std::memcpy(d, &s, 2);
              } else {
                *d = static_cast<uint8_t>(stored[i]);
              }
            }
        for (int transform : {0, 1, 2}) {
          SCOPED_TRACE(::testing::Message() << "depth " << depth << " comps " << comps << " rows "
                                            << (negative ? "down" : "up") << " transform " << transform);
          // Expected: top row first, each channel through transform_channel_to_byte.
          std::vector<uint8_t> want(static_cast<size_t>(w) * h * 4);
          for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) {
              const float* v = &stored[(static_cast<size_t>(r) * w + x) * nc];
              float rgba[4];
              for (int c = 0; c < 4; ++c) rgba[c] = nc == 1 ? read_back(depth, v[0]) : 1.0f;
              if (nc > 1)
                for (int c = 0; c < nc; ++c) rgba[c] = read_back(depth, v[c]);
              uint8_t* o = want.data() + (static_cast<size_t>(h - 1 - r) * w + x) * 4;
              o[0] = transform_channel_to_byte(rgba[3], 0);
              o[1] = transform_channel_to_byte(rgba[0], transform);
              o[2] = transform_channel_to_byte(rgba[1], transform);
              o[3] = transform_channel_to_byte(rgba[2], transform);
            }
          EXPECT_EQ(image_to_argb8(img.view, transform), want);
          // Into a buffer that held a bigger frame before: its memory is
          // reused and nothing of the old frame is left.
          std::vector<uint8_t> reused(want.size() + 4096, 0xA5);
          const uint8_t* memory = reused.data();
          image_to_argb8(img.view, transform, reused);
          EXPECT_EQ(reused, want);
          EXPECT_EQ(reused.data(), memory);
          // Bands of uneven sizes, converted one after another into one buffer.
          std::vector<uint8_t> banded(want.size(), 0x5A);
          const int cuts[] = {0, 1, 64, 65, 200, h};
          for (size_t k = 0; k + 1 < sizeof cuts / sizeof cuts[0]; ++k)
            ASSERT_TRUE(image_rows_to_argb8(img.view, transform, cuts[k], cuts[k + 1], banded.data()));
          EXPECT_EQ(banded, want);
        }
      }
  // An unusable image writes nothing.
  TestImage bad(4, 4, kDepthHalf, kCompRGBA, 0, false);
  std::vector<uint8_t> out(64, 7);
  EXPECT_FALSE(image_rows_to_argb8(bad.view, 0, 0, 4, out.data()));
  EXPECT_EQ(out, std::vector<uint8_t>(64, 7));
  image_to_argb8(bad.view, 0, out);
  EXPECT_TRUE(out.empty());
}

// The host's own building blocks: property sets, parameter keys, pixel layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <zlib.h>

#include "tools/ofxhost/frame_decode_ahead.h"
#include "tools/ofxhost/image_io.h"
#include "tools/ofxhost/objects.h"
#include "tools/ofxhost/pixels.h"
#include "tools/ofxhost/props.h"

namespace ofxhost {
namespace {

TEST(OfxHostProps, SuiteFollowsIndexAndTypeRules) {
  const OfxPropertySuiteV1 *s = property_suite();
  PropertySet *ps = new_property_set("test set");
  define_int(*ps, "fixed", {1, 2}, 2);
  define_string(*ps, "list", {}, 0);
  OfxPropertySetHandle h = handle_of(ps);
  int v = 0;
  EXPECT_EQ(s->propGetInt(h, "fixed", 1, &v), kOfxStatOK);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(s->propGetInt(h, "fixed", 2, &v), kOfxStatErrBadIndex);
  EXPECT_EQ(s->propSetInt(h, "fixed", 2, 5), kOfxStatErrBadIndex);
  EXPECT_EQ(s->propSetString(h, "list", 0, "a"), kOfxStatOK);
  EXPECT_EQ(s->propSetString(h, "list", 1, "b"), kOfxStatOK);
  EXPECT_EQ(s->propSetString(h, "list", 3, "gap"), kOfxStatErrBadIndex);
  int dim = 0;
  EXPECT_EQ(s->propGetDimension(h, "list", &dim), kOfxStatOK);
  EXPECT_EQ(dim, 2);
  double d = 0;
  EXPECT_EQ(s->propGetDouble(h, "fixed", 0, &d), kOfxStatErrValue);
  EXPECT_EQ(s->propGetInt(h, "unknown", 0, &v), kOfxStatErrUnknown);
  delete_property_set(ps);
  // A dead or foreign handle is refused, not followed.
  EXPECT_EQ(s->propGetInt(h, "fixed", 0, &v), kOfxStatErrBadHandle);
  int local = 0;
  EXPECT_EQ(s->propGetInt(reinterpret_cast<OfxPropertySetHandle>(&local), "fixed", 0, &v), kOfxStatErrBadHandle);
}

TEST(OfxHostParams, KeysInterpolateNumbersAndStepStrings) {
  ParamObj num;
  num.type = kOfxParamTypeDouble;
  num.kind = value_kind(num.type, num.dim);
  num.props = new_property_set("num");
  define_param_props(*num.props, num.type, "num");
  ParamValue a, b;
  a.n[0] = 0;
  b.n[0] = 10;
  param_set_key(num, 0, a);
  param_set_key(num, 10, b);
  EXPECT_DOUBLE_EQ(param_value_at(num, 2.5).n[0], 2.5);
  EXPECT_DOUBLE_EQ(param_value_at(num, -4).n[0], 0);
  EXPECT_DOUBLE_EQ(param_value_at(num, 40).n[0], 10);

  ParamObj str;
  str.type = kOfxParamTypeString;
  str.kind = value_kind(str.type, str.dim);
  str.props = new_property_set("str");
  define_param_props(*str.props, str.type, "str");
  ParamValue s0, s1;
  s0.s = "zero";
  s1.s = "one";
  // Strings do not animate until the descriptor asks for it.
  param_set_key(str, 0, s0);
  param_set_key(str, 1, s1);
  EXPECT_TRUE(str.keys.empty());
  EXPECT_EQ(param_value_at(str, 0).s, "one");
  set_int(*str.props, kOfxParamPropAnimates, 0, 1);
  param_set_key(str, 0, s0);
  param_set_key(str, 1, s1);
  ASSERT_EQ(str.keys.size(), 2u);
  EXPECT_EQ(param_value_at(str, 0.7).s, "zero");
  EXPECT_EQ(param_value_at(str, 1).s, "one");
  config().animate_strings = false;
  str.keys.clear();
  param_set_key(str, 4, s0);
  EXPECT_TRUE(str.keys.empty());
  config().animate_strings = true;
}

// Two renders of one time on two threads, as when a viewer keeps rendering
// while a button's action renders: each fetch of Output gets its own render's
// pixels, also after the other render has ended.
TEST(OfxHostOutputs, RendersOfOneTimeOnTwoThreadsKeepTheirOwnPixels) {
  auto e = new_effect(true, kOfxImageEffectContextFilter, "instance");
  PixelBuffer a, b;
  std::promise<void> b_began, a_ended;
  std::promise<PixelBuffer *> b_fetched;
  std::thread other([&] {
    begin_output(*e, 2, &b);
    b_began.set_value();
    a_ended.get_future().wait();
    b_fetched.set_value(output_for_fetch(*e, 2, nullptr));
    end_output(*e, &b);
  });
  begin_output(*e, 2, &a);
  b_began.get_future().wait();
  EXPECT_EQ(output_for_fetch(*e, 2, nullptr), &a);
  // A helper thread of the plug-in cannot tell the two renders apart.
  PixelBuffer *helper = &a;
  std::thread([&] { helper = output_for_fetch(*e, 2, nullptr); }).join();
  EXPECT_EQ(helper, nullptr);
  end_output(*e, &a);
  a_ended.set_value();
  EXPECT_EQ(b_fetched.get_future().get(), &b);
  other.join();
  EXPECT_TRUE(e->outputs.empty());

  // One render in flight: a helper thread's fetch gets it, and a fetch at
  // another time gets it with that render's time named.
  begin_output(*e, 5, &a);
  std::thread([&] { helper = output_for_fetch(*e, 5, nullptr); }).join();
  EXPECT_EQ(helper, &a);
  double other_time = 7;
  EXPECT_EQ(output_for_fetch(*e, 7, &other_time), &a);
  EXPECT_EQ(other_time, 5);
  end_output(*e, &a);
  EXPECT_EQ(output_for_fetch(*e, 5, nullptr), nullptr);
}

TEST(OfxHostPixels, RowOrderAndPaddingAddressTheSamePixels) {
  FloatImage img;
  img.width = 3;
  img.height = 2;
  img.rgba = {0.f, 0.1f, 0.2f, 1.f, 0.3f, 0.4f, 0.5f, 1.f, 0.6f, 0.7f, 0.8f, 1.f,  // top row
              0.9f, 1.f, 0.f, 1.f, 0.5f, 0.5f, 0.5f, 1.f, 0.25f, 0.f, 1.f, 1.f};
  for (bool down : {false, true}) {
    PixelBuffer b;
    std::string err;
    ASSERT_TRUE(make_buffer(3, 2, Depth::Float, down, 8, b, err)) << err;
    fill_from_float(b, img);
    EXPECT_EQ(b.row_bytes(), down ? -(3 * 16 + 8) : 3 * 16 + 8);
    // Pixel (0, 0) is the bottom-left one, the first of the image's last row.
    float px[4];
    memcpy(px, b.data(), sizeof px);
    EXPECT_FLOAT_EQ(px[0], 0.9f);
    memcpy(px, b.data() + b.row_bytes() + 2 * 16, sizeof px);
    EXPECT_FLOAT_EQ(px[2], 0.8f);
    EXPECT_TRUE(b.guards_intact());
    b.data()[3 * 16] = 1;  // into the padding after the bottom row
    EXPECT_FALSE(b.guards_intact());
    FloatImage back;
    fill_from_float(b, img);
    to_float(b, back);
    EXPECT_EQ(back.rgba, img.rgba);
  }
  PixelBuffer b;
  std::string err;
  EXPECT_FALSE(make_buffer(0, 5, Depth::Byte, false, 0, b, err));
  EXPECT_NE(err.find("not positive"), std::string::npos);
  EXPECT_FALSE(make_buffer(-3, 5, Depth::Byte, false, 0, b, err));
  EXPECT_FALSE(make_buffer(1 << 20, 1 << 20, Depth::Byte, false, 0, b, err));
  EXPECT_NE(err.find("too large"), std::string::npos);
}

// The PNG pixels made straight from a buffer equal the pixels written from its
// float image (to_float, then rounding half away from zero), at every depth and
// for awkward values: NaN, infinities, halves, out of range.
TEST(OfxHostPixels, EightBitPixelsMatchTheFloatPath) {
  const float nan = std::nanf("");
  std::vector<float> values = {nan, -INFINITY, INFINITY, -1.f, 0.f, 1e-9f, 0.5f / 255.f, 1.5f / 255.f,
                               0.49999997f / 255.f, 127.5f / 255.f, 254.5f / 255.f, 0.99999994f, 1.f, 2.f};
  for (int k = 0; k < 300; ++k) values.push_back(k / 255.f + 0.5f / 255.f * (k % 3));
  while (values.size() % 4 != 0 || values.size() < 4 * 37) values.push_back(0.25f);
  FloatImage img;
  img.width = static_cast<int>(values.size() / 4);
  img.height = 1;
  img.rgba = values;
  for (Depth d : {Depth::Byte, Depth::Short, Depth::Float}) {
    for (int comps : {4, 1}) {
      PixelBuffer b;
      std::string err;
      ASSERT_TRUE(make_buffer(img.width, 1, d, false, 0, b, err, comps)) << err;
      fill_from_float(b, img);
      FloatImage back;
      to_float(b, back);
      std::vector<uint8_t> want(back.rgba.size());
      for (size_t k = 0; k < want.size(); ++k) {
        const float v = back.rgba[k];
        want[k] = !(v > 0.f) ? 0 : v >= 1.f ? 255 : static_cast<uint8_t>(std::lround(v * 255.f));
      }
      std::vector<uint8_t> got;
      to_rgba8(b, got);
      EXPECT_EQ(got, want) << "depth " << depth_bytes(d) << " comps " << comps;
    }
  }
}

// A sequence read frame after frame, as an analysis reads it, with frames
// decoded ahead on the host's threads: every frame is handed over exactly as
// decoding it on its own gives it, the cache never holds more than its
// budget, and a bad file is reported to the reader as before. Reading
// backwards and skipping about gives the same frames.
TEST(OfxHostFrames, DecodeAheadHandsOverWhatDecodingWhenAskedGives) {
  char tmpl[] = "/tmp/kx2_decode_ahead_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int w = 33, h = 17, n = 12;
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    FloatImage img;
    img.width = w;
    img.height = h;
    img.rgba.resize(static_cast<size_t>(w) * h * 4);
    for (size_t k = 0; k < img.rgba.size(); ++k) img.rgba[k] = static_cast<float>((k * 7 + i * 31) % 256) / 255.f;
    paths.push_back(dir + "/frame_" + std::to_string(100 + i) + ".png");
    std::string err;
    ASSERT_TRUE(write_png(paths.back(), img, err)) << err;
  }
  // Frame 9 is damaged: it cannot be decoded ahead or when asked.
  std::ofstream(paths[9], std::ios::binary | std::ios::trunc) << "not a png";

  for (int threads : {1, 3})
    for (int depth : {0, 2, 5}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << " depth " << depth);
      FrameSource src;
      src.paths = paths;
      src.width = w;
      src.height = h;
      if (depth > 0) src.ahead = std::make_unique<FrameDecodeAhead>(src, threads, depth);
      std::vector<int> order;
      for (int i = 0; i < n; ++i) order.push_back(i);
      for (int i : {11, 3, 4, 5, 0, 1, 8, 10}) order.push_back(i);
      for (int i : order) {
        std::shared_ptr<const FloatImage> got;
        std::string err;
        const bool ok = src.frame(i, got, err);
        FloatImage want;
        std::string want_err;
        const bool want_ok = read_image(paths[static_cast<size_t>(i)], want, want_err);
        ASSERT_EQ(ok, want_ok) << "frame " << i;
        if (!ok) {
          EXPECT_EQ(err, want_err) << "frame " << i;
          continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, w);
        EXPECT_EQ(got->height, h);
        EXPECT_TRUE(got->rgba == want.rgba) << "frame " << i;
        std::lock_guard<std::mutex> lock(src.cache_mutex);
        EXPECT_LE(src.cache.size(), source_cache_frames(got->rgba.size() * sizeof(float)));
      }
    }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Reads that start the decode-ahead: the frame after the last one asked for,
// or the same frame asked for again (an analysis starting on the frame the
// host opened with). The host's first read of frame 0 (the clip being opened)
// starts it; a first read elsewhere, or a jump, starts nothing.
TEST(OfxHostFrames, DecodeAheadStartsOnARepeatedOrNextFrame) {
  char tmpl[] = "/tmp/kx2_decode_start_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int n = 10, depth = 3;
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    FloatImage img;
    img.width = 8;
    img.height = 4;
    img.rgba.assign(8 * 4 * 4, static_cast<float>(i) / 16.f);
    paths.push_back(dir + "/frame_" + std::to_string(i) + ".png");
    std::string err;
    ASSERT_TRUE(write_png(paths.back(), img, err)) << err;
  }
  // Frames after `from` the decode-ahead has taken up (queued, decoding or done).
  auto taken_up = [](FrameSource &src, int from) {
    std::lock_guard<std::mutex> lock(src.cache_mutex);
    int count = 0;
    for (int j = from + 1; j < static_cast<int>(src.paths.size()); ++j)
      if (src.cache.count(j) || src.ahead->decoding.count(j) ||
          std::find(src.ahead->queue.begin(), src.ahead->queue.end(), j) != src.ahead->queue.end())
        ++count;
    return count;
  };
  struct Case {
    std::vector<int> reads;
    int from;      // the last read
    int expected;  // frames after it taken up
  };
  const Case cases[] = {
      {{0}, 0, depth},       // the host's first read, as it opens the clip
      {{5}, 5, 0},           // a first read elsewhere
      {{0, 0}, 0, depth},    // the same frame again
      {{0, 1}, 1, depth},    // the next frame
      {{0, 5}, 5, 0},        // a jump
      {{4, 4}, 4, depth},    // again, anywhere in the clip
      {{0, 8, 8}, 8, 1},     // near the end: only what is left
  };
  for (const Case &c : cases) {
    FrameSource src;
    src.paths = paths;
    src.width = 8;
    src.height = 4;
    src.ahead = std::make_unique<FrameDecodeAhead>(src, 1, depth);
    for (int i : c.reads) {
      std::shared_ptr<const FloatImage> got;
      std::string err;
      ASSERT_TRUE(src.frame(i, got, err)) << err;
    }
    EXPECT_EQ(taken_up(src, c.from), c.expected) << "reads ending at " << c.from << " (" << c.reads.size() << ")";
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A clip read frame after frame decodes into the images of frames left
// behind: a long clip runs on a few images' memory, and every frame is still
// what decoding it on its own gives.
TEST(OfxHostFrames, SequentialReadsReuseTheImagesOfFramesLeftBehind) {
  char tmpl[] = "/tmp/kx2_decode_reuse_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int n = 40, depth = 3;
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    FloatImage img;
    img.width = 6;
    img.height = 5;
    img.rgba.resize(6 * 5 * 4);
    for (size_t k = 0; k < img.rgba.size(); ++k) img.rgba[k] = static_cast<float>((k * 5 + i * 11) % 256) / 255.f;
    paths.push_back(dir + "/frame_" + std::to_string(100 + i) + ".png");
    std::string err;
    ASSERT_TRUE(write_png(paths.back(), img, err)) << err;
  }
  for (int threads : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "threads " << threads);
    FrameSource src;
    src.paths = paths;
    src.width = 6;
    src.height = 5;
    src.ahead = std::make_unique<FrameDecodeAhead>(src, threads, depth);
    std::set<const float *> pixels;
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<const FloatImage> got;
      std::string err;
      ASSERT_TRUE(src.frame(i, got, err)) << err;
      FloatImage want;
      ASSERT_TRUE(read_image(paths[static_cast<size_t>(i)], want, err)) << err;
      EXPECT_TRUE(got->rgba == want.rgba) << "frame " << i;
      pixels.insert(got->rgba.data());
    }
    // The frame asked for, the one before, those ahead and one in hand per thread.
    EXPECT_LE(pixels.size(), static_cast<size_t>(depth + 2 + threads + 1));
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A minimal 16-bit RGBA PNG (one IDAT, filter 0 on every row).
void write_png16(const std::string &path, int w, int h, const std::vector<uint16_t> &rgba) {
  auto be32 = [](std::string &o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<char>((v >> s) & 0xff));
  };
  auto chunk = [&](std::string &o, const char *type, const std::string &data) {
    be32(o, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    o += body;
    be32(o, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size())));
  };
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(w));
  be32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x10\x06\x00\x00\x00", 5);
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back('\0');
    for (int k = 0; k < w * 4; ++k) {
      const uint16_t v = rgba[static_cast<size_t>(y) * w * 4 + k];
      raw.push_back(static_cast<char>(v >> 8));
      raw.push_back(static_cast<char>(v & 0xff));
    }
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef *>(&packed[0]), &packed_size, reinterpret_cast<const Bytef *>(raw.data()),
                     raw.size()),
            Z_OK);
  packed.resize(packed_size);
  std::string file("\x89PNG\r\n\x1a\n", 8);
  chunk(file, "IHDR", ihdr);
  chunk(file, "IDAT", packed);
  chunk(file, "IEND", "");
  std::ofstream(path, std::ios::binary) << file;
}

// 8-bit and 16-bit samples read as value / 255 and value / 65535, every
// 8-bit value and a spread of 16-bit ones, into fresh memory and into an
// image that held another frame.
TEST(OfxHostFrames, PngSamplesReadAsTheirUnitValues) {
  char tmpl[] = "/tmp/kx2_png_values_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::vector<uint8_t> px8(256 * 4);
  for (size_t k = 0; k < px8.size(); ++k) px8[k] = static_cast<uint8_t>((k * 37 + k / 4) % 256);
  std::string err;
  ASSERT_TRUE(write_png_rgba8(dir + "/eight.png", 16, 16, px8.data(), err)) << err;
  std::vector<uint16_t> px16(64 * 4);
  for (size_t k = 0; k < px16.size(); ++k) px16[k] = static_cast<uint16_t>((k * 4099 + 1) % 65536);
  px16[0] = 0;
  px16[1] = 65535;
  write_png16(dir + "/sixteen.png", 8, 8, px16);
  FloatImage held;
  held.rgba.assign(16 * 16 * 4, -1.f);
  FloatImage fresh;
  for (FloatImage *img : {&fresh, &held}) {
    ASSERT_TRUE(read_image(dir + "/eight.png", *img, err)) << err;
    ASSERT_EQ(img->rgba.size(), px8.size());
    for (size_t k = 0; k < px8.size(); ++k) ASSERT_EQ(img->rgba[k], px8[k] / 255.f) << k;
  }
  for (FloatImage *img : {&fresh, &held}) {
    ASSERT_TRUE(read_image(dir + "/sixteen.png", *img, err)) << err;
    ASSERT_EQ(img->width, 8);
    ASSERT_EQ(img->rgba.size(), px16.size());
    for (size_t k = 0; k < px16.size(); ++k) ASSERT_EQ(img->rgba[k], px16[k] / 65535.f) << k;
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Frame-sized PNGs (past two huge pages of floats) decoded into a fresh
// image, into one holding a larger frame and into one holding a smaller one:
// each holds exactly the new frame's samples, nothing of the one before.
TEST(OfxHostFrames, FrameSizedDecodesCarryNothingOver) {
  char tmpl[] = "/tmp/kx2_png_big_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int w = 1024, h = 600;  // 9.8 MB of floats
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<uint8_t>((k * 131 + k / 4096) % 256);
  std::string err;
  ASSERT_TRUE(write_png_rgba8(dir + "/big.png", w, h, px.data(), err)) << err;
  FloatImage fresh, larger, smaller;
  larger.rgba.assign(px.size() + 4096, 7.f);
  smaller.rgba.assign(1000, 7.f);
  for (FloatImage *img : {&fresh, &larger, &smaller}) {
    ASSERT_TRUE(read_image(dir + "/big.png", *img, err)) << err;
    ASSERT_EQ(img->width, w);
    ASSERT_EQ(img->height, h);
    ASSERT_EQ(img->rgba.size(), px.size());
    for (size_t k = 0; k < px.size(); ++k) ASSERT_EQ(img->rgba[k], px[k] / 255.f) << k;
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Decode-ahead depth keeps the frame asked for and the one before within the
// cache's budget; small frames go a few frames ahead per thread.
TEST(OfxHostFrames, DecodeAheadStaysWithinTheCacheBudget) {
  const size_t hd = size_t(1920) * 1080 * 16;
  EXPECT_EQ(source_cache_frames(hd), 16u);
  // 192 MB of 1080p frames ahead: six, however many threads decode them.
  EXPECT_EQ(decode_ahead_depth(4, hd), 6);
  EXPECT_EQ(decode_ahead_depth(3, hd), 6);
  EXPECT_EQ(decode_ahead_depth(2, hd), 4);
  EXPECT_EQ(decode_ahead_depth(4, size_t(1280) * 720 * 16), 8);
  EXPECT_EQ(decode_ahead_depth(4, size_t(8192) * 8192 * 16), 0);
  EXPECT_EQ(decode_ahead_depth(2, 64), 4);
  EXPECT_EQ(decode_ahead_threads(8), 4);
  EXPECT_EQ(decode_ahead_threads(1), 1);
  EXPECT_EQ(decode_ahead_threads(0), 1);
}

// Decode threads follow the CPUs the process may use (taskset, container
// limits), not the machine's: a thread held to one CPU counts one.
TEST(OfxHostFrames, DecodeThreadsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(process_cpu_count(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned seen = 0;
  std::thread held([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = process_cpu_count();
  });
  held.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(decode_ahead_threads(seen), 1);
}

}  // namespace
}  // namespace ofxhost

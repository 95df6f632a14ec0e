/*
 * Lays out the pixel memory that plug-ins read and write, and converts it to and from the host's
 * float images and 8-bit RGBA. make_buffer places the rows between two guard areas, and
 * guards_intact later tells whether anything outside the pixels was written. Rows of a PixelBuffer
 * count from the bottom whichever way memory runs, while FloatImage and RGBA data start at the
 * top, so the conversions and the hash flip them. Released memory goes through a pool behind a
 * mutex: recycle_buffer puts it in, and reuse_pooled_memory takes it out before make_buffer is
 * called on the same buffer.
 */
#include "tools/ofxhost/pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/ofx/abi/ofx_image_effect.h"

namespace ofxhost {
namespace {

// Marker bytes on each side of the pixels, so the memory is larger than its rows by twice this
// amount.
constexpr size_t kGuard = 256;
constexpr uint8_t kGuardByte = 0xA5;
// Largest image the host hands out; keeps a typo in a size from exhausting memory.
constexpr int64_t kMaxPixels = int64_t(1) << 28;

uint16_t to_u16(float v) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also gives
  // 0. Further down, 0.5 becomes 32767.5 and rounds to 32768.
  if (!(v > 0.f)) return 0;
  if (v >= 1.f) return 65535;
  return static_cast<uint16_t>(std::lround(v * 65535.f));
}
uint8_t to_u8(float v) {
  // 0 for NaN and below, 255 from 1 up, else lround(v * 255) (x - i is
  // exact); written without branches so that loops over it vectorise.
  const float c = v > 0.f ? (v < 1.f ? v : 1.f) : 0.f;
  // For v = 0.5, x is 127.5 and i is 127; the remainder reaches one half, so the result is 128.
  const float x = c * 255.f;
  const int i = static_cast<int>(x);
  return static_cast<uint8_t>(i + (x - static_cast<float>(i) >= 0.5f ? 1 : 0));
}

// to_u8 over n floats (stored unaligned at src), four at a time with SSE2:
// the same clamp, NaN to 0 and round half away from zero.
void floats_to_u8(const uint8_t *src, int n, uint8_t *dst) {
  int k = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.f), scale = _mm_set1_ps(255.f),
               half = _mm_set1_ps(0.5f);
  // Each pass turns 16 floats into 16 bytes: four registers of four values, packed together at the
  // end.
  for (; k + 16 <= n; k += 16) {
    __m128i q[4];
    for (int j = 0; j < 4; ++j) {
      const __m128 v = _mm_loadu_ps(reinterpret_cast<const float *>(src + 4 * (k + 4 * j)));
      const __m128 c = _mm_min_ps(_mm_max_ps(v, zero), one);  // max_ps(NaN, 0) is 0
      const __m128 x = _mm_mul_ps(c, scale);
      const __m128i i = _mm_cvttps_epi32(x);
      const __m128 up = _mm_cmpge_ps(_mm_sub_ps(x, _mm_cvtepi32_ps(i)), half);
      q[j] = _mm_sub_epi32(i, _mm_castps_si128(up));  // mask -1 adds one
    }
    // Both packing steps keep the order of the values. They saturate, but the values are already
    // within 0 to 255, so nothing changes.
    const __m128i lo = _mm_packs_epi32(q[0], q[1]), hi = _mm_packs_epi32(q[2], q[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k), _mm_packus_epi16(lo, hi));
  }
#endif
  // Takes the last 0 to 15 values, or all of them where SSE2 is absent.
  for (; k < n; ++k) {
    float v;
    memcpy(&v, src + 4 * k, 4);
    dst[k] = to_u8(v);
  }
}

// Works on h in place, so calls for successive rows continue one hash, and the order of the bytes
// matters.
void fnv(uint64_t &h, const uint8_t *p, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    h ^= p[k];
    h *= 1099511628211ull;
  }
}

}  // namespace

// Leaves d unchanged when the string is none of the three depths.
bool depth_from_ofx(const std::string &s, Depth &d) {
  if (s == kOfxBitDepthByte) {
    d = Depth::Byte;
  } else if (s == kOfxBitDepthShort) {
    d = Depth::Short;
  } else if (s == kOfxBitDepthFloat) {
    d = Depth::Float;
  } else {
    return false;
  }
  return true;
}

const char *depth_to_ofx(Depth d) {
  switch (d) {
    case Depth::Byte: return kOfxBitDepthByte;
    case Depth::Short: return kOfxBitDepthShort;
    case Depth::Float: return kOfxBitDepthFloat;
  }
  return kOfxBitDepthNone;
}

int depth_bytes(Depth d) { return d == Depth::Byte ? 1 : d == Depth::Short ? 2 : 4; }

// Address of the bottom row's first pixel. In a top-down buffer that row is last in memory: with 3
// rows of 100 bytes it starts 200 bytes in, and row_bytes is -100, so row 2 is back at the start.
uint8_t *PixelBuffer::data() {
  uint8_t *base = mem.data() + kGuard;
  return top_down ? base + static_cast<size_t>(height - 1) * static_cast<size_t>(stride) : base;
}

int PixelBuffer::row_bytes() const { return top_down ? -stride : stride; }

// The signed cast matters because the row step may be negative.
uint8_t *PixelBuffer::row(int y) { return data() + static_cast<ptrdiff_t>(y) * row_bytes(); }
const uint8_t *PixelBuffer::row(int y) const { return const_cast<PixelBuffer *>(this)->row(y); }

bool PixelBuffer::guards_intact() const {
  // A buffer without memory counts as damaged, and the loops below never index past the end.
  if (mem.size() < 2 * kGuard) return false;
  for (size_t k = 0; k < kGuard; ++k) {
    if (mem[k] != kGuardByte || mem[mem.size() - 1 - k] != kGuardByte) return false;
  }
  // Row padding belongs to the host as well.
  const int used = width * comps * depth_bytes(depth);
  // Walks rows in memory order instead of through row(), since the padding follows the pixels in
  // either orientation.
  for (int r = 0; r < height; ++r) {
    const uint8_t *p = mem.data() + kGuard + static_cast<size_t>(r) * static_cast<size_t>(stride);
    for (int k = used; k < stride; ++k) {
      if (p[k] != kGuardByte) return false;
    }
  }
  return true;
}

namespace {

// Memory of released images, handed to the next image of a fitting size.
struct MemoryPool {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> free;
};
MemoryPool &memory_pool() {
  static MemoryPool *pool = new MemoryPool();  // lives until exit, as images may
  return *pool;
}
// When the pool is full the buffer that has been in it longest is freed.
constexpr size_t kPooledBuffers = 8;

}  // namespace

void recycle_buffer(PixelBuffer &buf) {
  // A buffer whose memory was already handed back has no capacity and is ignored, so a second call
  // does no harm.
  if (buf.mem.capacity() == 0) return;
  MemoryPool &p = memory_pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.free.size() >= kPooledBuffers) p.free.erase(p.free.begin());
  p.free.push_back(std::move(buf.mem));
  buf.mem = std::vector<uint8_t>();
}

// Picks the smallest pooled block that is large enough: from capacities 100, 300 and 200, a
// request for 150 takes the 200. If none fits, buf stays as it is. The block arrives with its old
// size and contents, which make_buffer then sets.
void reuse_pooled_memory(PixelBuffer &buf, size_t bytes) {
  MemoryPool &p = memory_pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  size_t best = p.free.size();
  for (size_t k = 0; k < p.free.size(); ++k) {
    if (p.free[k].capacity() >= bytes && (best == p.free.size() || p.free[k].capacity() < p.free[best].capacity()))
      best = k;
  }
  if (best == p.free.size()) return;
  buf.mem = std::move(p.free[best]);
  p.free.erase(p.free.begin() + static_cast<ptrdiff_t>(best));
}

// Must agree with the size make_buffer allocates, or a pooled block chosen by it could be too
// small and be reallocated.
size_t buffer_bytes(int width, int height, Depth depth, int row_padding, int comps) {
  return (static_cast<size_t>(width) * comps * depth_bytes(depth) + static_cast<size_t>(row_padding)) *
             static_cast<size_t>(height) + 2 * kGuard;
}

// Every check comes before out is touched, so on failure the buffer is unchanged and only err is
// set. With clear_pixels false the pixels may hold an earlier image, and the caller has to
// overwrite them all.
bool make_buffer(int width, int height, Depth depth, bool top_down, int row_padding, PixelBuffer &out,
                 std::string &err, int comps, bool clear_pixels) {
  if (comps != 1 && comps != 4) {
    err = "images have 1 or 4 components, not " + std::to_string(comps);
    return false;
  }
  if (width <= 0 || height <= 0) {
    err = "image size " + std::to_string(width) + "x" + std::to_string(height) + " is not positive";
    return false;
  }
  if (static_cast<int64_t>(width) * height > kMaxPixels) {
    err = "image size " + std::to_string(width) + "x" + std::to_string(height) + " is too large";
    return false;
  }
  if (row_padding < 0 || row_padding > 4096) {
    err = "row padding " + std::to_string(row_padding) + " is outside 0..4096";
    return false;
  }
  const int64_t stride = static_cast<int64_t>(width) * comps * depth_bytes(depth) + row_padding;
  // The stride is computed in 64 bits so that this test sees the true length. It has to fit an int
  // with either sign, as row_bytes negates it.
  if (stride > std::numeric_limits<int>::max() / 2) {
    err = "image rows are too long for the API's int row bytes";
    return false;
  }
  // The memory of a buffer used before is kept (a host renders frame after
  // frame at one size): no fresh pages to fault in, and one pass over it.
  std::vector<uint8_t> mem = std::move(out.mem);
  out = PixelBuffer{};
  out.width = width;
  out.height = height;
  out.depth = depth;
  out.top_down = top_down;
  out.comps = comps;
  out.stride = static_cast<int>(stride);
  const size_t used = static_cast<size_t>(width) * comps * static_cast<size_t>(depth_bytes(depth));
  // resize sets only the bytes it adds. In reused memory the old guards and padding may sit
  // elsewhere, so all markers are written again below.
  mem.resize(static_cast<size_t>(stride) * static_cast<size_t>(height) + 2 * kGuard);
  uint8_t *m = mem.data();
  // Pixels start zeroed (transparent black); padding and guards keep the marker.
  memset(m, kGuardByte, kGuard);
  // Without padding the rows are contiguous and can be cleared in one go.
  if (used == static_cast<size_t>(stride)) {
    if (clear_pixels) memset(m + kGuard, 0, used * static_cast<size_t>(height));
  } else {
    for (int r = 0; r < height; ++r) {
      uint8_t *row = m + kGuard + static_cast<size_t>(r) * static_cast<size_t>(stride);
      if (clear_pixels) memset(row, 0, used);
      memset(row + used, kGuardByte, static_cast<size_t>(stride) - used);
    }
  }
  memset(m + mem.size() - kGuard, kGuardByte, kGuard);
  out.mem = std::move(mem);
  return true;
}

// If the sizes differ, only the common area is copied, aligned at the bottom left; the rest of the
// buffer keeps its contents.
void fill_from_float(PixelBuffer &buf, const FloatImage &img) {
  const int w = std::min(buf.width, img.width);
  const int h = std::min(buf.height, img.height);
  int channel = 0;  // for one-component buffers
  if (buf.comps == 1) {
    channel = 0;
    // A one-component buffer takes alpha if any pixel is less than fully opaque, otherwise red. A
    // fully opaque picture would give a uniform mask from its alpha.
    for (size_t k = 3; k < img.rgba.size(); k += 4) {
      if (img.rgba[k] < 1.f) channel = 3;
    }
  }
  const int n = w * buf.comps;
  for (int y = 0; y < h; ++y) {
    const float *src = img.rgba.data() + static_cast<size_t>(img.height - 1 - y) * img.width * 4;
    uint8_t *dst = buf.row(y);
    // With four components k counts single values; with one it counts pixels, four floats apart in
    // the source.
    const int step = buf.comps == 4 ? 1 : 4, off = buf.comps == 4 ? 0 : channel;
    switch (buf.depth) {
      case Depth::Byte:
        for (int k = 0; k < n; ++k) dst[k] = to_u8(src[step * k + off]);
        break;
      case Depth::Short:
        for (int k = 0; k < n; ++k) {
          const uint16_t u = to_u16(src[step * k + off]);
          // Copied bytewise because row padding can leave samples at unaligned addresses.
          memcpy(dst + 2 * k, &u, 2);
        }
        break;
      case Depth::Float:
        if (step == 1) {
          memcpy(dst, src, static_cast<size_t>(n) * 4);
        } else {
          for (int k = 0; k < n; ++k) memcpy(dst + 4 * k, &src[step * k + off], 4);
        }
        break;
    }
  }
}

// The reverse of fill_from_float, resizing img to fit. Float samples pass through without
// clamping, so values above 1 or below 0 survive.
void to_float(const PixelBuffer &buf, FloatImage &img) {
  img.width = buf.width;
  img.height = buf.height;
  img.rgba.assign(static_cast<size_t>(buf.width) * buf.height * 4, 0.f);
  for (int y = 0; y < buf.height; ++y) {
    const uint8_t *src = buf.row(y);
    float *dst = img.rgba.data() + static_cast<size_t>(buf.height - 1 - y) * buf.width * 4;
    for (int k = 0; k < buf.width * buf.comps; ++k) {
      float v = 0.f;
      switch (buf.depth) {
        case Depth::Byte: v = src[k] / 255.f; break;
        case Depth::Short: {
          uint16_t u;
          memcpy(&u, src + 2 * k, 2);
          v = u / 65535.f;
          break;
        }
        case Depth::Float: memcpy(&v, src + 4 * k, 4); break;
      }
      if (buf.comps == 4) {
        dst[k] = v;
      } else {
        for (int c = 0; c < 4; ++c) dst[4 * k + c] = v;  // a mask shows as grey
      }
    }
  }
}

void to_rgba8(const PixelBuffer &buf, std::vector<uint8_t> &px) {
  px.resize(static_cast<size_t>(buf.width) * buf.height * 4);
  thread_local std::vector<uint8_t> line;
  const int n = buf.width * buf.comps;
  line.resize(static_cast<size_t>(n));
  for (int y = 0; y < buf.height; ++y) {
    const uint8_t *src = buf.row(y);
    uint8_t *dst = px.data() + static_cast<size_t>(buf.height - 1 - y) * buf.width * 4;
    // Four-component rows are converted straight into the result. A mask row goes through the
    // scratch line first, as each of its bytes is then spread over four.
    uint8_t *b = buf.comps == 4 ? dst : line.data();
    // One loop per depth, each value as to_float and write_png would make it.
    switch (buf.depth) {
      case Depth::Byte:
        for (int k = 0; k < n; ++k) b[k] = to_u8(src[k] / 255.f);
        break;
      case Depth::Short:
        for (int k = 0; k < n; ++k) {
          uint16_t u;
          memcpy(&u, src + 2 * k, 2);
          b[k] = to_u8(u / 65535.f);
        }
        break;
      case Depth::Float: floats_to_u8(src, n, b); break;
    }
    if (buf.comps == 1) {
      // The value fills alpha as well as the three colours.
      for (int k = 0; k < n; ++k) memset(dst + 4 * k, b[k], 4);  // a mask shows as grey
    }
  }
}

// Both sides start at the top row, so no flip is needed.
void to_rgba8(const FloatImage &img, std::vector<uint8_t> &px) {
  px.resize(img.rgba.size());
  for (size_t k = 0; k < px.size(); ++k) px[k] = to_u8(img.rgba[k]);
}

// Hashes rows from the top down and leaves out the padding, so the same pixels give the same hash
// whatever the orientation or stride.
uint64_t pixel_hash(const PixelBuffer &buf) {
  uint64_t h = 1469598103934665603ull;
  const size_t n = static_cast<size_t>(buf.width) * buf.comps * static_cast<size_t>(depth_bytes(buf.depth));
  for (int y = buf.height - 1; y >= 0; --y) fnv(h, buf.row(y), n);
  return h;
}

int scaled_size(int n, double scale) {
  // Rounds up, but the small slack absorbs floating-point noise: 100 * 0.07 comes out slightly
  // above 7 and would otherwise give 8. A true fraction still rounds up, 2.5 to 3, and the result
  // is at least 1.
  const double v = std::ceil(n * scale - 1e-9);
  return v < 1 ? 1 : static_cast<int>(v);
}

// Nearest neighbour, sampled at pixel centres: from width 4 to width 2, the columns 1 and 3 are
// taken. The two images must be different objects, since out is resized before in is read.
void resample(const FloatImage &in, int width, int height, FloatImage &out) {
  out.width = width;
  out.height = height;
  out.rgba.assign(static_cast<size_t>(width) * height * 4, 0.f);
  for (int y = 0; y < height; ++y) {
    const int sy = std::min(in.height - 1, static_cast<int>((y + 0.5) * in.height / height));
    for (int x = 0; x < width; ++x) {
      const int sx = std::min(in.width - 1, static_cast<int>((x + 0.5) * in.width / width));
      memcpy(&out.rgba[(static_cast<size_t>(y) * width + x) * 4], &in.rgba[(static_cast<size_t>(sy) * in.width + sx) * 4],
             4 * sizeof(float));
    }
  }
}

// Converts to the given depth first, so the result can be compared with pixel_hash of a rendered
// buffer. A size that make_buffer refuses gives 0.
uint64_t float_image_hash_at_depth(const FloatImage &img, Depth depth) {
  PixelBuffer b;
  std::string err;
  if (!make_buffer(img.width, img.height, depth, false, 0, b, err)) return 0;
  fill_from_float(b, img);
  return pixel_hash(b);
}

}  // namespace ofxhost

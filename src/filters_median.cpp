// Median filter over 4096 quantisation levels with a sliding two-level
// histogram per row: at most 64 coarse and 64 fine steps to find each median.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/filters_box.h"
#include "src/filters_debug.h"
#include "src/filters_scratch.h"
#include "src/image_filters.h"
#include "src/parallel_range.h"
#include "src/worker_pool.h"

namespace hostweave {
namespace {

using filters_detail::PlaneSize;

constexpr int kLevels = 4096;
constexpr int kCoarse = 64;
constexpr int kFinePerCoarse = kLevels / kCoarse;
// Keeps every histogram count ((2r + 1)^2 at most) inside 32 bits.
constexpr int kMaxMedianRadius = 16384;

// Level of a sample: round(v * 4095), values below 0 (and NaN) to 0, above 1 to 4095.
inline uint16_t Quantise(float v) {
  const float t = v * 4095.f + 0.5f;
  if (!(t >= 1.f)) return 0;
  if (t >= 4095.f) return 4095;
  return static_cast<uint16_t>(t);
}

struct Histogram {
  int levels[kLevels];
  int coarse[kCoarse];
};

// Adds `count` copies of column x over rows y0..y1 (count may be negative).
inline void AddColumn(Histogram& hist, const uint16_t* q, int w, int x, int y0, int y1, int count) {
  for (int y = y0; y <= y1; ++y) {
    const uint16_t b = q[static_cast<size_t>(y) * w + x];
    hist.levels[b] += count;
    hist.coarse[b / kFinePerCoarse] += count;
  }
}

// The median of one row of one channel (q holds that channel's levels).
void HuangMedianRow4(const uint16_t* q, float* dst, int w, int h, int y, int r, int channel,
                     Histogram& hist) {
  const int y0 = std::max(y - r, 0);
  const int y1 = std::min(y + r, h - 1);
  const long long n = static_cast<long long>(y1 - y0 + 1) * (2LL * r + 1);
  const long long k = (n - 1) / 2;

  std::memset(&hist, 0, sizeof hist);
  // Window of x = 0: offsets -r..0 all clamp to column 0; offsets beyond the
  // last column repeat it. Adding with multiplicities keeps this O(min(r, w)).
  AddColumn(hist, q, w, 0, y0, y1, r + 1);
  const int inner = std::min(r, w - 1);
  for (int c = 1; c <= inner; ++c) AddColumn(hist, q, w, c, y0, y1, 1);
  if (r > w - 1) AddColumn(hist, q, w, w - 1, y0, y1, r - (w - 1));

  float* out = dst + static_cast<size_t>(y) * w * 4 + channel;
  for (int x = 0; x < w; ++x) {
    long long acc = 0;
    int cb = 0;
    for (; cb < kCoarse; ++cb) {
      if (acc + hist.coarse[cb] > k) break;
      acc += hist.coarse[cb];
    }
    if (cb == kCoarse) cb = kCoarse - 1;
    int level = cb * kFinePerCoarse;
    const int end = level + kFinePerCoarse;
    for (; level < end; ++level) {
      acc += hist.levels[level];
      if (acc > k) break;
    }
    if (level == end) level = end - 1;
    out[static_cast<size_t>(x) * 4] = static_cast<float>(level) / 4095.f;

    if (x + 1 < w) {
      AddColumn(hist, q, w, std::max(x - r, 0), y0, y1, -1);
      AddColumn(hist, q, w, std::min(x + r + 1, w - 1), y0, y1, 1);
    }
  }
}

}  // namespace

void MedianFilter4(float* dst, const float* src, int w, int h, float radius) {
  if (!dst || !src || w <= 0 || h <= 0) return;
  const size_t n = PlaneSize(w, h);
  if (radius != radius) {
    // A NaN radius is treated as no filtering at all.
    std::memcpy(dst, src, n * 4 * sizeof(float));
    return;
  }
  const float rr = radius + 0.5f;
  const int ri = rr >= static_cast<float>(kMaxMedianRadius) ? kMaxMedianRadius
                 : rr < 1.f                                 ? 1
                                                            : static_cast<int>(rr);
  if (filters_detail::DebugOn())
    filters_detail::DebugLine("MedianFilter4: " + std::to_string(w) + "x" + std::to_string(h) +
                              " radius_f=" + filters_detail::F6(radius) +
                              " radius_i=" + std::to_string(ri));

  filters_detail::Scratch q_mem(3 * n * sizeof(uint16_t));
  uint16_t* q = q_mem.as<uint16_t>();
  std::memcpy(dst, src, n * 4 * sizeof(float));
  ParallelRange(h, [&](int ya, int yb) {
    for (size_t i = static_cast<size_t>(ya) * w, e = static_cast<size_t>(yb) * w; i < e; ++i)
      for (int c = 0; c < 3; ++c) q[c * n + i] = Quantise(src[4 * i + 1 + c]);
  });

  auto run_rows = [&](int ya, int yb) {
    std::unique_ptr<Histogram> hist(new Histogram);
    for (int y = ya; y < yb; ++y)
      for (int c = 0; c < 3; ++c) HuangMedianRow4(q + c * n, dst, w, h, y, ri, 1 + c, *hist);
  };

  const int t = static_cast<int>(std::min<unsigned>(FilterThreadCount(), static_cast<unsigned>(h)));
  if (t <= 1) {
    run_rows(0, h);
    return;
  }
  struct Bands {
    const decltype(run_rows)* rows;
    long long chunk;
    int h;
  } const bands{&run_rows, (static_cast<long long>(h) + t - 1) / t, h};
  RunOnWorkerPool(
      t,
      [](const void* c, int i) {
        const Bands& b = *static_cast<const Bands*>(c);
        const int ya = static_cast<int>(std::min<long long>(i * b.chunk, b.h));
        const int yb = static_cast<int>(std::min<long long>((i + 1) * b.chunk, b.h));
        if (ya < yb) (*b.rows)(ya, yb);
      },
      &bands);
}

}  // namespace hostweave

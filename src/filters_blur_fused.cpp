// The three box passes of the Gaussian blurs, arranged so that memory is
// read and written about once per direction instead of once per pass.
//
// Box passes along different axes commute, so the three horizontal passes
// run first, one row at a time in cache, and the three vertical passes then
// run together down strips of columns: each stage keeps its running sums
// and hands its rows to the next stage through a ring of 2r + 2 rows that
// stays in cache. Every stage computes exactly the running sums of a plain
// pass; only the order of the passes differs, so results agree with
// pass-by-pass blurring within float rounding, and the cost per sample does
// not depend on the radius.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "src/filters_box.h"
#include "src/parallel_range.h"

namespace hostweave {
namespace filters_detail {
namespace {

// Columns per strip: as wide as possible for long contiguous reads, while
// the rings of three colour planes stay within about 256 KiB of cache.
int StripWidth(int r) {
  const int ring_rows = 2 * (2 * r + 2);
  const int s = (256 * 1024 / 4 / 3) / ring_rows;
  return std::max(64, std::min(1024, s / 16 * 16));
}

inline void VInit(float* acc, const float* row0, int n, int r) {
  const float lead = static_cast<float>(r + 1);
  for (int c = 0; c < n; ++c) acc[c] = lead * row0[c];
}
inline void VAdd(float* acc, const float* row, int n) {
  for (int c = 0; c < n; ++c) acc[c] += row[c];
}
inline void VStep(float* acc, const float* add, const float* sub, float* out, int n, float inv) {
  for (int c = 0; c < n; ++c) {
    acc[c] += add[c] - sub[c];
    out[c] = acc[c] * inv;
  }
}

}  // namespace

// K rows of one horizontal pass; per row the same arithmetic as BoxRowPass.
template <int K>
void BoxRowsPass(float* const* out, const float* const* in, int w, int r, float inv) {
  float sum[K];
  for (int k = 0; k < K; ++k) sum[k] = static_cast<float>(r + 1) * in[k][0];
  for (int j = 0; j < r; ++j) {
    const int i = std::min(j, w - 1);
    for (int k = 0; k < K; ++k) sum[k] += in[k][i];
  }
  int x = 0;
  const int head_end = std::min(w, r + 1);
  for (; x < head_end; ++x) {
    const int a = std::min(x + r, w - 1);
    for (int k = 0; k < K; ++k) {
      sum[k] += in[k][a] - in[k][0];
      out[k][x] = sum[k] * inv;
    }
  }
  const int body_end = std::max(x, w - r);
  for (; x < body_end; ++x) {
    for (int k = 0; k < K; ++k) {
      sum[k] += in[k][x + r] - in[k][x - r - 1];
      out[k][x] = sum[k] * inv;
    }
  }
  for (; x < w; ++x) {
    for (int k = 0; k < K; ++k) {
      sum[k] += in[k][w - 1] - in[k][x - r - 1];
      out[k][x] = sum[k] * inv;
    }
  }
}

void RowsPass(int k, float* const* out, const float* const* in, int w, int r, float inv) {
  switch (k) {
    case 1: BoxRowsPass<1>(out, in, w, r, inv); break;
    case 2: BoxRowsPass<2>(out, in, w, r, inv); break;
    case 3: BoxRowsPass<3>(out, in, w, r, inv); break;
    default: BoxRowsPass<4>(out, in, w, r, inv); break;
  }
}

BoxRows3::BoxRows3(int w, const int radii[3]) : w_(w), tmp_(static_cast<size_t>(2 * kMaxRows) * w) {
  for (int i = 0; i < 3; ++i) {
    r_[i] = radii[i];
    inv_[i] = 1.f / static_cast<float>(2 * radii[i] + 1);
  }
}

void BoxRows3::Run(const float* const* rows, int k, const float** results) {
  k = std::min(std::max(k, 1), kMaxRows);
  float* bank[2][kMaxRows];
  for (int i = 0; i < kMaxRows; ++i) {
    bank[0][i] = tmp_.data() + static_cast<size_t>(i) * w_;
    bank[1][i] = tmp_.data() + static_cast<size_t>(kMaxRows + i) * w_;
  }
  const float* in[kMaxRows];
  for (int i = 0; i < k; ++i) in[i] = rows[i];
  int next = 0;
  for (int p = 0; p < 3; ++p) {
    if (r_[p] <= 0) continue;
    RowsPass(k, bank[next], in, w_, r_[p], inv_[p]);
    for (int i = 0; i < k; ++i) in[i] = bank[next][i];
    next ^= 1;
  }
  for (int i = 0; i < k; ++i) results[i] = in[i];
}

VerticalBox3::VerticalBox3(int strip, int h, const int radii[3]) : strip_(strip), h_(h) {
  for (int i = 0; i < 3; ++i) {
    r_[i] = radii[i];
    inv_[i] = 1.f / static_cast<float>(2 * radii[i] + 1);
  }
  m1_ = 2 * r_[1] + 2;
  m2_ = 2 * r_[2] + 2;
  buf_.resize(static_cast<size_t>(strip) * (static_cast<size_t>(m1_) + m2_ + 3));
  ring1_ = buf_.data();
  ring2_ = ring1_ + static_cast<size_t>(m1_) * strip;
  acc_[0] = ring2_ + static_cast<size_t>(m2_) * strip;
  acc_[1] = acc_[0] + strip;
  acc_[2] = acc_[1] + strip;
}

void VerticalBox3::Start(const float* column0, size_t stride, int n) {
  src_ = column0;
  stride_ = stride;
  n_ = n;
  next1_ = next2_ = 0;
}

const float* VerticalBox3::In(int y) const { return src_ + static_cast<size_t>(y) * stride_; }
float* VerticalBox3::Ring1(int y) { return ring1_ + static_cast<size_t>(y % m1_) * strip_; }
float* VerticalBox3::Ring2(int y) { return ring2_ + static_cast<size_t>(y % m2_) * strip_; }

void VerticalBox3::Produce1() {
  const int y = next1_++, r = r_[0], h = h_;
  if (y == 0) {
    VInit(acc_[0], In(0), n_, r);
    for (int j = 0; j < r; ++j) VAdd(acc_[0], In(std::min(j, h - 1)), n_);
  }
  VStep(acc_[0], In(std::min(y + r, h - 1)), In(std::max(y - r - 1, 0)), Ring1(y), n_, inv_[0]);
}

void VerticalBox3::Produce2() {
  const int y = next2_, r = r_[1], h = h_;
  const int need = std::min(y + r, h - 1);
  while (next1_ <= need) Produce1();
  ++next2_;
  if (y == 0) {
    VInit(acc_[1], Ring1(0), n_, r);
    for (int j = 0; j < r; ++j) VAdd(acc_[1], Ring1(std::min(j, h - 1)), n_);
  }
  VStep(acc_[1], Ring1(need), Ring1(std::max(y - r - 1, 0)), Ring2(y), n_, inv_[1]);
}

void VerticalBox3::Row(int y, float* out) {
  const int r = r_[2], h = h_;
  const int need = std::min(y + r, h - 1);
  while (next2_ <= need) Produce2();
  if (y == 0) {
    VInit(acc_[2], Ring2(0), n_, r);
    for (int j = 0; j < r; ++j) VAdd(acc_[2], Ring2(std::min(j, h - 1)), n_);
  }
  VStep(acc_[2], Ring2(need), Ring2(std::max(y - r - 1, 0)), out, n_, inv_[2]);
}

namespace {

// The horizontal passes' bands of rows as they finish, for the vertical
// passes that read them. A band is marked finished whether or not its work
// threw, so that nothing waits on it forever.
class BandsDone {
 public:
  explicit BandsDone(const std::vector<std::pair<int, int>>& bands)
      : bands_(bands), done_(new std::atomic<bool>[bands.size()]) {
    for (size_t i = 0; i < bands.size(); ++i) done_[i].store(false, std::memory_order_relaxed);
  }

  // Marked under the lock, so that a strip going to sleep either sees the
  // band finished or is woken for it.
  void finish(size_t band) {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      done_[band].store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }

  // Waits until every row up to `row` has been finished; `known` is the
  // caller's count of leading bands already seen finished.
  void wait_for_row(int row, size_t& known) {
    int spins = 0;
    while (!advance(row, known)) {
      if (++spins < kSpins) {
        Relax();
        continue;
      }
      std::unique_lock<std::mutex> lock(mtx_);
      wake_.wait(lock, [&] { return advance(row, known); });
      return;
    }
  }

 private:
  // Pauses spent waiting for a band before sleeping: enough to cover a band
  // finishing on a busy core, few enough to give the core back when its
  // thread was preempted.
  static constexpr int kSpins = 512;

  static void Relax() {
#if defined(__SSE2__)
    _mm_pause();
#endif
  }

  bool advance(int row, size_t& known) {
    while (known < bands_.size() && bands_[known].first <= row) {
      if (!done_[known].load(std::memory_order_acquire)) return false;
      ++known;
    }
    return true;
  }

  const std::vector<std::pair<int, int>>& bands_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::mutex mtx_;
  std::condition_variable wake_;
};

}  // namespace

void BoxBlur3Fused(float* const* planes, int count, int w, int h, const int radii[3], const RowLoader& load,
                   const RowSink& sink) {
  // Horizontal passes: rows are independent; each is loaded, blurred in a
  // row buffer and stored into its plane.
  auto horizontal = [&](int y0, int y1) {
    constexpr int kRows = BoxRows3::kMaxRows;
    BoxRows3 rows(w, radii);
    std::vector<float> input(static_cast<size_t>(kRows) * w);
    const float* in[kRows];
    const float* done[kRows];
    int job_c[kRows], job_y[kRows];
    for (int i = 0; i < kRows; ++i) in[i] = input.data() + static_cast<size_t>(i) * w;
    // Rows of all planes go through in groups, each row loaded, blurred and
    // stored into its plane.
    int k = 0;
    auto flush = [&] {
      rows.Run(in, k, done);
      for (int i = 0; i < k; ++i)
        std::copy(done[i], done[i] + w, planes[job_c[i]] + static_cast<size_t>(job_y[i]) * w);
      k = 0;
    };
    for (int y = y0; y < y1; ++y)
      for (int c = 0; c < count; ++c) {
        load(c, y, input.data() + static_cast<size_t>(k) * w);
        job_c[k] = c;
        job_y[k] = y;
        if (++k == kRows) flush();
      }
    if (k) flush();
  };
  // Vertical passes, strip by strip, all planes in step so that the sink
  // gets every plane's row of a strip together. Row y of a strip's result
  // reads the horizontal results down to row y + r0 + r1 + r2; before that
  // row is read, ready(row) returns (or says to stop).
  const int rmax = std::max(radii[0], std::max(radii[1], radii[2]));
  const int strip = StripWidth(rmax);
  const int reach = radii[0] + radii[1] + radii[2];
  auto vertical = [&](int x0, int x1, const std::function<bool(int)>& ready) {
    std::vector<VerticalBox3> pipes;
    pipes.reserve(static_cast<size_t>(count));
    for (int c = 0; c < count; ++c) pipes.emplace_back(strip, h, radii);
    std::vector<float> out_store(static_cast<size_t>(count) * strip);
    std::vector<float*> outs(static_cast<size_t>(count));
    for (int c = 0; c < count; ++c) outs[static_cast<size_t>(c)] = out_store.data() + static_cast<size_t>(c) * strip;
    for (int sx = x0; sx < x1; sx += strip) {
      const int n = std::min(strip, x1 - sx);
      for (int c = 0; c < count; ++c) pipes[static_cast<size_t>(c)].Start(planes[c] + sx, static_cast<size_t>(w), n);
      for (int y = 0; y < h; ++y) {
        if (!ready(std::min(h - 1, y + reach))) return;
        for (int c = 0; c < count; ++c) pipes[static_cast<size_t>(c)].Row(y, outs[static_cast<size_t>(c)]);
        sink(y, sx, n, outs.data());
      }
    }
  };

  const std::vector<std::pair<int, int>> bands = ParallelRowsParts(h, w);
  const std::vector<std::pair<int, int>> strips = ParallelRowsParts(w, h);
  if (bands.size() <= 1 && strips.size() <= 1) {
    horizontal(0, h);
    vertical(0, w, [](int) { return true; });
    return;
  }
  // One call for both directions: the bands of rows are handed out first,
  // then the strips of columns, each strip following the bands down as they
  // finish. A strip only waits for bands that running threads have taken,
  // and every band and column comes out as in two separate loops.
  BandsDone finished(bands);
  std::atomic<bool> failed{false};
  const int band_count = static_cast<int>(bands.size());
  ParallelInOrder(band_count + static_cast<int>(strips.size()), [&](int item) {
    if (item < band_count) {
      const size_t b = static_cast<size_t>(item);
      try {
        horizontal(bands[b].first, bands[b].second);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        finished.finish(b);
        throw;
      }
      finished.finish(b);
      return;
    }
    const auto& part = strips[static_cast<size_t>(item - band_count)];
    size_t known = 0;
    vertical(part.first, part.second, [&](int row) {
      finished.wait_for_row(row, known);
      return !failed.load(std::memory_order_relaxed);
    });
  });
}

}  // namespace filters_detail
}  // namespace hostweave

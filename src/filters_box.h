#pragma once
// Box-pass building blocks of the Gaussian blurs (internal to the filters).

#include <cstddef>
#include <functional>
#include <vector>

namespace hostweave {
namespace filters_detail {

// Box radius for a Gaussian of this sigma: round(sigma), 1..127. The caller
// has already turned a sigma below 0.5 (or NaN) into a no-op.
int BoxRadiusForSigma(float sigma);

// The three box widths, one per pass (all 2r + 1); writes the debug line.
void BoxSizesForGauss(float sigma, int sizes[3]);

// The three box radii of a four-channel blur of this sigma (>= 0.5) over a
// w x h image; writes GaussianBlur4's debug line.
void BlurRadii4(float sigma, int w, int h, int radii[3]);

// One horizontal then one vertical box pass of radius r over plane, using
// scratch (w x h floats) in between; the result is back in plane.
void BoxBlurPass(float* plane, float* scratch, int w, int h, int r);

void BoxBlurH(float* dst, const float* src, int w, int h, int r);
void BoxBlurV(float* dst, const float* src, int w, int h, int r);

// One row of a horizontal box pass (clamp to edge, running sum).
void BoxRowPass(float* out, const float* row, int w, int r, float inv);

// Three horizontal box passes over up to kMaxRows rows at once (their
// running sums interleave, which hides the latency of each sum's chain).
class BoxRows3 {
 public:
  static constexpr int kMaxRows = 4;
  BoxRows3(int w, const int radii[3]);
  // Blurs rows[0..k) (k <= kMaxRows, not changed); results[i] receives a
  // pointer to row i's result, valid until the next call.
  void Run(const float* const* rows, int k, const float** results);

 private:
  int w_;
  int r_[3];
  float inv_[3];
  std::vector<float> tmp_;
};

// Three vertical box passes chained down one strip of columns; rows come out
// in order, each stage passing rows to the next through a ring of 2r + 2.
class VerticalBox3 {
 public:
  VerticalBox3(int strip, int h, const int radii[3]);
  // Starts a strip of n (<= strip) columns whose row y begins at column0 + y * stride.
  void Start(const float* column0, size_t stride, int n);
  // Writes row y of the result (call with y = 0, 1, 2, ... in order). Input
  // rows at or above y may be overwritten once their result row is out.
  void Row(int y, float* out);

 private:
  const float* In(int y) const;
  float* Ring1(int y);
  float* Ring2(int y);
  void Produce1();
  void Produce2();
  int strip_, h_, r_[3];
  float inv_[3];
  int m1_ = 0, m2_ = 0;
  std::vector<float> buf_;
  float* ring1_ = nullptr;
  float* ring2_ = nullptr;
  float* acc_[3] = {nullptr, nullptr, nullptr};
  const float* src_ = nullptr;
  size_t stride_ = 0;
  int n_ = 0, next1_ = 0, next2_ = 0;
};

// Fills `row` (w floats) with row y of plane c's input.
using RowLoader = std::function<void(int c, int y, float* row)>;

// Receives row y, columns [x, x + n), of every plane's result; outs[c] holds
// plane c's values. Called from worker threads, once per row of each strip,
// only once every row up to y + r0 + r1 + r2 has been loaded and passed
// horizontally; rows below that may be loading at the same time.
using RowSink = std::function<void(int y, int x, int n, float* const* outs)>;

// Three box passes of the given radii (each >= 1) over `count` planes of
// w x h whose input rows come from the loader (which may read the planes
// themselves). The planes receive the horizontal passes' results; the final
// result goes only to the sink, which may write it back into the planes.
void BoxBlur3Fused(float* const* planes, int count, int w, int h, const int radii[3], const RowLoader& load,
                   const RowSink& sink);

inline size_t PlaneSize(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

}  // namespace filters_detail
}  // namespace hostweave

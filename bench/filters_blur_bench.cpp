// GaussianBlur4 at HD and UHD against what bounds or competes with it, each
// on one core and on all cores (the "cores" argument; 0 = all):
//  - InPlaceFloor: one in-place pass over the image (every float read and
//    written once, 32 bytes a pixel), rows shared over the same workers: the
//    least memory traffic any in-place blur must cause;
//  - NaiveSeparable: a truncated Gaussian kernel (radius 3 sigma) applied
//    horizontally then vertically, rows shared over the same row workers;
//  - OpenCV: cv::GaussianBlur on the same buffer as CV_32FC4, and
//    cv::boxFilter three times with the radii our blur uses (the same
//    approximation, so the fair anchor); both blur alpha too, a third more
//    work than ours. OpenCV gets the same core count (cv::setNumThreads).
// GaussianBlur4's time should not depend on sigma. One core means one worker
// (SetParallelRangeLimit) pinned to one CPU.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "src/filters_box.h"
#include "src/image_filters.h"
#include "src/parallel_range.h"

#ifdef KX2_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

std::vector<float> TestImage(int w, int h) {
  std::vector<float> img(static_cast<size_t>(w) * h * 4);
  uint32_t s = 12345;
  for (auto& v : img) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / 16777216.f;
  }
  return img;
}

void SetBytes(benchmark::State& state, int w, int h) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4 * 4);
}

// Limits this process to one CPU and one worker for the life of the object
// when cores == 1; all of them otherwise.
class Cores {
public:
  Cores(benchmark::State& state, int cores) : one_(cores == 1) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (one_) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved_)) {
          CPU_SET(c, &set);
          break;
        }
      sched_setaffinity(0, sizeof set, &set);
    }
    hostweave::SetParallelRangeLimit(one_ ? 1 : 0);
#ifdef KX2_BENCH_HAVE_OPENCV
    cv::setNumThreads(one_ ? 1 : -1);  // -1: OpenCV's own default, all cores
#endif
    state.SetLabel(one_ ? "one core" : "all cores");
  }
  ~Cores() {
    hostweave::SetParallelRangeLimit(0);
#ifdef KX2_BENCH_HAVE_OPENCV
    cv::setNumThreads(-1);
#endif
    sched_setaffinity(0, sizeof saved_, &saved_);
  }

private:
  bool one_;
  cpu_set_t saved_;
};

void BM_GaussianBlur4(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const float sigma = static_cast<float>(state.range(2));
  const Cores cores(state, static_cast<int>(state.range(3)));
  auto img = TestImage(w, h);
  for (auto _ : state) {
    hostweave::GaussianBlur4(img.data(), w, h, sigma);
    benchmark::DoNotOptimize(img.data());
  }
  SetBytes(state, w, h);
}

// Every float of the image read and written back once, in place.
void BM_InPlaceFloor(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Cores cores(state, static_cast<int>(state.range(3)));
  auto img = TestImage(w, h);
  volatile float one = 1.0f;
  const float k = one;
  for (auto _ : state) {
    hostweave::ParallelRange(h, [&](int y0, int y1) {
      float* p = img.data() + static_cast<size_t>(y0) * w * 4;
      const size_t count = static_cast<size_t>(y1 - y0) * w * 4;
      for (size_t i = 0; i < count; ++i) p[i] *= k;
    });
    benchmark::DoNotOptimize(img.data());
  }
  SetBytes(state, w, h);
}

void BM_NaiveSeparable(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const float sigma = static_cast<float>(state.range(2));
  const Cores cores(state, static_cast<int>(state.range(3)));
  const int r = static_cast<int>(std::ceil(3.f * sigma));
  std::vector<float> k(2 * r + 1);
  float ksum = 0;
  for (int i = -r; i <= r; ++i) ksum += k[i + r] = std::exp(-0.5f * i * i / (sigma * sigma));
  for (auto& v : k) v /= ksum;
  auto img = TestImage(w, h);
  std::vector<float> tmp(img.size());
  for (auto _ : state) {
    hostweave::ParallelRange(h, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 1; c <= 3; ++c) {
            float s = 0;
            for (int i = -r; i <= r; ++i) s += k[i + r] * img[(static_cast<size_t>(y) * w + std::clamp(x + i, 0, w - 1)) * 4 + c];
            tmp[(static_cast<size_t>(y) * w + x) * 4 + c] = s;
          }
    });
    hostweave::ParallelRange(h, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 1; c <= 3; ++c) {
            float s = 0;
            for (int i = -r; i <= r; ++i) s += k[i + r] * tmp[(static_cast<size_t>(std::clamp(y + i, 0, h - 1)) * w + x) * 4 + c];
            img[(static_cast<size_t>(y) * w + x) * 4 + c] = s;
          }
    });
    benchmark::DoNotOptimize(img.data());
  }
  SetBytes(state, w, h);
}

#ifdef KX2_BENCH_HAVE_OPENCV
void BM_OpenCVGaussianBlur(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const double sigma = static_cast<double>(state.range(2));
  const Cores cores(state, static_cast<int>(state.range(3)));
  auto img = TestImage(w, h);
  cv::Mat m(h, w, CV_32FC4, img.data());
  for (auto _ : state) {
    cv::GaussianBlur(m, m, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(img.data());
  }
  SetBytes(state, w, h);
}

// Three box passes of the sizes GaussianBlur4 uses: the same approximation.
void BM_OpenCVThreeBoxes(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const float sigma = static_cast<float>(state.range(2));
  const Cores cores(state, static_cast<int>(state.range(3)));
  int sizes[3];
  hostweave::filters_detail::BoxSizesForGauss(sigma, sizes);
  auto img = TestImage(w, h);
  cv::Mat m(h, w, CV_32FC4, img.data());
  for (auto _ : state) {
    for (int size : sizes) cv::boxFilter(m, m, -1, cv::Size(size, size), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(img.data());
  }
  SetBytes(state, w, h);
}
#endif

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "sigma", "cores"});
  for (int cores : {1, 0})
    for (auto wh : {std::pair<int, int>{1920, 1080}, {3840, 2160}})
      for (int sigma : {1, 8, 64}) b->Args({wh.first, wh.second, sigma, cores});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void FloorSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "sigma", "cores"});
  for (int cores : {1, 0})
    for (auto wh : {std::pair<int, int>{1920, 1080}, {3840, 2160}}) b->Args({wh.first, wh.second, 0, cores});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The naive and Gaussian references grow with sigma: only the small ones.
void SmallSigmas(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "sigma", "cores"});
  for (int cores : {1, 0})
    for (int sigma : {1, 8}) b->Args({1920, 1080, sigma, cores});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_GaussianBlur4)->Apply(Sizes);
BENCHMARK(BM_InPlaceFloor)->Apply(FloorSizes);
BENCHMARK(BM_NaiveSeparable)->Apply(SmallSigmas);
#ifdef KX2_BENCH_HAVE_OPENCV
BENCHMARK(BM_OpenCVGaussianBlur)->Apply(SmallSigmas);
BENCHMARK(BM_OpenCVThreeBoxes)->Apply(Sizes);
#endif

}  // namespace
BENCHMARK_MAIN();

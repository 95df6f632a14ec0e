// GaussianBlur4 at HD and UHD against what bounds or competes with it:
//  - MemoryPasses: the bytes the blur moves, moved by memcpy over the same
//    row workers: its memory-bandwidth floor;
//  - NaiveSeparable: a truncated Gaussian kernel (radius 3 sigma) applied
//    horizontally then vertically, rows shared over the same row workers;
//  - OpenCV: cv::GaussianBlur on the same buffer as CV_32FC4 (it also blurs
//    alpha, a third more work than ours).
// GaussianBlur4's time should not depend on sigma.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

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

void BM_GaussianBlur4(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const float sigma = static_cast<float>(state.range(2));
  auto img = TestImage(w, h);
  for (auto _ : state) {
    hostweave::GaussianBlur4(img.data(), w, h, sigma);
    benchmark::DoNotOptimize(img.data());
  }
  SetBytes(state, w, h);
}

void CopyRows(float* dst, const float* src, int w, int h) {
  hostweave::ParallelRange(h, [&](int y0, int y1) {
    const size_t off = static_cast<size_t>(y0) * w;
    std::memcpy(dst + off, src + off, static_cast<size_t>(y1 - y0) * w * sizeof(float));
  });
}

// The blur's memory traffic per pixel: channel split (read 16 bytes, write
// 12), horizontal passes in place (read 12, write 12), vertical passes into
// the image (read 12 of planes, read and write 16 of image): 96 bytes, here
// moved by three image-sized copies (32 bytes each) over the same workers.
void BM_MemoryPasses(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto img = TestImage(w, h);
  std::vector<float> a(img.size()), b(img.size());
  for (auto _ : state) {
    CopyRows(a.data(), img.data(), 4 * w, h);
    CopyRows(b.data(), a.data(), 4 * w, h);
    CopyRows(img.data(), b.data(), 4 * w, h);
    benchmark::DoNotOptimize(img.data());
  }
  SetBytes(state, w, h);
}

void BM_NaiveSeparable(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const float sigma = static_cast<float>(state.range(2));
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
  auto img = TestImage(w, h);
  cv::Mat m(h, w, CV_32FC4, img.data());
  for (auto _ : state) {
    cv::GaussianBlur(m, m, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(img.data());
  }
  SetBytes(state, w, h);
}
#endif

void Sizes(benchmark::internal::Benchmark* b) {
  for (auto wh : {std::pair<int, int>{1920, 1080}, {3840, 2160}})
    for (int sigma : {1, 8, 64}) b->Args({wh.first, wh.second, sigma});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_GaussianBlur4)->Apply(Sizes);
BENCHMARK(BM_MemoryPasses)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NaiveSeparable)->Apply(Sizes);
#ifdef KX2_BENCH_HAVE_OPENCV
BENCHMARK(BM_OpenCVGaussianBlur)->Apply(Sizes);
#endif

}  // namespace
BENCHMARK_MAIN();

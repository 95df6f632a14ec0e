// MedianFilter4 against a brute-force median (a partial sort of every
// window of quantised levels), both over the same row workers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "src/image_filters.h"
#include "src/parallel_range.h"

namespace {

// Builds the same image for a given size each time, because the seed is fixed, so both benchmarks
// filter identical pixels. The top 24 bits of the state divided by 2^24 give values from 0 up to
// but not including 1.
std::vector<float> MedianImage(int w, int h) {
  std::vector<float> img(static_cast<size_t>(w) * h * 4);
  uint32_t s = 777;
  for (auto& v : img) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / 16777216.f;
  }
  return img;
}

void BM_MedianFilter4(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const float r = static_cast<float>(state.range(2));
  const auto src = MedianImage(w, h);
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    hostweave::MedianFilter4(dst.data(), src.data(), w, h, r);
    benchmark::DoNotOptimize(dst.data());
  }
}

// Visits channels 1 to 3 only, so channel 0 of dst keeps the zero it was constructed with.
void BM_MedianBruteForce(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int r = static_cast<int>(state.range(2));
  const auto src = MedianImage(w, h);
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    hostweave::ParallelRange(h, [&](int y0, int y1) {
      // Declared inside the row callback so that concurrent row ranges never share it; clear()
      // keeps its capacity from pixel to pixel.
      std::vector<int> win;
      for (int y = y0; y < y1; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 1; c <= 3; ++c) {
            win.clear();
            // Rows past the edge are dropped, whereas columns repeat the edge pixel: with r = 2, y
            // = 0 gives 3 rows of 5, 15 values.
            for (int yy = std::max(y - r, 0); yy <= std::min(y + r, h - 1); ++yy)
              for (int k = -r; k <= r; ++k) {
                const float v = src[(static_cast<size_t>(yy) * w + std::clamp(x + k, 0, w - 1)) * 4 + c];
                win.push_back(std::clamp(static_cast<int>(v * 4095.f + 0.5f), 0, 4095));
              }
            // Takes the lower middle when the count is even: 4 rows of 5 give 20 values and index
            // 9.
            auto mid = win.begin() + (win.size() - 1) / 2;
            std::nth_element(win.begin(), mid, win.end());
            dst[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<float>(*mid) / 4095.f;
          }
    });
    benchmark::DoNotOptimize(dst.data());
  }
}

void Args(benchmark::internal::Benchmark* b) {
  for (int r : {2, 5, 10}) b->Args({640, 360, r});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_MedianFilter4)->Apply(Args)->Args({1920, 1080, 5});
BENCHMARK(BM_MedianBruteForce)->Apply(Args);

}  // namespace

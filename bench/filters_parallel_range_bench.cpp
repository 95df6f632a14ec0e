// What one ParallelRange call costs beyond its work: an empty body over 1080
// rows (the bare hand-off to the workers and back), and a light body (one
// pass over a 1080p four-channel float frame, about what the retouch's
// cheaper row loops do) against the same loop on the caller alone. Run with
// the thread budget as the argument (SetParallelRangeLimit).
#include <benchmark/benchmark.h>

#include <vector>

#include "src/parallel_range.h"

namespace {

void BM_ParallelRangeEmptyCall(benchmark::State& state) {
  hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) hostweave::ParallelRange(1080, [](int b, int e) { benchmark::DoNotOptimize(b + e); });
  hostweave::SetParallelRangeLimit(0);
}

void BM_ParallelRangeFramePass(benchmark::State& state) {
  hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
  std::vector<float> frame(1920 * 1080 * 4, 0.5f);
  for (auto _ : state) {
    hostweave::ParallelRange(1080, [&](int b, int e) {
      for (size_t i = static_cast<size_t>(b) * 1920 * 4; i < static_cast<size_t>(e) * 1920 * 4; ++i)
        frame[i] = frame[i] * 0.999f + 0.0005f;
    });
    benchmark::DoNotOptimize(frame.data());
  }
  hostweave::SetParallelRangeLimit(0);
}

}  // namespace

BENCHMARK(BM_ParallelRangeEmptyCall)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();
BENCHMARK(BM_ParallelRangeFramePass)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

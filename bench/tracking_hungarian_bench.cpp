// Assignment at tracker sizes and beyond, and one tracker update with a
// handful of heads (no appearance layer).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tracking/head_tracker.h"
#include "tracking/hungarian.h"

namespace {

// The cost matrix is drawn once from a fixed seed, so each iteration at a given n solves the same
// n x n problem and only the solver is timed.
void BM_Hungarian(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> cost(static_cast<size_t>(n) * n);
    for (double& c : cost) c = u(rng);
    for (auto _ : state) benchmark::DoNotOptimize(kx2::hungarian_assign(cost, n, n, 0.7));
}
BENCHMARK(BM_Hungarian)->Arg(8)->Arg(32)->Arg(128);

void BM_TrackerUpdate(benchmark::State& state) {
    const int heads = static_cast<int>(state.range(0));
    kx2::HeadTracker tracker;
    int frame = 0;
    for (auto _ : state) {
        std::vector<kx2::PersonBox> dets;
        for (int k = 0; k < heads; ++k) {
            kx2::PersonBox b;
            // Heads start 200 px apart and are 120 wide, so boxes in one frame do not overlap. The
            // drift grows to 198 px and then falls back to 0; with 8 heads the rightmost edge
            // peaks at 100 + 1400 + 198 + 120 = 1818, inside the 1920 width.
            b.x0 = 100.f + 200.f * k + 2.f * (frame % 100);
            b.x1 = b.x0 + 120.f;
            b.y0 = 200.f;
            b.y1 = 340.f;
            b.score = 0.9f;
            dets.push_back(b);
        }
        benchmark::DoNotOptimize(tracker.update(dets, nullptr, 1920, 1080, kx2::HeadTracker::EmbedFn()));
        ++frame;
    }
}
BENCHMARK(BM_TrackerUpdate)->Arg(2)->Arg(8);

}  // namespace
BENCHMARK_MAIN();

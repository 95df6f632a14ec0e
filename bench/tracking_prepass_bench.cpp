// The whole tracking pre-pass over the synthetic two-head clip, through the
// engine and the stand-in networks, in frames per second with the process
// limited to the first N CPUs, at the clip's own 640 x 360 and at 1920 x 1080
// (the frame size is printed with each figure).
#include <sched.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "inference/engine.h"
#include "src/onnx_session.h"
#include "tests/tracking/synthetic_clip.h"
#include "tracking/track_pipeline.h"

namespace {

bool limit_cpus(int n) {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &set);
            ++taken;
        }
    return taken == n && sched_setaffinity(0, sizeof set, &set) == 0;
}

void BM_PrePass(benchmark::State& state) {
    const int cpus = static_cast<int>(state.range(0));
    const int scale = static_cast<int>(state.range(1));  // 1: 640 x 360, 3: 1920 x 1080
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    if (!limit_cpus(cpus)) {
        state.SkipWithError("not enough CPUs");
        return;
    }
    hostweave::ml::set_runtime_library_override(KX2_BENCH_ORT_LIB);
    const std::string dir = KX2_BENCH_FIXTURE_DIR;
    const kx2_test::TwoHeadClip clip(scale);
    {
        // Sessions made after the limit, so that their threads inherit it.
        kx2::Kx2Engine engine;
        if (!engine.init(dir + "/tracking_standin/ONNX_models/rtmdet_m.onnx",
                         dir + "/standin_networks/pose_0.4b_fp32_768x576_ts.onnx", false)) {
            state.SkipWithError("stand-in networks missing");
        } else {
            auto fetch = [&](int f, std::vector<uint8_t>& px, int& w, int& h) {
                clip.render(f, px);
                w = clip.width;
                h = clip.height;
                return true;
            };
            for (auto _ : state) {
                std::vector<float> lock;
                const auto r = kx2::run_track_pipeline(
                    clip.frames, clip.width, clip.height, clip.truth_b(0), lock, engine,
                    dir + "/standin_networks/glintr100.onnx", false, fetch, {}, {}, false, 0, false,
                    clip.bx(0), clip.y);
                benchmark::DoNotOptimize(r.locked_frames);
            }
            state.SetItemsProcessed(state.iterations() * clip.frames);
            state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()) * clip.frames,
                                                       benchmark::Counter::kIsRate);
            state.counters["width"] = clip.width;
            state.counters["height"] = clip.height;
            state.SetLabel(std::to_string(clip.width) + "x" + std::to_string(clip.height) + ", " +
                           std::to_string(cpus) + (cpus == 1 ? " core" : " cores"));
        }
    }
    sched_setaffinity(0, sizeof saved, &saved);
}
// One core and all eight, at 640 x 360 and at 1920 x 1080.
BENCHMARK(BM_PrePass)
    ->ArgNames({"cpus", "scale"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 3})
    ->Args({8, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

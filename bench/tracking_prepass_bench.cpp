// The whole tracking pre-pass over the synthetic two-head clip, through the
// engine and the stand-in networks, in frames per second with the process
// limited to the first N CPUs.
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
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    if (!limit_cpus(cpus)) {
        state.SkipWithError("not enough CPUs");
        return;
    }
    hostweave::ml::set_runtime_library_override(KX2_BENCH_ORT_LIB);
    const std::string dir = KX2_BENCH_FIXTURE_DIR;
    const kx2_test::TwoHeadClip clip;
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
        }
    }
    sched_setaffinity(0, sizeof saved, &saved);
}
BENCHMARK(BM_PrePass)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

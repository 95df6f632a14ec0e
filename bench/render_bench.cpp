// The whole render call on the synthetic shot at 1920 x 1080 and 3840 x 2160
// with every parameter at its default (so Rewrap takes the path a host with
// default settings takes), on 8 and on 2 threads: Beauty on all zones with
// Reshape and Rewrap with its default synthetic grain, the same without
// Rewrap and grain, and Rewrap with grain or Unwrap alone on the CPU and the
// Vulkan path. The third argument is the thread budget: the process is pinned
// to that many cores and the row workers and OpenCV are limited to it. Each
// run reports the timing line's stage breakdown (milliseconds per render, as
// counters). The floors beside it, on the same budget: the frame bytes the
// beauty stage must move (the frame into its working plane and back), the
// bytes the grain stage must move (read the frame and the plate, write the
// frame), and OpenCV's bicubic remap of the whole frame, which is the
// reshape stage's own last step. The CPU column is the whole process's: on a
// shared machine the wall time swings with the load, the work done much less.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "beauty/beauty_zones.h"
#include "effect/kadrix2_plugin.h"
#include "effect/render/render_perf.h"
#include "model/vez_globals.h"
#include "model/vez_model_hooks.h"
#include "render_shot.h"
#include "src/parallel_range.h"

namespace {

constexpr float kSmoothing = 20.f;

bool load_head() {
    static const bool ok = [] {
        kx2::vez_load_hooks().find_file = [](const char* name) {
            return std::string(KX2_BENCH_FIXTURE_DIR) + "/" + name;
        };
        kx2::ensure_vez_model_loaded();
        return kx2::g_vez_model_ready.load();
    }();
    return ok;
}

// Pins the process to the first `threads` cores of its set and limits the row
// workers and OpenCV to them; restores everything when it goes.
class ThreadBudget {
public:
    explicit ThreadBudget(int threads) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t set;
        CPU_ZERO(&set);
        int kept = 0;
        for (int c = 0; c < CPU_SETSIZE && kept < threads; ++c)
            if (CPU_ISSET(c, &saved_)) CPU_SET(c, &set), ++kept;
        sched_setaffinity(0, sizeof set, &set);
        hostweave::SetParallelRangeLimit(static_cast<unsigned>(threads));
        saved_cv_ = cv::getNumThreads();
        cv::setNumThreads(threads);
    }
    ~ThreadBudget() {
        sched_setaffinity(0, sizeof saved_, &saved_);
        hostweave::SetParallelRangeLimit(0);
        cv::setNumThreads(saved_cv_);
    }

private:
    cpu_set_t saved_;
    int saved_cv_ = 0;
};

// The stage times of the timing lines seen since the last reset, summed.
std::mutex g_lines_mtx;
std::map<std::string, double> g_stage_ms;
int g_lines = 0;

void collect_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_lines_mtx);
    ++g_lines;
    // " name=12.3" pairs up to the UV block.
    const size_t end = line.find(" uv[");
    size_t at = line.find("ms ");
    if (at == std::string::npos) return;
    at += 2;
    while (at < line.size() && at < end) {
        const size_t eq = line.find('=', at);
        const size_t next = line.find(' ', at + 1);
        if (eq == std::string::npos || eq > end) break;
        const std::string name = line.substr(at + 1, eq - at - 1);
        g_stage_ms[name] += std::atof(line.c_str() + eq + 1);
        if (next == std::string::npos) break;
        at = next;
    }
    // The UV block's kernels ("rewrap=CPU(12.3ms)") and its own steps after
    // its "|", as uv_name.
    for (size_t k = line.find("ms)", end); end != std::string::npos && k != std::string::npos;
         k = line.find("ms)", k + 3)) {
        const size_t open = line.rfind('(', k), eq = line.rfind('=', k), sp = line.find_last_of(" [", eq);
        if (open == std::string::npos || eq == std::string::npos || sp == std::string::npos) break;
        g_stage_ms["uv_" + line.substr(sp + 1, eq - sp - 1)] += std::atof(line.c_str() + open + 1);
    }
    const size_t bar = line.find(" | ", end == std::string::npos ? line.size() : end);
    const size_t close = line.find(']', bar == std::string::npos ? line.size() : bar);
    if (bar == std::string::npos || close == std::string::npos) return;
    for (at = bar + 2; at < close;) {
        const size_t eq = line.find('=', at);
        if (eq == std::string::npos || eq > close) break;
        g_stage_ms["uv_" + line.substr(at + 1, eq - at - 1)] += std::atof(line.c_str() + eq + 1);
        at = line.find(' ', eq);
        if (at == std::string::npos) break;
    }
}

// A shot context at the size with the head filling a third of the height,
// every parameter at its default as a fresh host instance holds it.
std::unique_ptr<kx2test::ShotContext> shot(int w, int h) {
    auto ctx = std::make_unique<kx2test::ShotContext>(w, h);
    kx2test::apply_effect_defaults(*ctx);
    kx2test::ShotPose pose;
    pose.fx = 600.0 * h / 360.0;
    kx2test::store_shot_frame(*ctx, pose, w, h);
    const std::vector<float> atlas = kx2test::skin_atlas(w, h, 0.02f);
    ctx->set_input(kx2test::shot_plate(*ctx, kx2::g_vez_model, atlas, w, h));
    return ctx;
}

// Every zone on with the product's default retouch controls (smoothing 20,
// detail 15, contrast 100, grain preserve 30 at size 1.5, mask blur 5, keyer
// blur 3), keyed wide open so that each zone's whole mask is retouched.
void beauty_all_zones(kx2test::ShotContext& ctx) {
    ctx.bools["beauty_enable"] = true;
    ctx.colors["beauty_dark_color"] = {0.3f, 0.2f, 0.1f, 1};
    ctx.colors["beauty_light_color"] = {1, 1, 1, 1};
    ctx.floats["beauty_hue_tol"] = ctx.floats["beauty_sat_tol"] = ctx.floats["beauty_light_tol"] = 100;
    ctx.floats["beauty_keyer_blur"] = 3;
    for (int z = 0; z < kx2::kBeautyZoneCount; ++z) {
        const std::string key = kx2::beauty_zone_def(z).key;
        ctx.bools[key + "_enable"] = true;
        ctx.floats[key + "_smoothing"] = kSmoothing;
        ctx.floats[key + "_skin_detail"] = 15;
        ctx.floats[key + "_contrast"] = 100;
        ctx.floats[key + "_grain_preserve"] = 30;
        ctx.floats[key + "_grain_size"] = 1.5;
        ctx.floats[key + "_mask_blur"] = 5;
    }
}

void rewrap_with_grain(kx2test::ShotContext& ctx, std::vector<hostweave::Pixel>& painted) {
    painted = ctx.in_px;
    ctx.layers["uvproj_layer"] =
        hostweave::ImageBuf::wrap(painted.data(), ctx.in_buf.width, ctx.in_buf.height, ctx.in_buf.width);
    ctx.floats["uvproj_mode"] = 2;  // Rewrap; blend, grain and the GPU choice at their defaults
}

// The process's minor page faults so far: a render that faults pages in
// every frame holds blocks it gets fresh from the system each time.
long minor_faults() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_minflt;
}

void run(benchmark::State& state, kx2test::ShotContext& ctx) {
    const ThreadBudget budget(static_cast<int>(state.range(2)));
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    p.render(ctx);  // warm: the model's tables, the process caches
    {
        std::lock_guard<std::mutex> lock(g_lines_mtx);
        g_stage_ms.clear();
        g_lines = 0;
    }
    kx2::set_render_timing_observer(&collect_line);
    const long faults_before = minor_faults();
    for (auto _ : state) {
        p.render(ctx);
        benchmark::DoNotOptimize(ctx.out_px.data());
        ctx.float_reads.clear();
    }
    const long faults = minor_faults() - faults_before;
    kx2::set_render_timing_observer(nullptr);
    state.counters["page_faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
    std::lock_guard<std::mutex> lock(g_lines_mtx);
    if (g_lines > 0)
        for (const auto& s : g_stage_ms)
            if (s.second / g_lines >= 0.05) state.counters[s.first] = s.second / g_lines;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ctx.in_px.size()) * 16);
}

void BM_RenderBeautyReshapeGrain(benchmark::State& state) {
    if (!load_head()) return state.SkipWithError("no head fixture");
    auto ctx = shot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<hostweave::Pixel> painted;
    beauty_all_zones(*ctx);
    rewrap_with_grain(*ctx, painted);
    ctx->bools["reshape_enable"] = true;
    ctx->floats["reshape_slim"] = 40;
    run(state, *ctx);
}

// The same without the UV stage (no Rewrap, so no grain stage either).
void BM_RenderBeautyReshape(benchmark::State& state) {
    if (!load_head()) return state.SkipWithError("no head fixture");
    auto ctx = shot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    beauty_all_zones(*ctx);
    ctx->bools["reshape_enable"] = true;
    ctx->floats["reshape_slim"] = 40;
    run(state, *ctx);
}

void BM_RenderRewrapGrain(benchmark::State& state) {
    if (!load_head()) return state.SkipWithError("no head fixture");
    auto ctx = shot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<hostweave::Pixel> painted;
    rewrap_with_grain(*ctx, painted);
    ctx->bools["uvproj_use_gpu"] = state.range(3) != 0;
    run(state, *ctx);
}

void BM_RenderUnwrap(benchmark::State& state) {
    if (!load_head()) return state.SkipWithError("no head fixture");
    auto ctx = shot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    ctx->floats["uvproj_mode"] = 1;
    ctx->bools["uvproj_use_gpu"] = state.range(3) != 0;
    run(state, *ctx);
}

// Floors, on the same thread budget.

std::vector<hostweave::Pixel> flat_frame(benchmark::State& state, float v) {
    return std::vector<hostweave::Pixel>(static_cast<size_t>(state.range(0) * state.range(1)),
                                         hostweave::Pixel{v, v, v, 1.f});
}

// Grain: the bytes it cannot avoid, the frame and the plate read and the
// frame written once, over the row workers.
void BM_FloorGrainBytes(benchmark::State& state) {
    const ThreadBudget budget(static_cast<int>(state.range(2)));
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<hostweave::Pixel> frame = flat_frame(state, 0.5f);
    const std::vector<hostweave::Pixel> plate = flat_frame(state, 0.25f);
    for (auto _ : state) {
        hostweave::ParallelRange(h, [&](int y0, int y1) {
            const size_t a = static_cast<size_t>(y0) * w, b = static_cast<size_t>(y1) * w;
            for (size_t i = a; i < b; ++i) {
                frame[i].r += 1e-7f * plate[i].r;
                frame[i].g += 1e-7f * plate[i].g;
                frame[i].b += 1e-7f * plate[i].b;
            }
        });
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()) * 48);
}

// Beauty: the frame bytes it cannot avoid, the frame into a packed
// alpha-first working plane and back, over the row workers (what the zones'
// own work adds on top depends on how much of the frame they cover).
void BM_FloorBeautyFrameBytes(benchmark::State& state) {
    const ThreadBudget budget(static_cast<int>(state.range(2)));
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<hostweave::Pixel> frame = flat_frame(state, 0.5f);
    std::vector<float> plane(frame.size() * 4);
    for (auto _ : state) {
        hostweave::ParallelRange(h, [&](int y0, int y1) {
            for (size_t i = static_cast<size_t>(y0) * w; i < static_cast<size_t>(y1) * w; ++i) {
                float* d = plane.data() + 4 * i;
                d[0] = frame[i].a, d[1] = frame[i].r, d[2] = frame[i].g, d[3] = frame[i].b;
            }
        });
        hostweave::ParallelRange(h, [&](int y0, int y1) {
            for (size_t i = static_cast<size_t>(y0) * w; i < static_cast<size_t>(y1) * w; ++i) {
                const float* s = plane.data() + 4 * i;
                frame[i] = hostweave::Pixel{s[1], s[2], s[3], s[0]};
            }
        });
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()) * 64);
}

cv::Mat noise_frame(int w, int h) {
    cv::Mat m(h, w, CV_32FC4);
    cv::randu(m, cv::Scalar::all(0.2), cv::Scalar::all(0.8));
    return m;
}

// Reshape: one bicubic remap of the whole four-channel float frame.
void BM_FloorRemap(benchmark::State& state) {
    const ThreadBudget budget(static_cast<int>(state.range(2)));
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const cv::Mat src = noise_frame(w, h);
    cv::Mat map(h, w, CV_32FC2), dst;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) map.at<cv::Vec2f>(y, x) = cv::Vec2f(x + 0.3f, y - 0.2f);
    for (auto _ : state) {
        cv::remap(src, dst, map, cv::noArray(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
}

void sizes_and_budgets(benchmark::internal::Benchmark* b) {
    for (int threads : {8, 2}) {
        b->Args({1920, 1080, threads});
        b->Args({3840, 2160, threads});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

void cpu_and_vulkan(benchmark::internal::Benchmark* b) {
    for (int gpu : {0, 1}) b->Args({1920, 1080, 8, gpu});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

}  // namespace

BENCHMARK(BM_RenderBeautyReshapeGrain)->Apply(sizes_and_budgets);
BENCHMARK(BM_RenderBeautyReshape)->Apply(sizes_and_budgets);
BENCHMARK(BM_FloorGrainBytes)->Apply(sizes_and_budgets);
BENCHMARK(BM_FloorBeautyFrameBytes)->Apply(sizes_and_budgets);
BENCHMARK(BM_FloorRemap)->Apply(sizes_and_budgets);
BENCHMARK(BM_RenderRewrapGrain)->Apply(cpu_and_vulkan);
BENCHMARK(BM_RenderUnwrap)->Apply(cpu_and_vulkan);
BENCHMARK_MAIN();

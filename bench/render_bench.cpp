// The whole render call on the synthetic shot at 1920 x 1080 and 3840 x 2160:
// Beauty on all zones with Reshape, Rewrap with grain, and Unwrap, each with
// the timing line's stage breakdown in the log; the floor is one copy of the
// frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "beauty/beauty_zones.h"
#include "effect/kadrix2_plugin.h"
#include "model/vez_globals.h"
#include "model/vez_model_hooks.h"
#include "render_shot.h"

namespace {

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

// A shot context at the size with the head filling a third of the height.
std::unique_ptr<kx2test::ShotContext> shot(int w, int h) {
    auto ctx = std::make_unique<kx2test::ShotContext>(w, h);
    kx2test::ShotPose pose;
    pose.fx = 600.0 * h / 360.0;
    kx2test::store_shot_frame(*ctx, pose, w, h);
    const std::vector<float> atlas = kx2test::skin_atlas(w, h, 0.02f);
    ctx->set_input(kx2test::shot_plate(*ctx, kx2::g_vez_model, atlas, w, h));
    return ctx;
}

void beauty_all_zones(kx2test::ShotContext& ctx) {
    ctx.bools["beauty_enable"] = true;
    ctx.colors["beauty_dark_color"] = {0.3f, 0.2f, 0.1f, 1};
    ctx.colors["beauty_light_color"] = {1, 1, 1, 1};
    ctx.floats["beauty_hue_tol"] = ctx.floats["beauty_sat_tol"] = ctx.floats["beauty_light_tol"] = 100;
    for (int z = 0; z < kx2::kBeautyZoneCount; ++z) {
        const std::string key = kx2::beauty_zone_def(z).key;
        ctx.bools[key + "_enable"] = true;
        ctx.floats[key + "_smoothing"] = 8;
        ctx.floats[key + "_skin_detail"] = 80;
    }
}

void run(benchmark::State& state, kx2test::ShotContext& ctx) {
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    for (auto _ : state) {
        p.render(ctx);
        benchmark::DoNotOptimize(ctx.out_px.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ctx.in_px.size()) * 16);
}

void BM_RenderBeautyReshape(benchmark::State& state) {
    if (!load_head()) return state.SkipWithError("no head fixture");
    auto ctx = shot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    beauty_all_zones(*ctx);
    ctx->bools["reshape_enable"] = true;
    ctx->floats["reshape_slim"] = 40;
    ctx->floats["reshape_hold"] = 50;
    ctx->floats["reshape_outer"] = 100;
    run(state, *ctx);
}

void BM_RenderUnwrap(benchmark::State& state) {
    if (!load_head()) return state.SkipWithError("no head fixture");
    auto ctx = shot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    ctx->floats["uvproj_mode"] = 1;
    ctx->bools["uvproj_use_gpu"] = state.range(2) != 0;
    run(state, *ctx);
}

void BM_RenderRewrapGrain(benchmark::State& state) {
    if (!load_head()) return state.SkipWithError("no head fixture");
    auto ctx = shot(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<hostweave::Pixel> painted = ctx->in_px;
    ctx->layers["uvproj_layer"] = hostweave::ImageBuf::wrap(painted.data(), ctx->in_buf.width, ctx->in_buf.height,
                                                            ctx->in_buf.width);
    ctx->floats["uvproj_mode"] = 2;
    ctx->floats["uvproj_grain_mode"] = 1;
    ctx->floats["uvproj_sg_intensity"] = 5;
    ctx->bools["uvproj_use_gpu"] = state.range(2) != 0;
    run(state, *ctx);
}

// The floor: one copy of the frame's bytes.
void BM_FrameCopy(benchmark::State& state) {
    std::vector<hostweave::Pixel> a(static_cast<size_t>(state.range(0) * state.range(1))), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * sizeof(a[0]));
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()) * 16);
}

}  // namespace

BENCHMARK(BM_RenderBeautyReshape)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderUnwrap)->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderRewrapGrain)->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameCopy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

// The UV projection stage and the stabilisation warp as the render calls
// them, on the synthetic shot at 1920 x 1080 and 3840 x 2160, each against
// its floor: a copy of the same bytes, and OpenCV's remap, warpAffine or
// GaussianBlur doing the same sampling. Unwrap and Replace run on the CPU
// kernels and on the Vulkan device (lavapipe here); Add Delta always runs on
// the CPU. Counters hold the stage's own breakdown (milliseconds a call).
//
// BM_RenderUv renders the whole frame through the effect's render call with
// Unwrap or Rewrap on and reports the timing line's stages as counters.
//
// The kernels use every hardware thread; for two cores run the binary under
// `taskset -c 0-1` (OpenCV then sizes its pool to the two cores as well).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "effect/render/render_perf.h"
#include "model/vez_globals.h"
#include "model/vez_model_hooks.h"
#include "render_shot.h"
#include "src/parallel_range.h"
#include "uv/UVProjection.h"
#include "uv/kx2_half_atlas.h"
#include "uv/kx2_stabilize.h"
#include "uv/kx2_synthetic_grain.h"
#include "uv/kx2_uv.h"

namespace {

// The synthetic shot at one size: the back of the head (the middle of the
// atlas) facing the camera, the head a third of the frame high.
struct Shot {
    std::unique_ptr<kx2test::ShotContext> ctx;
    kx2::RenderFrameGeometry geom;
    std::vector<hostweave::Pixel> plate, clean, painted;
    std::vector<uint8_t> texel_mask, pixel_mask;  // the unwrap's head texels, the plate's head pixels
    size_t head_texels = 0;
};

const kx2::VezModel* head() {
    static std::unique_ptr<kx2::VezModel> model = [] {
        auto m = std::make_unique<kx2::VezModel>();
        std::string err;
        if (!m->load(std::string(KX2_BENCH_FIXTURE_DIR) + "/vez_head_seamless.npz", &err)) m.reset();
        return m;
    }();
    return model.get();
}

Shot* shot(int w, int h) {
    static std::map<int, std::unique_ptr<Shot>> shots;
    auto& s = shots[h];
    if (s) return s.get();
    const kx2::VezModel* m = head();
    if (m == nullptr) return nullptr;
    s = std::make_unique<Shot>();
    s->ctx = std::make_unique<kx2test::ShotContext>(w, h);
    kx2test::ShotContext& ctx = *s->ctx;
    kx2test::apply_effect_defaults(ctx);
    ctx.bools["show_mesh"] = false;
    kx2test::ShotPose pose;
    pose.yaw = 3.14159265358979;
    pose.fx = 600.0 * h / 360.0;
    kx2test::store_shot_frame(ctx, pose, w, h);
    s->plate = kx2test::shot_plate(ctx, *m, kx2test::skin_atlas(w, h, 0.02f), w, h);
    ctx.set_input(s->plate);
    if (!kx2test::shot_geometry(ctx, *m, s->geom)) return nullptr;
    // The clean unwrap, and a painted copy with a patch in the middle.
    ctx.out_px = s->plate;
    ctx.bools["uvproj_use_gpu"] = false;
    kx2::run_uv_projection(ctx, ctx.out_buf, *m, s->geom.screen.data(), s->geom.cam_f.data(), kx2::kVezVerts, 0, 0, 1,
                           nullptr);
    s->clean = ctx.out_px;
    s->painted = s->clean;
    for (int y = h / 2 - h / 30; y < h / 2 + h / 30; ++y)
        for (int x = w / 2 - w / 30; x < w / 2 + w / 30; ++x) s->painted[static_cast<size_t>(y) * w + x].g += 0.2f;
    const std::vector<hostweave::Pixel> bg = kx2test::background(w, h);
    for (size_t i = 0; i < s->plate.size(); ++i) {
        s->texel_mask.push_back(s->clean[i].a > 0.f);
        s->pixel_mask.push_back(s->plate[i].r != bg[i].r || s->plate[i].g != bg[i].g);
        s->head_texels += s->texel_mask.back();
    }
    ctx.layers["uvproj_layer"] = hostweave::ImageBuf::wrap(s->painted.data(), w, h, w);
    return s.get();
}

void add_report(const kx2::UvProjectionReport& r, double& unwrap, double& rewrap, double& falloff,
                double& other) {
    unwrap += r.unwrap_ms;
    rewrap += r.rewrap_ms;
    falloff += r.fo_atlas_ms;  // the static table is built once per size and kept
    other += r.plate_ms + r.pack_ms + r.delta_ms + r.add_ms + r.wb_ms + r.cov_ms + r.punch_ms + r.lay_argb_ms;
}

// One UV stage call a loop, the output reset to the plate outside the timing.
void run_stage(benchmark::State& state, int mode, bool gpu, int blend, double soften) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Shot* s = shot(w, h);
    if (s == nullptr) return state.SkipWithError("no seamless head fixture");
    kx2test::ShotContext& ctx = *s->ctx;
    ctx.bools["uvproj_use_gpu"] = gpu;
    ctx.floats["uvproj_rewrap_blend"] = blend;
    ctx.floats["uvproj_edge_soften"] = soften;
    double unwrap = 0, rewrap = 0, falloff = 0, other = 0;
    int path = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(ctx.out_px.data(), s->plate.data(), s->plate.size() * sizeof(hostweave::Pixel));
        state.ResumeTiming();
        kx2::UvProjectionReport rep;
        kx2::run_uv_projection(ctx, ctx.out_buf, *head(), s->geom.screen.data(), s->geom.cam_f.data(), kx2::kVezVerts,
                               0, 0, mode, &rep);
        add_report(rep, unwrap, rewrap, falloff, other);
        path = mode == 1 ? rep.unwrap_path : rep.rewrap_path;
        benchmark::DoNotOptimize(ctx.out_px.data());
    }
    ctx.floats["uvproj_edge_soften"] = 0;
    if (gpu && path != 1) return state.SkipWithError("no Vulkan device: the stage fell back to the CPU");
    const double n = static_cast<double>(state.iterations());
    state.counters["unwrap_ms"] = unwrap / n;
    state.counters["rewrap_ms"] = rewrap / n;
    state.counters["falloff_ms"] = falloff / n;
    state.counters["rest_ms"] = other / n;
    state.counters["head_texels"] = static_cast<double>(s->head_texels);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s->plate.size()) * 16);
}

void BM_Unwrap(benchmark::State& state) { run_stage(state, 1, state.range(2) != 0, 0, 0.0); }
void BM_RewrapReplace(benchmark::State& state) { run_stage(state, 2, state.range(2) != 0, 1, 0.0); }
void BM_RewrapReplaceSoftened(benchmark::State& state) { run_stage(state, 2, state.range(2) != 0, 1, 4.0); }
void BM_RewrapAddDelta(benchmark::State& state) { run_stage(state, 2, false, 0, 0.0); }

// The whole render call. range(2): 1 Unwrap, 2 Rewrap Add Delta, 3 Rewrap
// Replace; range(3): on the Vulkan device.
std::mutex g_stage_mtx;
std::map<std::string, double> g_stage_ms;

// Adds up every "stage=milliseconds" entry of a timing line.
void on_timing_line(const std::string& line) {
    std::istringstream in(line);
    std::string tok;
    std::lock_guard<std::mutex> lk(g_stage_mtx);
    while (in >> tok) {
        if (!tok.empty() && tok.back() == ']') tok.pop_back();
        const size_t eq = tok.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string value = tok.substr(eq + 1);
        if (value.size() > 2 && value.compare(value.size() - 2, 2, "ms") == 0) value.resize(value.size() - 2);
        char* end = nullptr;
        const double ms = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0') continue;
        g_stage_ms[tok.substr(0, eq)] += ms;
    }
}

bool shared_head_loaded() {
    static const bool ok = [] {
        kx2::vez_load_hooks().find_file = [](const char* name) {
            const std::string n(name);
            return std::string(KX2_BENCH_FIXTURE_DIR) + "/" + (n == "vez_head.npz" ? "vez_head_seamless.npz" : n);
        };
        kx2::ensure_vez_model_loaded();
        kx2::set_render_timing_observer(&on_timing_line);
        return kx2::g_vez_model_ready.load();
    }();
    return ok;
}

void BM_RenderUv(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));
    Shot* s = shot(w, h);
    if (s == nullptr || !shared_head_loaded()) return state.SkipWithError("no seamless head fixture");
    kx2test::ShotContext& ctx = *s->ctx;
    ctx.floats["uvproj_mode"] = mode == 1 ? 1 : 2;
    ctx.floats["uvproj_rewrap_blend"] = mode == 3 ? 1 : 0;
    ctx.floats["uvproj_grain_mode"] = 0;
    ctx.bools["uvproj_use_gpu"] = state.range(3) != 0;
    Kadrix2Plugin plugin(kx2::HostBuild::OpenFX);
    {
        std::lock_guard<std::mutex> lk(g_stage_mtx);
        g_stage_ms.clear();
    }
    for (auto _ : state) {
        plugin.render(ctx);
        benchmark::DoNotOptimize(ctx.out_px.data());
    }
    std::lock_guard<std::mutex> lk(g_stage_mtx);
    const double n = static_cast<double>(state.iterations());
    for (const char* stage : {"total", "pose", "verts", "uv", "beauty", "grain", "mesh"})
        state.counters[stage] = g_stage_ms[stage] / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s->plate.size()) * 16);
}

// Floors.

// A copy of the frame's bytes.
void BM_FloorCopy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0) * state.range(1));
    std::vector<hostweave::Pixel> a(n), b(n);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), n * sizeof(hostweave::Pixel));
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n) * 16);
}

// Sample points packed into maps of rows of 4096 (OpenCV's maps stay below
// 32767 columns); the padding samples fall outside the source.
struct PointMap {
    cv::Mat x, y;
    size_t count = 0;
    void add(float px, float py) {
        xs.push_back(px);
        ys.push_back(py);
    }
    void pack() {
        count = xs.size();
        const size_t cols = 4096, rows = (count + cols - 1) / cols;
        xs.resize(rows * cols, -10.f);
        ys.resize(rows * cols, -10.f);
        x = cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_32FC1, xs.data());
        y = cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_32FC1, ys.data());
    }
    std::vector<float> xs, ys;
};

// Points spread over the head as the mesh spreads them: every masked pixel,
// scaled about the frame's centre.
void head_points(const Shot& s, const std::vector<uint8_t>& mask, int w, int h, float scale, PointMap& m) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (mask[static_cast<size_t>(y) * w + x])
                m.add(0.5f * w + scale * (x - 0.5f * w) + 0.3f, 0.5f * h + scale * (y - 0.5f * h) + 0.6f);
    m.pack();
}

// One bilinear RGBA float sample for every head texel (the unwrap's work) or
// every head pixel (the rewrap's): cv::remap over that many points.
void BM_FloorRemapHead(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Shot* s = shot(w, h);
    if (s == nullptr) return state.SkipWithError("no seamless head fixture");
    const bool texels = state.range(2) == 0;
    const cv::Mat src(h, w, CV_32FC4, texels ? s->plate.data() : s->clean.data());
    PointMap m;
    head_points(*s, texels ? s->texel_mask : s->pixel_mask, w, h, 0.7f, m);
    cv::Mat dst;
    for (auto _ : state) {
        cv::remap(src, dst, m.x, m.y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(dst.data);
    }
    state.counters["samples"] = static_cast<double>(m.count);
}

// The Add Delta floor: two head remaps (clean unwrap, delta rewrap) and one
// pass adding the delta over the frame.
void BM_FloorAddDelta(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Shot* s = shot(w, h);
    if (s == nullptr) return state.SkipWithError("no seamless head fixture");
    const cv::Mat plate(h, w, CV_32FC4, s->plate.data());
    PointMap um, rm;
    head_points(*s, s->texel_mask, w, h, 0.7f, um);
    head_points(*s, s->pixel_mask, w, h, 0.9f, rm);
    cv::Mat clean, delta, out = plate.clone();
    for (auto _ : state) {
        cv::remap(plate, clean, um.x, um.y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::remap(plate, delta, rm.x, rm.y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::add(plate, plate, out);
        benchmark::DoNotOptimize(out.data);
        benchmark::DoNotOptimize(clean.data);
        benchmark::DoNotOptimize(delta.data);
    }
}

// Edge softness: a Gaussian blur of the one-channel coverage.
void BM_FloorGaussianBlurMask(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    cv::Mat mask(h, w, CV_32FC1, cv::Scalar(0)), out;
    cv::circle(mask, cv::Point(w / 2, h / 2), h / 4, cv::Scalar(1), cv::FILLED);
    for (auto _ : state) {
        cv::GaussianBlur(mask, out, cv::Size(0, 0), 4.0);
        benchmark::DoNotOptimize(out.data);
    }
}

// Stabilize Head's warp of the finished frame (a small roll, zoom and shift)
// against OpenCV's warpAffine with the same matrix.
const float kRefRot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const float kCurRot[9] = {0.9988f, -0.0500f, 0, 0.0500f, 0.9988f, 0, 0, 0, 1};

void BM_StabiliseWarp(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<hostweave::Pixel> px(kx2test::background(w, h));
    hostweave::ImageBuf img = hostweave::ImageBuf::wrap(px.data(), w, h, w);
    for (auto _ : state) {
        kx2::apply_stabilize_warp(img, kRefRot, 1.0f, 0.5f * w, 0.5f * h, kCurRot, 1.05f, 0.5f * w + 7, 0.5f * h - 4);
        benchmark::DoNotOptimize(px.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(px.size()) * 16);
}

void BM_FloorWarpAffine(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<hostweave::Pixel> px(kx2test::background(w, h));
    const cv::Mat src(h, w, CV_32FC4, px.data());
    cv::Mat dst;
    const double a = 0.05, s = 1.05;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << s * std::cos(a), s * std::sin(a), 7, -s * std::sin(a),
                       s * std::cos(a), -4);
    for (auto _ : state) {
        cv::warpAffine(src, dst, m, src.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(px.size()) * 16);
}

// The falloff table's first-frame build (after a load, a cache purge or a
// size change) on the head's layout at the frame's size; range(2) is the
// thread budget for the row workers.
void BM_FalloffStaticBuild(benchmark::State& state) {
    const kx2::VezModel* m = head();
    if (m == nullptr) return state.SkipWithError("no seamless head fixture");
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<int> tris;
    std::vector<float> uvs, rest;
    kx2::pack_vez_uv_mesh(*m, tris, uvs);
    for (int v = 0; v < m->template_verts.rows(); ++v)
        for (int c = 0; c < 3; ++c) rest.push_back(static_cast<float>(m->template_verts(v, c)));
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(2)));
    for (auto _ : state) {
        UVFalloffStatic table;
        UVBuildFalloffStatic(table, w, h, tris.data(), static_cast<int>(tris.size() / 3), uvs.data(), rest.data(),
                             static_cast<int>(rest.size() / 3));
        benchmark::DoNotOptimize(table.boundary_distance.data());
    }
    hostweave::SetParallelRangeLimit(0);
}

// The synthetic grain over a rewrap's changes as the render adds it: every
// head pixel of the plate retouched by a small uneven step (as Beauty on all
// zones leaves it), the grain at its default settings against the plate;
// range(2) is the thread budget for the row workers. The frame is reset
// outside the timing.
void BM_RewrapSyntheticGrain(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Shot* s = shot(w, h);
    if (s == nullptr) return state.SkipWithError("no seamless head fixture");
    std::vector<hostweave::Pixel> changed = s->plate, frame(changed.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            if (!s->pixel_mask[i]) continue;
            changed[i].r += 0.004f * static_cast<float>((7 * x + 3 * y) % 5);
            changed[i].g -= 0.003f * static_cast<float>((x + 5 * y) % 4);
        }
    const hostweave::ImageBuf plate = hostweave::ImageBuf::wrap(s->plate.data(), w, h, w);
    hostweave::ImageBuf out = hostweave::ImageBuf::wrap(frame.data(), w, h, w);
    const kx2::SyntheticGrainSettings settings;
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(2)));
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame.data(), changed.data(), changed.size() * sizeof(hostweave::Pixel));
        state.ResumeTiming();
        kx2::apply_rewrap_synthetic_grain(out, plate, 0, 0, 100.f, settings, 1.0, 24.0, 1.0f, 1.0f);
        benchmark::DoNotOptimize(frame.data());
    }
    hostweave::SetParallelRangeLimit(0);
}

void sizes_and_paths(benchmark::internal::Benchmark* b) {
    for (const auto& s : {std::make_pair(1920, 1080), std::make_pair(3840, 2160)})
        for (int gpu : {0, 1}) b->Args({s.first, s.second, gpu});
}
void sizes(benchmark::internal::Benchmark* b) { b->Args({1920, 1080})->Args({3840, 2160}); }

}  // namespace

BENCHMARK(BM_Unwrap)->Apply(sizes_and_paths)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RewrapReplace)->Apply(sizes_and_paths)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RewrapReplaceSoftened)->Apply(sizes_and_paths)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RewrapAddDelta)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderUv)
    ->ArgsProduct({{1920}, {1080}, {1, 2, 3}, {0, 1}})
    ->ArgsProduct({{3840}, {2160}, {1, 2, 3}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FalloffStaticBuild)
    ->ArgsProduct({{1920}, {1080}, {1, 2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RewrapSyntheticGrain)
    ->ArgsProduct({{1920}, {1080}, {2, 8}})
    ->ArgsProduct({{3840}, {2160}, {2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_FloorCopy)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
// range(2): 0 the unwrap's head texels, 1 the rewrap's head pixels.
BENCHMARK(BM_FloorRemapHead)->Apply(sizes_and_paths)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorAddDelta)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorGaussianBlurMask)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StabiliseWarp)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorWarpAffine)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

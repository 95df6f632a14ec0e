// The zone beauty pass on a 512 x 512 frame of the synthetic head: the
// processor path against the compute twin on CPU threads, and the skin
// smoothing alone; the pass on a 1080p frame with every zone on; and the
// cost of a chain of short loops over a crop, separate or on one team.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "beauty/band_loops.h"
#include "beauty/beauty_config.h"
#include "beauty/beauty_gpu/kx2_beauty_gpu.h"
#include "beauty/beauty_zones.h"
#include "beauty/kx2_beauty.h"
#include "beauty/skin_smooth.h"
#include "beauty/skin_smooth_dt.h"
#include "beauty/zone_mask.h"
#include "model/vez_model.h"
#include "src/parallel_range.h"

namespace {

constexpr int kSize = 512;

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

const bool g_env = [] {
    setenv("HOSTWEAVE_COMPUTE", "cpu", 0);
    setenv("XDG_DATA_HOME", "/tmp/kx2_beauty_bench_data", 0);
    return true;
}();

// A skin-coloured w x h frame (alpha, red, green, blue) with noise.
std::vector<float> skin_frame(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.04f, 0.04f);
    std::vector<float> frame(4 * static_cast<size_t>(w) * h);
    for (size_t i = 0; i < frame.size() / 4; ++i)
        frame[4 * i] = 1.f, frame[4 * i + 1] = 0.8f + u(rng), frame[4 * i + 2] = 0.6f + u(rng),
        frame[4 * i + 3] = 0.5f + u(rng);
    return frame;
}

struct Scene {
    std::unique_ptr<kx2::VezModel> model = std::make_unique<kx2::VezModel>();
    std::vector<float> v2, v3, frame;
    std::vector<int> tris;
    kx2::BeautyGlobalConfig global;
    kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];
    bool ok = false;

    Scene() {
        if (!model->load(std::string(KX2_BENCH_FIXTURE_DIR) + "/vez_head.npz")) return;
        const int nv = static_cast<int>(model->template_verts.rows());
        v2.resize(2 * nv);
        v3.resize(3 * nv);
        const double f = 0.85 * kSize / 0.3, c = std::cos(0.15), s = std::sin(0.15);
        for (int v = 0; v < nv; ++v) {
            const double X = model->template_verts(v, 0), Y = model->template_verts(v, 1), Z = model->template_verts(v, 2);
            const double x = c * X + s * Z, z = 1.0 - (-s * X + c * Z), y = -(Y - 0.22);
            v3[3 * v] = static_cast<float>(x), v3[3 * v + 1] = static_cast<float>(y), v3[3 * v + 2] = static_cast<float>(z);
            v2[2 * v] = static_cast<float>(f * x / z + kSize / 2), v2[2 * v + 1] = static_cast<float>(f * y / z + kSize / 2);
        }
        for (int t = 0; t < model->triangles.rows(); ++t)
            for (int k = 0; k < 3; ++k) tris.push_back(model->triangles(t, k));
        frame = skin_frame(kSize, kSize, 1);
        global.enable = true;
        for (auto& z : zones) {
            z.keyer_dark = {150, 100, 80};
            z.keyer_light = {255, 200, 170};
            z.hue_tol = z.sat_tol = z.light_tol = 60.f;
        }
        zones[0].enabled = true, zones[0].smoothing = 8.f, zones[0].contrast = 40.f, zones[0].skin_detail = 60.f;
        zones[7].enabled = true, zones[7].smoothing = 4.f, zones[7].mask_blur = 3.f;
        ok = true;
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

void BM_BeautyPassCpu(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) return state.SkipWithError("no head fixture");
    std::vector<float> in = s.frame, out;
    for (auto _ : state) {
        out = s.frame;
        kx2::process_all_zones(out.data(), in.data(), s.global, s.zones, s.v2.data(), s.v3.data(),
                               kx2::kBeautyVertexCount, s.tris.data(), static_cast<int>(s.tris.size() / 3), kSize, kSize,
                               *s.model, false, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BeautyPassCpu)->Unit(benchmark::kMillisecond);

void BM_BeautyPassTwin(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) return state.SkipWithError("no head fixture");
    std::vector<float> out;
    std::string why;
    for (auto _ : state) {
        out = s.frame;
        if (!kx2::beauty_gpu::process_all_zones(out.data(), s.global, s.zones, s.v2.data(), s.v3.data(),
                                                kx2::kBeautyVertexCount, s.tris.data(),
                                                static_cast<int>(s.tris.size() / 3), kSize, kSize, *s.model, &why))
            return state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BeautyPassTwin)->Unit(benchmark::kMillisecond);

// The smoothing of the whole 512 x 512 frame with the product's default
// controls (smoothing 20, contrast 100), on 1 and on 8 row workers.
void BM_SkinSmoothImage(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) return state.SkipWithError("no head fixture");
    kx2::BeautyZoneConfig zone = s.zones[0];
    zone.smoothing = 20.f, zone.contrast = 100.f, zone.skin_detail = 15.f;
    const kx2::SkinSmoothParams p = kx2::skin_smooth_params(zone);
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
    std::vector<float> out(s.frame.size());
    for (auto _ : state) {
        kx2::skin_smooth_image(out.data(), s.frame.data(), kSize, kSize, p);
        benchmark::DoNotOptimize(out.data());
    }
    hostweave::SetParallelRangeLimit(0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSize * kSize);
}
BENCHMARK(BM_SkinSmoothImage)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The filter alone on a crop the size of a 1080p zone's smoothing crop
// (560 x 600, smoothing 20 at 1080p, no edge term), on 1 and 3 row workers
// (a chain's share of six). The CPU column is the whole process's.
void BM_DtBlurZoneCrop(benchmark::State& state) {
    constexpr int kW = 560, kH = 600;
    const std::vector<float> start = skin_frame(kW, kH, 5);
    std::vector<float> img = start;
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(start.begin(), start.end(), img.begin());
        state.ResumeTiming();
        kx2::dt_blur(img.data(), kW, kH, 20.f, 0.1f, nullptr, 0.f);
        benchmark::DoNotOptimize(img.data());
    }
    hostweave::SetParallelRangeLimit(0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kW * kH);
}
BENCHMARK(BM_DtBlurZoneCrop)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The same filter as the smoothing runs it (the base image with its edge
// term, read from a view of the frame), its loops run one at a time so that
// each loop's work shows: counters loop<i>_cpu_ms (the process's CPU time,
// steadier than the wall time on a loaded machine) in the order the filter
// runs them (the weights and the first row pass, then each iteration's
// column pass and the next row pass), and contrast_cpu_ms for the contrast
// map of radius 50 it reads, on 1 and 3 row workers.
void BM_DtBlurZoneCropLoops(benchmark::State& state) {
    constexpr int kW = 560, kH = 600;
    const std::vector<float> src = skin_frame(kW, kH, 5);
    std::vector<float> img(src.size()), edge(static_cast<size_t>(kW) * kH);
    kx2::skin_contrast_map(edge.data(), src.data(), kW, kH, 50);
    kx2::DtImage image{img.data(), 0.4f, edge.data(), 0.5f};
    image.src = src.data();
    image.src_stride = 4 * static_cast<size_t>(kW);
    std::vector<float> scratch(kx2::dt_blur_scratch_floats(1, kW, kH, 20.f));
    std::vector<kx2::BandLoop> loops;
    kx2::append_dt_blur_loops(loops, &image, 1, kW, kH, 20.f, scratch.data());
    std::vector<double> ms(loops.size(), 0.0);
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
    double contrast_ms = 0.0;
    for (auto _ : state) {
        const double c0 = process_cpu_ms();
        kx2::skin_contrast_map(edge.data(), src.data(), kW, kH, 50);
        contrast_ms += process_cpu_ms() - c0;
        for (size_t l = 0; l < loops.size(); ++l) {
            const double t0 = process_cpu_ms();
            kx2::run_band_loops({loops[l]});
            ms[l] += process_cpu_ms() - t0;
        }
        benchmark::DoNotOptimize(img.data());
    }
    hostweave::SetParallelRangeLimit(0);
    const double runs = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    for (size_t l = 0; l < loops.size(); ++l) state.counters["loop" + std::to_string(l) + "_cpu_ms"] = ms[l] / runs;
    state.counters["contrast_cpu_ms"] = contrast_ms / runs;
}
BENCHMARK(BM_DtBlurZoneCropLoops)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The render bench's beauty stage alone: a 1920 x 1080 frame with the head
// where the render bench's shot puts it (a third of the frame's height, its
// neck zone reaching the bottom edge: the same zone boxes), all fourteen
// zones on with the product's default
// retouch controls (smoothing 20, detail 15, contrast 100, grain preserve 30
// at size 1.5, mask blur 5, keyer blur 3), keyed wide open, on 8, 2 and 1
// row workers. The CPU column is the whole process's: on a shared machine
// the wall time swings with the load, the work done much less (one worker
// shows the work alone).
struct Scene1080 {
    static constexpr int kW = 1920, kH = 1080;
    std::vector<float> v2, v3, frame;
    kx2::BeautyGlobalConfig global;
    kx2::BeautyZoneConfig zones[kx2::kBeautyZoneCount];

    explicit Scene1080(const Scene& s) {
        const int nv = static_cast<int>(s.model->template_verts.rows());
        v2.resize(2 * nv);
        v3.resize(3 * nv);
        // The render bench's shot: the head facing the camera 0.7 away and
        // 0.2 below its axis, seen with a focal length of 1800 pixels.
        const double f = 600.0 * kH / 360.0;
        for (int v = 0; v < nv; ++v) {
            const double x = s.model->template_verts(v, 0), y = 0.2 - s.model->template_verts(v, 1),
                         z = 0.7 - s.model->template_verts(v, 2);
            v3[3 * v] = static_cast<float>(x), v3[3 * v + 1] = static_cast<float>(y), v3[3 * v + 2] = static_cast<float>(z);
            v2[2 * v] = static_cast<float>(f * x / z + kW / 2), v2[2 * v + 1] = static_cast<float>(f * y / z + kH / 2);
        }
        frame = skin_frame(kW, kH, 3);
        global.enable = true;
        for (auto& z : zones) {
            z.enabled = true;
            z.keyer_dark = {76, 51, 25};
            z.keyer_light = {255, 255, 255};
            z.hue_tol = z.sat_tol = z.light_tol = 100.f;
            z.keyer_blur = 3.f;
            z.smoothing = 20.f, z.skin_detail = 15.f, z.contrast = 100.f;
            z.grain_preserve = 30.f, z.grain_size = 1.5f, z.mask_blur = 5.f;
        }
        kx2::set_skin_scale(zones, kW, kH, 1.f);
    }
};

void BM_BeautyPass1080AllZones(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) return state.SkipWithError("no head fixture");
    static const Scene1080 big(s);
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
    std::vector<float> out = big.frame;
    double caller_ms = 0.0;
    const long faults_before = minor_faults();
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(big.frame.begin(), big.frame.end(), out.begin());
        state.ResumeTiming();
        const double t0 = thread_cpu_ms();
        kx2::process_all_zones(out.data(), big.frame.data(), big.global, big.zones, big.v2.data(), big.v3.data(),
                               kx2::kBeautyVertexCount, s.tris.data(), static_cast<int>(s.tris.size() / 3),
                               Scene1080::kW, Scene1080::kH, *s.model, false, nullptr);
        caller_ms += thread_cpu_ms() - t0;
        benchmark::DoNotOptimize(out.data());
    }
    hostweave::SetParallelRangeLimit(0);
    // The calling thread's own CPU time a pass: the pass's critical path
    // when the workers are free, and much steadier than the wall time on a
    // loaded machine.
    const double passes = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["caller_ms"] = caller_ms / passes;
    // Pages touched for the first time a pass (the frame copy between
    // passes reuses its buffer): fresh memory taken every frame shows here.
    state.counters["faults"] = static_cast<double>(minor_faults() - faults_before) / passes;
}
BENCHMARK(BM_BeautyPass1080AllZones)->Arg(8)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The masks of the 1080p pass (the four fixed ones and the fourteen
// zones') over its mesh: one at a time into frame-sized masks as the pass
// drew them before, against all in one loop into windows of their own, on
// 8, 2 and 1 row workers.
struct PassMasks1080 {
    std::vector<float> depth;
    kx2::MaskMesh mesh;
    std::vector<std::vector<float>> weights;

    PassMasks1080(const Scene& s, const Scene1080& big) {
        const int w = Scene1080::kW, h = Scene1080::kH;
        depth.resize(static_cast<size_t>(w) * h);
        kx2::build_depth_rows_and_mesh(depth.data(), mesh, w, h, big.v2.data(), big.v3.data(), kx2::kBeautyVertexCount,
                                       s.tris.data(), static_cast<int>(s.tris.size() / 3));
        weights = {kx2::build_exclusion_weights(*s.model), kx2::build_lips_native_weights(*s.model),
                   kx2::build_group_weights(*s.model, "excl_eyes_margin"), kx2::build_face_exclusion_weights(*s.model)};
        for (int z = 0; z < kx2::kBeautyZoneCount; ++z)
            weights.push_back(kx2::build_zone_weights(*s.model, z, false, nullptr));
    }
};

PassMasks1080& pass_masks() {
    static Scene1080 big(scene());
    static PassMasks1080 m(scene(), big);
    return m;
}

void BM_PassMasks1080OneAtATime(benchmark::State& state) {
    if (!scene().ok) return state.SkipWithError("no head fixture");
    PassMasks1080& m = pass_masks();
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
    kx2::ZoneMask mask;
    mask.width = Scene1080::kW, mask.height = Scene1080::kH;
    mask.data.assign(static_cast<size_t>(mask.width) * mask.height, 0.f);
    for (auto _ : state) {
        for (const std::vector<float>& w : m.weights) {
            int box[4] = {mask.width, mask.height, -1, -1};
            kx2::draw_mesh_mask(mask, w.data(), m.mesh, box);
            for (int y = std::max(0, box[1]); y <= box[3]; ++y)  // cleared for the next, as the pass does
                std::fill_n(mask.data.data() + static_cast<size_t>(y) * mask.width + box[0], box[2] - box[0] + 1, 0.f);
        }
        benchmark::DoNotOptimize(mask.data.data());
    }
    hostweave::SetParallelRangeLimit(0);
}
BENCHMARK(BM_PassMasks1080OneAtATime)->Arg(8)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_PassMasks1080InOneLoop(benchmark::State& state) {
    if (!scene().ok) return state.SkipWithError("no head fixture");
    PassMasks1080& m = pass_masks();
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
    const int count = static_cast<int>(m.weights.size());
    std::vector<const float*> sets;
    for (const auto& w : m.weights) sets.push_back(w.data());
    std::vector<int> windows(4 * sets.size());
    std::vector<std::vector<float>> planes(sets.size());
    std::vector<kx2::MaskTarget> targets(sets.size());
    for (auto _ : state) {
        kx2::mesh_mask_windows(sets.data(), count, m.mesh, reinterpret_cast<int(*)[4]>(windows.data()));
        for (int k = 0; k < count; ++k) {
            kx2::MaskTarget& t = targets[static_cast<size_t>(k)];
            std::copy(&windows[4 * k], &windows[4 * k] + 4, t.window);
            const int cols = t.window[2] - t.window[0] + 1, rows = t.window[3] - t.window[1] + 1;
            if (cols <= 0) continue;
            planes[static_cast<size_t>(k)].resize(static_cast<size_t>(cols) * rows);
            t.weights = sets[static_cast<size_t>(k)];
            t.data = planes[static_cast<size_t>(k)].data();
            t.stride = static_cast<size_t>(cols);
            t.clear = true;
        }
        kx2::draw_mesh_masks(targets.data(), count, m.mesh);
        benchmark::DoNotOptimize(targets.data());
    }
    hostweave::SetParallelRangeLimit(0);
}
BENCHMARK(BM_PassMasks1080InOneLoop)->Arg(8)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// What a zone's chain of short loops costs beyond its work: twelve light
// passes over a 640 x 640 crop plane (about a zone's smoothing crop), each
// reading the one before, as separate ParallelRows calls against one team
// of run_band_loops, on 8 and 2 row workers.
constexpr int kChainSide = 640, kChainLoops = 12;

void chain_pass(std::vector<float>& v, int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * kChainSide; i < static_cast<size_t>(y1) * kChainSide; ++i)
        v[i] = v[i] * 0.999f + 0.0005f;
}

void BM_CropLoopChainSeparate(benchmark::State& state) {
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
    std::vector<float> plane(static_cast<size_t>(kChainSide) * kChainSide, 0.5f);
    for (auto _ : state) {
        for (int l = 0; l < kChainLoops; ++l)
            hostweave::ParallelRows(kChainSide, kChainSide, [&](int y0, int y1) { chain_pass(plane, y0, y1); });
        benchmark::DoNotOptimize(plane.data());
    }
    hostweave::SetParallelRangeLimit(0);
}
BENCHMARK(BM_CropLoopChainSeparate)->Arg(8)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_CropLoopChainTeam(benchmark::State& state) {
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(state.range(0)));
    std::vector<float> plane(static_cast<size_t>(kChainSide) * kChainSide, 0.5f);
    std::vector<kx2::BandLoop> loops(kChainLoops,
                                     kx2::BandLoop{kChainSide, kChainSide, [&](int y0, int y1) { chain_pass(plane, y0, y1); }});
    for (auto _ : state) {
        kx2::run_band_loops(loops);
        benchmark::DoNotOptimize(plane.data());
    }
    hostweave::SetParallelRangeLimit(0);
}
BENCHMARK(BM_CropLoopChainTeam)->Arg(8)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
BENCHMARK_MAIN();

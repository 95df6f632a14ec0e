// Reshape field build and application on a 1920 x 1080 frame, with a plain
// copy of the frame as the floor the application is compared with.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "beauty/reshape_apply.h"
#include "beauty/reshape_field.h"
#include "beauty/reshape_handoff.h"
#include "model/vez_model.h"
#include "tests/beauty/reshape_head_setup.h"

namespace {

// Every benchmark here uses this frame size, so their times compare directly: 1920 x 1080 =
// 2,073,600 pixels a pass.
constexpr int kW = 1920, kH = 1080;

// The inputs the two field benchmarks share. ok turns true only after every other member is
// filled, so check it before using the rest.
struct Scene {
    kx2::VezModel model;
    kx2::ReshapeAnatomy anatomy;
    kx2::ReshapeFrame frame;
    kx2::ReshapeSettings settings;
    bool ok = false;
};

// The static's initialiser runs once, on the first call, and later calls return the same object. A
// failed load is kept too: ok stays false and nothing retries it. Call this before the timing
// loop, or the first caller's time includes the set-up.
const Scene& scene() {
    static const std::unique_ptr<Scene> s = [] {
        auto sc = std::make_unique<Scene>();
        if (!sc->model.load(std::string(KX2_BENCH_FIXTURE_DIR) + "/vez_head.npz")) return sc;
        sc->anatomy = kx2::build_reshape_anatomy(sc->model);
        const auto cam = kx2test::reshape_head::facing_camera(0.15, 2400.0, kW / 2.0, kH / 2.0);
        const Eigen::MatrixXd v = kx2test::reshape_head::camera_verts(sc->model, cam);
        // proj holds cam by reference, so it is valid only inside this initialiser.
        auto proj = [&](const Eigen::Vector3d& p) { return cam.project(p); };
        sc->frame = kx2::make_reshape_frame(sc->anatomy, v, cam.R, sc->model.triangles, proj, kH, false);
        sc->settings.slim = 20.f;
        sc->settings.chin = 6.f;
        sc->ok = true;
        return sc;
    }();
    return *s;
}

void BM_BuildField1080p(benchmark::State& state) {
    const Scene& s = scene();
    if (!s.ok) return state.SkipWithError("synthetic head not available");
    // The field is rebuilt from the same inputs in each iteration, and DoNotOptimize keeps the
    // unused result from being optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(kx2::build_reshape_field(s.anatomy, s.frame, s.settings, kW, kH));
}
BENCHMARK(BM_BuildField1080p)->Unit(benchmark::kMillisecond);

void BM_ApplyField1080p(benchmark::State& state) {
    const Scene& s = scene();
    if (!s.ok) return state.SkipWithError("synthetic head not available");
    // Built before the loop, so the times below cover application alone.
    const kx2::ReshapeField field = kx2::build_reshape_field(s.anatomy, s.frame, s.settings, kW, kH);
    std::vector<hostweave::Pixel> px(static_cast<size_t>(kW) * kH, hostweave::Pixel{0.5f, 0.4f, 0.3f, 1.f});
    auto img = hostweave::ImageBuf::wrap(px.data(), kW, kH, kW);
    for (auto _ : state) {
        // px is not refilled between iterations, so whatever one pass writes is the next pass's
        // input. The argument, 0 or 1, sets the final flag.
        kx2::apply_reshape_field(img, field, state.range(0) != 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplyField1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CopyFrame1080p(benchmark::State& state) {
    // b takes its size from a, so a must be declared first. Both vectors are filled with values
    // here, which keeps first-touch page faults out of the timed copy.
    std::vector<hostweave::Pixel> a(static_cast<size_t>(kW) * kH), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * sizeof(hostweave::Pixel));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyFrame1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

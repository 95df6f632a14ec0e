// Viewer overlay drawing per frame.
//
// Redraw:   what the host's draw call costs us with the pin editor on: copy
//           the snapshot out of the view store, pick the front-facing wire,
//           bucket it by region and hand the segments to the context (a
//           context that only counts them, so the host's own rasteriser is
//           not measured), then the pins.
// Copy:     the snapshot copy alone (the floor of any redraw that reads the
//           store), and the wire without the copy.
// Preview:  one mouse-move step of a pin drag (deformer displacement and the
//           re-projection of the wire's vertices).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "model/vez_model_hooks.h"
#include "pins/overlay_draw.h"
#include "pins/pin_deformer.h"
#include "pins/view_store.h"
#include "pins/viewer_edit.h"
#include "pins/viewer_geometry.h"

using namespace kx2::pins;

namespace {

struct Counter : hostweave::OverlayContext {
    long segments = 0;
    void line(float, float, float, float, float, float, float, float, float) override { ++segments; }
    void lines(const float*, int n, float, float, float, float, float) override { segments += n; }
    void circle(float, float, float, float, float, float, float, bool, float) override {}
    void rect(float, float, float, float, float, float, float, float, bool, float) override {}
    float comp_width() override { return 1920.f; }
    float comp_height() override { return 1080.f; }
};

const kx2::VezModel* model() {
    static const kx2::VezModel* m = [] {
        const char* d = std::getenv("KX2_FIXTURE_DIR");
        const std::string base = std::string(d ? d : KX2_BENCH_FIXTURE_DIR) + "/";
        kx2::vez_load_hooks().find_file = [base](const char* name) { return base + name; };
        kx2::ensure_vez_model_loaded();
        return kx2::g_vez_model_ready.load() ? &kx2::g_vez_model : nullptr;
    }();
    return m;
}

int g_key = 0;

struct Scene {
    std::unique_ptr<PinArb> arb = std::make_unique<PinArb>();
    ViewFrame frame;
    Scene() {
        arb_clear(*arb);
        PoseState pose;
        pose.R << 1, 0, 0, 0, -1, 0, 0, 0, -1;
        pose.t = Eigen::Vector3d(0.0, 0.17, 0.7);
        const Projector proj = make_projector(1920, 1080, 1.0, nullptr, false);
        const Eigen::VectorXd id = Eigen::VectorXd::Zero(kx2::kVezIdentity);
        const kx2::VezModel::MatX3d cam = camera_verts(*model(), id, pose, false, nullptr);
        fill_view_vertices(frame, cam, cam, proj, pose);
        frame.width = 1920;
        frame.height = 1080;
        frame.pose = frame.base_pose = pose;
        frame.projector = proj;
        frame.identity.assign(kx2::kVezIdentity, 0.0);
        frame.base_identity = frame.identity;
        frame.show_wire = true;
        for (int k = 0; k < 10; ++k) {
            const int v = pick_vertex(frame, 860 + 20 * k, 500 + 7 * k, 30);
            const int s = add_pin(*arb, v, 1, -1);
            if (s >= 0) set_key(arb->pins[s], 0.0, Offset3{{0.001, 0.0, 0.0}}, kPinKeyTolerance);
        }
        g_pin_views.publish(&g_key, frame);
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

void BM_OverlayRedraw(benchmark::State& state) {
    if (model() == nullptr) return state.SkipWithError("no synthetic head");
    Scene& s = scene();
    PinUiState ui;
    Counter ctx;
    for (auto _ : state) {
        auto f = std::make_unique<ViewFrame>();
        g_pin_views.get(&g_key, 0.0, kViewTimeTolerance, *f);
        draw_pin_display(ctx, model(), f.get(), *s.arb, ui, 0.0);
    }
    state.counters["segments/frame"] = static_cast<double>(ctx.segments) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OverlayRedraw)->Unit(benchmark::kMillisecond);

void BM_SnapshotCopy(benchmark::State& state) {
    if (model() == nullptr) return state.SkipWithError("no synthetic head");
    scene();
    for (auto _ : state) {
        auto f = std::make_unique<ViewFrame>();
        g_pin_views.get(&g_key, 0.0, kViewTimeTolerance, *f);
        benchmark::DoNotOptimize(f->xy.data());
    }
}
BENCHMARK(BM_SnapshotCopy)->Unit(benchmark::kMillisecond);

void BM_WireOnly(benchmark::State& state) {
    if (model() == nullptr) return state.SkipWithError("no synthetic head");
    Scene& s = scene();
    Counter ctx;
    for (auto _ : state) draw_display_wire(ctx, model(), s.frame, nullptr, nullptr, s.frame.xy, 1.0, 1.0);
}
BENCHMARK(BM_WireOnly)->Unit(benchmark::kMillisecond);

void BM_DragPreviewStep(benchmark::State& state) {
    if (model() == nullptr) return state.SkipWithError("no synthetic head");
    Scene& s = scene();
    ViewerHost host;
    host.key = &g_key;
    host.model = model();
    PinUiState ui;
    ui.dragging = 0;
    ui.press_xy[0] = ui.cur_xy[0] = 900.f;
    ui.press_xy[1] = ui.cur_xy[1] = 520.f;
    build_preview_edges(*model(), s.frame, ui.preview_edges, ui.preview_slot, ui.preview_verts);
    kx2_pin_deformer();
    float dx = 0.f;
    for (auto _ : state) {
        dx = dx > 20.f ? 0.f : dx + 1.f;
        ui.cur_xy[0] = 900.f + dx;
        pin_update_preview(host, s.frame, *s.arb, ui);
        benchmark::DoNotOptimize(ui.preview_xy.data());
    }
}
BENCHMARK(BM_DragPreviewStep)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();

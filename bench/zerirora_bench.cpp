// The tracker runner's overhead over its networks, and the fold renderer's
// cost per frame over a plain copy of the offsets it writes.
//
// Tracker: one tile-pass of 16 frames at the pipeline's 384-texel tile (a
// 1024 atlas is covered by 9 such tiles, so atlas frames per second are the
// tile frames per second over 9). The networks alone: the same feature and
// window runs made directly on the sessions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/onnx_session.h"
#include "zerirora/at_fold_cache.h"
#include "zerirora/at_fold_renderer.h"
#include "zerirora/at_frame_store.h"
#include "zerirora/at_tracker.h"

namespace {

// The tile side must stay a multiple of 8: the window graph is fed maps of 384 / 8 = 48 a side.
constexpr int kTile = 384, kFrames = 16;

std::string net(const char* name) { return std::string(KX2_BENCH_FIXTURE_DIR) + "/alltracker_standin/" + name; }

// Frames are planar, one whole channel after another, so P is the offset from one channel to the
// next.
std::vector<std::vector<float>> tile_frames() {
    std::vector<std::vector<float>> f(kFrames, std::vector<float>(static_cast<size_t>(kTile) * kTile * 3));
    const size_t P = static_cast<size_t>(kTile) * kTile;
    for (int k = 0; k < kFrames; ++k)
        for (int y = 0; y < kTile; ++y)
            for (int x = 0; x < kTile; ++x) {
                // A ramp that repeats every 64 texels and moves one texel left per frame: the
                // value at x = 1 in frame 0 is at x = 0 in frame 1. The second channel is a still
                // vertical ramp and the third is constant.
                f[k][y * kTile + x] = 4.0f * ((x + k) % 64);
                f[k][P + y * kTile + x] = 4.0f * (y % 64);
                f[k][2 * P + y * kTile + x] = 255.0f;
            }
    return f;
}

void BM_TrackerSliding(benchmark::State& state) {
    hostweave::ml::set_runtime_library_override(KX2_BENCH_ORT_LIB);
    at::Tracker t;
    std::string err;
    if (!t.load(net("alltracker_fmaps.onnx"), net("alltracker_window.onnx"), at::TrackerConfig(), "", &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    const auto frames = tile_frames();
    std::vector<const float*> ptrs;
    // Only pointers are passed on, so frames has to outlive the loop below.
    for (const auto& f : frames) ptrs.push_back(f.data());
    std::vector<float> disp, vis;
    for (auto _ : state) {
        t.run_sliding(ptrs, disp, vis, nullptr, &err);
        benchmark::DoNotOptimize(disp.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    // One iteration handles 16 tile frames, worth 16 / 9 = 1.78 atlas frames. The counter scales
    // that by the iterations and divides by the time, so a pass of 0.5 s reads as about 3.6 atlas
    // frames per second.
    state.counters["atlas_fps"] =
        benchmark::Counter(static_cast<double>(kFrames) / 9.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TrackerSliding)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for BM_TrackerSliding: inputs are packed before the loop, so what is timed is three
// network runs and no runner logic. Subtracting this from the sliding figure gives the runner's
// overhead.
void BM_StandinNetworksOnly(benchmark::State& state) {
    hostweave::ml::set_runtime_library_override(KX2_BENCH_ORT_LIB);
    hostweave::OnnxSession fm, win;
    if (!fm.load(net("alltracker_fmaps.onnx"), true) || !win.load(net("alltracker_window.onnx"), true)) {
        state.SkipWithError("stand-in networks did not load");
        return;
    }
    const auto frames = tile_frames();
    const size_t per = static_cast<size_t>(kTile) * kTile * 3, H8 = kTile / 8;
    // The sessions take one contiguous batch, so the 16 separate frames are joined here. The
    // anchor run passes the same pointer with a batch of 1 and so describes frame 0 alone.
    std::vector<float> all(per * kFrames);
    for (int k = 0; k < kFrames; ++k) std::memcpy(all.data() + per * k, frames[k].data(), per * 4);
    std::vector<float> low(kFrames * 2 * H8 * H8, 0.0f);
    std::vector<hostweave::OnnxSession::OnnxOutput> anchor, feats, outs;
    for (auto _ : state) {
        // The runner's calls for one window: the anchor, the window's
        // frames, then the window graph.
        fm.run_named({{"images", {1, 3, kTile, kTile}, all.data()}}, anchor);
        fm.run_named({{"images", {kFrames, 3, kTile, kTile}, all.data()}}, feats);
        // The feature outputs go in by pointer, so anchor and feats must stay untouched until this
        // run returns. The last two inputs have the same shape and share one zero buffer.
        win.run_named({{"fmap_anchor", {1, 256, (int64_t)H8, (int64_t)H8}, anchor[0].data.data()},
                       {"fmaps2", {1, kFrames, 256, (int64_t)H8, (int64_t)H8}, feats[0].data.data()},
                       {"visconfs8", {kFrames, 2, (int64_t)H8, (int64_t)H8}, low.data()},
                       {"flows8", {kFrames, 2, (int64_t)H8, (int64_t)H8}, low.data()}},
                      outs);
        benchmark::DoNotOptimize(outs.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_StandinNetworksOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A head-sized grid (17,821 vertices) with 2,000 tracks over 100 frames.
struct FoldScene {
    std::vector<float> pos;
    std::vector<int32_t> tris;
    at::FoldCache cache;
    at::FoldRenderer renderer;
    at::FoldParams params;
    int V = 0;
};

// Built once with a fixed seed and then shared, so both fold benchmarks use the same vertex count
// and Build is never part of a timing.
const FoldScene& fold_scene() {
    static const std::unique_ptr<FoldScene> s = [] {
        std::unique_ptr<FoldScene> f(new FoldScene);
        const int R = 71, C = 251;
        f->V = R * C;
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c) f->pos.insert(f->pos.end(), {0.001f * c, 0.004f * r, 0.0f});
        for (int r = 0; r + 1 < R; ++r)
            for (int c = 0; c + 1 < C; ++c) {
                // Two triangles per cell, with a + C the vertex one row down: 70 x 250 cells give
                // 35,000 triangles.
                const int a = r * C + c;
                f->tris.insert(f->tris.end(), {a, a + 1, a + C + 1, a, a + C + 1, a + C});
            }
        const int T = 100, N = 2000;
        std::mt19937 g(7);
        at::FoldCache& c = f->cache;
        c.frames = T;
        c.tracks = N;
        c.verts = f->V;
        // The modulo keeps each anchor a valid vertex index, 0 to V - 1. Several tracks may land
        // on the same vertex.
        for (int j = 0; j < N; ++j) c.anchor.push_back(static_cast<int32_t>(g() % f->V));
        std::uniform_real_distribution<float> u(-1, 1);
        // Two floats per track per frame, 2 x 100 x 2000 = 400,000 in all; the count must follow
        // the frames and tracks set above.
        for (int i = 0; i < 2 * T * N; ++i) c.residual.push_back(u(g));
        c.region.assign(f->V, 1);
        c.valid = true;
        f->renderer.Build(c, f->pos.data(), f->V, f->tris.data(), static_cast<int>(f->tris.size() / 3), f->params);
        return f;
    }();
    return *s;
}

void BM_FoldOffsetsPerFrame(benchmark::State& state) {
    const FoldScene& s = fold_scene();
    std::vector<float> out(2 * s.V);
    int frame = 0;
    for (auto _ : state) {
        s.renderer.Offset(frame, s.params, out.data());
        // Wraps after frame 99, so the index stays inside the cache however many iterations are
        // run.
        frame = (frame + 1) % s.cache.frames;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FoldOffsetsPerFrame)->Unit(benchmark::kMicrosecond);

// The lower bound for the fold renderer: copying the same 2 x 17,821 floats, about 143 KB, with no
// computation.
void BM_CopyOfTheOffsets(benchmark::State& state) {
    const FoldScene& s = fold_scene();
    std::vector<float> src(2 * s.V, 0.5f), out(2 * s.V);
    for (auto _ : state) {
        std::memcpy(out.data(), src.data(), out.size() * 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyOfTheOffsets)->Unit(benchmark::kMicrosecond);

}  // namespace

// A clip's A1 debug slots (24 frames of 518 x 518 maps, 5.1 MB a slot)
// filled into a fresh file-backed store: copied into the mapping (every page
// faulted in and cleared first), against written through the file.
void BM_A1DebugSlotsFilled(benchmark::State& state) {
    // Hides the 16-frame constant of the tracker benchmarks for this function.
    constexpr uint64_t kFrames = 24;
    constexpr uint64_t kPixels = 518 * 518;
    // 518 x 518 is 268,324 pixels, a multiple of 4, so the last term is 0 and a slot is 40 + 19 x
    // 268,324 = 5,098,196 bytes.
    constexpr uint64_t kSlot = 40 + 19 * kPixels + kPixels % 4;
    const bool through_file = state.range(0) != 0;
    std::vector<uint8_t> maps(kSlot);
    for (size_t i = 0; i < maps.size(); ++i) maps[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    for (auto _ : state) {
        // A new store for each iteration, so the pages are untouched again each time. Creating and
        // destroying it is therefore part of the figure in both modes.
        at::MappedFrameStore store;
        if (!store.Create(kFrames, kSlot, false)) return state.SkipWithError("no mapped store");
        for (uint64_t f = 0; f < kFrames; ++f) {
            if (through_file) {
                const at::MappedFrameStore::Part part{maps.data(), maps.size()};
                store.WriteFrame(f, &part, 1);
            } else {
                std::memcpy(store.frame(f), maps.data(), maps.size());
            }
        }
        // Reads the last byte through the mapping in both modes, so the file path also has to show
        // its data there.
        benchmark::DoNotOptimize(store.frame(kFrames - 1)[kSlot - 1]);
    }
    state.SetLabel(through_file ? "written through the file" : "copied into the mapping");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * kSlot));
}
BENCHMARK(BM_A1DebugSlotsFilled)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

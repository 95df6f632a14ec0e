// CPU kernels against the Vulkan jobs at a 1024 x 1024 atlas and a
// 1920 x 1080 plate, over a grid mesh with about 35,000 triangles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "src/parallel_range.h"
#include "uv/UVProjection.h"
#include "uv/gpu/VulkanRenderer.h"
#include "uv/uv_rewrap_plan.h"

namespace {

// 132 x 132 cells of two triangles give 34,848 triangles over 133 x 133 = 17,689 vertices.
constexpr int kPlateW = 1920, kPlateH = 1080, kAtlas = 1024, kCells = 132;

// One mesh held in two layouts: flat arrays for the CPU kernels and vertex and triangle structs
// for the Vulkan jobs. Both are filled in the same loops, so a change to the grid has to reach
// both or the two sides no longer draw the same work.
struct Scene {
    std::vector<int> tris;
    std::vector<float> uvs, xy, xyz, plate, atlas;
    // Bytes rather than vector<bool>, which has no data() to hand out. The benchmarks read them
    // through a const bool pointer, so the values must stay 0 or 1.
    std::vector<uint8_t> flags;
    std::vector<KadrixGPUVertex> v2;
    std::vector<KadrixPhongVertex> v3;
    std::vector<KadrixGPUTriangle> gt;
    std::vector<KadrixTriangleUV> gu;
    int verts = 0;
    int count() const { return static_cast<int>(tris.size() / 3); }
};

// Built on the first call and shared read-only afterwards. The benchmarks call it before their
// timed loop, so building the scene is not measured.
const Scene& scene() {
    static const std::unique_ptr<Scene> s = [] {
        std::unique_ptr<Scene> sc(new Scene);
        const int n = kCells;
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) {
                // Bends the grid into a half cylinder: a runs from -90 to 90 degrees, so x goes
                // from 540 to 1380 with the columns crowding together at both sides, while depth
                // is 1 in the middle column and 2 at the edges.
                const float a = 3.14159f * (i / float(n) - 0.5f);
                const float x = 960.0f + 420.0f * std::sin(a), y = 140.0f + 800.0f * j / n;
                sc->xy.insert(sc->xy.end(), {x, y});
                sc->xyz.insert(sc->xyz.end(), {x, y, 2.0f - std::cos(a)});
                sc->flags.push_back(1);
                sc->v2.push_back({x, y});
                sc->v3.push_back({x, y, 2.0f - std::cos(a), 0, 0, 0});
            }
        sc->verts = (n + 1) * (n + 1);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                // Vertices are stored row by row, n + 1 to a row: b is right of a, c is below a,
                // and d is below b. Both triangles share the diagonal a-d and keep the same
                // winding.
                const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
                // v runs against the rows: the top row of the plate has v = 1 and the bottom row v
                // = 0.
                const float u0 = i / float(n), u1 = (i + 1) / float(n), v0 = 1 - j / float(n), v1 = 1 - (j + 1) / float(n);
                const int t1[3] = {a, b, d}, t2[3] = {a, d, c};
                const float w1[6] = {u0, v0, u1, v0, u1, v1}, w2[6] = {u0, v0, u1, v1, u0, v1};
                // make_pair turns the arrays into pointers, which is fine here because t1, t2, w1
                // and w2 live until the end of the cell.
                for (const auto& tu : {std::make_pair(t1, w1), std::make_pair(t2, w2)}) {
                    sc->tris.insert(sc->tris.end(), tu.first, tu.first + 3);
                    sc->uvs.insert(sc->uvs.end(), tu.second, tu.second + 6);
                    sc->gt.push_back({uint32_t(tu.first[0]), uint32_t(tu.first[1]), uint32_t(tu.first[2]), 0});
                    sc->gu.push_back({tu.second[0], tu.second[1], tu.second[2], tu.second[3], tu.second[4], tu.second[5], 0, 0});
                }
            }
        sc->plate.resize(size_t(kPlateW) * kPlateH * 4);
        // The first float of each pixel is 1 and the other three vary between 0.1 and 0.9, so the
        // image is not flat.
        for (size_t i = 0; i < sc->plate.size(); ++i) sc->plate[i] = (i % 4 == 0) ? 1.0f : 0.5f + 0.4f * std::sin(0.001f * i);
        sc->atlas.resize(size_t(kAtlas) * kAtlas * 4);
        for (size_t i = 0; i < sc->atlas.size(); ++i) sc->atlas[i] = (i % 4 == 0) ? 1.0f : 0.5f + 0.4f * std::cos(0.002f * i);
        return sc;
    }();
    return *s;
}

// Tries to start the renderer once per process. A failed Initialize leaves a null pointer that
// later calls return again, so callers must test it before use.
VulkanRenderer* gpu() {
    static std::unique_ptr<VulkanRenderer> r = [] {
        std::unique_ptr<VulkanRenderer> p(new VulkanRenderer());
        if (p->Initialize() != 0) p.reset();
        return p;
    }();
    return r.get();
}

void BM_UnwrapCpu(benchmark::State& st) {
    const Scene& s = scene();
    std::vector<float> atlas(size_t(kAtlas) * kAtlas * 4);
    for (auto _ : st)
        UVProjectUnwrap(atlas.data(), kAtlas, kAtlas, s.plate.data(), kPlateW, kPlateH, s.tris.data(), s.count(),
                        s.uvs.data(), s.xy.data(), s.verts, reinterpret_cast<const bool*>(s.flags.data()));
}

// The Add Delta stage's clean unwrap: the texels a rewrap of the grid
// reads and those beside them unwrapped, the read ones padded, over
// st.range(0) row workers.
void BM_UnwrapMarkedCpu(benchmark::State& st) {
    const Scene& s = scene();
    // This limit is process-wide state, which is why it is set back to 0 after the loop: otherwise
    // the worker count of this run would carry over into later benchmarks.
    hostweave::SetParallelRangeLimit(static_cast<unsigned>(st.range(0)));
    const float on = 1.0f;
    kx2::uvr::RewrapPlan plan;
    // The plan and its marks are made once, outside the loop, so the figure covers the unwrap and
    // the padding but not the planning.
    kx2::uvr::plan_rewrap(plan, kPlateW, kPlateH, nullptr, kAtlas, kAtlas, s.tris.data(), s.count(), s.uvs.data(),
                          s.xy.data(), s.verts, reinterpret_cast<const bool*>(s.flags.data()), &on, s.xyz.data(), 0.0f,
                          0.0f, true);
    kx2::uvr::mark_rewrap_reads(plan);
    std::vector<float> atlas(size_t(kAtlas) * kAtlas * 4);
    for (auto _ : st) {
        UVProjectUnwrapWhere(atlas.data(), kAtlas, kAtlas, s.plate.data(), kPlateW, kPlateH, s.tris.data(), s.count(),
                             s.uvs.data(), s.xy.data(), s.verts, reinterpret_cast<const bool*>(s.flags.data()),
                             plan.texels.data(), kx2::uvr::kTexelBeside, false);
        // Runs after the unwrap and on the same marks, since it works on the texels the unwrap has
        // just written.
        UVPadAtlasIslands(atlas.data(), kAtlas, kAtlas, plan.texels.data(), kx2::uvr::kTexelRead);
    }
    hostweave::SetParallelRangeLimit(0);
}

void BM_UnwrapVulkan(benchmark::State& st) {
    const Scene& s = scene();
    if (!gpu()) {
        st.SkipWithError("no Vulkan device");
        return;
    }
    std::vector<float> atlas(size_t(kAtlas) * kAtlas * 4);
    for (auto _ : st)
        if (gpu()->RenderUvUnwrap(s.plate.data(), kPlateW, kPlateH, atlas.data(), kAtlas, kAtlas, s.v2, s.gt, s.gu) != 0)
            st.SkipWithError("unwrap failed");
}

void BM_RewrapCpu(benchmark::State& st) {
    const Scene& s = scene();
    std::vector<float> out(size_t(kPlateW) * kPlateH * 4);
    const float on = 1.0f;
    for (auto _ : st)
        UVProjectRewrap(out.data(), kPlateW, kPlateH, s.atlas.data(), kAtlas, kAtlas, s.tris.data(), s.count(),
                        s.uvs.data(), s.xy.data(), s.verts, reinterpret_cast<const bool*>(s.flags.data()), &on,
                        s.xyz.data(), 1.0f, 0.0f, false, false);
}

// The GPU job fills the colour, coverage and written buffers, and the shaping then finishes the
// image on the CPU. Both are inside the timed loop, and the shaping gets the same 1.0, 0.0, false,
// false settings as BM_RewrapCpu, so the two figures can be compared.
void BM_RewrapVulkan(benchmark::State& st) {
    const Scene& s = scene();
    if (!gpu()) {
        st.SkipWithError("no Vulkan device");
        return;
    }
    std::vector<float> out(size_t(kPlateW) * kPlateH * 4);
    std::vector<uint16_t> cov(size_t(kPlateW) * kPlateH);
    std::vector<uint8_t> wr(size_t(kPlateW) * kPlateH);
    for (auto _ : st) {
        if (gpu()->RenderUvRewrap(out.data(), kPlateW, kPlateH, s.atlas.data(), kAtlas, kAtlas, s.v3, s.gt, s.gu,
                                  cov.data(), wr.data(), false) != 0)
            st.SkipWithError("rewrap failed");
        ApplyRewrapCoverageShaping(out.data(), kPlateW, kPlateH, cov.data(), wr.data(), 1.0f, 0.0f, false, false,
                                   nullptr);
    }
}

}  // namespace

BENCHMARK(BM_UnwrapCpu)->Unit(benchmark::kMillisecond);
// Wall time, because the CPU time of the calling thread would leave out work done on other row
// workers.
BENCHMARK(BM_UnwrapMarkedCpu)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnwrapVulkan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewrapCpu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewrapVulkan)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Pixel transfer between host worlds and packed float pixels at 3840x2160.
//   BM_WorldToPixels/<depth> and BM_PixelsToWorld/<depth> against
//   BM_MemcpyWorld/<depth> (the world's bytes) and BM_MemcpyPixels (the
//   float buffer's bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "src/ae/ae_pixels.h"

namespace {

// Measures the conversion between a host image at 8, 16 or 32 bits per channel and a buffer of
// float pixels, in both directions. HostWorld supplies the host side at the depth given by the
// benchmark argument. The conversions and BM_MemcpyWorld count the world's bytes, so their rates
// compare directly at equal depth, while BM_MemcpyPixels counts the float buffer's.
constexpr int kW = 3840;
constexpr int kH = 2160;

struct HostWorld {
    std::vector<uint8_t> bytes;
    PF_LayerDef def{};
    explicit HostWorld(int depth) {
        // Four channels per pixel, so depth 32 takes 16 bytes, 16 takes 8 and anything else 4.
        // Rows have no padding: at depth 8 a row is 3840 x 4 = 15,360 bytes.
        const int bpp = depth == 32 ? 16 : depth == 16 ? 8 : 4;
        def.width = kW;
        def.height = kH;
        def.rowbytes = kW * bpp;
        def.depth = depth;
        bytes.assign(static_cast<size_t>(def.rowbytes) * kH, 0x40);
        // def borrows the vector's storage, so bytes must not be resized after this, and a copied
        // HostWorld would still point at the original's pixels.
        def.data = bytes.data();
    }
};

void BM_WorldToPixels(benchmark::State& state) {
    HostWorld w(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The returned vector is created and freed inside the loop, so its allocation is part of
        // the time.
        std::vector<hostweave::Pixel> px = hostweave::ae::WorldToPixels(&w.def);
        benchmark::DoNotOptimize(px.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.bytes.size()));
}
BENCHMARK(BM_WorldToPixels)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_PixelsToWorld(benchmark::State& state) {
    HostWorld w(static_cast<int>(state.range(0)));
    std::vector<hostweave::Pixel> px(static_cast<size_t>(kW) * kH, hostweave::Pixel{0.5f, 0.25f, 0.75f, 1.f});
    for (auto _ : state) {
        hostweave::ae::PixelsToWorld(px.data(), kW, kH, kW, &w.def);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.bytes.size()));
}
BENCHMARK(BM_PixelsToWorld)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_MemcpyWorld(benchmark::State& state) {
    HostWorld a(static_cast<int>(state.range(0))), b(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::memcpy(b.bytes.data(), a.bytes.data(), a.bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.bytes.size()));
}
BENCHMARK(BM_MemcpyWorld)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_MemcpyPixels(benchmark::State& state) {
    std::vector<hostweave::Pixel> a(static_cast<size_t>(kW) * kH), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * sizeof(hostweave::Pixel));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size() * sizeof(hostweave::Pixel)));
}
// Takes no depth argument because the float buffer has the same size whatever the world's depth.
BENCHMARK(BM_MemcpyPixels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Session overhead and half conversion throughput.
//   BM_SessionRunMulti vs BM_BareApiRun: the same tiny network through
//   OnnxSession::run_multi and through the C API with nothing around it.
//   BM_SessionRunMaps: runs whose outputs are dense-network-sized maps.
//   BM_FloatToHalf (F16C where the processor has it) and its portable form
//   vs BM_MemcpySameBytes: conversion against a copy moving as many bytes.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/half_float.h"
#include "src/onnx_api.h"
#include "src/onnx_session.h"

namespace {

const std::string kModel = std::string(KX2_BENCH_MODEL_DIR) + "/bench_relu.onnx";
const std::vector<int64_t> kShape = {1, 3, 64, 64};
constexpr size_t kCount = 3 * 64 * 64;

std::vector<float> input_values() {
    std::vector<float> v(kCount);
    for (size_t i = 0; i < kCount; ++i) v[i] = static_cast<float>(i % 97) - 48.0f;
    return v;
}

void BM_SessionRunMulti(benchmark::State& state) {
    hostweave::OnnxSession s;
    if (!s.load(kModel, false, KX2_BENCH_ORT_LIB)) {
        state.SkipWithError(s.last_error.c_str());
        return;
    }
    const std::vector<float> in = input_values();
    std::vector<hostweave::OnnxSession::OnnxOutput> outs;
    for (auto _ : state) {
        if (!s.run_multi(in.data(), kShape, outs)) state.SkipWithError(s.last_error.c_str());
        benchmark::DoNotOptimize(outs.data());
    }
}
BENCHMARK(BM_SessionRunMulti)->Unit(benchmark::kMicrosecond);

// One session run from 1 and 4 threads at once (as Pass 1's workers run the
// dense network): runs per second over all threads, wall time.
void BM_SessionRunMultiShared(benchmark::State& state) {
    static hostweave::OnnxSession s;
    static const bool loaded = s.load(kModel, false, KX2_BENCH_ORT_LIB);
    if (!loaded) {
        state.SkipWithError("model did not load");
        return;
    }
    const std::vector<float> in = input_values();
    std::vector<hostweave::OnnxSession::OnnxOutput> outs;
    for (auto _ : state) {
        if (!s.run_multi(in.data(), kShape, outs)) state.SkipWithError("run failed");
        benchmark::DoNotOptimize(outs.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionRunMultiShared)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A network with maps the size of the dense network's (an 8-plane and a
// 3-plane 518 x 518 stack, 11 MB a run) from 1 and 8 threads at once, each
// run's outputs dropped afterwards, as Pass 1's workers hand the dense maps on
// with the frame: the cost of fresh output memory every run.
void BM_SessionRunMaps(benchmark::State& state) {
    static hostweave::OnnxSession s;
    static const bool loaded = s.load(std::string(KX2_BENCH_MODEL_DIR) + "/bench_maps.onnx", false, KX2_BENCH_ORT_LIB);
    if (!loaded) {
        state.SkipWithError("model did not load");
        return;
    }
    std::vector<float> in(3 * 518 * 518);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 89) - 44.0f;
    for (auto _ : state) {
        std::vector<hostweave::OnnxSession::OnnxOutput> outs;
        if (!s.run_multi(in.data(), {1, 3, 518, 518}, outs)) state.SkipWithError("run failed");
        benchmark::DoNotOptimize(outs.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionRunMaps)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareApiRun(benchmark::State& state) {
    void* lib = dlopen(KX2_BENCH_ORT_LIB, RTLD_NOW | RTLD_LOCAL);
    auto get_base = lib ? reinterpret_cast<OrtGetApiBaseFn>(dlsym(lib, "OrtGetApiBase")) : nullptr;
    if (!get_base) {
        state.SkipWithError("no runtime library");
        return;
    }
    const OrtApi* api = get_base()->GetApi(21);
    const hostweave::ort::Calls c = hostweave::ort::bind_calls(api);
    OrtEnv* env = nullptr;
    OrtSessionOptions* opts = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* mem = nullptr;
    if (c.CreateEnv(hostweave::ort::kLoggingWarning, "bench", &env) || c.CreateSessionOptions(&opts) ||
        c.SetIntraOpNumThreads(opts, 4) || c.SetSessionGraphOptimizationLevel(opts, hostweave::ort::kEnableAll) ||
        c.CreateSession(env, kModel.c_str(), opts, &session) ||
        c.CreateCpuMemoryInfo(hostweave::ort::kArenaAllocator, hostweave::ort::kMemTypeCpuInput, &mem)) {
        state.SkipWithError("runtime set-up failed");
        return;
    }
    std::vector<float> in = input_values();
    const char* in_names[] = {"x"};
    const char* out_names[] = {"y"};
    std::vector<float> result(kCount);
    for (auto _ : state) {
        OrtValue* value = nullptr;
        c.CreateTensorWithDataAsOrtValue(mem, in.data(), in.size() * 4, kShape.data(), kShape.size(),
                                         hostweave::ort::kFloat, &value);
        OrtValue* out = nullptr;
        c.Run(session, nullptr, in_names, &value, 1, out_names, 1, &out);
        void* data = nullptr;
        c.GetTensorMutableData(out, &data);
        std::memcpy(result.data(), data, kCount * 4);  // the session copies its outputs too
        benchmark::DoNotOptimize(result.data());
        c.ReleaseValue(out);
        c.ReleaseValue(value);
    }
    c.ReleaseMemoryInfo(mem);
    c.ReleaseSession(session);
    c.ReleaseSessionOptions(opts);
    c.ReleaseEnv(env);
}
BENCHMARK(BM_BareApiRun)->Unit(benchmark::kMicrosecond);

constexpr size_t kConvertCount = size_t(1) << 24;  // 64 MiB of floats: beyond the caches

template <void (*Convert)(const float*, uint16_t*, size_t)>
void BM_FloatToHalfWith(benchmark::State& state) {
    std::vector<float> src(kConvertCount);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i % 4099) * 0.37f - 700.0f;
    std::vector<uint16_t> dst(kConvertCount);
    for (auto _ : state) {
        Convert(src.data(), dst.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kConvertCount * (4 + 2)));
}
constexpr void (*kFloatToHalf)(const float*, uint16_t*, size_t) = &hostweave::float_to_half_truncate;
// F16C where the processor has it, and the portable conversion.
BENCHMARK(BM_FloatToHalfWith<kFloatToHalf>)->Name("BM_FloatToHalf")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatToHalfWith<&hostweave::float_to_half_truncate_portable>)
    ->Name("BM_FloatToHalfPortable")
    ->Unit(benchmark::kMillisecond);

// Reading the floats and writing halves moves 6 bytes an element: memcpy of
// 3 bytes an element (reading 3 and writing 3) moves as much, the target.
void BM_MemcpySameBytes(benchmark::State& state) {
    std::vector<float> src(kConvertCount, 1.0f);
    std::vector<uint8_t> dst(kConvertCount * 3);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kConvertCount * 3);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kConvertCount * (4 + 2)));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

void BM_MemcpyFloats(benchmark::State& state) {
    std::vector<float> src(kConvertCount, 1.0f);
    std::vector<float> dst(kConvertCount);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kConvertCount * 4);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kConvertCount * (4 + 4)));
}
BENCHMARK(BM_MemcpyFloats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

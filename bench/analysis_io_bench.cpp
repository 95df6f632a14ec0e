// Where Analyze's frames come from, beside the floors they are measured
// against:
// - an EXR sequence decoded to 8-bit BGR on 1, 2, 4, 8 and all workers, the
//   same files loaded as float only and their header check (one worker), the
//   Pass 1 streaming window consumed in order, and a raw read of the same
//   files' bytes (all with the files in the page cache);
// - the driver's own work per frame at 1280x720 and 1920x1080: a host frame
//   turned into BGR and stored in the run's frame cache, a frame read back
//   from that cache, a sibling blackout, against a plain copy of the bytes;
// - the OpenFX adapter's conversion of the host's float image to 8-bit ARGB;
// - kx2-ofxhost's own PNG decode of one clip frame (host work the plug-in
//   waits for on every host fetch, not plug-in overhead), beside stb_image's
//   decode of the same frame (what the host used before libpng).
//
//   bench_analysis_io [--clip DIR ...] [benchmark flags]
// DIR holds frame_NNNN.png and/or exr/frame_NNNN.exr (make_synthetic_clip.py
// --format png|exr|both); without a clip only the driver benchmarks run.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clip_args.h"
#include "effect/analysis/analysis_frame_source.h"
#include "effect/analysis/exr_frame_reader.h"
#include "src/exr_image.h"
#include "src/ofx/pixel_convert.h"
#include "tools/ofxhost/image_io.h"
#include "tools/ofxhost/png_read.h"

#include <stb_image.h>
#include "tracking/track_resolution.h"
#include "zerirora/analyze_frame_cache.h"

namespace {

using hostweave::SourceColorTransform;

std::vector<std::string> files_ending(const std::string& dir, const char* ext) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            const size_t k = std::strlen(ext);
            if (n.size() > k && n.compare(n.size() - k, k, ext) == 0) out.push_back(dir + "/" + n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

size_t total_bytes(const std::vector<std::string>& paths) {
    size_t sum = 0;
    for (const std::string& p : paths)
        if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
            std::fseek(f, 0, SEEK_END);
            sum += static_cast<size_t>(std::max(0L, std::ftell(f)));
            std::fclose(f);
        }
    return sum;
}

// ---- EXR sequence -------------------------------------------------------

void warm_page_cache(const std::vector<std::string>& paths) {
    std::vector<char> buf(1 << 20);
    for (const std::string& p : paths)
        if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
            while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
            }
            std::fclose(f);
        }
}

void BM_ExrDecodeWorkers(benchmark::State& state, std::vector<std::string> paths) {
    const int workers = static_cast<int>(state.range(0));
    std::vector<std::vector<uint8_t>> bgr;
    std::vector<int> w, h;
    for (auto _ : state) {
        kx2::decode_exr_sequence_parallel(paths, SourceColorTransform::DisplayReferred, workers, bgr, w, h);
        benchmark::DoNotOptimize(bgr.data());
    }
    if (bgr.empty() || bgr[0].empty()) state.SkipWithError("EXR decode failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total_bytes(paths)));
    state.counters["frames_per_s"] =
        benchmark::Counter(double(paths.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The rival on one worker: the same files to float RGBA only (no 8-bit
// conversion), so the conversion's share shows beside the 1-worker decode.
void BM_ExrFloatLoad(benchmark::State& state, std::vector<std::string> paths) {
    std::vector<float> rgba;
    int w = 0, h = 0;
    for (auto _ : state)
        for (const std::string& p : paths) {
            if (!hostweave::load_exr_rgba(p, rgba, w, h, nullptr)) state.SkipWithError("EXR load failed");
            benchmark::DoNotOptimize(rgba.data());
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total_bytes(paths)));
    state.counters["frames_per_s"] =
        benchmark::Counter(double(paths.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The header check every 8-bit decode makes before it loads the pixels.
void BM_ExrHeaderCheck(benchmark::State& state, std::vector<std::string> paths) {
    int64_t w = 0, h = 0;
    for (auto _ : state)
        for (const std::string& p : paths)
            if (hostweave::read_exr_data_window(p, w, h, nullptr) != hostweave::ExrHeaderStatus::ok)
                state.SkipWithError("EXR header refused");
    state.counters["frames_per_s"] =
        benchmark::Counter(double(paths.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The Pass 1 window as the driver builds it, taken frame by frame in order.
void BM_ExrPass1Window(benchmark::State& state, std::vector<std::string> paths) {
    std::vector<uint8_t> argb;
    int w = 0, h = 0, got = 0;
    for (auto _ : state) {
        std::unique_ptr<kx2::ExrStreamWindow> win = kx2::make_pass1_window(paths, SourceColorTransform::DisplayReferred, 1);
        win->prime(0);
        for (int i = 0; i < static_cast<int>(paths.size()); ++i) {
            if (!win->take(i, argb, w, h)) kx2::decode_exr_argb(paths[size_t(i)], SourceColorTransform::DisplayReferred, argb, w, h);
            got += argb.empty() ? 0 : 1;
        }
    }
    benchmark::DoNotOptimize(got);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total_bytes(paths)));
    state.counters["frames_per_s"] =
        benchmark::Counter(double(paths.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor: the files' bytes read into memory, nothing decoded.
void BM_RawFileRead(benchmark::State& state, std::vector<std::string> paths) {
    std::vector<char> buf;
    size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& p : paths) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const off_t size = ::lseek(fd, 0, SEEK_END);
            ::lseek(fd, 0, SEEK_SET);
            buf.resize(static_cast<size_t>(std::max<off_t>(size, 0)));
            size_t done = 0;
            ssize_t n;
            while (done < buf.size() && (n = ::read(fd, buf.data() + done, buf.size() - done)) > 0)
                done += static_cast<size_t>(n);
            bytes += done;
            ::close(fd);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---- the driver's own work per frame ------------------------------------

std::vector<uint8_t> textured_argb(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    uint32_t s = 12345;
    for (size_t i = 0; i < px.size(); i += 4) {
        s = s * 1664525u + 1013904223u;
        px[i] = 255;
        px[i + 1] = uint8_t(s >> 24);
        px[i + 2] = uint8_t(s >> 16);
        px[i + 3] = uint8_t(s >> 8);
    }
    return px;
}

// A host that hands over the same ready frame every time (a copy, as an
// adapter hands over its converted image).
struct ReadyFrameContext : hostweave::AnalysisContext {
    int w, h;
    std::vector<uint8_t> argb;
    ReadyFrameContext(int width, int height) : w(width), h(height), argb(textured_argb(width, height)) {}
    int frame_count() override { return 1 << 20; }
    double frame_time(int i) override { return i; }
    double frame_rate() override { return 24.0; }
    int source_width() override { return w; }
    int source_height() override { return h; }
    hostweave::SourceFrame get_source_frame(int, hostweave::SourceColorTransform) override {
        hostweave::SourceFrame f;
        f.ok = true;
        f.width = w;
        f.height = h;
        f.pixels = argb;
        return f;
    }
    void write_float(const std::string&, int, double) override {}
    void write_point2d(const std::string&, int, double, double) override {}
    void write_arbitrary(const std::string&, int, const void*, size_t) override {}
};

constexpr int kCacheFrames = 16;

kx2::FrameStoreTarget target_for(int w, int h) {
    kx2::FrameStoreTarget t;
    t.width = w;
    t.height = h;
    t.cache = std::make_shared<kx2::AnalyzeFrameCache>(kCacheFrames, kx2::analysis_frame_cache_budget());
    return t;
}

// Host frame to BGR plus the store into the run's cache (the pre-pass fetch).
void BM_DriverHostFetch(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    ReadyFrameContext ctx(w, h);
    const kx2::FrameStoreTarget t = target_for(w, h);
    std::vector<uint8_t> bgr;
    int fw = 0, fh = 0, i = 0;
    for (auto _ : state) {
        kx2::fetch_from_context(ctx, t, i++ % kCacheFrames, bgr, fw, fh);
        benchmark::DoNotOptimize(bgr.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

// A frame read back from the run's cache (Pass 1 and later passes).
void BM_DriverCacheFetch(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    ReadyFrameContext ctx(w, h);
    const kx2::FrameStoreTarget t = target_for(w, h);
    std::vector<uint8_t> bgr;
    int fw = 0, fh = 0;
    for (int i = 0; i < kCacheFrames; ++i) kx2::fetch_from_context(ctx, t, i, bgr, fw, fh);
    int i = 0;
    for (auto _ : state) {
        if (!kx2::fetch_from_cache(t, i++ % kCacheFrames, bgr, fw, fh)) state.SkipWithError("cache miss");
        benchmark::DoNotOptimize(bgr.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 3);
}

// Blackout of two sibling boxes around the kept subject.
void BM_DriverBlackout(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    std::vector<uint8_t> bgr(size_t(w) * size_t(h) * 3, 128);
    auto box = [](float x0, float y0, float x1, float y1) {
        kx2::PersonBox b;
        b.x0 = x0, b.y0 = y0, b.x1 = x1, b.y1 = y1, b.score = 0.9f;
        return b;
    };
    const kx2::PersonBox keep = box(0.40f * w, 0.2f * h, 0.60f * w, 0.9f * h);
    const std::vector<kx2::PersonBox> persons = {keep, box(0.05f * w, 0.1f * h, 0.30f * w, 0.95f * h),
                                                 box(0.70f * w, 0.15f * h, 0.95f * w, 0.9f * h)};
    for (auto _ : state) {
        kx2::blackout_person_boxes(bgr, w, h, persons, &keep, 0.1f);
        benchmark::DoNotOptimize(bgr.data());
    }
}

// The two halves of the host fetch: ARGB to BGR, and the store into the cache.
void BM_DriverArgbToBgr(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::vector<uint8_t> argb = textured_argb(w, h);
    std::vector<uint8_t> bgr;
    for (auto _ : state) {
        kx2::argb_to_bgr(argb, w, h, bgr);
        benchmark::DoNotOptimize(bgr.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void BM_DriverCacheStore(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::vector<uint8_t> argb = textured_argb(w, h);
    const kx2::FrameStoreTarget t = target_for(w, h);
    int i = 0;
    for (auto _ : state)
        t.cache->StoreArgb(i++ % kCacheFrames, w, h, t.transform, argb.data(), argb.size(), true);
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

// The content hash the cache keeps of every stored frame.
void BM_DriverFrameHash(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::vector<uint8_t> argb = textured_argb(w, h);
    for (auto _ : state) benchmark::DoNotOptimize(kx2::frame_content_hash(argb.data(), argb.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

// The byte-wise FNV-1a the cache used before, for comparison.
void BM_DriverFrameHashBytewise(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::vector<uint8_t> argb = textured_argb(w, h);
    for (auto _ : state) benchmark::DoNotOptimize(kx2::fnv1a64(argb.data(), argb.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

// The OpenFX adapter's part of a host fetch: the host's float RGBA image
// (bottom row first) to top-first 8-bit ARGB under the footage transform.
void BM_AdapterFloatToArgb(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    std::vector<float> rgba(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = float((i * 2654435761u) % 1000u) / 1000.0f;
    hostweave::ofx::HostImageView v;
    v.data = rgba.data();
    v.x2 = w;
    v.y2 = h;
    v.row_bytes = long(w) * 16;
    v.depth = hostweave::ofx::kDepthFloat;
    v.components = hostweave::ofx::kCompRGBA;
    for (auto _ : state) {
        std::vector<uint8_t> argb = hostweave::ofx::image_to_argb8(v, 0);
        benchmark::DoNotOptimize(argb.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 16);
}

// The floor for the fetches: one copy of the frame's ARGB bytes.
void BM_FrameCopyFloor(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::vector<uint8_t> src = textured_argb(w, h);
    std::vector<uint8_t> dst;
    for (auto _ : state) {
        dst = src;
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

// kx2-ofxhost's PNG decode of one clip frame.
void BM_HostPngDecode(benchmark::State& state, std::string path) {
    ofxhost::FloatImage img;
    std::string err;
    for (auto _ : state) {
        if (!ofxhost::read_image(path, img, err)) {
            state.SkipWithError(err.c_str());
            break;
        }
        benchmark::DoNotOptimize(img.rgba.data());
    }
}

// The same frame through stb_image into the same floats.
void BM_HostPngDecodeStb(benchmark::State& state, std::string path) {
    ofxhost::FloatImage img;
    for (auto _ : state) {
        int w = 0, h = 0, n = 0;
        const bool sixteen = stbi_is_16_bit(path.c_str()) != 0;
        void* px = sixteen ? static_cast<void*>(stbi_load_16(path.c_str(), &w, &h, &n, 4))
                           : static_cast<void*>(stbi_load(path.c_str(), &w, &h, &n, 4));
        if (!px) {
            state.SkipWithError("stb_image cannot decode the frame");
            break;
        }
        const size_t count = static_cast<size_t>(w) * h * 4;
        if (sixteen)
            ofxhost::assign_unit16(img.rgba, static_cast<const uint16_t*>(px), count);
        else
            ofxhost::assign_unit8(img.rgba, static_cast<const uint8_t*>(px), count);
        stbi_image_free(px);
        benchmark::DoNotOptimize(img.rgba.data());
    }
}

}  // namespace

BENCHMARK(BM_DriverHostFetch)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverCacheFetch)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverBlackout)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverArgbToBgr)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverCacheStore)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverFrameHash)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverFrameHashBytewise)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdapterFloatToArgb)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameCopyFloor)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> clips;
    if (!kx2bench::clip_args(argc, argv, "[--clip DIR ...]", clips)) return 1;
    for (const std::string& clip : clips) {
        const std::string tag = kx2bench::base_name(clip);
        const std::vector<std::string> exr = files_ending(clip + "/exr", ".exr");
        const std::vector<std::string> png = files_ending(clip, ".png");
        if (!exr.empty()) {
            // Every EXR figure is taken with the files in the page cache: read
            // them once here so that the first benchmark does not pay the disk.
            warm_page_cache(exr);
            const int hw = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
            auto* b = benchmark::RegisterBenchmark(("BM_ExrDecodeWorkers/" + tag).c_str(), BM_ExrDecodeWorkers, exr);
            for (int k : {1, 2, 4, 8})
                if (k <= hw) b->Arg(k);
            if (hw != 1 && hw != 2 && hw != 4 && hw != 8) b->Arg(hw);
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            benchmark::RegisterBenchmark(("BM_ExrFloatLoad/" + tag).c_str(), BM_ExrFloatLoad, exr)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("BM_ExrHeaderCheck/" + tag).c_str(), BM_ExrHeaderCheck, exr)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("BM_ExrPass1Window/" + tag).c_str(), BM_ExrPass1Window, exr)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("BM_RawFileRead/" + tag).c_str(), BM_RawFileRead, exr)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        if (!png.empty()) {
            benchmark::RegisterBenchmark(("BM_HostPngDecode/" + tag).c_str(), BM_HostPngDecode, png[0])
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_HostPngDecodeStb/" + tag).c_str(), BM_HostPngDecodeStb, png[0])
                ->Unit(benchmark::kMillisecond);
        }
        if (exr.empty() && png.empty()) std::fprintf(stderr, "bench_analysis_io: no frames in %s\n", clip.c_str());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

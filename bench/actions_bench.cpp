// Track file write and read of 10,000 frames, and the Alembic export of
// 1,000 frames of the 17,821-vertex head, each beside a raw fwrite/fread of
// the same number of bytes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "effect/actions/alembic_export.h"
#include "effect/actions/track_file.h"

namespace {

// Times the track writer, the track reader and the Alembic exporter, then moves the same number of
// bytes with plain stdio, so the gap between the two rates is what the formats themselves cost.
// The input is synthetic and held in function statics, and the benchmarks share one scratch folder
// fixed on first use. A benchmark that needs an existing file, or only its size, writes that file
// before its loop, so none relies on another having run and any subset can be selected. main
// checks the folder before it starts them.
constexpr int kTrackFrames = 10000;
constexpr int kAbcFrames = 1000;
constexpr int kGridW = 71, kGridH = 251;  // the head's vertex count as a grid
constexpr int kVerts = kGridW * kGridH;

// The run's own folder under the temporary folder; main removes it with
// everything in it when the benchmarks are done.
const std::string& scratch_dir() {
    // mkdtemp overwrites the trailing X characters in place, so it gets a writable,
    // null-terminated copy of the path. On failure the result is an empty string, which main tests
    // before any benchmark builds a path from it.
    static const std::string dir = [] {
        const std::string base = std::filesystem::temp_directory_path().string() + "/kx2_bench_actions_XXXXXX";
        std::vector<char> tmpl(base.begin(), base.end());
        tmpl.push_back('\0');
        const char* d = ::mkdtemp(tmpl.data());
        return std::string(d ? d : "");
    }();
    return dir;
}

std::string scratch(const char* name) { return scratch_dir() + "/" + name; }

const kx2::TrackSidecar& track() {
    static const kx2::TrackSidecar sc = [] {
        kx2::TrackSidecar s;
        s.num_frames = kTrackFrames;
        s.K = {1500, 1500, 960, 540};
        s.plate_w = 1920;
        s.plate_h = 1080;
        s.identity.assign(kx2::kIdentityDim, 0.01);
        s.frames.resize(kTrackFrames);
        // The translation and expression vary with k so that frames are not all alike: frame 8
        // gets x = 0.008 and expression values of 0.001, since 8 % 7 is 1.
        for (int k = 0; k < kTrackFrames; ++k) {
            auto& f = s.frames[static_cast<size_t>(k)];
            f.valid = true;
            f.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            f.t = {0.001 * k, 0, 0.6};
            f.expression.assign(kx2::kExpressionDim, 0.001 * (k % 7));
        }
        return s;
    }();
    return sc;
}

// Seeks to the end and takes the offset as the size. A file that cannot be opened, or a failed
// ftell, counts as 0, so the benchmark then reports a rate of zero.
size_t file_size(const std::string& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fclose(f);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Writes beside the target and renames over it, so the timed work includes the rename as well as
// the bytes. Both names are in one folder, which keeps the rename within one file system.
void raw_write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen((path + ".tmp").c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::rename((path + ".tmp").c_str(), path.c_str());
}

void BM_TrackFileWrite(benchmark::State& st) {
    const std::string p = scratch("bench.kxtrack");
    for (auto _ : st) benchmark::DoNotOptimize(kx2::SaveTrackSidecar(track(), p));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(file_size(p)));
}

void BM_TrackRawWrite(benchmark::State& st) {
    const std::string p = scratch("bench.kxtrack");
    kx2::SaveTrackSidecar(track(), p);
    // Only the length matters here; the fill value is arbitrary.
    const std::vector<uint8_t> bytes(file_size(p), 0x5a);
    const std::string q = scratch("raw.bin");
    for (auto _ : st) raw_write(q, bytes);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_TrackFileRead(benchmark::State& st) {
    const std::string p = scratch("bench.kxtrack");
    kx2::SaveTrackSidecar(track(), p);
    for (auto _ : st) {
        // A new sidecar for each pass makes the load fill empty containers instead of reusing the
        // capacity of the previous one.
        kx2::TrackSidecar sc;
        benchmark::DoNotOptimize(kx2::LoadTrackSidecar(sc, p));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(file_size(p)));
}

void BM_TrackRawRead(benchmark::State& st) {
    const std::string p = scratch("bench.kxtrack");
    kx2::SaveTrackSidecar(track(), p);
    const size_t n = file_size(p);
    for (auto _ : st) {
        // Into fresh memory, as a reader that keeps what it read must.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
        std::FILE* f = std::fopen(p.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(buf.get(), 1, n, f));
        std::fclose(f);
        benchmark::DoNotOptimize(buf.get());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

struct Mesh {
    std::vector<int> faces;
    std::vector<float> frame;
};

const Mesh& mesh() {
    static const Mesh m = [] {
        Mesh g;
        for (int j = 0; j + 1 < kGridH; ++j)
            for (int i = 0; i + 1 < kGridW; ++i) {
                // Corners of one grid cell, split along the a-d diagonal. The first cell has a=0,
                // b=1, c=71, d=72 and gives triangles 0,1,72 and 0,72,71. In all, 70 x 250 cells
                // give 35,000 triangles.
                const int a = j * kGridW + i, b = a + 1, c = a + kGridW, d = c + 1;
                g.faces.insert(g.faces.end(), {a, b, d, a, d, c});
            }
        for (int j = 0; j < kGridH; ++j)
            for (int i = 0; i < kGridW; ++i) {
                const float u = 6.283f * i / kGridW;
                g.frame.insert(g.frame.end(), {10.f * std::cos(u), 0.1f * j, 10.f * std::sin(u)});
            }
        return g;
    }();
    return m;
}

void export_abc(const std::string& p) {
    const Mesh& m = mesh();
    kx2::VanillaAbcOptions o;
    o.output_path = p;
    // The exporter is handed a pointer into the static mesh, which outlives it. The count is in
    // triangles, not indices: 105,000 / 3 = 35,000.
    o.face_indices = m.faces.data();
    o.face_count = static_cast<int>(m.faces.size() / 3);
    o.vertex_count = kVerts;
    kx2::AlembicExporter ex;
    ex.Begin(o);
    // The shared mesh is const, so the vertex that changes is edited in a local copy.
    std::vector<float> frame = m.frame;
    for (int k = 0; k < kAbcFrames; ++k) {
        frame[0] = static_cast<float>(k);  // every sample differs
        ex.AddFrame(frame.data());
    }
    ex.Finish();
}

void BM_AlembicExport(benchmark::State& st) {
    const std::string p = scratch("bench.abc");
    for (auto _ : st) export_abc(p);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(file_size(p)));
}

void BM_AlembicRawWrite(benchmark::State& st) {
    const std::string p = scratch("bench.abc");
    export_abc(p);
    const std::vector<uint8_t> bytes(file_size(p), 0x5a);
    const std::string q = scratch("raw_abc.bin");
    for (auto _ : st) raw_write(q, bytes);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_TrackFileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackRawWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackFileRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackRawRead)->Unit(benchmark::kMillisecond);
// A fixed count replaces the library's own search for one, as a single pass already exports 1,000
// frames.
BENCHMARK(BM_AlembicExport)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AlembicRawWrite)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (scratch_dir().empty()) {
        std::fprintf(stderr, "bench_actions: cannot make a folder in the temporary folder\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With an error code, remove_all does not throw on a file system error, and a failed clean-up
    // leaves the exit status at 0.
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
    return 0;
}

// Head-model loading and posing.
//
// Load:  VezModel::load of the full synthetic vez_head.npz, against
//        reading the file and copying (stored) or inflating (deflated) the
//        same members into fresh buffers (the floor of any reader that
//        allocates what it returns) and
//        against numpy's np.load of the same file (timed in a child python
//        inside this run, reported as manual time).
// Pose:  whole-mesh posing with a cached identity (one 53,463 x 383 GEMV
//        plus the template copy) against streaming the same bytes (the
//        memory-bandwidth floor) and a bare Eigen GEMV of the same size;
//        posing a few hundred chosen vertices against the whole mesh, both
//        with a new expression, and both with or without a new identity.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "model/npz.h"
#include "model/vez_model.h"

using namespace kx2;

namespace {

std::string fixture(const char* name) {
    const char* d = std::getenv("KX2_FIXTURE_DIR");
    return std::string(d ? d : KX2_BENCH_FIXTURE_DIR) + "/" + name;
}

const VezModel& shared_model() {
    static VezModel* m = [] {
        auto* model = new VezModel;
        if (!model->load(fixture("vez_head.npz"))) std::fprintf(stderr, "cannot load the synthetic head\n");
        return model;
    }();
    return *m;
}

void BM_LoadVezHead(benchmark::State& state) {
    const std::string path = fixture("vez_head.npz");
    for (auto _ : state) {
        VezModel m;
        if (!m.load(path)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(m.id_basis.data());
    }
}
BENCHMARK(BM_LoadVezHead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the file and inflates (or, stored, copies) every member, each into
// a buffer allocated afresh in every run (the same allocation and huge-page hint the loader
// uses, so both sides pay the kernel's zeroing of new pages): what any reader
// of this archive must at least do.
void BM_RawInflateSameMembers(benchmark::State& state) {
    const std::string path = fixture("vez_head.npz");
    Npz index;
    if (index.open(path) != NpzStatus::ok) {
        state.SkipWithError("cannot open");
        return;
    }
    const std::vector<ZipEntry> entries = index.entries();
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) {
            state.SkipWithError("cannot open");
            return;
        }
        std::fseek(f, 0, SEEK_END);
        ByteBuf file;
        file.allocate(static_cast<size_t>(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        if (std::fread(file.data.get(), 1, file.size, f) != file.size) state.SkipWithError("short read");
        std::fclose(f);
        for (const ZipEntry& e : entries) {
            ByteBuf out;
            out.allocate(static_cast<size_t>(e.uncompressed_size));
            const uint8_t* lh = file.data.get() + e.local_header_offset;
            const size_t start = e.local_header_offset + 30 + (lh[26] | (lh[27] << 8)) + (lh[28] | (lh[29] << 8));
            if (e.method == 0) {  // a stored member: one copy
                std::memcpy(out.data.get(), file.data.get() + start, static_cast<size_t>(e.uncompressed_size));
                benchmark::DoNotOptimize(out.data[0]);
                continue;
            }
            z_stream zs;
            std::memset(&zs, 0, sizeof(zs));
            inflateInit2(&zs, -15);
            zs.next_in = file.data.get() + start;
            zs.avail_in = static_cast<uInt>(e.compressed_size);
            zs.next_out = out.data.get();
            zs.avail_out = static_cast<uInt>(e.uncompressed_size);
            inflate(&zs, Z_FINISH);
            inflateEnd(&zs);
            benchmark::DoNotOptimize(out.data[0]);
        }
    }
}
BENCHMARK(BM_RawInflateSameMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

// numpy's np.load of the same file, every array materialised.
void BM_NumpyLoadSameFile(benchmark::State& state) {
    const std::string cmd = std::string(KX2_BENCH_PYTHON) +
                            " -c \"import time,numpy as np\nt=time.perf_counter()\nz=np.load('" +
                            fixture("vez_head.npz") +
                            "')\nd={k:z[k] for k in z.files}\nprint(time.perf_counter()-t)\"";
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        double seconds = -1.0;
        if (!p || std::fscanf(p, "%lf", &seconds) != 1) seconds = -1.0;
        if (p) pclose(p);
        if (seconds < 0) {
            state.SkipWithError("python with numpy not available");
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_NumpyLoadSameFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

Eigen::VectorXd random_vec(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd;
    Eigen::VectorXd v(n);
    for (int i = 0; i < n; ++i) v(i) = nd(rng);
    return v;
}

// A fresh expression per call, identity served from the per-thread memo.
void BM_PoseWholeMesh(benchmark::State& state) {
    const VezModel& m = shared_model();
    const Eigen::VectorXd id = random_vec(kVezIdentity, 1);
    Eigen::VectorXd ex = random_vec(kVezExpression, 2);
    m.posed_vertices(id, ex);
    for (auto _ : state) {
        ex(0) += 1e-6;
        VezModel::MatX3d p = m.posed_vertices(id, ex);
        benchmark::DoNotOptimize(p.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.expr_basis.size() * sizeof(double)));
}
BENCHMARK(BM_PoseWholeMesh)->Unit(benchmark::kMillisecond)->UseRealTime();

// Identity and expression both new: both bases are read.
void BM_PoseWholeMeshNewIdentity(benchmark::State& state) {
    const VezModel& m = shared_model();
    Eigen::VectorXd id = random_vec(kVezIdentity, 3);
    const Eigen::VectorXd ex = random_vec(kVezExpression, 4);
    for (auto _ : state) {
        id(0) += 1e-6;
        VezModel::MatX3d p = m.posed_vertices(id, ex);
        benchmark::DoNotOptimize(p.data());
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>((m.expr_basis.size() + m.id_basis.size()) * sizeof(double)));
}
BENCHMARK(BM_PoseWholeMeshNewIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streaming the expression basis once: the floor for a pose that reads it.
void BM_BandwidthFloorExpressionBasis(benchmark::State& state) {
    const VezModel& m = shared_model();
    const double* p = m.expr_basis.data();
    const size_t n = static_cast<size_t>(m.expr_basis.size());
    for (auto _ : state) {
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (size_t i = 0; i + 3 < n; i += 4) {
            s0 += p[i];
            s1 += p[i + 1];
            s2 += p[i + 2];
            s3 += p[i + 3];
        }
        benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * sizeof(double)));
}
BENCHMARK(BM_BandwidthFloorExpressionBasis)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same product as a bare Eigen GEMV.
void BM_EigenGemvExpressionBasis(benchmark::State& state) {
    const VezModel& m = shared_model();
    Eigen::VectorXd ex = random_vec(kVezExpression, 5);
    Eigen::VectorXd out(kVezRows);
    for (auto _ : state) {
        out.noalias() = m.expr_basis.transpose() * ex;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.expr_basis.size() * sizeof(double)));
}
BENCHMARK(BM_EigenGemvExpressionBasis)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<int32_t> chosen(int n) {
    std::vector<int32_t> idx(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) idx[static_cast<size_t>(i)] = static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % kVezVerts);
    return idx;
}

// Chosen vertices against the whole mesh with the same work on both sides: a
// new expression every call, and with work = 1 a new identity as well (with
// work = 0 the identity is zero, so neither side touches the identity basis).
Eigen::VectorXd pose_identity(int work, unsigned seed) {
    return work ? random_vec(kVezIdentity, seed) : Eigen::VectorXd::Zero(kVezIdentity);
}

// verts = the vertex count poses the whole mesh (posed_vertices), fewer a
// chosen list of vertices (posed_vertices_at).
void BM_PoseVertices(benchmark::State& state) {
    const VezModel& m = shared_model();
    const int count = static_cast<int>(state.range(0));
    const std::vector<int32_t> idx = chosen(count);
    const int work = static_cast<int>(state.range(1));
    Eigen::VectorXd id = pose_identity(work, 6);
    Eigen::VectorXd ex = random_vec(kVezExpression, 7);
    for (auto _ : state) {
        ex(0) += 1e-6;
        if (work) id(0) += 1e-6;
        VezModel::MatX3d p = count == kVezVerts ? m.posed_vertices(id, ex) : m.posed_vertices_at(idx, id, ex);
        benchmark::DoNotOptimize(p.data());
    }
    state.SetLabel(count == kVezVerts ? "whole mesh" : "chosen vertices");
}
BENCHMARK(BM_PoseVertices)
    ->ArgNames({"verts", "identity"})
    ->ArgsProduct({{68, 500, kVezVerts}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_PoseChosenFromBasis(benchmark::State& state) {
    const VezModel& m = shared_model();
    const std::vector<int32_t> idx = chosen(static_cast<int>(state.range(0)));
    const VezModel::BasisSlice slice = m.basis_at(idx);
    const Eigen::VectorXd id = random_vec(kVezIdentity, 8);
    Eigen::VectorXd ex = random_vec(kVezExpression, 9);
    for (auto _ : state) {
        ex(0) += 1e-6;
        VezModel::MatX3d p = m.posed_vertices_from_basis(idx, slice, id, ex);
        benchmark::DoNotOptimize(p.data());
    }
}
BENCHMARK(BM_PoseChosenFromBasis)->Arg(68)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The identity and expression basis rows of a frame's vertex list (a dense
// frame at 1080p has ~3,400 rows), against copying the same bytes with
// memcpy into buffers allocated the same way (the floor of any gather that
// returns fresh matrices).
void BM_BasisAt(benchmark::State& state) {
    const VezModel& m = shared_model();
    const std::vector<int32_t> idx = chosen(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const VezModel::BasisSlice s = m.basis_at(idx);
        benchmark::DoNotOptimize(s.expr.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(idx.size()) * 3 * (kVezIdentity + kVezExpression) * 8);
}
BENCHMARK(BM_BasisAt)->Arg(3400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BasisAtFloorMemcpy(benchmark::State& state) {
    const VezModel& m = shared_model();
    const Eigen::Index rows = 3 * state.range(0);
    for (auto _ : state) {
        Eigen::MatrixXd id(rows, kVezIdentity), ex(rows, kVezExpression);
        std::memcpy(id.data(), m.id_basis.data(), size_t(id.size()) * sizeof(double));
        std::memcpy(ex.data(), m.expr_basis.data(), size_t(ex.size()) * sizeof(double));
        benchmark::DoNotOptimize(ex.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * rows * (kVezIdentity + kVezExpression) * 8);
}
BENCHMARK(BM_BasisAtFloorMemcpy)->Arg(3400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ForwardWholeMesh(benchmark::State& state) {
    const VezModel& m = shared_model();
    const Eigen::VectorXd id = random_vec(kVezIdentity, 10);
    Eigen::VectorXd ex = random_vec(kVezExpression, 11);
    Eigen::MatrixXd rot = Eigen::MatrixXd::Constant(4, 3, 0.05);
    for (auto _ : state) {
        ex(0) += 1e-6;
        VezModel::MatX3d p = m.forward(id, ex, rot, Eigen::Vector3d(0.01, 0, 0));
        benchmark::DoNotOptimize(p.data());
    }
}
BENCHMARK(BM_ForwardWholeMesh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

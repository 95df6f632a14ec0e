// Solver benchmarks: the weak-perspective fit's Gram step (its real flops)
// against a GEMM of the same shape, row-only posing in the perspective joint
// fit, the eliminated against the dense weak-perspective identity solve on
// one core and on all, and identity fit scaling with the worker count.
#include "model/vez_model.h"
#include "solve/frame_fits.h"
#include "solve/identity_fits.h"
#include "solve/projection.h"
#include "model/rotation.h"
#include "solve/solver_detail.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace kx2;

const VezModel* bench_model() {
  static std::unique_ptr<VezModel> m = [] {
    const char* d = std::getenv("KX2_FIXTURE_DIR");
    const std::string path = std::string(d ? d : KX2_BENCH_FIXTURE_DIR) + "/vez_head.npz";
    auto p = std::make_unique<VezModel>();
    if (!p->load(path)) {
      std::fprintf(stderr, "bench_solve: cannot load %s\n", path.c_str());
      p.reset();
    }
    return p;
  }();
  return m.get();
}

std::vector<double> coeffs(int n, double sigma, std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v) x = g(rng);
  return v;
}

std::vector<int32_t> skin_rows(int n, std::mt19937& rng) {
  std::vector<int32_t> all(50 * 251);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int32_t>(i);
  std::shuffle(all.begin(), all.end(), rng);
  if (n > static_cast<int>(all.size())) {
    // Dense correspondences repeat vertices; so may we.
    while (static_cast<int>(all.size()) < n) all.push_back(all[all.size() % 12550]);
  }
  all.resize(static_cast<size_t>(n));
  return all;
}

struct Frame {
  std::vector<int32_t> verts;
  Eigen::MatrixXd weak, persp;
  CameraK K{1500, 1500, 960, 540};
};

Frame make_frame(const VezModel& m, const std::vector<double>& id, int rows, unsigned seed) {
  std::mt19937 rng(seed);
  Frame f;
  f.verts = skin_rows(rows, rng);
  const std::vector<double> ex = coeffs(kVezExpression, 0.3, rng);
  const Eigen::VectorXd idv = Eigen::Map<const Eigen::VectorXd>(id.data(), kVezIdentity);
  const Eigen::VectorXd exv = Eigen::Map<const Eigen::VectorXd>(ex.data(), kVezExpression);
  const Eigen::MatrixXd X = m.posed_vertices_at(f.verts, idv, exv);
  const Eigen::Matrix3d R = rodrigues(Eigen::Vector3d(0.1, 0.3 * std::sin(seed), 0.05));
  f.weak = 1600.0 * X * R.topRows<2>().transpose();
  f.weak.col(0).array() += 900;
  f.weak.col(1).array() += 500;
  Eigen::MatrixXd Xc;
  project(f.K, R, Eigen::Vector3d(0.0, -0.1, 1.2), X, f.persp, Xc);
  return f;
}

// ---- Gram step against an Eigen GEMM peak -----------------------------------------

void BM_EigenGemmPeak(benchmark::State& st) {
  const Eigen::Index n = st.range(0);
  const Eigen::MatrixXd A = Eigen::MatrixXd::Random(n, n), B = Eigen::MatrixXd::Random(n, n);
  Eigen::MatrixXd C(n, n);
  for (auto _ : st) {
    C.noalias() = A * B;
    benchmark::DoNotOptimize(C.data());
  }
  st.counters["GFLOPS"] = benchmark::Counter(2.0 * n * n * n * st.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EigenGemmPeak)->Arg(383)->Arg(1024)->Unit(benchmark::kMillisecond);

// Thread CPU seconds of the best of a few runs of fn: on a shared machine the
// wall clock counts other processes' time too, and the rates beside it are
// per CPU second as well.
template <class Fn>
double best_seconds(int runs, Fn&& fn) {
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const double t0 = now();
    fn();
    best = std::min(best, now() - t0);
  }
  return best;
}

// The Gram step forms the nine K x K blocks of W^T W for three n x K blocks:
// three symmetric rank updates (n K (K + 1) flops each) and three full
// products (2 n K^2 each), about 9 n K^2 in all. Its rate is compared with a
// GEMM of the same shape (K x n by n x K) in the same binary.
void BM_WeakGramStep(benchmark::State& st) {
  const Eigen::Index n = st.range(0), K = kVezExpression;
  Eigen::MatrixXd W[3] = {Eigen::MatrixXd::Random(n, K), Eigen::MatrixXd::Random(n, K), Eigen::MatrixXd::Random(n, K)};
  Eigen::MatrixXd G[3][3];
  Eigen::MatrixXd C(K, K);
  const double gemm_flops = 2.0 * double(n) * K * K;
  const double gemm_rate = gemm_flops / best_seconds(7, [&] {
    C.noalias() = W[0].transpose() * W[1];
    benchmark::DoNotOptimize(C.data());
  });
  for (auto _ : st) {
    solver_detail::expression_gram_blocks(W, G);
    benchmark::DoNotOptimize(G[2][2].data());
  }
  const double flops = 3.0 * double(n) * K * (K + 1) + 6.0 * double(n) * K * K;
  st.counters["GFLOPS"] = benchmark::Counter(flops * st.iterations() / 1e9, benchmark::Counter::kIsRate);
  st.counters["GEMM_GFLOPS"] = gemm_rate / 1e9;
  st.counters["of_GEMM"] = benchmark::Counter(flops * st.iterations() / gemm_rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WeakGramStep)->Arg(300)->Arg(1300)->Arg(6000)->Unit(benchmark::kMillisecond);

// The fit's Gram step as it runs: the same nine blocks from one single-precision
// symmetric rank update of the stacked 3K x n planes (9 n K^2 flops as above,
// counted as such so that the rates compare).
void BM_WeakStackedGram(benchmark::State& st) {
  const Eigen::Index n = st.range(0), K3 = 3 * kVezExpression;
  const Eigen::MatrixXf S = Eigen::MatrixXf::Random(K3, n);
  Eigen::MatrixXf G(K3, K3);
  for (auto _ : st) {
    solver_detail::stacked_gram(S.data(), K3, n, G.data());
    benchmark::DoNotOptimize(G.data());
  }
  const double K = kVezExpression;
  const double flops = 3.0 * double(n) * K * (K + 1) + 6.0 * double(n) * K * K;
  st.counters["GFLOPS"] = benchmark::Counter(flops * st.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WeakStackedGram)->Arg(300)->Arg(1300)->Arg(3300)->Arg(6000)->Unit(benchmark::kMillisecond);

void BM_WeakFrameFit(benchmark::State& st) {
  const VezModel* m = bench_model();
  if (!m) return st.SkipWithError("no model");
  std::mt19937 rng(1);
  const std::vector<double> id = coeffs(kVezIdentity, 1.0, rng);
  const Frame f = make_frame(*m, id, static_cast<int>(st.range(0)), 2);
  SolverConfig cfg;
  for (auto _ : st) benchmark::DoNotOptimize(fit_expr_pose_joints(*m, f.verts, f.weak, id, cfg).rms.data());
}
BENCHMARK(BM_WeakFrameFit)->Arg(300)->Arg(1300)->Arg(3300)->Arg(6000)->Unit(benchmark::kMillisecond);

// ---- perspective joint fit: whole-mesh posing against row posing -------------------

void BM_PerspJointFit(benchmark::State& st) {
  const VezModel* m = bench_model();
  if (!m) return st.SkipWithError("no model");
  std::mt19937 rng(3);
  const std::vector<double> id = coeffs(kVezIdentity, 1.0, rng);
  const Frame f = make_frame(*m, id, static_cast<int>(st.range(0)), 4);
  solver_detail::set_persp_full_mesh_posing(st.range(1) != 0);
  SolverConfig cfg;
  for (auto _ : st)
    benchmark::DoNotOptimize(fit_expr_pose_joints_persp(*m, f.verts, f.persp, id, f.K, cfg).rms.data());
  solver_detail::set_persp_full_mesh_posing(false);
}
BENCHMARK(BM_PerspJointFit)
    ->ArgNames({"rows", "full_mesh"})
    ->Args({300, 1})
    ->Args({300, 0})
    ->Args({1300, 1})
    ->Args({1300, 0})
    ->Unit(benchmark::kMillisecond);

// ---- identity fits --------------------------------------------------------------------

struct Clip {
  std::vector<double> id;
  std::vector<std::vector<int32_t>> verts;
  std::vector<Eigen::MatrixXd> weak, persp;
  std::vector<CameraK> cams;
};

Clip make_clip(const VezModel& m, int frames, int rows) {
  std::mt19937 rng(5);
  Clip c;
  c.id = coeffs(kVezIdentity, 1.0, rng);
  for (int i = 0; i < frames; ++i) {
    Frame f = make_frame(m, c.id, rows, 10 + static_cast<unsigned>(i));
    c.verts.push_back(f.verts);
    c.weak.push_back(f.weak);
    c.persp.push_back(f.persp);
    c.cams.push_back(f.K);
  }
  return c;
}

// Dense against eliminated identity solve, each on one worker and on all.
void BM_WeakIdentityFit(benchmark::State& st) {
  const VezModel* m = bench_model();
  if (!m) return st.SkipWithError("no model");
  const Clip c = make_clip(*m, static_cast<int>(st.range(0)), 400);
  solver_detail::set_weak_identity_dense_solve(st.range(1) != 0);
  set_identity_fit_threads(static_cast<int32_t>(st.range(2)));
  for (auto _ : st)
    benchmark::DoNotOptimize(fit_joint_weak_persp(*m, c.verts, c.weak, nullptr, 8, 0.3, 0.3).identity.data());
  solver_detail::set_weak_identity_dense_solve(false);
  set_identity_fit_threads(0);
  st.SetLabel(std::string(st.range(1) ? "dense" : "eliminated") + (st.range(2) == 1 ? ", one core" : ", all cores"));
}
void IdentityArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"frames", "dense", "threads"});
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads : {1, all})
    for (int frames : {3, 10})
      for (int dense : {1, 0}) b->Args({frames, dense, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_WeakIdentityFit)->Apply(IdentityArgs);

// The identity stage of a 1080p Dense (A1) orthographic Analyze: three
// keyframes of ~3,400 rows each, eight iterations, the default workers.
void BM_WeakIdentityFitAnalyze(benchmark::State& st) {
  const VezModel* m = bench_model();
  if (!m) return st.SkipWithError("no model");
  const Clip c = make_clip(*m, 3, static_cast<int>(st.range(0)));
  for (auto _ : st)
    benchmark::DoNotOptimize(fit_joint_weak_persp(*m, c.verts, c.weak, nullptr, 8, 30.0, 30.0).identity.data());
}
BENCHMARK(BM_WeakIdentityFitAnalyze)->Arg(3400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdentityFitThreads(benchmark::State& st) {
  const VezModel* m = bench_model();
  if (!m) return st.SkipWithError("no model");
  const Clip c = make_clip(*m, 8, 700);
  set_identity_fit_threads(static_cast<int32_t>(st.range(1)));
  for (auto _ : st) {
    if (st.range(0) == 0) {
      benchmark::DoNotOptimize(fit_joint_weak_persp(*m, c.verts, c.weak, nullptr, 4, 0.3, 0.3).identity.data());
    } else {
      benchmark::DoNotOptimize(
          fit_joint_persp(*m, c.verts, c.persp, c.cams, nullptr, 4, 0.3, 0.3, 6).identity.data());
    }
  }
  set_identity_fit_threads(0);
}
BENCHMARK(BM_IdentityFitThreads)
    ->ArgNames({"persp", "threads"})
    ->Args({0, 2})
    ->Args({0, 8})
    ->Args({1, 2})
    ->Args({1, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

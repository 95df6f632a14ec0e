/*
 * Times bundle smoothing of poses, smoothing of expression coefficients and pose dejittering on
 * synthetic sequences. noisy_clip supplies the two pose benchmarks, while the expression benchmark
 * draws its own coefficients. Inputs are made before the timing loop from fixed seeds, and each
 * iteration works on a fresh copy, so no pass starts from already smoothed data; the copy is part
 * of the measured time.
 */
#include "model/rotation.h"
#include "solve/sequence/dejitter.h"
#include "solve/sequence/frame_information.h"
#include "solve/sequence/smooth_joints_expr.h"
#include "solve/sequence/smooth_pose_bundle.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

struct Clip {
  std::vector<kx2::TemporalPose> poses;
  std::vector<kx2::Matrix6d> infos;
};

// poses and infos stay parallel: entry k of each describes frame k. One point set P serves all the
// frames.
Clip noisy_clip(int n) {
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  Eigen::MatrixXd P(40, 3);
  for (Eigen::Index i = 0; i < P.size(); ++i) P.data()[i] = u(rng);
  Clip c;
  for (int k = 0; k < n; ++k) {
    kx2::TemporalPose p;
    const Eigen::Matrix3d R = kx2::rodrigues(Eigen::Vector3d(0.01 * g(rng), 0.002 * k + 0.01 * g(rng), 0.01 * g(rng)));
    kx2::rotation_to_row_major(R, p.rotation);
    // A slow drift under noise: at k = 100 the first component centres on 500 + 50 = 550. The
    // exponential keeps the third positive, and one standard deviation moves it by about 6 in
    // 1500.
    p.translation = {500 + 0.5 * k + g(rng), 300 + g(rng), 1500 * std::exp(0.004 * g(rng))};
    c.poses.push_back(p);
    c.infos.push_back(kx2::frame_information(P, nullptr, p.translation[2], R, 1e-9));
  }
  return c;
}

void BM_BundleSmooth(benchmark::State& st) {
  const Clip c = noisy_clip(static_cast<int>(st.range(0)));
  // The second argument picks the solver: 0 is dense, 1 is sparse.
  const auto solver = st.range(1) ? kx2::TemporalLinearSolver::Sparse : kx2::TemporalLinearSolver::Dense;
  for (auto _ : st) {
    std::vector<kx2::TemporalPose> p = c.poses;
    kx2::bundle_smooth(p, c.infos, {}, 10.0, nullptr, solver, {});
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_BundleSmooth)->ArgsProduct({{100, 400}, {0, 1}})->Unit(benchmark::kMillisecond);
// The 2000-frame clip runs with the sparse solver only.
BENCHMARK(BM_BundleSmooth)->Args({2000, 1})->Unit(benchmark::kMillisecond);

void BM_ExpressionSmooth(benchmark::State& st) {
  std::mt19937 rng(2);
  std::normal_distribution<double> g(0.0, 0.3);
  // With the registered argument this is 120 frames of 383 coefficients, 45,960 values.
  std::vector<std::vector<double>> e(static_cast<size_t>(st.range(0)), std::vector<double>(383));
  for (auto& v : e)
    for (double& x : v) x = g(rng);
  for (auto _ : st) {
    auto w = e;
    kx2::smooth_expression_coeffs(w, 5.0);
    benchmark::DoNotOptimize(w.data());
  }
}
BENCHMARK(BM_ExpressionSmooth)->Arg(120)->Unit(benchmark::kMillisecond);

void BM_Dejitter(benchmark::State& st) {
  const Clip c = noisy_clip(1000);
  std::vector<kx2::SolveFrame> frames(c.poses.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    frames[k].solved = true;
    frames[k].result.R = c.poses[k].rotation;
    frames[k].result.t = c.poses[k].translation;
    // The joints are the same in every frame, so only rotation and translation carry noise.
    frames[k].result.joints.assign(12, 0.01);
  }
  for (auto _ : st) {
    auto f = frames;
    benchmark::DoNotOptimize(kx2::dejitter_pose(f, kx2::DejitterConfig{}, {}));
  }
}
BENCHMARK(BM_Dejitter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

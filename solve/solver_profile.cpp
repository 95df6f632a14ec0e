/*
 * Accumulates stage times and work counts in one process-wide set of atomics and turns them into a
 * report. Fits on different threads add to the counters; a snapshot copies them into a plain
 * struct in milliseconds, and the formatter reads only that struct. Nothing locks the set as a
 * whole, so a snapshot or reset taken while fits run can mix values from either side of an update.
 */
#include "solve/solver_profile.h"

#include <atomic>
#include <cstdio>

namespace kx2 {

namespace {

struct ProfileCounters {
  std::atomic<int64_t> stage_ns[kSolverStageCount];
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> iters{0};
  std::atomic<uint32_t> gram_splits{0};
  std::atomic<int64_t> rows{0};
  ProfileCounters() {
    // Before C++20 a default-constructed atomic holds no defined value, so the array needs
    // explicit stores.
    for (auto& s : stage_ns) s.store(0);
  }
};

ProfileCounters g_prof;

}  // namespace

// Counters are cleared one by one: a call recorded between the calls and rows exchanges leaves
// calls at 1 and rows at 0.
void solver_profile_reset() {
  for (auto& s : g_prof.stage_ns) s.exchange(0);
  g_prof.calls.exchange(0);
  g_prof.iters.exchange(0);
  g_prof.gram_splits.exchange(0);
  g_prof.rows.exchange(0);
}

SolverProfile solver_profile_snapshot() {
  SolverProfile p;
  // Entry i must match stage i of SolverStage; solver_profile_string repeats this order.
  double* ms[kSolverStageCount] = {&p.bind_rows_ms, &p.artic_ms,     &p.pose_ms,       &p.expr_gram_ms,
                                   &p.expr_build_ms, &p.expr_gtg_ms, &p.expr_solve_ms, &p.joint_jac_ms,
                                   &p.joint_solve_ms, &p.err_ms};
  for (int i = 0; i < kSolverStageCount; ++i) {
    *ms[i] = static_cast<double>(g_prof.stage_ns[i].load()) / 1e6;
  }
  p.calls = g_prof.calls.load();
  p.iters = g_prof.iters.load();
  p.gram_splits = static_cast<int32_t>(g_prof.gram_splits.load());
  p.rows = g_prof.rows.load();
  return p;
}

std::string solver_profile_string(const SolverProfile& p) {
  const double st[kSolverStageCount] = {p.bind_rows_ms, p.artic_ms,     p.pose_ms,       p.expr_gram_ms,
                                        p.expr_build_ms, p.expr_gtg_ms, p.expr_solve_ms, p.joint_jac_ms,
                                        p.joint_solve_ms, p.err_ms};
  double total = 0.0;
  for (double v : st) total += v;
  // The floor keeps the shares finite, so an empty profile prints 0%.
  if (total < 1e-9) total = 1e-9;
  const double mean_rows = p.calls ? static_cast<double>(p.rows) / static_cast<double>(p.calls) : 0.0;
  // Operations per nanosecond equal GFLOPS: 1000 rows in 10 ms give 1.76e9 / 1e7 = 176.
  const double gflops =
      p.expr_gram_ms > 0.0 ? static_cast<double>(p.rows) * 12.0 * 383.0 * 383.0 / (p.expr_gram_ms * 1e6) : 0.0;
  double sh[kSolverStageCount];
  for (int i = 0; i < kSolverStageCount; ++i) sh[i] = 100.0 * st[i] / total;
  char buf[640];
  std::snprintf(buf, sizeof buf,
                "fit_expr_pose_joints %lld call(s), %lld iter(s), %.0f ms thread-time (Eigen threads %d, mean rows "
                "%.0f, gram split %d, gram %.1f GFLOPS): bind-rows %.0f%% (%.0f ms), artic %.0f%% (%.0f), pose "
                "%.0f%% (%.0f), expr-gram %.0f%% (%.0f), expr-build %.0f%% (%.0f), expr-GtG %.0f%% (%.0f), "
                "expr-solve %.0f%% (%.0f), joint-jac %.0f%% (%.0f), joint-solve %.0f%% (%.0f), err %.0f%% (%.0f)",
                static_cast<long long>(p.calls), static_cast<long long>(p.iters), total, 1, mean_rows,
                static_cast<int>(p.gram_splits), gflops, sh[0], st[0], sh[1], st[1], sh[2], st[2], sh[3], st[3], sh[4],
                st[4], sh[5], st[5], sh[6], st[6], sh[7], st[7], sh[8], st[8], sh[9], st[9]);
  return std::string(buf);
}

void solver_set_no_split(bool) {}

void solver_profile_add_ns(int stage, int64_t ns) {
  // Relaxed order suffices because the counters are sums that publish no other data.
  if (stage >= 0 && stage < kSolverStageCount) g_prof.stage_ns[stage].fetch_add(ns, std::memory_order_relaxed);
}

void solver_profile_add_call(int64_t rows) {
  g_prof.calls.fetch_add(1, std::memory_order_relaxed);
  g_prof.rows.fetch_add(rows, std::memory_order_relaxed);
}

void solver_profile_add_iter() { g_prof.iters.fetch_add(1, std::memory_order_relaxed); }

}  // namespace kx2

// Internals of the fits shared between the solver's own sources and its
// tests. Not for use outside solve/ and tests/solve/.
#pragma once

#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <vector>

namespace kx2 {

struct VezModel;

namespace solver_detail {

// Double-precision expression normal equations, added into A and b in
// chunks of at most 128 rows.
void accumulate_expr_normal(const CameraK& K, const Eigen::Matrix3d& R, const Eigen::MatrixXd& Xc,
                            const Eigen::MatrixXd& proj, const Eigen::MatrixXd& targets, const Eigen::MatrixXd& B,
                            const Eigen::VectorXd* w, Eigen::MatrixXd& A, Eigen::VectorXd& b);

// Gram blocks G[a][b] = W[a]^T W[b] of the three weighted expression planes
// (six products, three transposes).
void expression_gram_blocks(const Eigen::MatrixXd (&W)[3], Eigen::MatrixXd (&G)[3][3]);

// Gram matrix S S^T (rows x rows, both triangles) of a column-major rows x n
// single-precision matrix S: one symmetric rank update over every block.
void stacked_gram(const float* planes, Eigen::Index rows, Eigen::Index n, float* gram);

// Column cuts 0 = c_0 < c_1 < .. = rows splitting the lower triangle of a
// rows x rows Gram matrix into at most `parts` panels of about equal work,
// each cut on a multiple of 24 columns (the product kernel's row block).
std::vector<Eigen::Index> gram_panels(Eigen::Index rows, int parts);

// Work shares of several rows x rows Gram matrices at once: task t runs the
// panels tasks[t], each panel [c0, c1) of matrix `matrix`. work[i] is matrix
// i's weight (its depth); the tasks take about equal shares of the summed
// work, at most `parts` of them, each cut on a multiple of 24 columns as in
// gram_panels, so that together they give each matrix exactly. A task may
// end one matrix and begin the next.
struct GramPanel {
  int32_t matrix = 0;
  Eigen::Index c0 = 0, c1 = 0;
};
std::vector<std::vector<GramPanel>> gram_tasks(Eigen::Index rows, const std::vector<double>& work, int parts);

// Panel [c0, c1) of stacked_gram: columns c0..c1 of the lower triangle (the
// diagonal block by a rank update, the rows below by a product) and their
// mirror, rows c0..c1 of the upper triangle. Panels of one matrix write
// disjoint elements, so they may run on different threads; together they
// give what stacked_gram gives.
void stacked_gram_panel(const float* planes, Eigen::Index rows, Eigen::Index n, Eigen::Index c0, Eigen::Index c1,
                        float* gram);

// Joint Jacobian from bind-pose rows V (n x 3); rows null = vertex i per row i.
Eigen::MatrixXd joint_pose_jacobian_rows_impl(const VezModel& model, const Eigen::VectorXd& identity,
                                              const Eigen::MatrixXd& joints, const std::vector<int32_t>& free_joints,
                                              const Eigen::MatrixXd& V, const std::vector<int32_t>* rows);

// Cleaned copy of a row set: rows whose vertex is off the model, whose target
// is not finite or whose weight is not finite or negative are dropped; the
// optional pose flags follow their rows.
struct CleanRows {
  std::vector<int32_t> vertices;
  Eigen::MatrixXd targets;
  Eigen::VectorXd weights;  // empty without weights
  std::vector<bool> pose;   // empty without pose flags
  bool usable = false;      // at least one row and (with weights) a positive sum
};
CleanRows clean_rows(const std::vector<int32_t>& vertices, const Eigen::MatrixXd& targets,
                     const std::vector<double>* weights, const std::vector<bool>* pose_rows, int32_t vertex_count);

// Runs body(frame, worker) for every frame on frame_worker_count(count)
// workers taking indices from one atomic counter; with no more frames than
// workers worker w runs frame w. A worker's exception is rethrown on the
// calling thread after the join.
void parallel_for_frames(int32_t count, const std::function<void(int32_t, int32_t)>& body);
// count when there are no more frames than threads, else the fewest workers
// that finish count frames in as many rounds as the threads would.
int32_t frame_worker_count(int32_t count);

// Perspective joint fit: pose the whole mesh each iteration (the reference
// the row-only posing is checked against).
void set_persp_full_mesh_posing(bool on);
bool persp_full_mesh_posing();

// Weak-perspective identity fit: force the dense joint solve.
void set_weak_identity_dense_solve(bool on);
bool weak_identity_dense_solve();

bool all_finite(const std::vector<double>& v);

// RMS pixel distance between the projections P and the targets Q (n x 2),
// each row's square weighted by w (normalised to mean 1; null = all 1).
double weighted_rms(const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q, const Eigen::VectorXd* w);

}  // namespace solver_detail

// Number of worker threads of the identity fits; 0 (the default) follows the
// hardware thread count.
void set_identity_fit_threads(int32_t threads);
int32_t identity_fit_threads();

}  // namespace kx2

/*
 * Forms J^T J and J^T r of a perspective fit in float and widens the results to double. Basis
 * planes are rotated into camera axes, then scaled row by row with the projection's derivatives to
 * give one Jacobian for u and one for v, and the products of the two are summed. Both public fits
 * follow this path, and the joint one runs it for two bases that share the same derivatives and
 * residuals. The process-wide switch only records a choice: neither fit reads it.
 */
#include "solve/single_precision_normal_eq.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kx2 {

namespace {

// Relaxed access is enough because the flag publishes no other data.
std::atomic<bool> g_fast_gemm{true};

struct RotatedPlanes {
  Eigen::MatrixXf x, y, z;
};

RotatedPlanes rotate_planes(const Eigen::Matrix3f& R, const BasisPlanes& p) {
  RotatedPlanes o;
  o.x.noalias() = R(0, 0) * p.x + R(0, 1) * p.y + R(0, 2) * p.z;
  o.y.noalias() = R(1, 0) * p.x + R(1, 1) * p.y + R(1, 2) * p.z;
  o.z.noalias() = R(2, 0) * p.x + R(2, 1) * p.y + R(2, 2) * p.z;
  return o;
}

// The nonzero entries of the 2x3 projection derivative per row: a = du/dX, b = du/dZ, c = dv/dY, d
// = dv/dZ, each times the row's scale.
struct DprojCoeff {
  Eigen::VectorXf a, b, c, d;
};

// With fx = 1000, X = 0.1, depth 2 and no scale, a is 500 and b is -1000 * 0.1 / 4 = -25. A scale
// vector of the wrong length is ignored and counts as 1 for each row.
DprojCoeff dproj_coeff(const CameraK& K, const Eigen::MatrixXd& Xc, const Eigen::VectorXf* scale) {
  const Eigen::Index n = Xc.rows();
  const bool use_scale = scale && scale->size() == n;
  DprojCoeff k;
  k.a.resize(n);
  k.b.resize(n);
  k.c.resize(n);
  k.d.resize(n);
  const float fx = static_cast<float>(K.fx), fy = static_cast<float>(K.fy);
  for (Eigen::Index i = 0; i < n; ++i) {
    const float X = static_cast<float>(Xc(i, 0));
    const float Y = static_cast<float>(Xc(i, 1));
    const float iz = 1.0f / static_cast<float>(Xc(i, 2));
    const float s = use_scale ? (*scale)(i) : 1.0f;
    k.a(i) = s * fx * iz;
    k.b(i) = -s * fx * X * iz * iz;
    k.c(i) = s * fy * iz;
    k.d(i) = -s * fy * Y * iz * iz;
  }
  return k;
}

// Since du/dY and dv/dX are zero, two diagonal products per Jacobian do the work of a 2x3 product
// for each vertex.
void apply_dproj(const DprojCoeff& k, const RotatedPlanes& P, Eigen::MatrixXf& Ju, Eigen::MatrixXf& Jv) {
  Ju.noalias() = k.a.asDiagonal() * P.x;
  Ju.noalias() += k.b.asDiagonal() * P.z;
  Jv.noalias() = k.c.asDiagonal() * P.y;
  Jv.noalias() += k.d.asDiagonal() * P.z;
}

void residuals(const Eigen::MatrixXd& proj, const Eigen::MatrixXd& targets, const Eigen::VectorXf* scale,
               Eigen::VectorXf& ru, Eigen::VectorXf& rv) {
  const Eigen::Index n = proj.rows();
  const bool use_scale = scale && scale->size() == n;
  ru.resize(n);
  rv.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const float s = use_scale ? (*scale)(i) : 1.0f;
    ru(i) = s * static_cast<float>(targets(i, 0) - proj(i, 0));
    rv(i) = s * static_cast<float>(targets(i, 1) - proj(i, 1));
  }
}

}  // namespace

void set_fast_persp_gemm(bool on) { g_fast_gemm.store(on, std::memory_order_relaxed); }
bool fast_persp_gemm_enabled() { return g_fast_gemm.load(std::memory_order_relaxed); }
const char* persp_gemm_backend() {
  return fast_persp_gemm_enabled() ? "fp32-cpu (perspgpu einsum)" : "fp64-tiled";
}

// Leftover rows are dropped: 7 rows give n = 2. With fewer than 3 rows the planes keep what they
// held before.
void BasisPlanes::from_interleaved(const Eigen::MatrixXd& slice) {
  const Eigen::Index n = slice.rows() / 3;
  if (n < 1) return;
  const Eigen::Index K = slice.cols();
  x.resize(n, K);
  y.resize(n, K);
  z.resize(n, K);
  for (Eigen::Index k = 0; k < K; ++k) {
    for (Eigen::Index i = 0; i < n; ++i) {
      x(i, k) = static_cast<float>(slice(3 * i, k));
      y(i, k) = static_cast<float>(slice(3 * i + 1, k));
      z(i, k) = static_cast<float>(slice(3 * i + 2, k));
    }
  }
}

// The square root of each weight scales both the Jacobian row and the residual, so the products
// carry the weight once: weight 4 becomes scale 2. Negative weights count as 0.
void expr_normal_eq(const CameraK& K, const Eigen::Matrix3d& R, const Eigen::MatrixXd& Xc,
                    const Eigen::MatrixXd& proj, const Eigen::MatrixXd& targets, const BasisPlanes& planes,
                    const std::vector<double>* weights, Eigen::MatrixXd& H, Eigen::VectorXd& g) {
  const Eigen::Matrix3f Rf = R.cast<float>();
  const RotatedPlanes P = rotate_planes(Rf, planes);
  Eigen::VectorXf scale;
  const Eigen::VectorXf* sp = nullptr;
  if (weights) {
    scale.resize(static_cast<Eigen::Index>(weights->size()));
    for (size_t i = 0; i < weights->size(); ++i) scale(static_cast<Eigen::Index>(i)) = static_cast<float>(std::sqrt(std::max((*weights)[i], 0.0)));
    sp = &scale;
  }
  const DprojCoeff k = dproj_coeff(K, Xc, sp);
  Eigen::MatrixXf Ju, Jv;
  apply_dproj(k, P, Ju, Jv);
  Eigen::VectorXf ru, rv;
  residuals(proj, targets, sp, ru, rv);
  const Eigen::Index Kc = planes.x.cols();
  Eigen::MatrixXf Hf(Kc, Kc);
  Hf.noalias() = Ju.transpose() * Ju;
  Hf.noalias() += Jv.transpose() * Jv;
  Eigen::VectorXf gf(Kc);
  gf.noalias() = Ju.transpose() * ru;
  gf.noalias() += Jv.transpose() * rv;
  H = Hf.cast<double>();
  g = gf.cast<double>();
}

// row_scale multiplies the rows directly, without a root, so a scale of 2 counts as weight 4. This
// differs from the weights of expr_normal_eq.
JointNormalEq joint_normal_eq(const CameraK& K, const Eigen::Matrix3d& R, const Eigen::MatrixXd& Xc,
                              const Eigen::MatrixXd& proj, const Eigen::MatrixXd& targets, const BasisPlanes& A,
                              const BasisPlanes& B, const Eigen::VectorXd& row_scale) {
  const Eigen::Matrix3f Rf = R.cast<float>();
  const RotatedPlanes PA = rotate_planes(Rf, A);
  const RotatedPlanes PB = rotate_planes(Rf, B);
  Eigen::VectorXf scale;
  const Eigen::VectorXf* sp = nullptr;
  if (row_scale.size() == Xc.rows()) {
    scale = row_scale.cast<float>();
    sp = &scale;
  }
  const DprojCoeff k = dproj_coeff(K, Xc, sp);
  Eigen::MatrixXf JuA, JvA, JuB, JvB;
  apply_dproj(k, PA, JuA, JvA);
  apply_dproj(k, PB, JuB, JvB);
  Eigen::VectorXf ru, rv;
  residuals(proj, targets, sp, ru, rv);
  JointNormalEq o;
  Eigen::MatrixXf m;
  m.noalias() = JuA.transpose() * JuA;
  m.noalias() += JvA.transpose() * JvA;
  o.identity_block = m.cast<double>();
  // m is reused for blocks of different shapes: the plain assignment resizes it, and only then may
  // the v part be added. The expression-identity block is the transpose of this one and is not
  // formed.
  m.noalias() = JuA.transpose() * JuB;
  m.noalias() += JvA.transpose() * JvB;
  o.cross_block = m.cast<double>();
  m.noalias() = JuB.transpose() * JuB;
  m.noalias() += JvB.transpose() * JvB;
  o.expression_block = m.cast<double>();
  Eigen::VectorXf v;
  v.noalias() = JuA.transpose() * ru;
  v.noalias() += JvA.transpose() * rv;
  o.identity_gradient = v.cast<double>();
  v.noalias() = JuB.transpose() * ru;
  v.noalias() += JvB.transpose() * rv;
  o.expression_gradient = v.cast<double>();
  return o;
}

}  // namespace kx2

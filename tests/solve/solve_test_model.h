// The synthetic full-size head shared by the solver tests, loaded once per
// test executable, and a scene generator with known answers.
#pragma once

#include "model/vez_model.h"
#include "solve/projection.h"
#include "model/rotation.h"
#include "solve/solver_records.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kx2test {

// Gives the solver tests one shared head model and the tools to make and judge problems with known
// answers. A test can draw coefficients, pose the head with them, keep the rows of some vertices,
// add noise, and measure how far a solution lies from the true values. The model is loaded on the
// first call and then kept, while the random helpers advance the caller's generator, so the order
// of their calls decides the data.
inline const kx2::VezModel& solve_model() {
  static std::unique_ptr<kx2::VezModel> model = [] {
    const char* d = std::getenv("KX2_FIXTURE_DIR");
    const std::string path = std::string(d ? d : "fixtures") + "/vez_head.npz";
    auto m = std::make_unique<kx2::VezModel>();
    if (!m->load(path)) m.reset();
    return m;
  }();
  if (!model) {
    // ADD_FAILURE does not stop the test and a reference must be returned, so the caller goes on
    // with an empty model, already marked as failed.
    ADD_FAILURE() << "synthetic head missing: build kx2_fixture_vez";
    static kx2::VezModel empty;
    return empty;
  }
  return *model;
}

inline std::vector<double> random_coeffs(int n, double sigma, std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v) x = g(rng);
  return v;
}

// Distinct skin vertices (the outer surface), spread over the head and neck.
inline std::vector<int32_t> skin_vertices(int n, std::mt19937& rng) {
  std::vector<int32_t> all(50 * 251);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int32_t>(i);
  std::shuffle(all.begin(), all.end(), rng);
  // Cutting after the shuffle keeps the indices distinct, as long as n is at most 12550 (50 *
  // 251).
  all.resize(static_cast<size_t>(n));
  return all;
}

inline Eigen::VectorXd as_eigen(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Posed model-space positions of the listed vertices.
inline Eigen::MatrixXd posed_rows(const kx2::VezModel& m, const std::vector<double>& id, const std::vector<double>& ex,
                                  const Eigen::MatrixXd& joints, const std::vector<int32_t>& verts) {
  const kx2::VezModel::MatX3d all = m.forward(as_eigen(id), as_eigen(ex), joints, Eigen::Vector3d::Zero());
  Eigen::MatrixXd out(static_cast<Eigen::Index>(verts.size()), 3);
  for (size_t i = 0; i < verts.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = all.row(verts[i]);
  return out;
}

inline void add_noise(Eigen::MatrixXd& q, double sigma, std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, sigma);
  for (Eigen::Index i = 0; i < q.size(); ++i) q.data()[i] += g(rng);
}

inline double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  // Vectors of different lengths give 1e300, so a tolerance check fails instead of passing on
  // their common part.
  return a.size() == b.size() ? m : 1e300;
}

inline double rms_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  // Differences of 3 and 4 give sqrt(25 / 2), about 3.54; empty input gives 1e300 rather than 0 /
  // 0.
  return a.size() == b.size() && !a.empty() ? std::sqrt(s / a.size()) : 1e300;
}

inline double rms_of(const std::vector<double>& a) { return rms_diff(a, std::vector<double>(a.size(), 0.0)); }

}  // namespace kx2test

// A short synthetic clip of the posed full-size head with known identity,
// expressions and poses, and what the pipelines' inputs would show of it:
// landmark rows, and stand-in dense maps (canonical coordinates at each
// visible vertex's pixel, a filled foreground and a depth map) of a 518 crop.
#pragma once

#include "inference/engine.h"
#include "pipeline_test_model.h"
#include "model/rotation.h"
#include "solve/kx2_sil_contain.h"
#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

namespace kx2test {

constexpr int kPlateW = 1280, kPlateH = 720;
const kx2::CameraK kPlateK{1500.0, 1500.0, 640.0, 360.0};

struct ClipTruth {
  std::vector<double> identity;
  std::vector<std::vector<double>> expression;
  std::vector<Eigen::Matrix3d> R;
  std::vector<Eigen::Vector3d> t;        // perspective: camera translation
  std::vector<Eigen::Vector3d> weak;     // weak perspective: tx, ty, s
  std::vector<kx2::VezModel::MatX3d> X;  // posed model-space vertices
};

inline ClipTruth make_clip(int n, unsigned seed, double id_sigma, double ex_sigma) {
  const kx2::VezModel& m = pipeline_model().model;
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  ClipTruth c;
  c.identity.resize(253);
  for (double& x : c.identity) x = id_sigma * g(rng);
  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(c.identity.data(), 253);
  const Eigen::Matrix3d flip = kx2::rodrigues(Eigen::Vector3d(M_PI, 0.0, 0.0));  // model y up, image y down
  for (int k = 0; k < n; ++k) {
    std::vector<double> ex(383);
    for (double& x : ex) x = ex_sigma * g(rng);
    c.expression.push_back(ex);
    const double a = double(k) / std::max(1, n - 1);
    c.R.push_back(flip * kx2::rodrigues(Eigen::Vector3d(0.08 * std::sin(3 * a), -0.3 + 0.5 * a, 0.05 * a)));
    c.t.push_back(Eigen::Vector3d(0.02 * a, 0.17 + 0.01 * a, 1.0 + 0.05 * a));
    c.weak.push_back(Eigen::Vector3d(600.0 + 30.0 * a, 380.0 - 10.0 * a, 1500.0 * (1.0 - 0.05 * a)));
    c.X.push_back(m.posed_vertices(id, Eigen::Map<const Eigen::VectorXd>(ex.data(), 383)));
  }
  return c;
}

inline Eigen::Vector2d project_persp(const ClipTruth& c, int k, const Eigen::Vector3d& X) {
  const Eigen::Vector3d C = c.R[size_t(k)] * X + c.t[size_t(k)];
  return {kPlateK.fx * C.x() / C.z() + kPlateK.cx, kPlateK.fy * C.y() / C.z() + kPlateK.cy};
}

// Skin vertices facing the camera (depth within 1 cm of the nearest in a
// coarse cell), perspective projection.
inline std::vector<int32_t> visible_skin(const ClipTruth& c, int k) {
  const int cell = 6;
  const int gw = kPlateW / cell + 1, gh = kPlateH / cell + 1;
  std::vector<double> zmin(size_t(gw) * gh, 1e30);
  std::vector<int32_t> cand;
  const auto& X = c.X[size_t(k)];
  auto cell_of = [&](const Eigen::Vector2d& p) -> long {
    const int cx = int(std::floor(p.x() / cell)), cy = int(std::floor(p.y() / cell));
    if (cx < 0 || cy < 0 || cx >= gw || cy >= gh) return -1;
    return long(cy) * gw + cx;
  };
  for (int v = 0; v < 50 * 251; ++v) {
    const Eigen::Vector3d C = c.R[size_t(k)] * X.row(v).transpose() + c.t[size_t(k)];
    const long q = cell_of(project_persp(c, k, X.row(v).transpose()));
    if (q < 0) continue;
    zmin[size_t(q)] = std::min(zmin[size_t(q)], C.z());
  }
  for (int v = 0; v < 50 * 251; ++v) {
    const Eigen::Vector3d C = c.R[size_t(k)] * X.row(v).transpose() + c.t[size_t(k)];
    const long q = cell_of(project_persp(c, k, X.row(v).transpose()));
    if (q >= 0 && C.z() < zmin[size_t(q)] + 0.01) cand.push_back(v);
  }
  return cand;
}

// Weak-perspective landmark rows of frame k on every third visible vertex.
inline std::vector<kx2::Correspondence> weak_rows(const ClipTruth& c, int k) {
  std::vector<kx2::Correspondence> rows;
  const std::vector<int32_t> vis = visible_skin(c, k);
  for (size_t i = 0; i < vis.size(); i += 3) {
    const Eigen::Vector3d P = c.R[size_t(k)] * c.X[size_t(k)].row(vis[i]).transpose();
    const Eigen::Vector3d& w = c.weak[size_t(k)];
    rows.push_back({vis[i], w.z() * P.x() + w.x(), w.z() * P.y() + w.y(), 1.0});
  }
  return rows;
}

// Weak-perspective image position of a model point in frame k.
inline Eigen::Vector2d project_weak(const ClipTruth& c, int k, const Eigen::Vector3d& X) {
  const Eigen::Vector3d P = c.R[size_t(k)] * X;
  const Eigen::Vector3d& w = c.weak[size_t(k)];
  return {w.z() * P.x() + w.x(), w.z() * P.y() + w.y()};
}

inline Eigen::Vector2d project_any(const ClipTruth& c, int k, const Eigen::Vector3d& X, bool weak) {
  return weak ? project_weak(c, k, X) : project_persp(c, k, X);
}

// Crop rectangle (side 518 plate pixels) around the head of frame k.
inline std::array<float, 4> crop_of(const ClipTruth& c, int k, bool weak = false) {
  const Eigen::Vector2d ctr = project_any(c, k, Eigen::Vector3d(0.0, 0.17, 0.0), weak);
  const float x0 = std::round(float(ctr.x()) - 259.f), y0 = std::round(float(ctr.y()) - 259.f);
  return {x0, y0, x0 + 518.f, y0 + 518.f};
}

// The dense network's answer for frame k: canonical template coordinates and
// high confidence at each visible vertex's pixel; a foreground and a depth
// map filled around them.
inline kx2::Kx2EngineResult dense_frame(const ClipTruth& c, int k, std::vector<float>* depth_out, bool weak = false) {
  const kx2::VezModel& m = pipeline_model().model;
  const int N = 518;
  const size_t P = size_t(N) * N;
  kx2::DensePrediction dp;
  dp.map_width = dp.map_height = N;
  dp.canonical.assign(3 * P, 0.0f);
  dp.confidence.assign(P, 1.0f);
  dp.mask.assign(P, 0.0f);
  std::vector<float> depth(P, 0.0f);
  std::vector<float> zbest(P, 1e30f);
  const std::array<float, 4> cr = crop_of(c, k, weak);
  const std::vector<int32_t> vis = visible_skin(c, k);
  for (size_t i = 0; i < vis.size(); ++i) {
    const int32_t v = vis[i];
    const Eigen::Vector3d X = c.X[size_t(k)].row(v).transpose();
    const Eigen::Vector2d u = project_any(c, k, X, weak);
    const long col = std::lround(u.x() - cr[0]), row = std::lround(u.y() - cr[1]);
    if (col < 0 || row < 0 || col >= N || row >= N) continue;
    const size_t p = size_t(row) * N + size_t(col);
    const float z = float((c.R[size_t(k)] * X + c.t[size_t(k)]).z());
    if (z < zbest[p]) {
      zbest[p] = z;
      // Every fourth vertex carries a trusted canonical point: enough rows,
      // and a quick solve.
      if (i % 4 == 0) {
        for (int d = 0; d < 3; ++d) dp.canonical[size_t(d) * P + p] = float(m.template_verts(v, d));
        dp.confidence[p] = 10.0f;
      }
    }
  }
  const int rad = 6;
  for (int r = 0; r < N; ++r)
    for (int col = 0; col < N; ++col) {
      const size_t p = size_t(r) * N + size_t(col);
      if (zbest[p] > 1e29f) continue;
      for (int dy = -rad; dy <= rad; ++dy)
        for (int dx = -rad; dx <= rad; ++dx) {
          const int rr = r + dy, cc = col + dx;
          if (rr < 0 || cc < 0 || rr >= N || cc >= N) continue;
          const size_t q = size_t(rr) * N + size_t(cc);
          dp.mask[q] = 1.0f;
          if (depth[q] == 0.0f || zbest[p] < depth[q]) depth[q] = zbest[p];
        }
    }
  kx2::Kx2EngineResult er;
  kx2::HeadBox hb;
  hb.x0 = cr[0] + 100;
  hb.y0 = cr[1] + 100;
  hb.x1 = cr[2] - 100;
  hb.y1 = cr[3] - 100;
  er.heads.push_back(hb);
  kx2::HeadCrop hc;
  hc.x0 = cr[0];
  hc.y0 = cr[1];
  hc.x1 = cr[2];
  hc.y1 = cr[3];
  hc.height = 518.f;
  er.crops.push_back(hc);
  er.predictions.push_back(std::move(dp));
  if (depth_out) *depth_out = std::move(depth);
  return er;
}

// Writes the silhouette head list (skin rows 25..49) as an int32 .npy file
// and loads it.
inline void load_test_sil_list() {
  if (kx2::sil_head_ready()) return;
  std::vector<int32_t> ids;
  for (int v = 25 * 251; v < 50 * 251; ++v) ids.push_back(v);
  std::string header = "{'descr': '<i4', 'fortran_order': False, 'shape': (" + std::to_string(ids.size()) + ",), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  const std::string path = ::testing::TempDir() + "/sil_head_vertices_test.npy";
  FILE* fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  std::fwrite(magic, 1, 8, fp);
  const uint16_t hl = uint16_t(header.size());
  const unsigned char len[2] = {uint8_t(hl & 0xff), uint8_t(hl >> 8)};
  std::fwrite(len, 1, 2, fp);
  std::fwrite(header.data(), 1, header.size(), fp);
  std::fwrite(ids.data(), sizeof(int32_t), ids.size(), fp);
  std::fclose(fp);
  std::string error;
  ASSERT_TRUE(kx2::load_sil_head_vertices(path, error)) << error;
}

}  // namespace kx2test

/*
 * Adds correspondence rows that pull model vertices projected outside a silhouette mask back to
 * the nearest mask pixel. One route, sil_augment, finds the nearest pixels itself by a flood fill.
 * The other takes the exact nearest-pixel maps of nearest_inside_edt, which must be built first at
 * the same mask size, and passes them to sil_contain_rows with a chosen vertex list. Both append
 * to the same three parallel arrays of ids, targets and weights. A separate vertex list is loaded
 * from a .npy file into shared state, and its ready flag should be checked before the list is
 * read.
 */
#include "solve/kx2_sil_contain.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>

namespace kx2 {

namespace {

std::mutex g_head_mutex;  // serialises loads
std::vector<int32_t> g_head_idx;
std::atomic<bool> g_head_ready{false};

// Largest silhouette list file we accept: far above any mesh's vertex count.
constexpr std::streamoff kMaxSilFileBytes = 64ll << 20;

// Grows the three arrays together with one common weight for the new rows. With nothing to add it
// returns before touching them, so even an empty weight array stays empty.
void append_rows(std::vector<int32_t>& vertex_ids, Eigen::MatrixXd& targets, std::vector<double>& weights,
                 const std::vector<int32_t>& v, const std::vector<double>& x, const std::vector<double>& y,
                 double weight) {
  const Eigen::Index n0 = static_cast<Eigen::Index>(vertex_ids.size());
  const Eigen::Index add = static_cast<Eigen::Index>(v.size());
  if (add == 0) return;
  Eigen::MatrixXd t(n0 + add, 2);
  // The guard matters because an empty target matrix may have no columns to copy.
  if (n0 > 0) t.topRows(n0) = targets.topRows(n0).leftCols(2);
  for (Eigen::Index i = 0; i < add; ++i) {
    t(n0 + i, 0) = x[static_cast<size_t>(i)];
    t(n0 + i, 1) = y[static_cast<size_t>(i)];
  }
  targets.swap(t);
  vertex_ids.insert(vertex_ids.end(), v.begin(), v.end());
  // If the caller had no weights, the earlier rows get 1.0 here. Otherwise the new weights would
  // line up with the wrong rows.
  weights.resize(static_cast<size_t>(n0), 1.0);  // keep the arrays parallel
  weights.insert(weights.end(), v.size(), weight);
}

// 1-D squared-distance transform with arg-min over the finite sites of f.
void dt1d(const double* f, int n, double* d, int* arg, std::vector<int>& v, std::vector<double>& z) {
  v.assign(static_cast<size_t>(n), 0);
  z.assign(static_cast<size_t>(n) + 1, 0.0);
  const double inf = std::numeric_limits<double>::infinity();
  int k = -1;
  for (int q = 0; q < n; ++q) {
    // An infinite site can never be the nearest, and it would turn the crossing formula into NaN.
    if (!std::isfinite(f[q])) continue;
    if (k < 0) {
      k = 0;
      v[0] = q;
      z[0] = -inf;
      z[1] = inf;
      continue;
    }
    // Position where the parabolas of p and q cross. With f = 0 at p = 2 and q = 6 it is (36 - 4)
    // / (12 - 4) = 4, the midpoint.
    auto inter = [&](int p) {
      return ((f[q] + double(q) * q) - (f[p] + double(p) * p)) / (2.0 * q - 2.0 * p);
    };
    double s = inter(v[static_cast<size_t>(k)]);
    // A site whose range would start at or after the new crossing is hidden by q and is removed.
    // z[0] is minus infinity, so the loop stops before k drops below 0.
    while (s <= z[static_cast<size_t>(k)]) {
      --k;
      s = inter(v[static_cast<size_t>(k)]);
    }
    ++k;
    v[static_cast<size_t>(k)] = q;
    z[static_cast<size_t>(k)] = s;
    z[static_cast<size_t>(k) + 1] = inf;
  }
  if (k < 0) {
    for (int q = 0; q < n; ++q) {
      d[q] = inf;
      arg[q] = -1;
    }
    return;
  }
  // j only moves forward because q rises. On an exact tie the lower site wins, so position 4 in
  // the example above goes to site 2.
  int j = 0;
  for (int q = 0; q < n; ++q) {
    while (z[static_cast<size_t>(j) + 1] < q) ++j;
    const int site = v[static_cast<size_t>(j)];
    d[q] = double(q - site) * double(q - site) + f[site];
    arg[q] = site;
  }
}

}  // namespace

// Parses into a local vector and publishes it only after every check has passed. A failure clears
// the ready flag and sets the error, but leaves the previously loaded list in place.
bool load_sil_head_vertices(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> lock(g_head_mutex);
  auto fail = [&](const std::string& msg) {
    error = msg;
    g_head_ready.store(false);
    return false;
  };
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail("cannot open " + path);
  const std::streamoff size = in.tellg();
  // The size is checked before it is used to allocate the buffer.
  if (size < 0 || size > kMaxSilFileBytes) return fail("not a .npy file: " + path);
  in.seekg(0);
  std::vector<unsigned char> buf(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(buf.data()), size)) return fail("cannot open " + path);
  static const unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Twelve bytes cover the longer of the two header-length fields read below.
  if (buf.size() < 12 || std::memcmp(buf.data(), kMagic, 6) != 0) return fail("not a .npy file: " + path);
  size_t header_len = 0;
  size_t offset = 0;
  // Format version 1 stores the header length in two bytes, later versions in four, both
  // little-endian. The data therefore starts at 10 or 12 plus that length.
  if (buf[6] == 1) {
    header_len = size_t(buf[8]) | (size_t(buf[9]) << 8);
    offset = 10 + header_len;
  } else {
    header_len = size_t(buf[8]) | (size_t(buf[9]) << 8) | (size_t(buf[10]) << 16) | (size_t(buf[11]) << 24);
    offset = 12 + header_len;
  }
  if (buf.size() < offset) return fail("truncated npy header: " + path);
  const std::string header(reinterpret_cast<const char*>(buf.data()) + (offset - header_len), header_len);
  size_t elem = 0;
  if (header.find("'<i4'") != std::string::npos) {
    elem = 4;
  } else if (header.find("'<i8'") != std::string::npos) {
    elem = 8;
  } else {
    return fail("sil_head_vertices.npy must be int32/int64, header: " + header);
  }
  if (header.find("'fortran_order': True") != std::string::npos) return fail("fortran-order npy not supported");
  // The count comes from the bytes after the header, not from the shape entry. Forty bytes of
  // 8-byte elements give 5 indices.
  const size_t count = (buf.size() - offset) / elem;
  if (count == 0) return fail("sil_head_vertices.npy is empty");
  std::vector<int32_t> idx(count);
  const unsigned char* p = buf.data() + offset;
  for (size_t i = 0; i < count; ++i, p += elem) {
    uint32_t lo = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    int32_t v;
    std::memcpy(&v, &lo, sizeof v);
    idx[i] = v;
  }
  g_head_idx.swap(idx);
  // Set after the swap, so a reader that sees the flag finds the new list in place.
  g_head_ready.store(true);
  return true;
}

bool sil_head_ready() { return g_head_ready.load(); }

const std::vector<int32_t>& sil_head_vertices() { return g_head_idx; }

// Row j of projected is vertex j, in mask pixels, while the appended targets are in the
// coordinates of crop_rect. Returns the number of rows added, which is zero when the mask has no
// pixel inside.
int32_t sil_augment(std::vector<int32_t>& vertex_ids, Eigen::MatrixXd& targets, std::vector<double>& weights,
                    const float* mask, int32_t width, int32_t height, const Eigen::MatrixXd& projected,
                    const double* crop_rect, double weight_factor, const std::vector<uint8_t>* skip) {
  if (width <= 0 || height <= 0 || !mask || !crop_rect || projected.rows() < 1 || projected.cols() < 2) return 0;
  const size_t W = static_cast<size_t>(width), H = static_cast<size_t>(height);
  std::vector<int32_t> nx(W * H, -1), ny(W * H, -1);
  // Every inside pixel starts the fill as its own nearest, and each newly reached pixel inherits
  // the source of its neighbour. First arrival wins, so nearest here means fewest horizontal and
  // vertical steps, not straight-line distance.
  std::deque<size_t> queue;
  for (size_t p = 0; p < W * H; ++p) {
    if (mask[p] > 0.5f) {
      nx[p] = static_cast<int32_t>(p % W);
      ny[p] = static_cast<int32_t>(p / W);
      queue.push_back(p);
    }
  }
  while (!queue.empty()) {
    const size_t p = queue.front();
    queue.pop_front();
    const size_t c = p % W, r = p / W;
    size_t nb[4];
    int cnt = 0;
    if (c + 1 < W) nb[cnt++] = p + 1;
    if (c > 0) nb[cnt++] = p - 1;
    if (r + 1 < H) nb[cnt++] = p + W;
    if (r > 0) nb[cnt++] = p - W;
    for (int k = 0; k < cnt; ++k) {
      if (nx[nb[k]] == -1) {
        nx[nb[k]] = nx[p];
        ny[nb[k]] = ny[p];
        queue.push_back(nb[k]);
      }
    }
  }
  // The new rows are weighted relative to the average existing row, with 1.0 standing in when
  // there are no weights.
  double mean_w = 1.0;
  if (!weights.empty()) {
    double s = 0.0;
    for (double w : weights) s += w;
    mean_w = s / static_cast<double>(weights.size());
  }
  const double weight = mean_w * weight_factor;
  const double x0 = crop_rect[0], y0 = crop_rect[1];
  // Plate units per mask pixel. A crop from x = 100 to 300 over 100 pixels gives 2, so nearest
  // column 10 becomes 100 + 10.5 * 2 = 121.
  const double sx = (crop_rect[2] - crop_rect[0]) / width, sy = (crop_rect[3] - crop_rect[1]) / height;
  std::vector<int32_t> v;
  std::vector<double> tx, ty;
  for (Eigen::Index j = 0; j < projected.rows(); ++j) {
    // Vertices beyond the end of a shorter skip list are not skipped.
    if (skip && static_cast<size_t>(j) < skip->size() && (*skip)[static_cast<size_t>(j)] != 0) continue;
    const double px = projected(j, 0), py = projected(j, 1);
    if (!std::isfinite(px) || !std::isfinite(py)) continue;
    // A vertex off the crop is pulled in even if the border pixel it is clamped to lies inside the
    // mask. At width 100, px = 103.2 looks up column 99.
    const bool off = px < 0.0 || py < 0.0 || px >= width || py >= height;
    const double fx = std::min(std::max(std::floor(px), 0.0), double(width - 1));
    const double fy = std::min(std::max(std::floor(py), 0.0), double(height - 1));
    const size_t p = static_cast<size_t>(fy) * W + static_cast<size_t>(fx);
    if ((off || !(mask[p] > 0.5f)) && nx[p] >= 0) {
      v.push_back(static_cast<int32_t>(j));
      // Pulled to the centre of the nearest mask pixel inside, which covers
      // x0 + nx * sx .. x0 + (nx + 1) * sx.
      tx.push_back(x0 + (nx[p] + 0.5) * sx);
      ty.push_back(y0 + (ny[p] + 0.5) * sy);
    }
  }
  append_rows(vertex_ids, targets, weights, v, tx, ty, weight);
  return static_cast<int32_t>(v.size());
}

// Exact Euclidean version in two passes: down each column, then along each row over the column
// results. Returns false and leaves the outputs untouched when the mask has no pixel inside.
bool nearest_inside_edt(const float* mask, int32_t width, int32_t height, std::vector<int32_t>& nearest_x,
                        std::vector<int32_t>& nearest_y) {
  if (!mask || width <= 0 || height <= 0) return false;
  const size_t W = static_cast<size_t>(width), H = static_cast<size_t>(height);
  bool any = false;
  for (size_t p = 0; p < W * H && !any; ++p) any = mask[p] > 0.5f;
  if (!any) return false;
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> coldist(W * H);
  std::vector<int32_t> colrow(W * H);
  std::vector<int> v;
  std::vector<double> z;
  {
    std::vector<double> f(H), d(H);
    std::vector<int> arg(H);
    for (size_t c = 0; c < W; ++c) {
      for (size_t r = 0; r < H; ++r) f[r] = mask[r * W + c] > 0.5f ? 0.0 : inf;
      // Inside pixels are sites of cost 0 and the rest are no sites, so each cell gets the squared
      // distance to the nearest inside pixel of its own column, and that pixel's row.
      dt1d(f.data(), height, d.data(), arg.data(), v, z);
      for (size_t r = 0; r < H; ++r) {
        coldist[r * W + c] = d[r];
        colrow[r * W + c] = arg[r];
      }
    }
  }
  std::vector<int32_t> nx(W * H, -1), ny(W * H, -1);
  {
    std::vector<double> d(W);
    std::vector<int> arg(W);
    for (size_t r = 0; r < H; ++r) {
      // The column distances become the site costs. From row 0, column 0, a mask pixel at row 2,
      // column 1 costs 1 + 4 = 5 and beats one at row 0, column 3, which costs 9.
      dt1d(&coldist[r * W], width, d.data(), arg.data(), v, z);
      for (size_t c = 0; c < W; ++c) {
        if (!std::isfinite(d[c]) || arg[c] < 0) continue;
        nx[r * W + c] = arg[c];
        // The winning column is known only now, so its row is looked up in the first pass's result
        // for that column.
        ny[r * W + c] = colrow[r * W + static_cast<size_t>(arg[c])];
      }
    }
  }
  nearest_x.swap(nx);
  nearest_y.swap(ny);
  return true;
}

// Mean weight times factor, so weights 1 and 3 with factor 0.5 give 1. Call it before appending
// rows, since appended weights would shift the mean. Empty weights give 0, unlike the 1.0 mean
// that sil_augment assumes.
double sil_row_weight(const std::vector<double>& weights, double factor) {
  if (weights.empty()) return 0.0;
  double s = 0.0;
  for (double w : weights) s += w;
  return s / static_cast<double>(weights.size()) * factor;
}

// Unlike sil_augment, this takes vertices projected in plate pixels, looks only at the listed
// ones, and ignores those that fall off the crop.
int32_t sil_contain_rows(std::vector<int32_t>& vertex_ids, Eigen::MatrixXd& targets, std::vector<double>& weights,
                         const float* mask, int32_t width, int32_t height, const std::vector<int32_t>& nearest_x,
                         const std::vector<int32_t>& nearest_y, const Eigen::MatrixXd& projected_plate,
                         const double* crop_rect, const std::vector<int32_t>& vertices, double weight) {
  if (width <= 0 || height <= 0 || !mask || !crop_rect || vertices.empty()) return 0;
  const double cw = crop_rect[2] - crop_rect[0], ch = crop_rect[3] - crop_rect[1];
  // Written as negated comparisons so that a NaN crop size is rejected too.
  if (!(cw > 0.0) || !(ch > 0.0)) return 0;
  const size_t W = static_cast<size_t>(width), H = static_cast<size_t>(height);
  if (nearest_x.size() != W * H || nearest_y.size() != W * H || projected_plate.cols() < 2) return 0;
  // Mask pixels per plate unit, the inverse of the scale in sil_augment, which is why the targets
  // below divide by it.
  const double sx = width / cw, sy = height / ch;
  std::vector<int32_t> v;
  std::vector<double> tx, ty;
  for (int32_t j : vertices) {
    if (j < 0 || j >= projected_plate.rows()) continue;
    const double mx = sx * (projected_plate(j, 0) - crop_rect[0]);
    const double my = sy * (projected_plate(j, 1) - crop_rect[1]);
    // A NaN coordinate fails this test as well, which keeps it from reaching the index conversion.
    if (!(mx >= 0.0 && mx < width && my >= 0.0 && my < height)) continue;
    const size_t p = static_cast<size_t>(my) * W + static_cast<size_t>(mx);
    if (mask[p] > 0.5f || nearest_x[p] < 0) continue;
    v.push_back(j);
    tx.push_back(crop_rect[0] + (nearest_x[p] + 0.5) / sx);
    ty.push_back(crop_rect[1] + (nearest_y[p] + 0.5) / sy);
  }
  append_rows(vertex_ids, targets, weights, v, tx, ty, weight);
  return static_cast<int32_t>(v.size());
}

// pose holds the x and y offsets and then the scale. The rotated depth has no effect on the
// result.
Eigen::MatrixXd project_weak_persp(const Eigen::MatrixXd& points, const Eigen::Matrix3d& R, const double* pose) {
  Eigen::MatrixXd out(points.rows(), 2);
  if (!pose || points.cols() < 3) {
    // NaN rows mark points that could not be projected, and both row builders above skip them.
    out.setConstant(std::numeric_limits<double>::quiet_NaN());
    return out;
  }
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const Eigen::Vector3d q = R * points.row(i).head<3>().transpose();
    out(i, 0) = pose[0] + pose[2] * q.x();
    out(i, 1) = pose[1] + pose[2] * q.y();
  }
  return out;
}

}  // namespace kx2

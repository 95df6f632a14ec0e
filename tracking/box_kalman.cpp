/*
 * Carries one box through time by alternating a prediction, which shifts the state by its velocity
 * and widens the covariance, with a correction that pulls it towards a measured box. predict() and
 * update() are the per-frame pair, and update() also records the latest real observation in
 * last_box and last_frame. reupdate() rebuilds the filter across a gap from that record, so it has
 * to run before update() overwrites it. The free functions at the end compare boxes and
 * embeddings.
 */
#include "tracking/box_kalman.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <Eigen/Dense>

namespace kx2 {
namespace {

using Mat8 = Eigen::Matrix<double, 8, 8, Eigen::RowMajor>;
using Mat4 = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;
using Mat48 = Eigen::Matrix<double, 4, 8, Eigen::RowMajor>;
using Mat84 = Eigen::Matrix<double, 8, 4, Eigen::RowMajor>;
using Vec8 = Eigen::Matrix<double, 8, 1>;
using Vec4 = Eigen::Matrix<double, 4, 1>;

struct Constants {
    std::array<double, 64> F{};
    std::array<double, 32> H{};
};

const Constants& constants() {
    static std::once_flag once;
    static Constants c;
    std::call_once(once, [] {
        // Row i of F reads state i plus state i + 4, so one prediction adds one frame of velocity:
        // cx 100 with vcx 3 becomes 103.
        for (int i = 0; i < 8; ++i) c.F[i * 8 + i] = 1.0;
        for (int i = 0; i < 4; ++i) c.F[i * 8 + i + 4] = 1.0;
        for (int i = 0; i < 4; ++i) c.H[i * 8 + i] = 1.0;
    });
    return c;
}

Eigen::Map<const Mat8> f_map() { return Eigen::Map<const Mat8>(constants().F.data()); }
Eigen::Map<const Mat48> h_map() { return Eigen::Map<const Mat48>(constants().H.data()); }

// x = F x, P = F P F^T + Q with Q scaled by the height returned by q_height.
void predict_step(std::array<double, 8>& xs, std::array<double, 64>& Ps, bool q_after) {
    Eigen::Map<Vec8> x(xs.data());
    Eigen::Map<Mat8> P(Ps.data());
    std::array<double, 8> q;
    std::array<double, 4> r;
    // With q_after false the noise is sized by the height before the transition, otherwise by the
    // height after it.
    if (!q_after) KalmanTrack::noise(x[3], q, r);
    const Mat8 F = f_map();
    x = F * x;
    if (q_after) KalmanTrack::noise(std::max(1.0, x[3]), q, r);
    Mat8 Pn = F * P * F.transpose();
    for (int i = 0; i < 8; ++i) Pn(i, i) += q[i];
    P = Pn;
}

}  // namespace

const std::array<double, 64>& KalmanTrack::F() { return constants().F; }
const std::array<double, 32>& KalmanTrack::H() { return constants().H; }

void KalmanTrack::noise(double h, std::array<double, 8>& q, std::array<double, 4>& r) {
    // The floor keeps the noise above zero for tiny or negative heights. At h = 100 the position
    // variance is 5 * 5 = 25 and the velocity variance 0.6 * 0.6 = 0.36; the aspect terms do not
    // scale.
    const double s = std::max(1.0, h);
    const double p = (0.05 * s) * (0.05 * s);
    const double v = (0.006 * s) * (0.006 * s);
    q = {p, p, 1e-4, p, v, v, 1e-6, v};
    r = {p, p, 0.01, p};
}

std::array<double, 4> KalmanTrack::measure(const PersonBox& b) {
    // Flooring both sides keeps w / h finite for a flat or inverted box.
    const double w = std::max(1e-6f, b.x1 - b.x0);
    const double h = std::max(1e-6f, b.y1 - b.y0);
    return {static_cast<double>(b.x0) + w / 2.0, static_cast<double>(b.y0) + h / 2.0, w / h, h};
}

KalmanTrack::KalmanTrack(int id_, const PersonBox& b, float score_, int frame)
    : id(id_), score(score_), last_box(b), last_frame(frame) {
    const auto z = measure(b);
    x = {z[0], z[1], z[2], z[3], 0.0, 0.0, 0.0, 0.0};
    const double h = z[3];
    P.fill(0.0);
    for (int i = 0; i < 4; ++i) P[i * 8 + i] = (0.05 * h) * (0.05 * h);
    // Velocity starts at zero but very uncertain. At h = 100, cx has variance 25 and its velocity
    // 2500, so after one predict() cx has 25 + 2500 + 25 = 2550 and the next measurement gets a
    // gain of 2550 / 2575, about 0.99.
    for (int i = 4; i < 8; ++i) P[i * 8 + i] = (0.5 * h) * (0.5 * h);
}

void KalmanTrack::predict() {
    predict_step(x, P, false);
    x[3] = std::max(1.0, x[3]);
    ++time_since_update;
}

void KalmanTrack::kf_update(const std::array<double, 4>& zs) {
    Eigen::Map<Vec8> xm(x.data());
    Eigen::Map<Mat8> Pm(P.data());
    std::array<double, 8> q;
    std::array<double, 4> r;
    noise(x[3], q, r);
    const Mat48 Hm = h_map();
    Mat4 S = Hm * Pm * Hm.transpose();
    for (int i = 0; i < 4; ++i) S(i, i) += r[i];
    const Mat84 K = Pm * Hm.transpose() * S.inverse();
    const Vec4 z(zs[0], zs[1], zs[2], zs[3]);
    // State and covariance are both computed from the old values before either is written back
    // through the maps.
    const Vec8 xn = xm + K * (z - Hm * xm);
    const Mat8 Pn = (Mat8::Identity() - K * Hm) * Pm;
    xm = xn;
    Pm = Pn;
}

void KalmanTrack::update(const PersonBox& b, float s, int frame) {
    kf_update(measure(b));
    ++hits;
    time_since_update = 0;
    score = s;
    last_box = b;
    last_frame = frame;
}

// Replays the missed frames along a straight line from last_box to b. With last_frame 10 and frame
// 14, n is 4 and the loop feeds boxes at t = 0.25, 0.5 and 0.75, leaving the state at frame 13.
// The box b itself is not applied, and hits, time_since_update and last_box stay as they were.
void KalmanTrack::reupdate(const PersonBox& b, int frame) {
    const int n = frame - last_frame;
    if (n < 2) return;
    const auto zl = measure(last_box);
    // Only the four position terms are reset; the velocities carry over into the replay.
    for (int i = 0; i < 4; ++i) x[i] = zl[i];
    const double hl = std::max(1.0, zl[3]);
    P.fill(0.0);
    for (int i = 0; i < 4; ++i) P[i * 8 + i] = (0.05 * hl) * (0.05 * hl);
    for (int i = 4; i < 8; ++i) P[i * 8 + i] = (0.2 * hl) * (0.2 * hl);
    const auto zn = measure(b);
    for (int k = 1; k < n; ++k) {
        predict_step(x, P, true);
        const double t = static_cast<double>(k) / n;
        std::array<double, 4> z;
        for (int i = 0; i < 4; ++i) z[i] = zl[i] + t * (zn[i] - zl[i]);
        kf_update(z);
    }
}

PersonBox KalmanTrack::box() const {
    const double w = std::max(1e-6, x[2] * x[3]);
    const double hh = std::max(1e-6, x[3]);
    PersonBox b;
    b.x0 = static_cast<float>(x[0] - w / 2);
    b.y0 = static_cast<float>(x[1] - hh / 2);
    b.x1 = static_cast<float>(x[0] + w / 2);
    b.y1 = static_cast<float>(x[1] + hh / 2);
    b.score = score;
    return b;
}

void KalmanTrack::add_embedding(const std::vector<float>& e) {
    embeddings.push_back(e);
    if (embeddings.size() > kMaxEmbeddings) embeddings.erase(embeddings.begin());
}

// Sums the stored vectors and scales the sum to unit length, so no division by their count is
// needed. The oldest one sets the length, a shorter one adds only its prefix, and a near-zero sum
// is returned unscaled.
std::vector<float> KalmanTrack::embedding() const {
    if (embeddings.empty() || embeddings.front().empty()) return {};
    const size_t d = embeddings.front().size();
    std::vector<double> sum(d, 0.0);
    for (const auto& e : embeddings) {
        const size_t n = std::min(d, e.size());
        for (size_t i = 0; i < n; ++i) sum[i] += e[i];
    }
    double sq = 0.0;
    for (double v : sum) sq += v * v;
    const double norm = std::sqrt(sq);
    std::vector<float> out(d);
    for (size_t i = 0; i < d; ++i)
        out[i] = static_cast<float>(norm > 1e-9 ? sum[i] / norm : sum[i]);
    return out;
}

float box_containment(const PersonBox& a, const PersonBox& b) {
    const float area_a = std::max(0.f, a.x1 - a.x0) * std::max(0.f, a.y1 - a.y0);
    if (!(area_a > 1e-6f)) return 0.f;
    const float iw = std::max(0.f, std::min(a.x1, b.x1) - std::max(a.x0, b.x0));
    const float ih = std::max(0.f, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
    // Dividing by a's area alone makes the result depend on argument order: a 10 x 10 box half
    // covered by a 25 x 10 one gives 0.5, and swapped 0.2.
    return iw * ih / area_a;
}

float cosine_sim(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty()) return 0.f;
    const size_t n = std::min(a.size(), b.size());
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
    }
    na = std::sqrt(na);
    nb = std::sqrt(nb);
    if (na < 1e-9 || nb < 1e-9) return 0.f;
    return static_cast<float>(dot / (na * nb));
}

}  // namespace kx2

/*
 * Rates how far each solved expression can be relied on and fades the doubtful ones.
 * compute_expression_trust multiplies three factors, for fit error, lip coverage and a one-frame
 * jump, so a single poor factor is enough to lower the result. mouth_correspondence_coverage
 * measures a lip share from correspondences, and subdue_expression turns trust and strength into
 * one scale for the values.
 */
#include "solve/sequence/expr_trust.h"

#include "model/vez_model.h"

#include <algorithm>
#include <cmath>

namespace kx2 {
namespace {

constexpr const char* kLipGroups[] = {"upper_lip_region", "lower_lip_region", "upper_lip", "lower_lip"};

double norm_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

}  // namespace

std::vector<float> compute_expression_trust(const std::vector<std::vector<double>>& expressions,
                                            const std::vector<ExprTrustInput>& inputs) {
  const size_t n = expressions.size();
  std::vector<float> trust(n, 1.0f);
  std::vector<size_t> P;
  std::vector<double> positive;
  for (size_t i = 0; i < n; ++i) {
    if (expressions[i].empty()) continue;
    P.push_back(i);
    const double nm = norm_of(expressions[i]);
    if (nm > 0.0) positive.push_back(nm);
  }
  // Typical expression size, the median of the positive norms, against which jumps are measured.
  // An even count takes the upper middle: 1, 2, 3, 4 gives 3. The fallback and the floor keep the
  // later division by m finite.
  double m = 0.001;
  if (!positive.empty()) {
    const auto mid = positive.begin() + static_cast<std::ptrdiff_t>(positive.size() / 2);
    std::nth_element(positive.begin(), mid, positive.end());
    m = *mid;
  }
  m = std::max(m, 1e-6);

  for (size_t j = 0; j < P.size(); ++j) {
    const size_t o = P[j];
    double t = 1.0, u = 1.0, v = 1.0;
    if (o < inputs.size()) {
      const double a = inputs[o].rms_px;
      // An error of 8 px halves the trust and 16 px leaves 0.2. A negative value means unknown and
      // keeps the factor at 1.
      if (a >= 0.0) t = 1.0 / (1.0 + (a / 8.0) * (a / 8.0));
      const double b = inputs[o].mouth_coverage;
      // Coverage 0 still leaves 0.35, 0.1 gives 0.675, and 0.2 or more gives full trust.
      if (b >= 0.0) u = 0.35 + 0.65 * std::min(b / 0.2, 1.0);
    }
    // Neighbours are the nearest frames that have an expression, at most 4 apart in total: 5, 7, 9
    // is tested, 5, 7, 10 is not.
    if (P.size() >= 3 && j > 0 && j + 1 < P.size() && P[j + 1] - P[j - 1] <= 4) {
      const auto& ep = expressions[P[j - 1]];
      const auto& eo = expressions[o];
      const auto& eq = expressions[P[j + 1]];
      const size_t k = std::min({ep.size(), eo.size(), eq.size()});
      double ss = 0.0;
      for (size_t c = 0; c < k; ++c) {
        const double d = ep[c] - 2.0 * eo[c] + eq[c];
        ss += d * d;
      }
      // A second difference of 0.15 times the median norm gives C = 1 and halves the trust.
      const double C = std::sqrt(ss) / m / 0.15;
      v = 1.0 / (1.0 + C * C);
    }
    double tr = t * u * v;
    // A non-finite input or expression gives no trust rather than NaN.
    if (!std::isfinite(tr)) tr = 0.0;
    trust[o] = static_cast<float>(std::clamp(tr, 0.0, 1.0));
  }
  return trust;
}

double mouth_correspondence_coverage(const VezModel& model, const int32_t* vertex_indices, int count) {
  std::vector<uint8_t> mask(static_cast<size_t>(kVezVerts), 0);
  const size_t V = static_cast<size_t>(kVezVerts);
  size_t L = 0;
  for (const char* name : kLipGroups) {
    const int g = model.group_index(name);
    if (g < 0) continue;
    const size_t base = static_cast<size_t>(g) * V;
    if (model.group_weights.size() < base + V) continue;
    for (size_t v = 0; v < V; ++v) {
      // The mask test counts a vertex shared by several lip groups once.
      if (model.group_weights[base + v] >= 0.5f && !mask[v]) {
        mask[v] = 1;
        ++L;
      }
    }
  }
  if (count <= 0 || !vertex_indices || L == 0) return 0.0;
  std::vector<uint8_t> seen(V, 0);
  size_t hits = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t v = vertex_indices[i];
    if (v < 0 || v >= kVezVerts) continue;
    if (mask[static_cast<size_t>(v)] && !seen[static_cast<size_t>(v)]) {
      seen[static_cast<size_t>(v)] = 1;
      ++hits;
    }
  }
  return static_cast<double>(hits) / static_cast<double>(L);
}

void subdue_expression(double* values, int count, float trust, float strength) {
  if (!values || count <= 0) return;
  // NaN settings count as no strength and no trust respectively.
  const double s = std::isnan(strength) ? 0.0 : std::clamp(static_cast<double>(strength), 0.0, 1.0);
  const double tr = std::isnan(trust) ? 0.0 : std::clamp(static_cast<double>(trust), 0.0, 1.0);
  // Strength 0.5 with trust 0.4 gives 1 - 0.5 x 0.6 = 0.7.
  const double f = 1.0 - s * (1.0 - tr);
  if (f >= 0.999) return;
  for (int i = 0; i < count; ++i) values[i] *= f;
}

}  // namespace kx2

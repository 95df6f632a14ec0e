#pragma once
// Helpers shared by the filter tests: deterministic images and comparisons.

#include <cstdint>
#include <cstring>
#include <vector>

namespace filters_test {

// Small deterministic generator (tests must not depend on the library's rand).
struct Lcg {
  uint64_t s;
  explicit Lcg(uint64_t seed) : s(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  float next01() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>((s >> 40) & 0xFFFFFF) / static_cast<float>(0xFFFFFF);
  }
  float range(float lo, float hi) { return lo + (hi - lo) * next01(); }
};

inline std::vector<float> RandomImage(int w, int h, uint64_t seed, float lo = 0.f, float hi = 1.f) {
  Lcg g(seed);
  std::vector<float> v(static_cast<size_t>(w) * h * 4);
  for (auto& x : v) x = g.range(lo, hi);
  return v;
}

inline std::vector<float> RandomPlane(int w, int h, uint64_t seed) {
  Lcg g(seed);
  std::vector<float> v(static_cast<size_t>(w) * h);
  for (auto& x : v) x = g.next01();
  return v;
}

inline bool BitIdentical(const float* a, const float* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

}  // namespace filters_test

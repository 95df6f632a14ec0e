// Host-side interpolation of the keyed per-frame records: linear blends of
// every value, with the blended rotation pulled back to the nearest proper
// rotation so a pose between two keys stays rigid.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx2 {

constexpr uint32_t kVezArbTag = 0x474E4D32u;
constexpr size_t kVezArbBytes = 3328;        // 416 doubles
constexpr size_t kVezArbMinBytes = 3264;     // without neck, teeth and one-jaw slots
constexpr size_t kVezArbNeckBytes = 3288;
constexpr size_t kVezArbTeethBytes = 3296;
constexpr uint32_t kShelfArbTag = 0x53484C46u;
constexpr size_t kShelfArbBytes = 80;

// Nearest proper rotation (Frobenius norm) to the row-major 3x3 matrix m,
// written row-major into r. A matrix with a non-finite element yields false
// and leaves r alone.
bool nearest_rotation(const double m[9], double r[9]);

}  // namespace kx2

// The arbitrary-data interpolation callbacks of vez_data and vez_shelf_data:
// out = record between a (t = 0) and b (t = 1), all n bytes long.
void InterpolateVezArb(void* out, const void* a, const void* b, double t, size_t n);
void InterpolateShelfArb(void* out, const void* a, const void* b, double t, size_t n);

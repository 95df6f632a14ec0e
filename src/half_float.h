// IEEE binary16 conversions used at the boundary to half-precision networks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostweave {

// Float to half by truncation (no rounding): values at or above 65536 become
// infinity, values below the smallest subnormal become signed zero, NaN
// becomes the quiet NaN 0x7E00 with its sign.
uint16_t float_to_half_truncate(float value);
// The array form uses the processor's F16C conversion where it has one.
void float_to_half_truncate(const float* src, uint16_t* dst, size_t count);
// The same without F16C, for tests and benchmarks to compare against.
void float_to_half_truncate_portable(const float* src, uint16_t* dst, size_t count);

// Exact widening: infinities, NaN payloads, subnormals and signed zero kept.
float half_to_float(uint16_t half);
void half_to_float(const uint16_t* src, float* dst, size_t count);

}  // namespace hostweave

// Helpers of the parameter visibility rules that tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx2 {

constexpr uint32_t kZeriroraStateTag = 0x484C5354u;
constexpr uint32_t kZeriroraStateVersion = 1;
constexpr size_t kZeriroraStateBytes = 16;

uint32_t fnv1a32(const uint8_t* data, size_t n);

// True when `state` (at least 16 bytes: tag, version, length, hash) describes
// exactly the bytes of `cache`, with a non-zero length.
bool zerirora_cache_matches(const std::vector<uint8_t>& state, const std::vector<uint8_t>& cache);

}  // namespace kx2

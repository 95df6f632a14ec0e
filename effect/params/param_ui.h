// Helpers of the parameter visibility rules that tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zerirora/at_fold_cache.h"

namespace kx2 {

using at::kZeriroraStateTag;
using at::kZeriroraStateVersion;
constexpr size_t kZeriroraStateBytes = 16;

// True when `state` (at least 16 bytes: tag, version, length, hash) describes
// exactly the bytes of `cache`, with a non-zero length.
bool zerirora_cache_matches(const std::vector<uint8_t>& state, const std::vector<uint8_t>& cache);

}  // namespace kx2

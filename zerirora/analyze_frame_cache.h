// One effect instance's analysis frame cache: decoded source frames and what
// Analyze, Analyze Zerirora and render share about them. Instance blocks hold
// it by shared pointer and swap it only with atomic shared-pointer operations.
#pragma once

#include <cstdint>
#include <vector>

namespace kx2 {

struct AnalyzeFrameCache {
    uint64_t source_hash = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint64_t> frame_hashes;   // one per cached frame
};

}  // namespace kx2

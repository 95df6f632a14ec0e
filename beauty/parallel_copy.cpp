/*
 * Copies float buffers by handing disjoint spans to worker threads, each doing a plain memcpy; a
 * copy of one block stays on the calling thread.
 */
#include "beauty/parallel_copy.h"

#include <algorithm>
#include <cstring>

#include "src/parallel_range.h"

namespace kx2 {

namespace {

constexpr size_t kBlock = 1024;  // floats a work item (the workers take 64 or more each)

}  // namespace

void copy_floats(float* dst, const float* src, size_t count) {
    if (count == 0) return;
    // Rounded up so a partial last block is counted: 2500 floats make 3 blocks.
    const size_t blocks = (count + kBlock - 1) / kBlock;
    if (blocks < 2) {
        std::memcpy(dst, src, count * sizeof(float));
        return;
    }
    hostweave::ParallelRange(static_cast<int>(std::min<size_t>(blocks, 1u << 30)), [&](int b0, int b1) {
        const size_t begin = static_cast<size_t>(b0) * kBlock;
        // The last block is cut to count: for 2500 floats, block 2 covers 2048 to 2500, not 3072.
        const size_t end = std::min(count, static_cast<size_t>(b1) * kBlock);
        std::memcpy(dst + begin, src + begin, (end - begin) * sizeof(float));
    });
}

void copy_rows(float* dst, size_t dst_stride, const float* src, size_t src_stride, size_t width, int rows) {
    hostweave::ParallelRows(rows, static_cast<int>(std::min<size_t>(width / 4, 1u << 30)), [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            std::memcpy(dst + static_cast<size_t>(y) * dst_stride, src + static_cast<size_t>(y) * src_stride,
                        width * sizeof(float));
    });
}

}  // namespace kx2

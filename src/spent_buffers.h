#pragma once
// Frame-sized byte buffers kept once spent, for the next frame to be written
// into: filling fresh memory costs a page fault every few KiB, which on many
// machines outweighs the writing itself.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace hostweave {

// At most `limit` buffers, each kept with its memory and no contents.
struct SpentBuffers {
    explicit SpentBuffers(size_t limit) : limit(limit) {}
    const size_t limit;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> kept;
};

// The kept buffer with the least room for `bytes` (and size 0), else an
// empty one. A null pool gives an empty one.
std::vector<uint8_t> take_spent_buffer(SpentBuffers* pool, size_t bytes);

// Keeps buffer's memory for a later take, unless the pool is null or full
// or the buffer has none; it is dropped then.
void give_spent_buffer(SpentBuffers* pool, std::vector<uint8_t>&& buffer);

}  // namespace hostweave

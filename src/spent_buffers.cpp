#include "src/spent_buffers.h"

#include <utility>

namespace hostweave {

std::vector<uint8_t> take_spent_buffer(SpentBuffers* pool, size_t bytes) {
    std::vector<uint8_t> out;
    if (!pool) return out;
    std::lock_guard<std::mutex> lock(pool->mutex);
    // The one with the least room that fits: a bigger one stays for a bigger
    // request (and a smaller request leaves fewer pages touched in vain).
    size_t best = pool->kept.size();
    for (size_t i = 0; i < pool->kept.size(); ++i) {
        const size_t room = pool->kept[i].capacity();
        if (room >= bytes && (best == pool->kept.size() || room < pool->kept[best].capacity())) best = i;
    }
    if (best == pool->kept.size()) return out;
    out.swap(pool->kept[best]);
    pool->kept.erase(pool->kept.begin() + static_cast<std::ptrdiff_t>(best));
    return out;
}

void give_spent_buffer(SpentBuffers* pool, std::vector<uint8_t>&& buffer) {
    std::vector<uint8_t> spent = std::move(buffer);
    if (!pool || spent.capacity() == 0) return;
    spent.clear();
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (pool->kept.size() < pool->limit) pool->kept.push_back(std::move(spent));
}

}  // namespace hostweave

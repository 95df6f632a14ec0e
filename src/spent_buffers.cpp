#include "src/spent_buffers.h"

#include <utility>

namespace hostweave {

std::vector<uint8_t> take_spent_buffer(SpentBuffers* pool, size_t bytes) {
    std::vector<uint8_t> out;
    if (!pool) return out;
    std::lock_guard<std::mutex> lock(pool->mutex);
    for (size_t i = pool->kept.size(); i-- > 0;) {
        if (pool->kept[i].capacity() < bytes) continue;
        out.swap(pool->kept[i]);
        pool->kept.erase(pool->kept.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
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

/*
 * Pairs a recency list, which owns the entries, with a map from key to list node; both change
 * together under one mutex, so they hold the same keys.
 */
#include "src/result_cache.h"

namespace hostweave {

std::shared_ptr<void> ResultCache::get_or_compute(double time, const std::string& name, uint64_t hash,
                                                  const std::function<std::shared_ptr<void>()>& factory) {
    Key key(time, name, hash);
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = index_.find(key);
        if (it != index_.end()) {
            // Splicing relinks the node without moving it, so the iterator in index_ stays valid.
            lru_.splice(lru_.begin(), lru_, it->second);
            return it->second->value;
        }
    }
    // Computed without the lock so that other renders are not held up.
    std::shared_ptr<void> value = factory ? factory() : std::shared_ptr<void>();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->value;
    }
    while (!lru_.empty() && lru_.size() >= kCapacity) {
        // The map entry goes first, since its key is read from the node that pop_back destroys.
        index_.erase(lru_.back().key);
        lru_.pop_back();
    }
    // A null result is stored too, and later hits return it without running the factory.
    lru_.push_front(Entry{key, value});
    index_.emplace(std::move(key), lru_.begin());
    return value;
}

size_t ResultCache::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lru_.size();
}

void ResultCache::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    index_.clear();
    lru_.clear();
}

}  // namespace hostweave

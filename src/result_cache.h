// The per-instance least-recently-used cache behind a render context's
// compute_cached_impl: entries keyed by {render time, name, hash}, at most 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace hostweave {

class ResultCache {
public:
    static constexpr size_t kCapacity = 32;

    // A hit refreshes the entry and returns it; on a miss the factory runs
    // without the lock, and when another render stored the same key in the
    // meantime its value wins. A throwing factory leaves the cache unchanged.
    std::shared_ptr<void> get_or_compute(double time, const std::string& name, uint64_t hash,
                                         const std::function<std::shared_ptr<void>()>& factory);

    size_t size() const;
    void clear();

private:
    using Key = std::tuple<double, std::string, uint64_t>;
    struct Entry {
        Key key;
        std::shared_ptr<void> value;
    };
    mutable std::mutex mu_;
    std::list<Entry> lru_;  // front: most recently used
    std::map<Key, std::list<Entry>::iterator> index_;
};

}  // namespace hostweave

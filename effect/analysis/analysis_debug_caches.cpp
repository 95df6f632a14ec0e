#include "effect/analysis/analysis_debug_caches.h"

#include <utility>

namespace kx2 {

std::atomic<int> g_a1_has_seg_heads{-1};

std::mutex g_seg_cache_mtx;
std::map<int, SegCacheEntry> g_seg_cache;
std::deque<int> g_seg_cache_order;

std::mutex g_sapiens_debug_mtx;
std::map<int, SapiensDebugEntry> g_sapiens_debug_cache;
std::deque<int> g_sapiens_debug_order;

namespace {

template <class Entry>
void put_bounded(std::map<int, Entry>& cache, std::deque<int>& order, size_t limit, int frame, Entry entry) {
    auto it = cache.find(frame);
    if (it != cache.end()) {
        it->second = std::move(entry);
        return;
    }
    cache.emplace(frame, std::move(entry));
    order.push_back(frame);
    while (order.size() > limit) {
        cache.erase(order.front());
        order.pop_front();
    }
}

}  // namespace

void seg_cache_put(int frame, SegCacheEntry entry) {
    std::lock_guard<std::mutex> lock(g_seg_cache_mtx);
    put_bounded(g_seg_cache, g_seg_cache_order, kSegCacheMaxFrames, frame, std::move(entry));
}

void sapiens_debug_put(int frame, SapiensDebugEntry entry) {
    std::lock_guard<std::mutex> lock(g_sapiens_debug_mtx);
    put_bounded(g_sapiens_debug_cache, g_sapiens_debug_order, kSapiensDebugMaxFrames, frame, std::move(entry));
}

void seg_cache_clear() {
    std::lock_guard<std::mutex> lock(g_seg_cache_mtx);
    g_seg_cache.clear();
    g_seg_cache_order.clear();
    g_a1_has_seg_heads.store(-1);
}

}  // namespace kx2

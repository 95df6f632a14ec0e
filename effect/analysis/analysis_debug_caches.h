// What Analyze keeps of the dense network's outputs for render's debug views,
// and whether those outputs carry segmentation heads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace kx2 {

struct SegCacheEntry {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> classes;     // one class per pixel
    std::vector<float> confidence;    // one value per pixel
};

struct SapiensDebugEntry {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> points;        // x, y pairs in frame pixels
    std::vector<float> scores;
};

constexpr size_t kSegCacheMaxFrames = 100;
constexpr size_t kSapiensDebugMaxFrames = 2000;

// -1 unknown (again after Analyze clears the cache), else 1 or 0: whether the
// last cached dense output carried its segmentation heads. Read without a lock.
extern std::atomic<int> g_a1_has_seg_heads;

extern std::mutex g_seg_cache_mtx;
extern std::map<int, SegCacheEntry> g_seg_cache;
extern std::deque<int> g_seg_cache_order;

extern std::mutex g_sapiens_debug_mtx;
extern std::map<int, SapiensDebugEntry> g_sapiens_debug_cache;
extern std::deque<int> g_sapiens_debug_order;

// Stores one frame, dropping the oldest beyond the cache's limit.
void seg_cache_put(int frame, SegCacheEntry entry);
void sapiens_debug_put(int frame, SapiensDebugEntry entry);
// Empties the segmentation cache and forgets whether seg heads exist.
void seg_cache_clear();

}  // namespace kx2

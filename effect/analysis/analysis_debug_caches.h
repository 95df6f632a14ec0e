// What Analyze keeps of the networks' per-frame outputs for render's debug
// views: the dense network's label, confidence and canonical maps, and the
// landmark targets with the head box and crop they came from. Both caches are
// process-wide, bounded and dropped in the order frames first entered them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "src/analysis_context.h"

namespace kx2 {

struct A1DebugMaps;
struct AnalyzeFrameCache;
struct DensePrediction;

struct SegCacheEntry {
    std::vector<uint8_t> label6;      // arg-max of the six-plane stack, or empty
    std::vector<uint8_t> label8;      // arg-max of the eight-plane (modal) stack, or empty
    std::vector<float> confidence;    // one value per map pixel
    std::vector<float> canonical;     // three planes of map pixels
    std::vector<uint8_t> kept_mask;   // pixels kept by correspondence building, or empty
    float scale = 1.0f;               // 99th percentile of the confidence, at least 1e-6
    std::array<float, 4> crop{};      // left, top, right, bottom, plate pixels
    int32_t width = 0;                // map size
    int32_t height = 0;
    int32_t frame_width = 0;          // the frame the prediction was made on
    int32_t frame_height = 0;
};

struct SapiensDebugEntry {
    std::array<float, 4> box{};       // chosen head box, plate pixels
    float score = 0.f;
    std::array<float, 4> crop{};      // head crop, plate pixels
    std::vector<float> points;        // x, y pairs, plate pixels
    std::vector<float> weights;       // one per pair
    bool reacquired = false;          // the lock was found again by face identity here
    float similarity = 0.f;
};

constexpr size_t kSegCacheMaxFrames = 100;
// Frames whose maps the run's frame cache took keep them whole in the
// segmentation cache only while they are among the newest this many stored;
// older ones keep their placement there and their maps in the frame cache's
// file, where the lookup finds them. Without a frame cache every entry is
// whole.
constexpr size_t kSegCacheWholeFrames = 8;
constexpr size_t kSapiensDebugMaxFrames = 2000;

// -1 unknown (again after Analyze clears the cache), else 1 or 0: whether the
// last cached dense output carried its segmentation heads. Read without a lock.
extern std::atomic<int> g_a1_has_seg_heads;

extern std::mutex g_seg_cache_mtx;
extern std::map<int, SegCacheEntry> g_seg_cache;
extern std::deque<int> g_seg_cache_order;
// Frames stored whole with their maps also in the frame cache, newest last.
extern std::deque<int> g_seg_cache_whole;

extern std::mutex g_sapiens_debug_mtx;
extern std::map<int, SapiensDebugEntry> g_sapiens_debug_cache;
extern std::deque<int> g_sapiens_debug_order;

// Stores one frame, dropping the oldest beyond the cache's limit.
void seg_cache_put(int frame, SegCacheEntry entry);
// The same for an entry whose maps the frame cache holds as well: beyond the
// newest kSegCacheWholeFrames such frames, the maps are dropped here.
void seg_cache_put_backed(int frame, SegCacheEntry entry);
void sapiens_debug_put(int frame, SapiensDebugEntry entry);
// Empties the segmentation cache and forgets whether seg heads exist.
void seg_cache_clear();
void sapiens_debug_clear();

// Bytes of memory the two caches hold: their entries and the maps, points
// and weights in them (the frame cache's file not counted).
size_t debug_caches_held_bytes();

// The same maps as the frame cache keeps them, and back.
void seg_entry_to_maps(const SegCacheEntry& entry, A1DebugMaps& maps);
SegCacheEntry seg_entry_from_maps(const A1DebugMaps& maps);

// Builds one frame's entry from a dense prediction and stores it; with a
// frame cache the modal labels and the debug maps are filed there as well.
// crop: four values, plate pixels; kept_mask may be null.
void seg_cache_store(int frame, const DensePrediction& prediction, const double* crop,
                     const std::vector<uint8_t>* kept_mask, int frame_width, int frame_height,
                     hostweave::SourceColorTransform footage, AnalyzeFrameCache* frame_cache);
// The same entry, with the prediction's confidence and canonical maps moved
// into it instead of copied.
void seg_cache_store(int frame, DensePrediction&& prediction, const double* crop,
                     const std::vector<uint8_t>* kept_mask, int frame_width, int frame_height,
                     hostweave::SourceColorTransform footage, AnalyzeFrameCache* frame_cache);

// box: x0, y0, x1, y1, score; crop: four values; targets: rows x 2 row-major.
void sapiens_debug_store(int frame, const double* box, const double* crop, const std::vector<double>& targets,
                         const std::vector<double>& weights, bool reacquired, float similarity);

// Arg-max per pixel over `planes` planes of `pixels` values (lowest index wins
// ties, plane 0 taken as at least -1e30); empty when the stack is short.
std::vector<uint8_t> label_argmax(const std::vector<float>& stack, size_t planes, size_t pixels);
// The value at min(n - 1, floor(n * 99 / 100)) in ascending order, at least
// 1e-6; 1 for an empty map.
float confidence_display_scale(const std::vector<float>& confidence);

}  // namespace kx2

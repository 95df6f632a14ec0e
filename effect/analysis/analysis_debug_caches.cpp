/*
 * Keeps recent per-frame network outputs in two bounded process-wide maps, one for dense
 * segmentation and one for head landmarks. The store functions convert raw network output into a
 * compact entry without holding a lock, then hand it to a put function that locks briefly and
 * evicts old frames. A segmentation entry is first offered to the optional frame cache; if its
 * maps were taken there, the copy in memory may later be reduced to its placement. Each map and
 * its order lists change together under that map's own mutex.
 */
#include "effect/analysis/analysis_debug_caches.h"

#include <algorithm>
#include <utility>

#include "inference/head_crop.h"
#include "src/watchdog.h"
#include "zerirora/analyze_frame_cache.h"

namespace kx2 {

std::atomic<int> g_a1_has_seg_heads{-1};

// Guards the map and both frame lists below, which have to agree with one another.
std::mutex g_seg_cache_mtx;
std::map<int, SegCacheEntry> g_seg_cache;
std::deque<int> g_seg_cache_order;
std::deque<int> g_seg_cache_whole;

std::mutex g_sapiens_debug_mtx;
std::map<int, SapiensDebugEntry> g_sapiens_debug_cache;
std::deque<int> g_sapiens_debug_order;

namespace {

// Replaces an existing frame in place (its place in the order stays); a new
// frame joins the back of the order; then the oldest go beyond the limit.
template <class Entry>
void put_bounded(std::map<int, Entry>& cache, std::deque<int>& order, size_t limit, int frame, Entry entry) {
    // The caller must hold the cache's mutex. Map and order list contain the same frames, once
    // each, so erasing the front frame from both keeps them in step.
    auto it = cache.find(frame);
    if (it == cache.end()) {
        it = cache.emplace(frame, Entry{}).first;
        order.push_back(frame);
    }
    it->second = std::move(entry);
    // With a limit of 100, the 101st distinct frame pushes out the one that entered first. Storing
    // a known frame again does not grow the map and evicts nothing.
    while (cache.size() > limit && !order.empty()) {
        cache.erase(order.front());
        order.pop_front();
    }
}

// Keeps a watchdog stage marked for the lifetime of the object, so the mark is also cleared when
// an exception leaves the function. Copies are forbidden because each would clear the mark once
// more.
struct WatchdogStage {
    explicit WatchdogStage(const char* stage) { watchdog_mark(stage); }
    ~WatchdogStage() { watchdog_clear(); }
    WatchdogStage(const WatchdogStage&) = delete;
    WatchdogStage& operator=(const WatchdogStage&) = delete;
};

// v must point to at least four values; null gives four zeros.
std::array<float, 4> narrow4(const double* v) {
    if (!v) return {};
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]), static_cast<float>(v[3])};
}

}  // namespace

std::vector<uint8_t> label_argmax(const std::vector<float>& stack, size_t planes, size_t pixels) {
    std::vector<uint8_t> out;
    if (planes == 0 || pixels == 0 || stack.size() < planes * pixels) return out;
    out.assign(pixels, 0);
    for (size_t i = 0; i < pixels; ++i) {
        // The planes lie one after another, so plane c of pixel i is at c * pixels + i: with 4
        // pixels, plane 2 of pixel 1 is at index 9. A pixel keeps label 0 when no later plane
        // exceeds plane 0, and a NaN in a later plane never wins because its comparison is false.
        float best = std::max(stack[i], -1e30f);
        size_t arg = 0;
        for (size_t c = 1; c < planes; ++c) {
            const float v = stack[c * pixels + i];
            if (v > best) {
                best = v;
                arg = c;
            }
        }
        // Labels fit a byte for up to 256 planes; the calls here use 6 and 8.
        out[i] = static_cast<uint8_t>(arg);
    }
    return out;
}

float confidence_display_scale(const std::vector<float>& confidence) {
    if (confidence.empty()) return 1.0f;
    // nth_element reorders its input, so it works on a copy.
    std::vector<float> v(confidence);
    // For 200 values k is 198, and for a single value it is 0. Only the element at k has to land
    // in its sorted place, which is cheaper than sorting the whole map.
    const size_t k = std::min(v.size() - 1, v.size() * 99 / 100);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    const float s = v[k];
    // The lower bound keeps the scale positive even for a map of zeros.
    return s > 1e-6f ? s : 1e-6f;
}

void seg_cache_put(int frame, SegCacheEntry entry) {
    std::lock_guard<std::mutex> lock(g_seg_cache_mtx);
    // Stored whole from now on, whatever an earlier store of the frame was.
    auto backed = std::find(g_seg_cache_whole.begin(), g_seg_cache_whole.end(), frame);
    // The maps of this entry exist only here. If the frame stayed in the whole list, later
    // trimming would discard their only copy.
    if (backed != g_seg_cache_whole.end()) g_seg_cache_whole.erase(backed);
    put_bounded(g_seg_cache, g_seg_cache_order, kSegCacheMaxFrames, frame, std::move(entry));
}

void seg_cache_put_backed(int frame, SegCacheEntry entry) {
    std::lock_guard<std::mutex> lock(g_seg_cache_mtx);
    put_bounded(g_seg_cache, g_seg_cache_order, kSegCacheMaxFrames, frame, std::move(entry));
    auto again = std::find(g_seg_cache_whole.begin(), g_seg_cache_whole.end(), frame);
    // Removing and appending makes a frame stored again the newest in this list, although its
    // place in g_seg_cache_order does not change.
    if (again != g_seg_cache_whole.end()) g_seg_cache_whole.erase(again);
    g_seg_cache_whole.push_back(frame);
    // With a limit of 8, the ninth backed frame strips the maps of the oldest one.
    while (g_seg_cache_whole.size() > kSegCacheWholeFrames) {
        auto it = g_seg_cache.find(g_seg_cache_whole.front());
        g_seg_cache_whole.pop_front();
        // The two lists are ordered differently, so a frame can already have been evicted from the
        // cache while it is still listed here.
        if (it == g_seg_cache.end()) continue;
        // Placement (crop, sizes, scale) stays; the maps are in the frame cache.
        SegCacheEntry& e = it->second;
        // Swapping with an empty temporary releases the memory, whereas clear() would keep the
        // capacity.
        std::vector<uint8_t>().swap(e.label6);
        std::vector<uint8_t>().swap(e.label8);
        std::vector<float>().swap(e.confidence);
        std::vector<float>().swap(e.canonical);
        std::vector<uint8_t>().swap(e.kept_mask);
    }
}

void sapiens_debug_put(int frame, SapiensDebugEntry entry) {
    std::lock_guard<std::mutex> lock(g_sapiens_debug_mtx);
    put_bounded(g_sapiens_debug_cache, g_sapiens_debug_order, kSapiensDebugMaxFrames, frame, std::move(entry));
}

void seg_cache_clear() {
    std::lock_guard<std::mutex> lock(g_seg_cache_mtx);
    g_seg_cache.clear();
    g_seg_cache_order.clear();
    g_seg_cache_whole.clear();
    g_a1_has_seg_heads.store(-1);
}

void sapiens_debug_clear() {
    std::lock_guard<std::mutex> lock(g_sapiens_debug_mtx);
    g_sapiens_debug_cache.clear();
    g_sapiens_debug_order.clear();
}

namespace {

template <class T>
size_t held(const std::vector<T>& v) {
    // Capacity is counted rather than size, since that is what the vector has allocated.
    return v.capacity() * sizeof(T);
}

}  // namespace

size_t debug_caches_held_bytes() {
    size_t bytes = 0;
    {
        // The inner scope releases this lock before the second is taken, so the two mutexes are
        // never held together here and no lock order arises between them.
        std::lock_guard<std::mutex> lock(g_seg_cache_mtx);
        for (const auto& [frame, e] : g_seg_cache)
            bytes += sizeof(e) + held(e.label6) + held(e.label8) + held(e.confidence) + held(e.canonical) +
                     held(e.kept_mask);
    }
    std::lock_guard<std::mutex> lock(g_sapiens_debug_mtx);
    for (const auto& [frame, e] : g_sapiens_debug_cache) bytes += sizeof(e) + held(e.points) + held(e.weights);
    return bytes;
}

namespace {

// Everything of an entry's maps but the maps themselves.
void maps_placement(const SegCacheEntry& e, A1DebugMaps& maps) {
    maps.conf_scale = e.scale;
    maps.crop = e.crop;
    maps.width = e.width;
    maps.height = e.height;
    maps.plate_width = e.frame_width;
    maps.plate_height = e.frame_height;
}

// The maps of an entry and of a record trade places (twice: back as they were).
void swap_maps(SegCacheEntry& e, A1DebugMaps& maps) {
    // The field names differ between the two types: label6 pairs with seg, label8 with occseg and
    // kept_mask with gate. Conversions in either direction must keep this pairing.
    maps.seg.swap(e.label6);
    maps.occseg.swap(e.label8);
    maps.gate.swap(e.kept_mask);
    maps.conf.swap(e.confidence);
    maps.canonical.swap(e.canonical);
}

}  // namespace

void seg_entry_to_maps(const SegCacheEntry& e, A1DebugMaps& maps) {
    // Starting from a default record leaves nothing behind from an earlier use of maps.
    maps = A1DebugMaps{};
    maps.seg = e.label6;
    maps.occseg = e.label8;
    maps.gate = e.kept_mask;
    maps.conf = e.confidence;
    maps.canonical = e.canonical;
    maps_placement(e, maps);
}

SegCacheEntry seg_entry_from_maps(const A1DebugMaps& maps) {
    SegCacheEntry e;
    e.label6 = maps.seg;
    e.label8 = maps.occseg;
    e.kept_mask = maps.gate;
    e.confidence = maps.conf;
    e.canonical = maps.canonical;
    e.scale = maps.conf_scale;
    e.crop = maps.crop;
    e.width = maps.width;
    e.height = maps.height;
    e.frame_width = maps.plate_width;
    e.frame_height = maps.plate_height;
    return e;
}

namespace {

// The entry of prediction p whose confidence and canonical maps are given
// apart (copied or moved out of p by the caller).
void store_seg_entry(int frame, const DensePrediction& p, std::vector<float> confidence, std::vector<float> canonical,
                     const double* crop, const std::vector<uint8_t>* kept_mask, int frame_width, int frame_height,
                     hostweave::SourceColorTransform footage, AnalyzeFrameCache* frame_cache) {
    WatchdogStage stage("seg_cache_store");
    SegCacheEntry e;
    e.crop = narrow4(crop);
    e.width = p.map_width;
    e.height = p.map_height;
    e.frame_width = frame_width;
    e.frame_height = frame_height;
    // A non-positive side gives 0 pixels instead of wrapping in the unsigned cast, and
    // label_argmax then returns empty labels.
    const size_t px = p.map_width > 0 && p.map_height > 0
                          ? static_cast<size_t>(p.map_width) * static_cast<size_t>(p.map_height)
                          : 0;
    e.label6 = label_argmax(p.seg, 6, px);
    e.label8 = label_argmax(p.occseg, 8, px);
    // Must come before the move below, because an emptied vector would give a scale of 1.
    e.scale = confidence_display_scale(confidence);
    e.confidence = std::move(confidence);
    e.canonical = std::move(canonical);
    // A mask whose size differs from the map cannot be matched to its pixels, so the entry's mask
    // stays empty.
    if (kept_mask && px > 0 && kept_mask->size() == px) e.kept_mask = *kept_mask;

    bool backed = false;
    if (frame_cache) {
        if (!e.label8.empty())
            frame_cache->StoreModal(frame, e.width, e.height, frame_width, frame_height, footage, e.crop.data(),
                                    e.label8.data(), e.label8.size());
        // The entry's maps go to the cache by swap, not by copy.
        A1DebugMaps maps;
        maps_placement(e, maps);
        swap_maps(e, maps);
        backed = frame_cache->StoreA1Debug(frame, maps);
        // Swapped back whether or not the cache accepted the maps, so that the entry is complete
        // again before it is stored in memory.
        swap_maps(e, maps);
    }
    // Judged by the raw stacks, so a stack too short to produce labels still counts as present.
    g_a1_has_seg_heads.store(!p.seg.empty() || !p.occseg.empty() ? 1 : 0);
    // Only an entry whose maps StoreA1Debug accepted may lose them from memory later.
    if (backed)
        seg_cache_put_backed(frame, std::move(e));
    else
        seg_cache_put(frame, std::move(e));
}

}  // namespace

void seg_cache_store(int frame, const DensePrediction& p, const double* crop, const std::vector<uint8_t>* kept_mask,
                     int frame_width, int frame_height, hostweave::SourceColorTransform footage,
                     AnalyzeFrameCache* frame_cache) {
    // confidence and canonical are parameters by value, so passing the members copies them and p
    // stays intact.
    store_seg_entry(frame, p, p.confidence, p.canonical, crop, kept_mask, frame_width, frame_height, footage,
                    frame_cache);
}

void seg_cache_store(int frame, DensePrediction&& p, const double* crop, const std::vector<uint8_t>* kept_mask,
                     int frame_width, int frame_height, hostweave::SourceColorTransform footage,
                     AnalyzeFrameCache* frame_cache) {
    // Only these two maps are taken out. The seg and occseg stacks and the map size are still read
    // through p in the call below.
    std::vector<float> confidence = std::move(p.confidence);
    std::vector<float> canonical = std::move(p.canonical);
    store_seg_entry(frame, p, std::move(confidence), std::move(canonical), crop, kept_mask, frame_width, frame_height,
                    footage, frame_cache);
}

void sapiens_debug_store(int frame, const double* box, const double* crop, const std::vector<double>& targets,
                         const std::vector<double>& weights, bool reacquired, float similarity) {
    WatchdogStage stage("sapiens_debug_store");
    SapiensDebugEntry e;
    e.box = narrow4(box);
    // A box that is not null must hold a fifth value, the score.
    e.score = box ? static_cast<float>(box[4]) : 0.f;
    e.crop = narrow4(crop);
    e.points.reserve(targets.size());
    for (double v : targets) e.points.push_back(static_cast<float>(v));
    e.weights.reserve(weights.size());
    for (double v : weights) e.weights.push_back(static_cast<float>(v));
    e.reacquired = reacquired;
    e.similarity = similarity;
    // The mutex is taken only inside this call, so the conversion above does not make other users
    // of the cache wait.
    sapiens_debug_put(frame, std::move(e));
}

}  // namespace kx2

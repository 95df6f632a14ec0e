/*
 * Files triangle boxes into bands of rows and ranks depth keys roughly from near to far, both by
 * counting sort. One pass counts, a running sum turns the counts into offsets, and a last pass
 * places the indices. The two binning functions share one routine and differ in the visiting order
 * they pass in.
 */
#include "uv/uv_triangle_bins.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "src/parallel_range.h"

namespace kx2 {
namespace uvr {

namespace {

// Counts each box into the bands of rows it reaches, then lists the boxes
// band by band in the order `each` visits their indices.
template <class Each>
void bin_in_order(const std::vector<Box>& boxes, int height, int rows, BandBins& bins, Each each) {
    rows = std::max(rows, 1);
    bins.rows = rows;
    // Rounded up: 20 rows in bands of 8 make 3 bands. A box over rows 6 to 9 is listed in bands 0
    // and 1. Box rows must lie in [0, height), or the counts run past start.
    bins.bands = height < 1 ? 0 : (height + rows - 1) / rows;
    bins.start.assign(static_cast<size_t>(bins.bands) + 1, 0u);
    for (const Box& b : boxes)
        for (int k = b.y0 / rows; k <= b.y1 / rows; ++k) ++bins.start[static_cast<size_t>(k) + 1];
    for (int k = 0; k < bins.bands; ++k) bins.start[k + 1] += bins.start[k];
    bins.slots.resize(bins.start[bins.bands]);
    std::vector<uint32_t> fill(bins.start.begin(), bins.start.end() - 1);
    each([&](int i) {
        for (int k = boxes[i].y0 / rows; k <= boxes[i].y1 / rows; ++k) bins.slots[fill[k]++] = i;
    });
}

}  // namespace

void bin_boxes_by_rows(const std::vector<Box>& boxes, int height, BandBins& bins, int rows) {
    bin_in_order(boxes, height, rows, bins, [&](auto&& put) {
        for (size_t i = 0; i < boxes.size(); ++i) put(static_cast<int>(i));
    });
}

void bin_boxes_by_rows(const std::vector<Box>& boxes, const std::vector<int>& order, int height, BandBins& bins,
                       int rows) {
    bin_in_order(boxes, height, rows, bins, [&](auto&& put) {
        for (const int i : order) put(i);
    });
}

void near_first_order(const std::vector<float>& key, std::vector<int>& order) {
    constexpr int kBuckets = 64;
    float lo = INFINITY, hi = -INFINITY;
    for (const float k : key)
        if (std::isfinite(k)) lo = std::min(lo, k), hi = std::max(hi, k);
    // The largest key lands in bucket 63: for keys from 1 to 8 the scale is 9, so 2 goes to bucket
    // 9. Equal keys give scale 0 and share bucket 0.
    const double scale = hi > lo ? (kBuckets - 1) / (static_cast<double>(hi) - lo) : 0.0;
    auto bucket = [&](float k) {
        if (!std::isfinite(k)) return kBuckets;
        return std::min(kBuckets - 1, static_cast<int>((static_cast<double>(k) - lo) * scale));
    };
    uint32_t start[kBuckets + 2] = {};
    for (const float k : key) ++start[bucket(k) + 1];
    for (int b = 0; b <= kBuckets; ++b) start[b + 1] += start[b];
    order.resize(key.size());
    for (size_t i = 0; i < key.size(); ++i) order[start[bucket(key[i])]++] = static_cast<int>(i);
}

void for_each_band(int bands, const std::function<void(int)>& fn) { hostweave::ParallelInOrder(bands, fn); }

}  // namespace uvr
}  // namespace kx2

#pragma once
// Triangles sorted into bands of rows (each band's list in drawing order) and
// the bands handed to the row workers one at a time, so a worker only visits
// the triangles that reach its rows and a head in one part of the frame still
// keeps every worker busy.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "uv/uv_raster_common.h"

namespace kx2 {
namespace uvr {

constexpr int kBandRows = 8;

// Rows a band of triangles holds on the plate and on the atlas. A triangle
// whose box crosses into another band is set up again there: taller bands
// set up fewer twice, shorter ones share a head's rows out more evenly over
// eight workers.
constexpr int kPlateBandRows = 16;
constexpr int kAtlasBandRows = 16;

struct BandBins {
    int bands = 0;
    int rows = kBandRows;         // rows a band
    std::vector<uint32_t> start;  // bands + 1 offsets into slots
    std::vector<int> slots;       // indices into the boxes, ascending within a band

    // Rows [first_row, end_row) of a band, clipped to the height.
    int first_row(int band) const { return band * rows; }
    int end_row(int band, int height) const { return std::min(height, (band + 1) * rows); }
};

// Bands of `rows` rows over [0, height); box i joins every band its rows
// y0..y1 reach.
void bin_boxes_by_rows(const std::vector<Box>& boxes, int height, BandBins& bins, int rows = kBandRows);

// The same bands with each band's boxes in the order `order` lists them (a
// permutation of the box indices) instead of ascending.
void bin_boxes_by_rows(const std::vector<Box>& boxes, const std::vector<int>& order, int height, BandBins& bins,
                       int rows = kBandRows);

// The indices of `key` from the smallest key to the largest in buckets of
// equal key range, ascending within a bucket; keys that are not finite
// come last. For drawing the nearest triangles first, where the order
// changes the speed and not the result.
void near_first_order(const std::vector<float>& key, std::vector<int>& order);

// Rows [band * kBandRows, ...) of a band of kBandRows rows, clipped to the height.
inline int band_first_row(int band) { return band * kBandRows; }
inline int band_end_row(int band, int height) { return std::min(height, (band + 1) * kBandRows); }

// fn(band) once for every band in [0, bands), over the row workers.
void for_each_band(int bands, const std::function<void(int)>& fn);

}  // namespace uvr
}  // namespace kx2

#include "beauty/zone_crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "beauty/beauty_config.h"
#include "beauty/parallel_copy.h"
#include "beauty/skin_smooth.h"
#include "src/image_filters.h"
#include "src/parallel_range.h"

namespace kx2 {

namespace {

// The rectangle {x0, y0, x1, y1} (exclusive ends) of box grown by margin.
void grow_box(const int box[4], int margin, int width, int height, int rect[4]) {
    const long m = std::max(0, margin);
    rect[0] = static_cast<int>(std::max<long>(0, box[0] - m));
    rect[1] = static_cast<int>(std::max<long>(0, box[1] - m));
    rect[2] = static_cast<int>(std::min<long>(width, box[2] + m + 1));
    rect[3] = static_cast<int>(std::min<long>(height, box[3] + m + 1));
}

// channels floats a pixel, rect of src (stride width pixels) into dst packed.
void crop_rows(float* dst, const float* src, int width, const int rect[4], int channels) {
    const size_t cw = static_cast<size_t>(rect[2] - rect[0]) * channels;
    copy_rows(dst, cw, src + (static_cast<size_t>(rect[1]) * width + rect[0]) * channels,
              static_cast<size_t>(width) * channels, cw, rect[3] - rect[1]);
}

void uncrop_rows(float* dst, const float* src, int width, const int rect[4], int channels) {
    const size_t cw = static_cast<size_t>(rect[2] - rect[0]) * channels;
    copy_rows(dst + (static_cast<size_t>(rect[1]) * width + rect[0]) * channels, static_cast<size_t>(width) * channels,
              src, cw, cw, rect[3] - rect[1]);
}

// Grows v to hold at least n elements and never shrinks it: a kept plane
// that every use overwrites is not cleared again (on one thread) whenever a
// zone's rectangle outgrows the previous one.
template <class T>
void hold_at_least(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(std::max(n, v.capacity()));
}

// dst sized for the part of a whole-frame mask under rect (its plane may be
// longer), or null when the mask does not cover the frame (the retouch
// ignores such masks).
ZoneMask* crop_size(ZoneMask& dst, const ZoneMask* src, int width, int height, const int rect[4]) {
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (src == nullptr || src->data.size() < n) return nullptr;
    dst.width = rect[2] - rect[0];
    dst.height = rect[3] - rect[1];
    hold_at_least(dst.data, static_cast<size_t>(dst.width) * static_cast<size_t>(dst.height));
    return &dst;
}

// The part of a whole-frame mask under rect (null as crop_size).
const ZoneMask* crop_mask(ZoneMask& dst, const ZoneMask* src, int width, int height, const int rect[4]) {
    if (crop_size(dst, src, width, height, rect) == nullptr) return nullptr;
    crop_rows(dst.data.data(), src->data.data(), width, rect, 1);
    return &dst;
}

}  // namespace

int gauss_reach(float sigma) {
    if (!(sigma >= 0.5f)) return 0;
    const int r = sigma + 0.5f >= 127.f ? 127 : static_cast<int>(sigma + 0.5f);
    return 3 * r;
}

int zone_reach(const BeautyZoneConfig& zone) {
    // The mask is zero outside the zone's box before the choke and blur
    // spread it; the keyer and the grain blur read around every pixel the
    // mask keeps; the smoothing reads its footprint around the mask's box.
    const float choke = std::fabs(zone.mask_choke) > 0.5f ? std::max(0.5f, 0.15f * std::fabs(zone.mask_choke)) : 0.f;
    const int shaping = gauss_reach(choke) + gauss_reach(zone.mask_blur > 0.5f ? zone.mask_blur : 0.f);
    const int keyer = gauss_reach(zone.keyer_blur > 0.5f ? zone.keyer_blur : 0.f);
    const int grain = zone.grain_preserve > 0.01f ? gauss_reach(zone.grain_size) : 0;
    const int smoothing = std::max(0, skin_smooth_params(zone).footprint);
    return std::max(std::max(shaping, keyer), std::max(grain, smoothing)) + 2;
}

bool mask_box(const ZoneMask& mask, int box[4]) {
    const int all[4] = {0, 0, mask.width - 1, mask.height - 1};
    return mask_box_within(mask, all, box);
}

bool mask_box_within(const ZoneMask& mask, const int within[4], int box[4]) {
    box[0] = mask.width;
    box[1] = mask.height;
    box[2] = box[3] = -1;
    if (mask.width <= 0 || mask.height <= 0 ||
        mask.data.size() < static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height))
        return false;
    const int x0 = std::max(0, within[0]), x1 = std::min(mask.width - 1, within[2]);
    const int y0 = std::max(0, within[1]), y1 = std::min(mask.height - 1, within[3]);
    for (int y = y0; y <= y1; ++y) {
        const float* row = mask.data.data() + static_cast<size_t>(y) * mask.width;
        int first = -1, last = -1;
        for (int x = x0; x <= x1; ++x)
            if (row[x] > 0.f) {
                first = x;
                break;
            }
        if (first < 0) continue;
        for (int x = x1; x >= first; --x)
            if (row[x] > 0.f) {
                last = x;
                break;
            }
        box[0] = std::min(box[0], first);
        box[2] = std::max(box[2], last);
        if (box[3] < 0) box[1] = y;
        box[3] = y;
    }
    return box[3] >= 0;
}

namespace {

// The zone's retouch on the rectangle of the frame around box; zone_row(y,
// row) writes row y of the rectangle (frame row rect[1] + y) of the zone's
// mask into `row` (rect's width of floats) and says whether it holds a
// value above 0. zone_mask, exclusion and post are the frame-sized masks
// whose parts are needed (zone_mask only for its size; null when a mask is
// not used).
template <class ZoneRow>
void retouch_crop(float* frame, const int box[4], const ZoneMask* exclusion, const BeautyZoneConfig& zone, int width,
                  int height, const BeautyGlobalConfig& global, ZoneCropScratch& s, const ZoneMask* post,
                  ZoneRow&& zone_row) {
    int rect[4];
    grow_box(box, zone_reach(zone), width, height, rect);
    const int cw = rect[2] - rect[0], ch = rect[3] - rect[1];
    hold_at_least(s.frame, 4 * static_cast<size_t>(cw) * static_cast<size_t>(ch));
    const ZoneMask* ex = crop_size(s.exclusion, exclusion, width, height, rect);
    const ZoneMask* pm = crop_size(s.post, post, width, height, rect);
    s.zone.width = cw;
    s.zone.height = ch;
    hold_at_least(s.zone.data, static_cast<size_t>(cw) * static_cast<size_t>(ch));
    // The frame and the masks under the rectangle, in one pass over its
    // rows, which also finds the rows of the zone's mask above 0 (each band
    // its first and last), so the retouch need not look for them.
    int zone_rows[2] = {ch, 0};
    std::mutex rows_mtx;
    hostweave::ParallelRows(ch, cw, [&](int y0, int y1) {
        int first = -1, last = -1;
        for (int y = y0; y < y1; ++y) {
            const size_t from = static_cast<size_t>(rect[1] + y) * width + rect[0], to = static_cast<size_t>(y) * cw;
            std::memcpy(s.frame.data() + 4 * to, frame + 4 * from, 4 * sizeof(float) * cw);
            if (zone_row(y, s.zone.data.data() + to)) {
                if (first < 0) first = y;
                last = y;
            }
            if (ex != nullptr) std::memcpy(s.exclusion.data.data() + to, exclusion->data.data() + from, sizeof(float) * cw);
            if (pm != nullptr) std::memcpy(s.post.data.data() + to, post->data.data() + from, sizeof(float) * cw);
        }
        if (first < 0) return;
        std::lock_guard<std::mutex> lock(rows_mtx);
        zone_rows[0] = std::min(zone_rows[0], first);
        zone_rows[1] = std::max(zone_rows[1], last + 1);
    });
    // Each band of the crop's rows goes back into the frame as soon as the
    // retouch's last step is done with it.
    const float* const cropped = s.frame.data();
    process_single_zone_then(s.frame.data(), s.frame.data(), s.zone, ex, zone, cw, ch, &global, &s.retouch, pm,
                             zone_rows, [&](int y0, int y1) {
                                 for (int y = y0; y < y1; ++y)
                                     std::memcpy(frame + 4 * (static_cast<size_t>(rect[1] + y) * width + rect[0]),
                                                 cropped + 4 * static_cast<size_t>(y) * cw, 4 * sizeof(float) * cw);
                             });
}

bool any_above_zero(const float* row, size_t count) {
    return std::any_of(row, row + count, [](float v) { return v > 0.f; });
}

}  // namespace

void process_zone_cropped(float* frame, const ZoneMask& zone_mask, const int box[4], const ZoneMask* exclusion,
                          const BeautyZoneConfig& zone, int width, int height, const BeautyGlobalConfig& global,
                          ZoneCropScratch& s, const ZoneMask* post) {
    if (!zone.enabled || frame == nullptr || width <= 0 || height <= 0) return;
    if (zone_mask.width != width || zone_mask.height != height) return;
    // An empty zone mask keeps the whole mask at zero: nothing changes.
    if (box[2] < box[0] || box[3] < box[1]) return;
    // A mask short of the frame is not used.
    if (zone_mask.data.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return;
    int rect[4];
    grow_box(box, zone_reach(zone), width, height, rect);
    const size_t cw = static_cast<size_t>(rect[2] - rect[0]);
    retouch_crop(frame, box, exclusion, zone, width, height, global, s, post, [&](int y, float* row) {
        const float* from = zone_mask.data.data() + static_cast<size_t>(rect[1] + y) * width + rect[0];
        std::memcpy(row, from, sizeof(float) * cw);
        return any_above_zero(row, cw);
    });
}

void process_zone_cropped(float* frame, const ZoneMaskWindow& zone_mask, const int box[4], const ZoneMask* exclusion,
                          const BeautyZoneConfig& zone, int width, int height, const BeautyGlobalConfig& global,
                          ZoneCropScratch& s, const ZoneMask* post) {
    if (!zone.enabled || frame == nullptr || width <= 0 || height <= 0) return;
    if (box[2] < box[0] || box[3] < box[1] || zone_mask.data == nullptr) return;
    // The box, clipped to the frame, must lie inside the window.
    const int b[4] = {std::max(0, box[0]), std::max(0, box[1]), std::min(width - 1, box[2]),
                      std::min(height - 1, box[3])};
    if (b[2] < b[0] || b[3] < b[1]) return;
    const int* w = zone_mask.window;
    if (b[0] < w[0] || b[1] < w[1] || b[2] > w[2] || b[3] > w[3]) return;
    int rect[4];
    grow_box(box, zone_reach(zone), width, height, rect);
    const size_t cw = static_cast<size_t>(rect[2] - rect[0]);
    // The box's columns of the rectangle's rows, and the zeros either side.
    const size_t left = static_cast<size_t>(b[0] - rect[0]), cols = static_cast<size_t>(b[2] - b[0] + 1);
    retouch_crop(frame, box, exclusion, zone, width, height, global, s, post, [&](int y, float* row) {
        const int fy = rect[1] + y;
        if (fy < b[1] || fy > b[3]) {
            std::fill(row, row + cw, 0.f);
            return false;
        }
        const float* from = zone_mask.data + static_cast<size_t>(fy - w[1]) * zone_mask.stride +
                            static_cast<size_t>(b[0] - w[0]);
        std::fill(row, row + left, 0.f);
        std::memcpy(row + left, from, sizeof(float) * cols);
        std::fill(row + left + cols, row + cw, 0.f);
        return any_above_zero(row + left, cols);
    });
}

void blur_mask_inside(ZoneMask& mask, float sigma) {
    int box[4] = {0, 0, mask.width - 1, mask.height - 1};
    blur_mask_inside(mask, sigma, box);
}

void blur_mask_inside(ZoneMask& mask, float sigma, int box[4]) {
    if (!(sigma >= 0.5f)) return;
    int inside[4];
    if (!mask_box_within(mask, box, inside)) return;
    int rect[4];
    grow_box(inside, gauss_reach(sigma) + 1, mask.width, mask.height, rect);
    ZoneMask part;
    crop_mask(part, &mask, mask.width, mask.height, rect);
    hostweave::BlurMask(part.data.data(), part.width, part.height, sigma);
    uncrop_rows(mask.data.data(), part.data.data(), mask.width, rect, 1);
    box[0] = std::min(box[0], rect[0]);
    box[1] = std::min(box[1], rect[1]);
    box[2] = std::max(box[2], rect[2] - 1);
    box[3] = std::max(box[3], rect[3] - 1);
}

}  // namespace kx2

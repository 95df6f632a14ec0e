#include "beauty/single_zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "beauty/beauty_config.h"
#include "beauty/skin_smooth.h"
#include "beauty/zone_crop.h"
#include "src/image_filters.h"
#include "src/parallel_range.h"

namespace kx2 {

void BeautyScratch::ensure_size(size_t n) {
    if (key.size() < n) key.resize(n);
    if (mask.size() < n) mask.resize(n);
    if (smooth.size() < 4 * n) smooth.resize(4 * n);
    if (ext.size() < 4 * n) ext.resize(4 * n);
}

namespace {

hostweave::HSL hsl_of(const Rgb8& c) {
    return hostweave::RGBtoHSL(c.r / 255.f, c.g / 255.f, c.b / 255.f);
}

bool is_black(const Rgb8& c) { return c.r == 0 && c.g == 0 && c.b == 0; }

void write_grey(float* frame, const float* values, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        frame[4 * i] = 1.f;
        frame[4 * i + 1] = frame[4 * i + 2] = frame[4 * i + 3] = values[i];
    }
}

// Rows [begin, end).
struct RowSpan {
    int begin = 0, end = 0;
    int rows() const { return end > begin ? end - begin : 0; }
    size_t first(int width) const { return static_cast<size_t>(begin) * static_cast<size_t>(width); }
    RowSpan grown(int margin, int height) const {
        if (rows() == 0) return *this;
        return RowSpan{std::max(0, begin - margin), std::min(height, end + margin)};
    }
};

// fn(first, count) over bands of whole rows, in parallel: for the filters
// and loops that work pixel by pixel.
template <class Fn>
void in_row_bands(int width, RowSpan span, Fn&& fn) {
    hostweave::ParallelRows(span.rows(), width, [&](int y0, int y1) {
        fn(static_cast<size_t>(span.begin + y0) * static_cast<size_t>(width), y1 - y0);
    });
}

template <class Fn>
void in_row_bands(int width, int height, Fn&& fn) {
    in_row_bands(width, RowSpan{0, height}, fn);
}

// The rows holding a value above 0 (empty when none does). Each band of
// rows looks for its own first and last such row from its ends inwards, the
// bands in parallel: a zone's crop has its reach of empty rows above and
// below the zone.
RowSpan rows_above_zero(const float* mask, int width, int height) {
    const auto any = [&](int y) {
        const float* row = mask + static_cast<size_t>(y) * width;
        return std::any_of(row, row + width, [](float v) { return v > 0.f; });
    };
    RowSpan span{height, 0};
    std::mutex span_mtx;
    hostweave::ParallelRows(height, width, [&](int y0, int y1) {
        int first = y0;
        while (first < y1 && !any(first)) ++first;
        if (first == y1) return;
        int last = y1 - 1;
        while (last > first && !any(last)) --last;
        std::lock_guard<std::mutex> lock(span_mtx);
        span.begin = std::min(span.begin, first);
        span.end = std::max(span.end, last + 1);
    });
    return span;
}

// Rows found by the caller, as rows_above_zero gives them: {height, 0}
// when there are none.
RowSpan found_rows(const int rows[2], int height) {
    if (rows[1] <= rows[0]) return RowSpan{height, 0};
    return RowSpan{std::max(0, rows[0]), std::min(height, rows[1])};
}

// A mask handed in must cover the whole frame to be used.
const float* usable(const ZoneMask* m, size_t n) {
    return (m != nullptr && m->data.size() >= n) ? m->data.data() : nullptr;
}

}  // namespace

bool zone_controls_all_zero(const BeautyZoneConfig& zone) {
    auto idle = [](float v) { return !(std::fabs(v) >= 0.01f); };
    return skin_smooth_params(zone).skip && !(zone.grain_preserve > 0.01f) && idle(zone.hue_shift) &&
           idle(zone.sat_shift) && idle(zone.light_shift);
}

namespace {

// process_single_zone; true when it ran `after` (may be null) over the rows
// itself, in the loop of its last step. known_rows, when given, are the
// zone mask's rows holding a value above 0 as rows_above_zero finds them.
bool retouch_zone(float* frame_out, const float* frame_in, const ZoneMask& zone_mask, const ZoneMask* exclusion,
                  const BeautyZoneConfig& zone, int width, int height, const BeautyGlobalConfig* global,
                  BeautyScratch* scratch, const ZoneMask* post, const int* known_rows,
                  const std::function<void(int, int)>* after) {
    if (!zone.enabled) return false;
    if (frame_out == nullptr || frame_in == nullptr || width <= 0 || height <= 0) return false;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    const float* z = usable(&zone_mask, n);
    if (z == nullptr) return false;  // a mask of another size cannot be laid over this frame
    const bool keyer_on = global == nullptr || global->enable;
    const int view = global == nullptr ? 0 : global->debug;

    BeautyScratch local;
    BeautyScratch& s = scratch != nullptr ? *scratch : local;
    s.ensure_size(n);
    float* k = s.key.data();
    float* m = s.mask.data();

    // The mask is zero outside the rows the zone mask covers, so the keyer,
    // the mask shaping and the grain need only those rows and their blurs'
    // reach (the keyer view shows the key everywhere).
    const RowSpan zone_rows = view == 2             ? RowSpan{0, height}
                              : known_rows != nullptr ? found_rows(known_rows, height)
                                                      : rows_above_zero(z, width, height);
    // The rows the key is made for; it is 0 on every other row, which is
    // not stored: the loop that reads it multiplies by 0 there itself.
    RowSpan kr{0, height};
    if (keyer_on) {
        kr = zone_rows.grown(gauss_reach(zone.keyer_blur > 0.5f ? zone.keyer_blur : 0.f) + 1, height);
        const hostweave::HSL dark = hsl_of(zone.keyer_dark), light = hsl_of(zone.keyer_light);
        in_row_bands(width, kr, [&](size_t first, int rows) {
            hostweave::ComputeKeyerMask(k + first, frame_in + 4 * first, width, rows, dark, light, zone.hue_tol / 100.f,
                                        zone.sat_tol / 100.f, zone.light_tol / 100.f);
        });
        if (zone.keyer_blur > 0.5f && kr.rows() > 0)
            hostweave::BlurMask(k + kr.first(width), width, kr.rows(), zone.keyer_blur);
        struct Remove {
            const Rgb8& color;
            float h, s, l;
        };
        const Remove removes[2] = {
            {zone.remove1, zone.remove1_hue_tol, zone.remove1_sat_tol, zone.remove1_light_tol},
            {zone.remove2, zone.remove2_hue_tol, zone.remove2_sat_tol, zone.remove2_light_tol},
        };
        std::vector<float>& r = s.remove;
        for (const Remove& rm : removes) {
            if (is_black(rm.color)) continue;
            if (r.size() < n) r.resize(n);
            const hostweave::HSL key = hsl_of(rm.color);
            in_row_bands(width, kr, [&](size_t first, int rows) {
                hostweave::ComputeRemoveMask(r.data() + first, frame_in + 4 * first, width, rows, key, rm.h / 100.f,
                                             rm.s / 100.f, rm.l / 100.f);
                const size_t end = first + static_cast<size_t>(rows) * width;
                for (size_t i = first; i < end; ++i) k[i] *= 1.f - r[i];
            });
        }
    } else {
        std::fill(k, k + n, 1.f);
    }

    if (view == 1) {
        write_grey(frame_out, z, n);
        return false;
    }
    const float* ex = usable(exclusion, n);
    const size_t key_begin = static_cast<size_t>(std::min(kr.begin, height)) * width;
    const size_t key_end = std::max(key_begin, static_cast<size_t>(std::max(kr.end, 0)) * width);
    // The rows the choke and blur of the mask read; outside them the loop
    // after those sets the mask to 0 whatever it held, so only the views
    // showing the mask (or the key) itself need it made on every row.
    const float choke = std::fabs(zone.mask_choke) > 0.5f ? std::max(0.5f, 0.15f * std::fabs(zone.mask_choke)) : 0.f;
    const RowSpan mr =
        zone_rows.grown(gauss_reach(choke) + gauss_reach(zone.mask_blur > 0.5f ? zone.mask_blur : 0.f) + 1, height);
    in_row_bands(width, view == 2 || view == 3 ? RowSpan{0, height} : mr, [&](size_t first, int rows) {
        const size_t end = first + static_cast<size_t>(rows) * width;
        const size_t a = std::clamp(key_begin, first, end), b = std::clamp(key_end, first, end);
        for (size_t i = first; i < a; ++i) m[i] = z[i] * 0.f;
        for (size_t i = a; i < b; ++i) m[i] = z[i] * k[i];
        for (size_t i = b; i < end; ++i) m[i] = z[i] * 0.f;
        // The keyer view shows K alone; the others see the exclusion cut.
        if (ex != nullptr && view != 2)
            for (size_t i = first; i < end; ++i) m[i] *= 1.f - ex[i];
    });
    if (view == 2) {
        write_grey(frame_out, k, n);
        return false;
    }
    if (view == 3) {
        write_grey(frame_out, m, n);
        return false;
    }
    {
        float* band = m + mr.first(width);
        if (mr.rows() > 0 && std::fabs(zone.mask_choke) > 0.5f) hostweave::ChokeMask(band, width, mr.rows(), zone.mask_choke);
        if (mr.rows() > 0 && zone.mask_blur > 0.5f) hostweave::BlurMask(band, width, mr.rows(), zone.mask_blur);
    }
    // Blur and choke must never carry the retouch outside the zone itself.
    // The smoothing's rectangle comes from the finished mask: its box is
    // found in the same loop, and so are the mask-weighted sums of the
    // source the smoothing's fill colour comes from, each band's while its
    // rows are in cache.
    const float* pm = usable(post, n);
    int smooth_box[4] = {width, height, -1, -1};
    const bool retouched = keyer_on && !zone.mask_shown;
    std::vector<std::pair<size_t, hostweave::MaskFillSums>> fill_sums;
    std::mutex box_mtx;
    in_row_bands(width, height, [&](size_t first, int rows) {
        const size_t end = first + static_cast<size_t>(rows) * width;
        for (size_t i = first; i < end; ++i)
            if (!(z[i] >= 0.001f)) m[i] = 0.f;
        if (pm != nullptr)
            for (size_t i = first; i < end; ++i) m[i] *= 1.f - pm[i];
        const int y0 = static_cast<int>(first / static_cast<size_t>(width));
        int band[4] = {width, height, -1, -1};
        skin_smooth_mask_box(m, width, y0, y0 + rows, band);
        hostweave::MaskFillSums sums;
        if (retouched) hostweave::AddMaskFillSums(sums, frame_in, m, first, end);
        std::lock_guard<std::mutex> lock(box_mtx);
        if (retouched) fill_sums.emplace_back(first, sums);
        smooth_box[0] = std::min(smooth_box[0], band[0]);
        smooth_box[1] = std::min(smooth_box[1], band[1]);
        smooth_box[2] = std::max(smooth_box[2], band[2]);
        smooth_box[3] = std::max(smooth_box[3], band[3]);
    });
    if (!keyer_on) return false;

    if (zone.mask_shown) {
        in_row_bands(width, height, [&](size_t first, int rows) {
            const size_t end = first + static_cast<size_t>(rows) * width;
            for (size_t i = first; i < end; ++i) {
                frame_out[4 * i] = frame_in[4 * i];
                for (int c = 1; c <= 3; ++c) frame_out[4 * i + c] = frame_in[4 * i + c] * (1.f - m[i]) + m[i];
            }
        });
        return false;
    }

    const SkinSmoothParams p = skin_smooth_params(zone);
    float* x = s.ext.data();
    float* t = s.smooth.data();
    // The bands in row order, so that the fill's test of its sums sees them
    // in the same order whichever thread finished first.
    std::sort(fill_sums.begin(), fill_sums.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<hostweave::MaskFillSums> bands(fill_sums.size());
    for (size_t b = 0; b < fill_sums.size(); ++b) bands[b] = fill_sums[b].second;
    hostweave::MaskExtendSource4FromSums(x, frame_in, m, width, height, bands.data(), bands.size());
    // t is read only where the mask is above 0.001 (the blend below), all
    // inside smooth_box: the smoothing writes its rectangle and leaves the
    // rest of t as it was instead of copying x there. The grain and colour
    // steps change the rest too, but nothing reads it.
    skin_smooth_in_box_only(t, x, smooth_box, width, height, p);
    // A zone whose every control is at zero must not change the frame: the
    // mean-filled source would otherwise pull its soft mask edges towards the
    // mean colour. Any zone that does retouch keeps the retouch as computed.
    if (zone_controls_all_zero(zone))
        for (size_t i = 0; i < n; ++i)
            for (int c = 1; c <= 3; ++c) t[4 * i + c] = frame_in[4 * i + c];
    if (zone.grain_preserve > 0.01f) {
        const RowSpan gr = zone_rows.grown(gauss_reach(zone.grain_size) + 1, height);
        if (gr.rows() > 0)
            hostweave::GrainPreserve(t + 4 * gr.first(width), x + 4 * gr.first(width), width, gr.rows(), zone.grain_size,
                                     zone.grain_preserve);
    }
    const auto finish = [&](int y0, int y1) {
        const int a = std::max(y0, zone_rows.begin), b = std::min(y1, zone_rows.end);
        if (a >= b) return;
        const size_t first = static_cast<size_t>(a) * static_cast<size_t>(width);
        hostweave::ColorCorrect(t + 4 * first, width, b - a, zone.hue_shift, zone.sat_shift, zone.light_shift);
        hostweave::MaskedComposite(frame_out + 4 * first, t + 4 * first, m + first, width, b - a);
    };
    if (after == nullptr) {
        in_row_bands(width, zone_rows, [&](size_t first, int rows) {
            const int y0 = static_cast<int>(first / static_cast<size_t>(width));
            finish(y0, y0 + rows);
        });
        return false;
    }
    // The caller's rows go with the last step, which changes the zone's rows
    // only: one loop over those, shared out between the threads.
    in_row_bands(width, zone_rows, [&](size_t first, int rows) {
        const int y0 = static_cast<int>(first / static_cast<size_t>(width));
        finish(y0, y0 + rows);
        (*after)(y0, y0 + rows);
    });
    return true;
}

}  // namespace

void process_single_zone(float* frame_out, const float* frame_in, const ZoneMask& zone_mask,
                         const ZoneMask* exclusion, const BeautyZoneConfig& zone, int width, int height,
                         const BeautyGlobalConfig* global, BeautyScratch* scratch, const ZoneMask* post) {
    retouch_zone(frame_out, frame_in, zone_mask, exclusion, zone, width, height, global, scratch, post, nullptr,
                 nullptr);
}

void process_single_zone_then(float* frame_out, const float* frame_in, const ZoneMask& zone_mask,
                              const ZoneMask* exclusion, const BeautyZoneConfig& zone, int width, int height,
                              const BeautyGlobalConfig* global, BeautyScratch* scratch, const ZoneMask* post,
                              const std::function<void(int, int)>& after) {
    if (!retouch_zone(frame_out, frame_in, zone_mask, exclusion, zone, width, height, global, scratch, post, nullptr,
                      &after) &&
        height > 0 && width > 0)
        hostweave::ParallelRows(height, width, after);
}

void process_single_zone_then(float* frame_out, const float* frame_in, const ZoneMask& zone_mask,
                              const ZoneMask* exclusion, const BeautyZoneConfig& zone, int width, int height,
                              const BeautyGlobalConfig* global, BeautyScratch* scratch, const ZoneMask* post,
                              const int zone_rows[2], const std::function<void(int, int)>& after) {
    if (!retouch_zone(frame_out, frame_in, zone_mask, exclusion, zone, width, height, global, scratch, post,
                      zone_rows, &after) &&
        height > 0 && width > 0)
        hostweave::ParallelRows(height, width, after);
}

}  // namespace kx2

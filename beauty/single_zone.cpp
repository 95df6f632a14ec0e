#include "beauty/single_zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "beauty/beauty_config.h"
#include "beauty/skin_smooth.h"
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

// fn(first, count) over bands of whole rows, in parallel: for the filters
// and loops that work pixel by pixel.
template <class Fn>
void in_row_bands(int width, int height, Fn&& fn) {
    hostweave::ParallelRange(height, [&](int y0, int y1) {
        fn(static_cast<size_t>(y0) * static_cast<size_t>(width), y1 - y0);
    });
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

void process_single_zone(float* frame_out, const float* frame_in, const ZoneMask& zone_mask,
                         const ZoneMask* exclusion, const BeautyZoneConfig& zone, int width, int height,
                         const BeautyGlobalConfig* global, BeautyScratch* scratch, const ZoneMask* post) {
    if (!zone.enabled) return;
    if (frame_out == nullptr || frame_in == nullptr || width <= 0 || height <= 0) return;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    const float* z = usable(&zone_mask, n);
    if (z == nullptr) return;  // a mask of another size cannot be laid over this frame
    const bool keyer_on = global == nullptr || global->enable;
    const int view = global == nullptr ? 0 : global->debug;

    BeautyScratch local;
    BeautyScratch& s = scratch != nullptr ? *scratch : local;
    s.ensure_size(n);
    float* k = s.key.data();
    float* m = s.mask.data();

    if (keyer_on) {
        const hostweave::HSL dark = hsl_of(zone.keyer_dark), light = hsl_of(zone.keyer_light);
        in_row_bands(width, height, [&](size_t first, int rows) {
            hostweave::ComputeKeyerMask(k + first, frame_in + 4 * first, width, rows, dark, light, zone.hue_tol / 100.f,
                                        zone.sat_tol / 100.f, zone.light_tol / 100.f);
        });
        if (zone.keyer_blur > 0.5f) hostweave::BlurMask(k, width, height, zone.keyer_blur);
        struct Remove {
            const Rgb8& color;
            float h, s, l;
        };
        const Remove removes[2] = {
            {zone.remove1, zone.remove1_hue_tol, zone.remove1_sat_tol, zone.remove1_light_tol},
            {zone.remove2, zone.remove2_hue_tol, zone.remove2_sat_tol, zone.remove2_light_tol},
        };
        std::vector<float> r;
        for (const Remove& rm : removes) {
            if (is_black(rm.color)) continue;
            r.resize(n);
            const hostweave::HSL key = hsl_of(rm.color);
            in_row_bands(width, height, [&](size_t first, int rows) {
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
        return;
    }
    const float* ex = usable(exclusion, n);
    in_row_bands(width, height, [&](size_t first, int rows) {
        const size_t end = first + static_cast<size_t>(rows) * width;
        for (size_t i = first; i < end; ++i) m[i] = z[i] * k[i];
        // The keyer view shows K alone; the others see the exclusion cut.
        if (ex != nullptr && view != 2)
            for (size_t i = first; i < end; ++i) m[i] *= 1.f - ex[i];
    });
    if (view == 2) {
        write_grey(frame_out, k, n);
        return;
    }
    if (view == 3) {
        write_grey(frame_out, m, n);
        return;
    }
    if (std::fabs(zone.mask_choke) > 0.5f) hostweave::ChokeMask(m, width, height, zone.mask_choke);
    if (zone.mask_blur > 0.5f) hostweave::BlurMask(m, width, height, zone.mask_blur);
    // Blur and choke must never carry the retouch outside the zone itself.
    const float* pm = usable(post, n);
    in_row_bands(width, height, [&](size_t first, int rows) {
        const size_t end = first + static_cast<size_t>(rows) * width;
        for (size_t i = first; i < end; ++i)
            if (!(z[i] >= 0.001f)) m[i] = 0.f;
        if (pm != nullptr)
            for (size_t i = first; i < end; ++i) m[i] *= 1.f - pm[i];
    });
    if (!keyer_on) return;

    if (zone.mask_shown) {
        in_row_bands(width, height, [&](size_t first, int rows) {
            const size_t end = first + static_cast<size_t>(rows) * width;
            for (size_t i = first; i < end; ++i) {
                frame_out[4 * i] = frame_in[4 * i];
                for (int c = 1; c <= 3; ++c) frame_out[4 * i + c] = frame_in[4 * i + c] * (1.f - m[i]) + m[i];
            }
        });
        return;
    }

    const SkinSmoothParams p = skin_smooth_params(zone);
    float* x = s.ext.data();
    float* t = s.smooth.data();
    hostweave::MaskExtendSource4(x, frame_in, m, width, height, p.sigma + 10.f);
    skin_smooth(t, x, m, width, height, p);
    // A zone whose every control is at zero must not change the frame: the
    // mean-filled source would otherwise pull its soft mask edges towards the
    // mean colour. Any zone that does retouch keeps the retouch as computed.
    if (zone_controls_all_zero(zone))
        for (size_t i = 0; i < n; ++i)
            for (int c = 1; c <= 3; ++c) t[4 * i + c] = frame_in[4 * i + c];
    if (zone.grain_preserve > 0.01f) hostweave::GrainPreserve(t, x, width, height, zone.grain_size, zone.grain_preserve);
    in_row_bands(width, height, [&](size_t first, int rows) {
        hostweave::ColorCorrect(t + 4 * first, width, rows, zone.hue_shift, zone.sat_shift, zone.light_shift);
        hostweave::MaskedComposite(frame_out + 4 * first, t + 4 * first, m + first, width, rows);
    });
}

}  // namespace kx2

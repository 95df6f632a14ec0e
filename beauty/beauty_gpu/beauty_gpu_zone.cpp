// One beauty zone as kernel dispatches: the same steps and constants as the
// processor retouch, with every image kept on the device.
#include <algorithm>
#include <cmath>

#include "beauty/beauty_config.h"
#include "beauty/single_zone.h"
#include "beauty/beauty_gpu/beauty_gpu_ctx.h"
#include "beauty/skin_smooth.h"
#include "src/image_filters.h"

namespace kx2 {
namespace beauty_gpu {

namespace {

// Work slots of a zone.
enum : int32_t {
    // A name ending in 0 that is indexed with + k takes three slots in a row, so kSlotExt0 covers
    // 11 to 13 and kSlotA0 29 to 31. The gaps belong to the frame step (0 to 2, 6 to 10, 21 to
    // 26); a new slot must avoid both sets, or two images share one buffer.
    kSlotKey = 3, kSlotEff = 4, kSlotBlur = 5,
    kSlotExt0 = 11, kSlotSmooth0 = 14, kSlotChoke = 17, kSlotPartials = 18, kSlotSums = 19, kSlotGrain = 20,
    kSlotDx = 27, kSlotDy = 28, kSlotA0 = 29, kSlotB0 = 32, kSlotBounds = 35, kSlotEnergy = 36,
    kSlotMax = 37, kSlotMin = 38, kSlotCrop0 = 39, kSlotWork0 = 42,
};

// A tolerance in percent as the key's softness: an axis at 99 % or more
// no longer limits the key.
float softness(float percent) {
    // 0 % becomes 0.001 rather than 0, 50 % becomes 0.5, and 99 % becomes 100. NaN fails the
    // comparison and so also gives 100.
    const float t = percent / 100.f;
    return t < 0.99f ? std::max(t, 0.001f) : 100.f;
}

hostweave::HSL hsl_of(const Rgb8& c) { return hostweave::RGBtoHSL(c.r / 255.f, c.g / 255.f, c.b / 255.f); }

// Black stands for "no colour set", which is how a remove colour is turned off.
bool any(const Rgb8& c) { return c.r != 0 || c.g != 0 || c.b != 0; }

// Edge-aware blur of three planes in place. Both DtEdge dispatches come before the first filter
// pass, so dx and dy describe the unblurred planes and stay fixed through all iterations. The edge
// factor is sigma_s / sigma_r: with sigma_s 20, a sigma_r of 0.4 gives 50 and 0.1 gives 200.
// Callers without a contrast limit pass ew 0, though energy is bound all the same.
bool dt_blur(Ctx& c, gpu::Buf* const planes[3], gpu::Buf* dx, gpu::Buf* dy, gpu::Buf* energy, float ew, int32_t cw,
             int32_t ch, float sigma_s, float sigma_r) {
    for (int axis = 0; axis < 2; ++axis) {
        Params p;
        p.i(cw).i(ch).i(axis).f(sigma_s / sigma_r).f(ew);
        if (!run(c, "DtEdge", static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), p,
                 {planes[0], planes[1], planes[2], energy, axis == 0 ? dx : dy}))
            return false;
    }
    // Rows and columns alternate three times, each iteration with its own factor from
    // skin_smooth_inv.
    for (int it = 0; it < 3; ++it) {
        Params p;
        p.i(cw).i(ch).f(skin_smooth_inv(sigma_s, it, 3));
        if (!run(c, "DtRows", static_cast<uint32_t>(ch), 1, p, {planes[0], planes[1], planes[2], dx})) return false;
        if (!run(c, "DtCols", static_cast<uint32_t>(cw), 1, p, {planes[0], planes[1], planes[2], dy})) return false;
    }
    return true;
}

// Smooths src into dst inside the part of the frame the mask needs. dst is filled with src first,
// so each early "return true" below leaves a complete, unsmoothed image; false means that a device
// call failed.
bool skin_smooth(Ctx& c, gpu::Buf* const src[3], gpu::Buf* mask, gpu::Buf* const dst[3], const BeautyZoneConfig& cfg) {
    for (int k = 0; k < 3; ++k)
        if (!copy(c, src[k], dst[k], c.n)) return false;
    const SkinSmoothParams P = skin_smooth_params(cfg);
    if (P.skip) return true;

    // Four words, all started at the largest value because the kernel keeps minima: left, top, and
    // the distances from the right and bottom edges. If they are still at that value afterwards,
    // the mask is empty.
    gpu::Buf* bounds = slot(c, kSlotBounds, 16);
    if (!bounds) return false;
    if (!run(c, "FillU", 256, 1, Params().u(4).u(0xFFFFFFFFu), {bounds})) return false;
    if (!run(c, "MaskBounds", static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h),
             Params().i(c.w).i(c.h).f(0.0001f), {mask, bounds}))
        return false;
    uint32_t b[4];
    // The download has to be completed by finish before b can be read. This makes the processor
    // wait for the device in the middle of a zone, since the crop size decides the dispatches
    // below.
    if (!c.dev->download(bounds, b, sizeof b, c.err) || !c.dev->finish(c.err)) return false;
    if (b[0] == 0xFFFFFFFFu) return true;
    // Turns the edge distances back into coordinates: in a frame 100 wide, b[2] = 10 means the
    // last masked column is 89.
    const int box[4] = {static_cast<int>(b[0]), static_cast<int>(b[1]), c.w - 1 - static_cast<int>(b[2]),
                        c.h - 1 - static_cast<int>(b[3])};
    int rect[4];
    if (!skin_smooth_rect(box, c.w, c.h, P.footprint, rect)) return true;
    // rect is half open, so its differences are the crop's width and height. Crops narrower or
    // lower than two pixels keep the copy in dst.
    const int32_t x0 = rect[0], y0 = rect[1], cw = rect[2] - rect[0], ch = rect[3] - rect[1];
    if (cw < 2 || ch < 2) return true;
    const uint32_t cn = static_cast<uint32_t>(cw) * static_cast<uint32_t>(ch);
    const size_t bytes = 4 * static_cast<size_t>(cn);

    gpu::Buf *crop[3], *work[3], *A[3], *B[3];
    for (int k = 0; k < 3; ++k) {
        if (!(crop[k] = slot(c, kSlotCrop0 + k, bytes)) || !(work[k] = slot(c, kSlotWork0 + k, bytes)) ||
            !(A[k] = slot(c, kSlotA0 + k, bytes)) || !(B[k] = slot(c, kSlotB0 + k, bytes)))
            return false;
    }
    gpu::Buf* dx = slot(c, kSlotDx, bytes);
    gpu::Buf* dy = dx ? slot(c, kSlotDy, bytes) : nullptr;
    gpu::Buf* energy = dy ? slot(c, kSlotEnergy, bytes) : nullptr;
    if (!energy) return false;
    // Crop and Uncrop share this block, which guarantees that the result goes back to the place it
    // was cut from.
    const Params rect_params = Params().i(c.w).i(x0).i(y0).i(cw).i(ch);
    for (int k = 0; k < 3; ++k) {
        if (!run(c, "Crop", static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), rect_params, {src[k], crop[k]}))
            return false;
        // work starts as the plain crop so that the shine step and Uncrop have a valid image even
        // when sigma is 0 and smoothing is passed over.
        if (!copy(c, crop[k], work[k], cn)) return false;
    }

    if (P.sigma > 0.f) {
        if (P.contrast > 0.f) {
            gpu::Buf* mx = slot(c, kSlotMax, bytes);
            gpu::Buf* mn = mx ? slot(c, kSlotMin, bytes) : nullptr;
            // The three channels add their local max/min result into energy, so it has to be zero
            // before the first one. Slots keep what an earlier zone wrote.
            if (!mn || !fill(c, energy, cn, 0.f)) return false;
            const Params p = Params().i(cw).i(ch).i(P.contrast_radius);
            for (int k = 0; k < 3; ++k) {
                if (!run(c, "MaxMinRow", static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), p, {crop[k], mx, mn}) ||
                    !run(c, "MaxMinColAdd", static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), p, {mx, mn, energy}))
                    return false;
            }
        }
        // A and B are two blurs of the same crop. A uses the wide range 0.4 and may stop at local
        // contrast; B uses the narrow range 0.1 and stays closer to the crop.
        for (int k = 0; k < 3; ++k)
            if (!copy(c, crop[k], A[k], cn) || !copy(c, crop[k], B[k], cn)) return false;
        if (!dt_blur(c, A, dx, dy, energy, P.contrast > 0.f ? P.contrast : 0.f, cw, ch, P.sigma, 0.4f)) return false;
        if (!dt_blur(c, B, dx, dy, energy, 0.f, cw, ch, P.sigma, 0.1f)) return false;
        // With a factor of 1 the combination is A + crop - B, the blurred tone plus the fine
        // detail that B lost; P.detail sets the factor.
        for (int k = 0; k < 3; ++k)
            if (!run(c, "SkinCombine", static_cast<uint32_t>(cw), static_cast<uint32_t>(ch),
                     Params().i(cw).i(ch).f(P.detail), {crop[k], A[k], B[k], work[k]}))
                return false;
    }

    // Works on the smoothed image in work, so it must follow the combination above. A and B are
    // free again by now and are reused.
    if (P.shine > 0.f) {
        for (int k = 0; k < 3; ++k)
            if (!copy(c, work[k], A[k], cn)) return false;
        if (!dt_blur(c, A, dx, dy, energy, 0.f, cw, ch, P.shine_sigma, 0.4f)) return false;
        for (int k = 0; k < 3; ++k)
            if (!copy(c, A[k], B[k], cn)) return false;
        // B begins as A, which was blurred once, so after these two rounds it has had three blurs
        // against A's one.
        for (int pass = 0; pass < 2; ++pass)
            if (!dt_blur(c, B, dx, dy, energy, 0.f, cw, ch, P.shine_sigma, 0.4f)) return false;
        for (int k = 0; k < 3; ++k)
            if (!run(c, "ShineScale", static_cast<uint32_t>(cw), static_cast<uint32_t>(ch),
                     Params().i(cw).i(ch).f(P.shine), {work[k], A[k], B[k]}))
                return false;
        // The key limits go in as low, high and width, three values each, after the two sizes; the
        // kernel reads them by position, so the order must stay.
        float lo[3], hi[3], wd[3];
        skin_shine_key(lo, hi, wd);
        Params p;
        p.i(cw).i(ch);
        for (float v : lo) p.f(v);
        for (float v : hi) p.f(v);
        for (float v : wd) p.f(v);
        if (!run(c, "ShineMix", static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), p,
                 {work[0], work[1], work[2], B[0], B[1], B[2]}))
            return false;
    }

    // Pixels outside the rectangle keep the source copied into dst at the top.
    for (int k = 0; k < 3; ++k)
        if (!run(c, "Uncrop", static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), rect_params, {work[k], dst[k]}))
            return false;
    return true;
}

}  // namespace

// The thread count is rounded up to a multiple of 256 (1000 becomes 1024), so the real count is
// passed along as a parameter too.
bool copy(Ctx& c, gpu::Buf* src, gpu::Buf* dst, uint32_t count) {
    return run1d(c, "Copy", count, Params().u(count), {src, dst});
}

bool fill(Ctx& c, gpu::Buf* buf, uint32_t count, float value) {
    return run1d(c, "Fill", count, Params().u(count).f(value), {buf});
}

// Blurs image in place and overwrites scratch, which must be a different buffer. The negated test
// also turns NaN away.
bool gauss(Ctx& c, gpu::Buf* image, gpu::Buf* scratch, int32_t w, int32_t h, float sigma) {
    if (!(sigma >= 0.5f)) return true;
    // The radius is sigma rounded to the nearest integer: 2.6 gives 3. The limit of 127 is tested
    // before the cast, since converting a huge float to int32_t is undefined.
    const int32_t r = sigma + 0.5f >= 127.f ? 127 : static_cast<int32_t>(sigma + 0.5f);
    if (r <= 0) return true;
    const Params p = Params().i(w).i(h).i(r);
    for (int pass = 0; pass < 3; ++pass) {
        if (!run(c, "BoxH", static_cast<uint32_t>(w), static_cast<uint32_t>(h), p, {image, scratch})) return false;
        if (!run(c, "BoxV", static_cast<uint32_t>(w), static_cast<uint32_t>(h), p, {scratch, image})) return false;
    }
    return true;
}

// Builds the zone's mask in eff, retouches a mean-filled copy of the planes, and blends that copy
// back through eff. The planes are changed in place, so the next zone starts from this one's
// result. The order of the mask steps matters: key, remove colours, exclusion, choke, blur, post
// mask.
bool zone(Ctx& c, gpu::Buf* const planes[3], gpu::Buf* zone_mask, gpu::Buf* exclusion, gpu::Buf* post, bool face,
          const BeautyZoneConfig& cfg) {
    const size_t plane_bytes = 4 * static_cast<size_t>(c.n);
    gpu::Buf* key = slot(c, kSlotKey, plane_bytes);
    // Each slot is requested only if the one before it succeeded, so testing the last pointer
    // covers all three.
    gpu::Buf* eff = key ? slot(c, kSlotEff, plane_bytes) : nullptr;
    gpu::Buf* blur = eff ? slot(c, kSlotBlur, plane_bytes) : nullptr;
    if (!blur) return false;

    // Keyer: the hue arc from dark to light, and the saturation and
    // lightness ranges between the two colours.
    const hostweave::HSL dark = hsl_of(cfg.keyer_dark), light = hsl_of(cfg.keyer_light);
    // d is signed, and its half leads from dark to the middle of the arc. With dark at 0.96 and d
    // = 0.12 the centre is 1.02, wrapped to 0.02, and the half width is 0.06.
    const float d = hostweave::HueDistance(light.hue, dark.hue);
    float centre = dark.hue + 0.5f * d;
    if (centre < 0.f) centre += 1.f;
    if (centre > 1.f) centre -= 1.f;
    Params kp;
    kp.u(c.n).f(centre).f(0.5f * std::fabs(d));
    kp.f(std::min(dark.saturation, light.saturation)).f(std::max(dark.saturation, light.saturation));
    kp.f(std::min(dark.lightness, light.lightness)).f(std::max(dark.lightness, light.lightness));
    kp.f(softness(cfg.hue_tol)).f(softness(cfg.sat_tol)).f(softness(cfg.light_tol));
    if (!run1d(c, "Keyer", c.n, kp, {planes[0], planes[1], planes[2], key})) return false;
    if (cfg.keyer_blur > 0.5f && !gauss(c, key, blur, c.w, c.h, cfg.keyer_blur)) return false;

    struct Remove {
        const Rgb8& color;
        float h, s, l;
    };
    const Remove removes[2] = {
        {cfg.remove1, cfg.remove1_hue_tol, cfg.remove1_sat_tol, cfg.remove1_light_tol},
        {cfg.remove2, cfg.remove2_hue_tol, cfg.remove2_sat_tol, cfg.remove2_light_tol},
    };
    // Applied after the keyer blur, so that blur does not soften the edges of the removed colours.
    for (const Remove& rm : removes) {
        if (!any(rm.color)) continue;
        const hostweave::HSL col = hsl_of(rm.color);
        Params p;
        p.u(c.n).f(col.hue).f(col.saturation).f(col.lightness).f(softness(rm.h)).f(softness(rm.s)).f(softness(rm.l));
        if (!run1d(c, "RemoveMul", c.n, p, {planes[0], planes[1], planes[2], key})) return false;
    }

    // Without an exclusion the zone mask fills that binding and the flag is 0, which keeps the
    // buffer list the same length. Finalize does likewise for post.
    if (!run1d(c, "Effective", c.n, Params().u(c.n).i(exclusion ? 1 : 0),
               {zone_mask, key, exclusion ? exclusion : zone_mask, eff}))
        return false;

    // The mask is blurred in a copy and then remapped through a window 0.3 wide. A choke of 20
    // gives sigma 3 and the window 0.45 to 0.75; -20 gives 0.25 to 0.55. At 100 the centre stops
    // at 0.99 and the upper end at 1.
    if (std::fabs(cfg.mask_choke) > 0.5f) {
        gpu::Buf* work = slot(c, kSlotChoke, plane_bytes);
        if (!work || !copy(c, eff, work, c.n)) return false;
        if (!gauss(c, work, blur, c.w, c.h, std::max(0.5f, 0.15f * std::fabs(cfg.mask_choke)))) return false;
        const float centre_c = std::min(0.99f, std::max(0.01f, 0.5f + cfg.mask_choke / 200.f));
        const float lo = std::max(0.f, centre_c - 0.15f), hi = std::min(1.f, centre_c + 0.15f);
        if (!run1d(c, "ChokeRemap", c.n, Params().u(c.n).f(lo).f(hi), {work, eff})) return false;
    }
    if (cfg.mask_blur > 0.5f && !gauss(c, eff, blur, c.w, c.h, cfg.mask_blur)) return false;
    // Blurs the caller's post buffer itself, so that buffer must not be needed unblurred
    // afterwards.
    if (face && post && cfg.fixed_blur_size >= 0.5f && !gauss(c, post, blur, c.w, c.h, cfg.fixed_blur_size))
        return false;
    if (!run1d(c, "Finalize", c.n, Params().u(c.n).i(post ? 1 : 0), {zone_mask, post ? post : zone_mask, eff}))
        return false;

    // The mask display ends the zone here, before any retouch work.
    if (cfg.mask_shown) return run1d(c, "MaskOver", c.n, Params().u(c.n), {planes[0], planes[1], planes[2], eff});

    // One 16-byte partial sum per 256 pixels, the last group counted even if part full: 1000
    // pixels give 4 partials, 64 bytes.
    const uint32_t groups = (c.n + 255u) / 256u;
    gpu::Buf* ext[3];
    for (int k = 0; k < 3; ++k)
        if (!(ext[k] = slot(c, kSlotExt0 + k, plane_bytes))) return false;
    gpu::Buf* partials = slot(c, kSlotPartials, 16 * static_cast<size_t>(groups));
    gpu::Buf* sums = partials ? slot(c, kSlotSums, 16) : nullptr;
    if (!sums) return false;
    // The three dispatches depend on each other: sums per group, one total from them, then the
    // fill that uses the total.
    if (!run1d(c, "MaskSum", c.n, Params().u(c.n), {planes[0], planes[1], planes[2], eff, partials}) ||
        !run(c, "MaskSumFinal", 256, 1, Params().u(groups), {partials, sums}) ||
        !run1d(c, "MeanFill", c.n, Params().u(c.n),
               {planes[0], planes[1], planes[2], eff, sums, ext[0], ext[1], ext[2]}))
        return false;

    gpu::Buf* smooth[3];
    for (int k = 0; k < 3; ++k)
        if (!(smooth[k] = slot(c, kSlotSmooth0 + k, plane_bytes))) return false;
    // Smoothing starts from the mean-filled image rather than the planes, so what lies outside the
    // mask does not bleed in as it is.
    if (!skin_smooth(c, ext, eff, smooth, cfg)) return false;
    // A zone whose controls are all zero hands the mean-filled source's change
    // back (smoothed + source - extended), as the processor path does.
    if (zone_controls_all_zero(cfg))
        for (int k = 0; k < 3; ++k)
            if (!run(c, "SkinCombine", static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h),
                     Params().i(c.w).i(c.h).f(1.f), {planes[k], smooth[k], ext[k], smooth[k]}))
                return false;

    // The grain is measured on ext, because smooth has already lost it. With a grain_size below
    // 0.5, gauss does nothing and grain stays equal to ext.
    if (cfg.grain_preserve > 0.01f) {
        gpu::Buf* grain = slot(c, kSlotGrain, plane_bytes);
        if (!grain) return false;
        const float amount = cfg.grain_preserve / 100.f;
        for (int k = 0; k < 3; ++k) {
            if (!copy(c, ext[k], grain, c.n) || !gauss(c, grain, blur, c.w, c.h, cfg.grain_size) ||
                !run1d(c, "GrainAdd", c.n, Params().u(c.n).f(amount), {smooth[k], ext[k], grain}))
                return false;
        }
    }
    // Shifts that are not finite mean no change, as on the processor path.
    const float hs = std::isfinite(cfg.hue_shift) ? cfg.hue_shift : 0.f;
    const float ss = std::isfinite(cfg.sat_shift) ? cfg.sat_shift : 0.f;
    const float ls = std::isfinite(cfg.light_shift) ? cfg.light_shift : 0.f;
    if (std::fabs(hs) >= 0.01f || std::fabs(ss) >= 0.01f || std::fabs(ls) >= 0.01f) {
        Params p;
        // Degrees become turns and percents become fractions: a hue shift of 90 is sent as 0.25.
        p.u(c.n).f(hs / 360.f).f(ss / 100.f).f(ls / 100.f);
        if (!run1d(c, "ColorCorrect", c.n, p, {smooth[0], smooth[1], smooth[2]})) return false;
    }
    // The first step of the retouch to change the planes; everything before it needed them as the
    // zone received them.
    return run1d(c, "Composite", c.n, Params().u(c.n),
                 {planes[0], planes[1], planes[2], smooth[0], smooth[1], smooth[2], eff});
}

}  // namespace beauty_gpu
}  // namespace kx2

/*
 * Turns the stored parameters of one beauty zone into a ready BeautyZoneConfig. Each id is built
 * from the zone key and a suffix, matching the ids registered by describe_beauty_zone, and numbers
 * and colours pass through finite_or_default on the way. Keyer, colour shift and remove-colour
 * settings each come as a whole set, from the zone if its override is on and from the caller's
 * global config if not, so the global config has to be filled first. Custom zones also load
 * painted weights from a binary record.
 */
#include "effect/params/zone_config.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "beauty/beauty_zones.h"
#include "effect/params/param_values.h"
#include "src/render_context.h"

namespace kx2 {

namespace {

constexpr int kEyesZone = 1;
constexpr int kFirstCustomZone = 11;

// Ties one zone key to the render context. It holds the context by reference, so it must not
// outlive the call that made it.
struct ZoneReader {
    hostweave::RenderContext& ctx;
    std::string key;

    std::string id(const char* suffix) const { return key + suffix; }

    float number(const char* suffix) const {
        const std::string pid = id(suffix);
        return static_cast<float>(finite_or_default(pid, ctx.get_float(pid)));
    }
    bool flag(const char* suffix) const { return ctx.get_bool(id(suffix)); }
    // The colour is one parameter, but each channel is checked under its own id, the colour's id
    // plus _r, _g or _b. Alpha is dropped.
    Rgb8 color(const char* suffix) const {
        const std::string pid = id(suffix);
        const hostweave::Pixel p = ctx.get_color(pid);
        Rgb8 c;
        c.r = color_channel_byte(finite_or_default(pid + "_r", p.r));
        c.g = color_channel_byte(finite_or_default(pid + "_g", p.g));
        c.b = color_channel_byte(finite_or_default(pid + "_b", p.b));
        return c;
    }
};

// Expects a 4-byte tag, a 4-byte count and then the floats from byte 8. If the read fails or tag
// or count differ, weights stays as it was passed in, so a caller sees an empty list as no paint.
void read_painted_weights(hostweave::RenderContext& ctx, const std::string& id, std::vector<float>& weights) {
    std::vector<uint8_t> buf(kPaintedZoneBytes, 0);
    if (!ctx.get_arbitrary_raw(id, buf.data(), buf.size())) return;
    uint32_t tag = 0;
    uint32_t count = 0;
    std::memcpy(&tag, buf.data(), 4);
    std::memcpy(&count, buf.data() + 4, 4);
    if (tag != kPaintedZoneTag || count != kPaintedZoneCount) return;
    weights.resize(kPaintedZoneCount);
    std::memcpy(weights.data(), buf.data() + 8, 4 * static_cast<size_t>(kPaintedZoneCount));
    // A damaged record must not hand NaN weights to the mask blend.
    for (float& w : weights) {
        // Only the damaged entry is zeroed; the other weights are kept.
        if (!std::isfinite(w)) w = 0.f;
    }
}

}  // namespace

// Cuts off instead of rounding: 0.5 gives 127.5 and so 127. The limits are tested before the cast
// because converting an out-of-range double to a byte is undefined. Infinity counts as not finite
// and gives 0, not 255.
uint8_t color_channel_byte(double v) {
    if (!std::isfinite(v)) return 0;
    const double s = v * 255.0;
    if (s <= 0.0) return 0;
    if (s >= 255.0) return 255;
    return static_cast<uint8_t>(s);
}

BeautyZoneConfig read_zone_config(hostweave::RenderContext& ctx, int zone, const BeautyGlobalConfig& global) {
    BeautyZoneConfig cfg;
    // An unknown zone yields the default config, before its key is looked up.
    if (zone < 0 || zone >= kBeautyZoneCount) return cfg;
    const ZoneReader r{ctx, beauty_zone_def(zone).key};

    // A disabled zone is still read in full, so the caller has to look at enabled itself.
    cfg.enabled = r.flag("_enable");
    cfg.mask_shown = r.flag("_show_mask");
    // The id is spelled out here, while describe_beauty_zone builds it from the zone key, so a new
    // key for zone 1 has to be carried over by hand.
    if (zone == kEyesZone) cfg.add_eye_sides = ctx.get_bool("eyes_add_sides");
    if (zone >= kFirstCustomZone) read_painted_weights(ctx, r.id("_data"), cfg.painted_weights);

    cfg.offset_y = r.number("_offset_y");
    cfg.offset_x = r.number("_offset_x");
    cfg.blur_radius = r.number("_blur");
    cfg.amount = r.number("_amount");
    cfg.smoothing = r.number("_smoothing");
    cfg.skin_detail = r.number("_skin_detail");
    cfg.contrast = r.number("_contrast");
    cfg.shine = r.number("_shine");
    cfg.grain_preserve = r.number("_grain_preserve");
    cfg.grain_size = r.number("_grain_size");
    cfg.mask_choke = r.number("_mask_choke");
    cfg.mask_blur = r.number("_mask_blur");

    cfg.keyer_override = r.flag("_ovr_keyer");
    // The override is all or nothing: all six keyer values come from one side, never a mix.
    if (!cfg.keyer_override) {
        cfg.keyer_dark = global.keyer_dark;
        cfg.keyer_light = global.keyer_light;
        cfg.hue_tol = global.hue_tol;
        cfg.sat_tol = global.sat_tol;
        cfg.light_tol = global.light_tol;
        cfg.keyer_blur = global.keyer_blur;
    } else {
        cfg.keyer_dark = r.color("_dark_color");
        cfg.keyer_light = r.color("_light_color");
        cfg.hue_tol = r.number("_hue_tol");
        cfg.sat_tol = r.number("_sat_tol");
        cfg.light_tol = r.number("_light_tol");
        cfg.keyer_blur = r.number("_keyer_blur");
    }

    // Unlike the keyer and remove switches, this one is not stored in cfg; only the resulting
    // shifts are passed on.
    if (!r.flag("_ovr_color")) {
        cfg.hue_shift = global.hue_shift;
        cfg.sat_shift = global.sat_shift;
        cfg.light_shift = global.light_shift;
    } else {
        cfg.hue_shift = r.number("_hue_shift");
        cfg.sat_shift = r.number("_sat_shift");
        cfg.light_shift = r.number("_light_shift");
    }

    cfg.remove_override = r.flag("_ovr_remove");
    // Has its own switch, so a zone can use its own keyer with the global remove colours, or the
    // reverse.
    if (!cfg.remove_override) {
        cfg.remove1 = global.remove1;
        cfg.remove1_hue_tol = global.remove1_hue_tol;
        cfg.remove1_sat_tol = global.remove1_sat_tol;
        cfg.remove1_light_tol = global.remove1_light_tol;
        cfg.remove2 = global.remove2;
        cfg.remove2_hue_tol = global.remove2_hue_tol;
        cfg.remove2_sat_tol = global.remove2_sat_tol;
        cfg.remove2_light_tol = global.remove2_light_tol;
    } else {
        cfg.remove1 = r.color("_remove1_color");
        cfg.remove1_hue_tol = r.number("_remove1_hue_tol");
        cfg.remove1_sat_tol = r.number("_remove1_sat_tol");
        cfg.remove1_light_tol = r.number("_remove1_light_tol");
        cfg.remove2 = r.color("_remove2_color");
        cfg.remove2_hue_tol = r.number("_remove2_hue_tol");
        cfg.remove2_sat_tol = r.number("_remove2_sat_tol");
        cfg.remove2_light_tol = r.number("_remove2_light_tol");
    }
    return cfg;
}

}  // namespace kx2

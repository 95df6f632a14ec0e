/*
 * Converts colour values to display bytes, singly or as a table. LogC3 values are first made
 * linear, then share the display curve with scene-linear ones; the remaining codes are only
 * clamped and rounded.
 */
#include "src/analysis_context.h"

#include <algorithm>
#include <cmath>

namespace hostweave {

namespace {

// Rec. 709 camera curve followed by a small gamma lift, to bytes.
uint8_t display_byte(double x) {
    if (!(x > 0.0)) x = 0.0;  // also sends NaN to black
    double y = x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099;
    y = std::min(1.0, std::max(0.0, y));
    // An exponent below 1 brightens the midtones and keeps 0 and 1 fixed: linear 0.18 gives about
    // 0.409 above, 0.460 here and byte 117.
    y = std::pow(y, 0.86956525);
    y = std::min(1.0, std::max(0.0, y));
    return static_cast<uint8_t>(std::floor(255.0 * y + 0.5));
}

}  // namespace

uint8_t source_color_byte(double v, SourceColorTransform t) {
    switch (t) {
        case SourceColorTransform::LogC3: {
            const double x = v > 0.14965783 ? (std::pow(10.0, (v - 0.385537) / 0.24719) - 0.052272) / 5.555556
                                            : (v - 0.092809) / 5.367655;
            return display_byte(x);
        }
        case SourceColorTransform::SceneLinear:
            return display_byte(v);
        default: {
            if (!(v > 0.0)) return 0;
            if (v >= 1.0) return 255;
            return static_cast<uint8_t>(std::floor(255.0 * v + 0.5));
        }
    }
}

void build_source_color_table(SourceColorTransform t, uint8_t table[256]) {
    // For other codes i / 255.0 would round back to i, so the index is stored directly.
    const bool known = t == SourceColorTransform::LogC3 || t == SourceColorTransform::SceneLinear;
    for (int i = 0; i < 256; ++i) {
        table[i] = known ? source_color_byte(i / 255.0, t) : static_cast<uint8_t>(i);
    }
}

}  // namespace hostweave

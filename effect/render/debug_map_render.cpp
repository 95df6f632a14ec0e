/*
 * Finds the debug maps of an analysed frame and draws them over the image. The lookup combines the
 * mutex-guarded process cache with the instance's frame cache. The three map renderers check that
 * their array covers the grid, then hand stretch_map a callback that colours one cell; stretch_map
 * does the placement, clipping and blending they share. The outline function works on its own and
 * overwrites pixels instead of blending.
 */
#include "effect/render/debug_map_render.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "effect/analysis/analysis_debug_caches.h"
#include "src/watchdog.h"

namespace kx2 {

namespace {

// Names the stage to the watchdog for the lifetime of the object, so that each return path of the
// lookup clears the mark.
struct StageMark {
    StageMark() { watchdog_mark("render:seg_cache_lookup"); }
    ~StageMark() { watchdog_clear(); }
};

struct Rgba {
    float r, g, b, a;
};

// Indexed by gate label. render_gate_map rejects labels outside 1 to 6, so entry 0 is not drawn; a
// new label needs both a colour here and a wider check there.
constexpr Rgba kGatePalette[7] = {
    {0, 0, 0, 0},          {0.35f, 0.35f, 0.35f, 1}, {0.25f, 0.25f, 0.55f, 1}, {0.9f, 0.1f, 0.1f, 1},
    {0.95f, 0.55f, 0.05f, 1}, {0.1f, 0.85f, 0.15f, 1},  {0.05f, 0.05f, 0.05f, 1},
};

// Calls colour(cell index, Rgba&) for every image pixel over the map's crop
// rectangle; colour returns false to leave the pixel alone.
template <class Colour>
void stretch_map(const A1DebugMaps& m, float opacity, const hostweave::ImageBuf& image, int ox, int oy,
                 Colour colour) {
    if (!image.usable() || m.width <= 0 || m.height <= 0) return;
    const float x0 = m.crop[0], y0 = m.crop[1], x1 = m.crop[2], y1 = m.crop[3];
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    // A crop under one pixel on either axis is skipped, which also keeps the divisions below away
    // from zero.
    if (!(x1 - x0 >= 1.f) || !(y1 - y0 >= 1.f)) return;
    const float a = std::isfinite(opacity) ? std::clamp(opacity, 0.f, 1.f) : 0.f;
    // Bounds the doubles before they are cast to int, as a finite crop can still lie far outside
    // the int range.
    auto clampd = [](double v) { return std::clamp(v, -1e9, 1e9); };
    // The rectangle is rounded outwards and its end is exclusive. Rim pixels whose centres fall
    // outside the crop are dropped by the row and column checks in the loops.
    const int ry0 = static_cast<int>(std::max(0.0, clampd(oy + std::floor(static_cast<double>(y0)))));
    const int ry1 = static_cast<int>(std::min<double>(image.height, clampd(oy + std::ceil(static_cast<double>(y1)))));
    const int rx0 = static_cast<int>(std::max(0.0, clampd(ox + std::floor(static_cast<double>(x0)))));
    const int rx1 = static_cast<int>(std::min<double>(image.width, clampd(ox + std::ceil(static_cast<double>(x1)))));
    for (int y = ry0; y < ry1; ++y) {
        // Maps the pixel centre back to a map row, with the nearest cell taken unfiltered. For a
        // crop from y = 10 to 30, 5 map rows and oy = 0, pixel 17 gives (17.5 - 10) / 20 * 5 =
        // 1.875, so row 1.
        const double fr = ((y - oy) + 0.5 - y0) / (static_cast<double>(y1) - y0) * m.height;
        const long row = static_cast<long>(std::floor(fr));
        if (row < 0 || row >= m.height) continue;
        hostweave::Pixel* line = image.row(y);
        for (int x = rx0; x < rx1; ++x) {
            const double fc = ((x - ox) + 0.5 - x0) / (static_cast<double>(x1) - x0) * m.width;
            const long col = static_cast<long>(std::floor(fc));
            if (col < 0 || col >= m.width) continue;
            Rgba c{0, 0, 0, 1};
            if (!colour(static_cast<size_t>(row) * static_cast<size_t>(m.width) + static_cast<size_t>(col), c))
                continue;
            hostweave::Pixel& p = line[x];
            p.r = (1.f - a) * p.r + a * c.r;
            p.g = (1.f - a) * p.g + a * c.g;
            p.b = (1.f - a) * p.b + a * c.b;
            p.a = std::min(1.f, p.a + a * c.a);
        }
    }
}

// Returns 0 for a non-positive size, so a negative dimension cannot turn into a huge size_t; the
// renderers treat 0 as nothing to draw.
size_t cells(const A1DebugMaps& m) {
    return m.width > 0 && m.height > 0 ? static_cast<size_t>(m.width) * static_cast<size_t>(m.height) : 0;
}

}  // namespace

bool seg_cache_lookup(int frame, AnalyzeFrameCache* cache, A1DebugMaps& out) {
    StageMark mark;
    bool have = false;
    {
        // The lock covers only the search and the conversion into out; it is released before the
        // frame cache is asked for its copy.
        std::lock_guard<std::mutex> lock(g_seg_cache_mtx);
        auto it = g_seg_cache.find(frame);
        if (it != g_seg_cache.end()) {
            seg_entry_to_maps(it->second, out);
            have = true;
        }
    }
    if (cache == nullptr) return have;
    A1DebugMaps maps;
    // When the frame cache lacks the frame, the process cache's result stands as it is, even if
    // incomplete.
    if (!cache->CopyA1Debug(frame, maps)) return have;
    if (!have) {
        // Kept in the process cache (at most its 100 newest frames) so that the
        // next look at this frame need not ask the frame cache again.
        seg_cache_put(frame, seg_entry_from_maps(maps));
        out = std::move(maps);
        return true;
    }
    // An entry put by an older writer may lack placement or maps: take what it
    // lacks from the frame cache when both describe the same grid.
    if (maps.width == out.width && maps.height == out.height) {
        // An all-zero crop is the sign of missing placement.
        if (out.crop == std::array<float, 4>{}) out.crop = maps.crop;
        if (out.plate_width <= 0 || out.plate_height <= 0) {
            out.plate_width = maps.plate_width;
            out.plate_height = maps.plate_height;
        }
        // The confidence values and their scale are taken together, because render_confidence_map
        // divides one by the other.
        if (out.conf.empty()) {
            out.conf = std::move(maps.conf);
            out.conf_scale = maps.conf_scale;
        }
        if (out.seg.empty()) out.seg = std::move(maps.seg);
        if (out.occseg.empty()) out.occseg = std::move(maps.occseg);
        if (out.gate.empty()) out.gate = std::move(maps.gate);
        if (out.canonical.empty()) out.canonical = std::move(maps.canonical);
    }
    return true;
}

void render_confidence_map(const A1DebugMaps& m, float opacity, const hostweave::ImageBuf& image, int ox, int oy) {
    if (m.conf.size() < cells(m) || cells(m) == 0) return;
    const float scale = m.conf_scale > 1e-6f ? m.conf_scale : 1.f;
    stretch_map(m, opacity, image, ox, oy, [&](size_t i, Rgba& c) {
        float q = m.conf[i] / scale;
        q = std::isfinite(q) ? std::clamp(q, 0.f, 1.f) : 0.f;
        // A three-part ramp from blue through green and yellow to red. A confidence of 3 with
        // scale 4 gives q = 0.75, which falls in the last part and yields about (1, 0.75, 0).
        // Non-finite values were set to 0 and show as blue.
        if (q < 0.333f) {
            const float t = q / 0.333f;
            c = {0, t, 1 - 0.5f * t, 1};
        } else if (q < 0.667f) {
            const float t = (q - 0.333f) / 0.334f;
            c = {t, 1, 0.5f * (1 - t), 1};
        } else {
            c = {1, 1 - (q - 0.667f) / 0.333f, 0, 1};
        }
        return true;
    });
}

void render_canonical_map(const A1DebugMaps& m, float opacity, const hostweave::ImageBuf& image, int ox, int oy) {
    const size_t n = cells(m);
    if (n == 0 || m.canonical.size() < 3 * n) return;
    stretch_map(m, opacity, image, ox, oy, [&](size_t i, Rgba& c) {
        float ch[3];
        for (int k = 0; k < 3; ++k) {
            // The array holds three planes of n values, one for each colour channel. The range
            // -0.3 to 0.3 is spread over 0 to 1, so a coordinate of 0 shows as 0.5 and values
            // beyond the range saturate.
            const float v = (m.canonical[k * n + i] + 0.3f) / 0.6f;
            ch[k] = std::isfinite(v) ? std::clamp(v, 0.f, 1.f) : 0.f;
        }
        c = {ch[0], ch[1], ch[2], 1};
        return true;
    });
}

void render_gate_map(const A1DebugMaps& m, float opacity, const hostweave::ImageBuf& image, int ox, int oy) {
    if (cells(m) == 0 || m.gate.size() < cells(m)) return;
    stretch_map(m, opacity, image, ox, oy, [&](size_t i, Rgba& c) {
        const uint8_t label = m.gate[i];
        // Returning false leaves the image pixel untouched, so cells without a known label stay
        // see-through at any opacity.
        if (label < 1 || label > 6) return false;
        c = kGatePalette[label];
        return true;
    });
}

void draw_rect_outline(const hostweave::ImageBuf& image, int ox, int oy, float x0, float y0, float x1, float y1,
                       float r, float g, float b) {
    if (!image.usable()) return;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    // Low edges round down and high edges round up: x from 10.2 to 20.5 with ox = 5 gives columns
    // 15 and 26, both drawn.
    auto px = [](int o, float v, bool up) {
        const double e = o + (up ? std::ceil(static_cast<double>(v)) : std::floor(static_cast<double>(v)));
        return static_cast<long>(std::clamp(e, -1e9, 1e9));
    };
    const long ax = px(ox, x0, false), bx = px(ox, x1, true), ay = px(oy, y0, false), by = px(oy, y1, true);
    // Corners may come in either order. An edge beyond the image is drawn on its border, while a
    // rectangle wholly outside ends up with left > right or top > bottom and is skipped.
    const long left = std::max(0L, std::min(ax, bx)), right = std::min<long>(image.width - 1, std::max(ax, bx));
    const long top = std::max(0L, std::min(ay, by)), bottom = std::min<long>(image.height - 1, std::max(ay, by));
    if (left > right || top > bottom) return;
    const hostweave::Pixel c{r, g, b, 1.f};
    for (long x = left; x <= right; ++x) {
        image.at(static_cast<int32_t>(x), static_cast<int32_t>(top)) = c;
        image.at(static_cast<int32_t>(x), static_cast<int32_t>(bottom)) = c;
    }
    for (long y = top; y <= bottom; ++y) {
        image.at(static_cast<int32_t>(left), static_cast<int32_t>(y)) = c;
        image.at(static_cast<int32_t>(right), static_cast<int32_t>(y)) = c;
    }
}

}  // namespace kx2

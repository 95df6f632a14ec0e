/*
 * Draws stored analysis results over the rendered image, with display_mode choosing the view: 2
 * for segmentation labels, 3 to 5 for the A1 maps, 7 for the detection boxes and landmarks. The
 * entry function works out the frame number, turns the rows if the host is bottom-up, and runs at
 * most one view. That view looks up the frame's cached data and either blends it into the image or
 * writes a banner saying what is absent. A true result, which only the solo segmentation view
 * gives, tells the caller that the render ends there.
 */
#include "effect/render/render_debug_views.h"

#include <algorithm>
#include <cmath>

#include "effect/analysis/analysis_debug_caches.h"
#include "effect/render/debug_map_render.h"
#include "src/render_context.h"
#include "src/text_draw.h"
#include "src/watchdog.h"
#include "zerirora/analyze_frame_cache.h"

namespace kx2 {

namespace {

struct Rgba {
    float r, g, b, a;
};

// Indexed by label. Entry 0 is a placeholder, since draw_labels skips label 0, and its upper limit
// of 7 must follow the size of this array.
constexpr Rgba kSegPalette[8] = {{0, 0, 0, 0},         {0.95f, 0.75f, 0.65f, 1}, {0.3f, 0.2f, 0.1f, 1},
                                 {0.2f, 0.4f, 0.7f, 1}, {0.8f, 0.6f, 0.2f, 1},    {0.6f, 0.2f, 0.6f, 1},
                                 {0.8f, 0.3f, 0.3f, 1}, {0.4f, 0.6f, 0.4f, 1}};

// The views draw on rows turned top row first (see TopRowFirst).
void banner(hostweave::RenderContext&, hostweave::ImageBuf& out, const char* text) {
    hostweave::textdraw::draw_banner(out, text, false);
}

// Turns an image's rows over while it lives when flip is set, and back.
class TopRowFirst {
public:
    // An unusable image clears flip_, so neither the constructor nor the destructor touches its
    // rows.
    TopRowFirst(const hostweave::ImageBuf& img, bool flip) : img_(img), flip_(flip && img.usable()) { turn(); }
    ~TopRowFirst() { turn(); }
    // A copy would turn the rows once more in its own destructor and leave the image upside down.
    TopRowFirst(const TopRowFirst&) = delete;
    TopRowFirst& operator=(const TopRowFirst&) = delete;

private:
    void turn() {
        if (!flip_) return;
        // With 5 rows this swaps 0 with 4 and 1 with 3 and leaves row 2. The same pass run twice
        // restores the order, so the destructor can reuse it.
        for (int32_t y = 0, z = img_.height - 1; y < z; ++y, --z)
            std::swap_ranges(img_.row(y), img_.row(y) + img_.width, img_.row(z));
    }
    hostweave::ImageBuf img_;
    bool flip_;
};

void fill(hostweave::ImageBuf& out, hostweave::Pixel p) {
    for (int y = 0; y < out.height; ++y) std::fill(out.row(y), out.row(y) + out.width, p);
}

// Converts the percentage to a blend factor: 150 becomes 1, and a non-finite value becomes 0,
// which leaves the image unchanged.
float opacity_of(hostweave::RenderContext& ctx) {
    const double a = ctx.get_float("seg_opacity") / 100.0;
    return std::isfinite(a) ? static_cast<float>(std::clamp(a, 0.0, 1.0)) : 0.f;
}

// The limit fits a 32-bit long, so a huge or infinite crop edge cannot overflow the cast.
long clamp_px(double v) { return static_cast<long>(std::clamp(v, -1e9, 1e9)); }

// Stretches the label map over the crop rectangle by nearest sample. The crop is in image pixels
// before the offset ox, oy is added.
void draw_labels(hostweave::ImageBuf& out, const A1DebugMaps& m, const std::vector<uint8_t>& labels, float a, int ox,
                 int oy) {
    const float x0 = m.crop[0], y0 = m.crop[1], x1 = m.crop[2], y1 = m.crop[3];
    // A label list shorter than the map is refused here, which keeps the row and column indexing
    // below in bounds.
    if (m.width <= 0 || m.height <= 0 || labels.size() < static_cast<size_t>(m.width) * m.height) return;
    // The negated tests also reject NaN edges, and they guarantee a divisor of at least 1 in the
    // sampling below.
    if (!(x1 - x0 >= 1.f) || !(y1 - y0 >= 1.f)) return;
    // Edges are rounded outwards and then clipped to the image, so partly covered border pixels
    // are still tried.
    const long ry0 = std::max(0L, clamp_px(std::floor(y0) + oy)), ry1 = std::min<long>(out.height, clamp_px(std::ceil(y1) + oy));
    const long rx0 = std::max(0L, clamp_px(std::floor(x0) + ox)), rx1 = std::min<long>(out.width, clamp_px(std::ceil(x1) + ox));
    for (long y = ry0; y < ry1; ++y) {
        // Samples at the pixel centre. With oy 0, a crop from 100 to 356 and a map 64 rows high, y
        // 110 gives 10.5 / 256 x 64 = 2.625, so row 2.
        const long row = static_cast<long>(std::floor(((y - oy) + 0.5 - y0) / (static_cast<double>(y1) - y0) * m.height));
        // Outward rounding can put a pixel centre outside the crop: with y0 at 10.7, pixel 10 has
        // its centre at 10.5 and yields row -1.
        if (row < 0 || row >= m.height) continue;
        hostweave::Pixel* line = out.row(static_cast<int32_t>(y));
        for (long x = rx0; x < rx1; ++x) {
            const long col =
                static_cast<long>(std::floor(((x - ox) + 0.5 - x0) / (static_cast<double>(x1) - x0) * m.width));
            if (col < 0 || col >= m.width) continue;
            const uint8_t label = labels[static_cast<size_t>(row) * m.width + col];
            if (label == 0 || label > 7) continue;
            const Rgba c = kSegPalette[label];
            hostweave::Pixel& p = line[x];
            p.r = p.r * (1 - a) + c.r * a;
            p.g = p.g * (1 - a) + c.g * a;
            p.b = p.b * (1 - a) + c.b * a;
            // Alpha is added rather than blended, so labels also show on transparent pixels.
            p.a = std::min(1.f, p.a + c.a * a);
        }
    }
}

// Returns true when the render ends (solo).
bool seg_map_view(hostweave::RenderContext& ctx, hostweave::ImageBuf& out, bool solo, AnalyzeFrameCache* cache,
                  int frame, int ox, int oy) {
    const float a = opacity_of(ctx);
    A1DebugMaps m;
    const bool found = seg_cache_lookup(frame, cache, m);
    // The second message needs both maps to be empty. If only the chosen one is empty, the view
    // draws no labels and no banner.
    const char* text = !found ? "SEG MAP: NO CACHE - RUN ANALYZE (DENSE/A1)"
                       : (m.seg.empty() && m.occseg.empty()) ? "SEG MAP UNAVAILABLE - A1 MODEL HAS NO SEG HEADS"
                                                             : nullptr;
    // The fill comes before the banner test, so a solo view hides the rendered image even when
    // there is nothing to show.
    if (solo) fill(out, hostweave::Pixel{0, 0, 0, 1});
    if (text != nullptr) {
        banner(ctx, out, text);
        return solo;
    }
    const std::vector<uint8_t>& labels = ctx.get_choice("seg_type") == 1 ? m.occseg : m.seg;
    if (!labels.empty()) draw_labels(out, m, labels, a, ox, oy);
    return solo;
}

// The last branch takes any mode other than 3 and 4; the caller lets through 3 to 5, so it stands
// for 5.
void a1_view(hostweave::RenderContext& ctx, hostweave::ImageBuf& out, int mode, AnalyzeFrameCache* cache, int frame,
             int ox, int oy) {
    const float a = opacity_of(ctx);
    A1DebugMaps m;
    if (!seg_cache_lookup(frame, cache, m)) {
        banner(ctx, out, "A1 CACHE: NO CACHE - RUN ANALYZE (DENSE/A1)");
        return;
    }
    if (mode == 3) {
        if (!m.conf.empty()) render_confidence_map(m, a, out, ox, oy);
        else banner(ctx, out, "CONFIDENCE: EMPTY - NO A1 CONF IN CACHE");
    } else if (mode == 4) {
        if (!m.canonical.empty()) render_canonical_map(m, a, out, ox, oy);
        else banner(ctx, out, "CANONICAL: EMPTY - NO A1 CANONICAL IN CACHE");
    } else {
        if (!m.gate.empty()) render_gate_map(m, a, out, ox, oy);
        else banner(ctx, out, "GATE: EMPTY - NO CORRESPONDENCE GATE IN CACHE");
    }
}

constexpr float kDetectionBox[3] = {0.1f, 0.9f, 0.9f};
constexpr float kReacquiredBox[3] = {0.95f, 0.15f, 0.85f};
constexpr float kCropBox[3] = {0.15f, 0.9f, 0.2f};

void landmark_view(hostweave::RenderContext& ctx, hostweave::ImageBuf& out, int frame, int ox, int oy) {
    watchdog_mark("render:sapiens_debug_lock");
    SapiensDebugEntry e;
    bool found = false;
    {
        // The entry is copied under the lock and drawn from the copy, so the drawing does not hold
        // up other users of the cache.
        std::lock_guard<std::mutex> lock(g_sapiens_debug_mtx);
        auto it = g_sapiens_debug_cache.find(frame);
        if (it != g_sapiens_debug_cache.end()) {
            e = it->second;
            found = true;
        }
    }
    watchdog_clear();
    if (!found) {
        banner(ctx, out, "DETECTION+LM: NO CACHE - RUN ANALYZE (DENSE OR SAPIENS)");
        return;
    }
    watchdog_mark("render:sapiens_debug");
    if (out.usable()) {
        // The head box in magenta where the subject lock was found again by
        // face identity on this frame, else in cyan; the crop in green.
        const float* box_rgb = e.reacquired ? kReacquiredBox : kDetectionBox;
        draw_rect_outline(out, ox, oy, e.box[0], e.box[1], e.box[2], e.box[3], box_rgb[0], box_rgb[1], box_rgb[2]);
        draw_rect_outline(out, ox, oy, e.crop[0], e.crop[1], e.crop[2], e.crop[3], kCropBox[0], kCropBox[1],
                          kCropBox[2]);
        // Points hold two floats each and weights one; the shorter list sets the count, so neither
        // is read past its end.
        const size_t n = std::min(e.points.size() / 2, e.weights.size());
        // The landmarks' own box stands in for the crop when the entry names none.
        float cx0 = 1e30f, cx1 = -1e30f;
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(e.points[2 * i])) {
                cx0 = std::min(cx0, e.points[2 * i]);
                cx1 = std::max(cx1, e.points[2 * i]);
            }
        // Without any finite landmark x, cx1 stays below cx0 and the width falls back to 1.
        const float crop_w = e.crop[2] > e.crop[0] ? e.crop[2] - e.crop[0] : (cx1 > cx0 ? cx1 - cx0 : 1.f);
        // Dot size follows the crop width: 518 pixels give a base radius of 3, and 1036 give 6, up
        // to the cap of 200.
        const float r0 = std::min(std::max(crop_w, 1.f) / 518.f * 3.f, 200.f);
        for (size_t i = 0; i < n; ++i) {
            const float px = e.points[2 * i] + ox, py = e.points[2 * i + 1] + oy;
            // The magnitude limit keeps the casts to long below in range.
            if (!std::isfinite(px) || !std::isfinite(py) || std::fabs(px) > 1e7f || std::fabs(py) > 1e7f) continue;
            const float s = e.weights[i];
            // A weight of 1 gives 0.5 and a weight of 2 or more gives 1; negative and non-finite
            // weights give 0, drawn as the smallest dot.
            const float c = std::isfinite(s) ? std::min(1.f, std::max(s, 0.f) * 0.5f) : 0.f;
            float col[3];
            landmark_colour(c, col);
            // The radius runs from 0.5 to 1.1 times r0, so a base of 3 gives dots of 1.5 to 3.3
            // pixels.
            const float rr = r0 * (0.5f + 0.6f * c);
            // The extra pixel on each side leaves room for the soft edge, which reaches half a
            // pixel past the radius.
            const long ylo = std::max(0L, static_cast<long>(std::floor(py - rr - 1)));
            const long yhi = std::min<long>(out.height - 1, static_cast<long>(std::ceil(py + rr + 1)));
            const long xlo = std::max(0L, static_cast<long>(std::floor(px - rr - 1)));
            const long xhi = std::min<long>(out.width - 1, static_cast<long>(std::ceil(px + rr + 1)));
            for (long y = ylo; y <= yhi; ++y)
                for (long x = xlo; x <= xhi; ++x) {
                    const float d = std::hypot(x + 0.5f - px, y + 0.5f - py);
                    // Coverage falls from 1 to 0 across one pixel: for a radius of 3, distances of
                    // 2.5, 3 and 3.5 give 1, 0.5 and 0.
                    const float k = std::min(1.f, rr + 0.5f - d);
                    if (!(k > 0.f)) continue;
                    hostweave::Pixel& p = out.at(static_cast<int32_t>(x), static_cast<int32_t>(y));
                    p.r = p.r * (1 - k) + col[0] * k;
                    p.g = p.g * (1 - k) + col[1] * k;
                    p.b = p.b * (1 - k) + col[2] * k;
                    p.a = std::min(1.f, p.a + k);
                }
        }
    }
    watchdog_clear();
}

}  // namespace

// Runs from red at 0 through yellow at 0.5 to green at 1. Both halves give (0.95, 0.85, 0.1) at
// 0.5, so there is no jump. The input is not clamped here; landmark_view limits it to 0..1 first.
void landmark_colour(float c, float rgb[3]) {
    if (c < 0.5f) {
        rgb[0] = 0.95f;
        rgb[1] = 0.15f + 1.4f * c;
        rgb[2] = 0.1f;
        return;
    }
    const float t = 2.f * (c - 0.5f);
    rgb[0] = 0.95f - 0.7147059f * t;
    rgb[1] = 0.85f + 0.15f * t;
    rgb[2] = 0.1f + 0.3705882f * t;
}

bool draw_render_debug_views(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, int display_mode,
                             bool seg_solo, AnalyzeFrameCache* cache, int ox, int oy) {
    // seg_solo turns the segmentation view on in any display mode, and its early return then keeps
    // the mode's own view from drawing.
    const bool seg = display_mode == 2 || seg_solo, a1 = display_mode >= 3 && display_mode <= 5;
    if (!seg && !a1 && display_mode != 7) return false;
    const int frame = hostweave::frame_index_of(ctx.current_time(), ctx.time_step());
    // Analysis stored its maps and points top row first: a bottom-up host's
    // rows are turned over for the views and back afterwards.
    TopRowFirst upright(output, ctx.output_y_up());
    // The early return still runs the destructor of upright, so the rows are back in the host's
    // order when the caller gets the image.
    if (seg && seg_map_view(ctx, output, seg_solo, cache, frame, ox, oy)) return true;
    if (a1) a1_view(ctx, output, display_mode, cache, frame, ox, oy);
    if (display_mode == 7) landmark_view(ctx, output, frame, ox, oy);
    return false;
}

}  // namespace kx2

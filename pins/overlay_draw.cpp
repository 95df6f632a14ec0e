/*
 * Draws the viewer's overlays: the head-picking screen, the pin editor and the face grab.
 * Positions arrive in pick-image or frame pixels and are scaled by sx and sy to the drawing's
 * size, then lines are clipped and far-off circles dropped before they reach the context. The pin
 * and face displays share draw_display_wire, which colours edges by region through a lookup built
 * once from the global model and draws each colour as one batch. During a drag both switch from
 * the frame's points to the preview points in the UI state.
 */
#include "pins/overlay_draw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "model/vez_globals.h"
#include "pins/face_zones.h"
#include "pins/pin_pose_solve.h"
#include "pins/viewer_geometry.h"

namespace kx2 {
namespace pins {

namespace {

using Ctx = hostweave::OverlayContext;

float f(double v) { return static_cast<float>(v); }

bool finite2(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// A circle whose centre lies far outside the drawing space is not drawn.
bool near_drawing(double x, double y, double r, Ctx& ctx) {
    const double w = ctx.comp_width(), h = ctx.comp_height();
    // The margin is the longer side plus the radius: a 1920 x 1080 drawing with r = 3 accepts X
    // from -1923 to 3843.
    const double m = std::max(w, h) + r;
    return finite2(x, y) && x >= -m && y >= -m && x <= w + m && y <= h + m;
}

// The end points are taken by value because clipping rewrites them, and they stay double until
// clipped so that far-off values are cut before the cast to float.
void line_clipped(Ctx& ctx, double x0, double y0, double x1, double y1, float r, float g, float b, float a,
                  float width) {
    if (clip_to_drawing(x0, y0, x1, y1, ctx.comp_width(), ctx.comp_height()))
        ctx.line(f(x0), f(y0), f(x1), f(y1), r, g, b, a, width);
}

double banner_y(Ctx& ctx) { return std::max(0.022 * ctx.comp_height(), 20.0); }

}  // namespace

// Factors from pick-image pixels to drawing units: 1920 over a pick width of 960 gives 2. A size
// of zero or less leaves the defaults of PickScale.
PickScale pick_scale(float comp_width, float comp_height, int pick_width, int pick_height) {
    PickScale s;
    if (pick_width > 0 && pick_height > 0 && comp_width > 0 && comp_height > 0) {
        s.sx = static_cast<double>(comp_width) / pick_width;
        s.sy = static_cast<double>(comp_height) / pick_height;
    }
    return s;
}

// The smallest box under the point wins, so a 40 x 40 head inside a 100 x 100 one can still be
// picked. Edges count as inside, equal areas keep the earlier box, and -1 means no hit. Areas
// under 1 are raised to 1, so degenerate boxes tie.
int pick_box_at(const std::vector<PickBox>& boxes, double x, double y) {
    int best = -1;
    double best_area = 0.0;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const PickBox& b = boxes[i];
        if (!(x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1)) continue;
        const double area = std::max(static_cast<double>(b.x1 - b.x0) * (b.y1 - b.y0), 1.0);
        if (best < 0 || area < best_area) {
            best = static_cast<int>(i);
            best_area = area;
        }
    }
    return best;
}

// Draws back to front: the dimming layer, the title bar, then each box with its number tag. A
// hover that matches no index highlights nothing.
void draw_pick_screen(Ctx& ctx, const std::vector<PickBox>& boxes, int hover, int pick_width, int pick_height) {
    if (pick_width <= 0 || pick_height <= 0) return;
    const float cw = ctx.comp_width(), ch = ctx.comp_height();
    const PickScale s = pick_scale(cw, ch, pick_width, pick_height);
    ctx.rect(0, 0, cw, ch, 0.f, 0.f, 0.f, 0.28f, true, 1.f);
    // 7% of the height, but at least 56 so the two text lines fit: 1080 gives 75.6, 720 gives 56.
    const float H = std::max(0.07f * ch, 56.f);
    ctx.rect(0, 0, cw, H, 0.04f, 0.04f, 0.06f, 0.92f, true, 1.f);
    ctx.line(0, H, cw, H, 1.0f, 0.78f, 0.1f, 1.0f, 5.f);
    ctx.text(20, 0.45f * H, "CLICK A HEAD TO TRACK", 1.0f, 0.92f, 0.2f, 1.0f);
    ctx.text(20, 0.78f * H, "Esc to cancel", 0.85f, 0.85f, 0.88f, 1.0f);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const PickBox& b = boxes[i];
        const bool hot = static_cast<int>(i) == hover;
        const float r = hot ? 1.0f : 0.15f, g = hot ? 0.82f : 0.95f, bl = hot ? 0.1f : 1.0f;
        const float x = f(s.sx * b.x0), y = f(s.sy * b.y0);
        const float w = f(s.sx * (b.x1 - b.x0)), h = f(s.sy * (b.y1 - b.y0));
        if (!finite2(x, y) || !finite2(w, h)) continue;
        ctx.rect(x, y, w, h, r, g, bl, hot ? 0.22f : 0.12f, true, 1.f);
        // The wider black outline goes first and the coloured one over it, which leaves a dark
        // edge that shows against bright pictures.
        ctx.rect(x, y, w, h, 0.f, 0.f, 0.f, 1.f, false, hot ? 9.f : 7.f);
        ctx.rect(x, y, w, h, r, g, bl, 1.f, false, hot ? 5.f : 4.f);
        // The number tag is 6% of the box's shorter side, at least 36: a side of 1000 gives 60, a
        // side of 300 gives 36.
        const float side = std::max(0.06f * std::min(w, h), 36.f);
        ctx.rect(x, y, side, side, 0.f, 0.f, 0.f, 0.85f, true, 1.f);
        ctx.rect(x, y, side, side, r, g, bl, 1.f, false, 3.f);
        char num[16];
        std::snprintf(num, sizeof num, "%d", static_cast<int>(i) + 1);
        ctx.text(x + 0.28f * side, y + 0.62f * side, num, r, g, bl, 1.f);
    }
}

// Cuts a segment to the drawing enlarged by its longer side on all four edges, so cut ends lie
// well out of view. For 1920 x 1080 that is X from -1920 to 3840 and Y from -1920 to 3000. Returns
// false for non-finite input or a segment wholly outside, and then leaves the end points as they
// were.
bool clip_to_drawing(double& x0, double& y0, double& x1, double& y1, double width, double height) {
    if (!finite2(x0, y0) || !finite2(x1, y1)) return false;
    const double m = std::max({width, height, 1.0});
    const double lo_x = -m, hi_x = width + m, lo_y = -m, hi_y = height + m;
    if (x0 >= lo_x && x0 <= hi_x && x1 >= lo_x && x1 <= hi_x && y0 >= lo_y && y0 <= hi_y && y1 >= lo_y &&
        y1 <= hi_y)
        return true;  // the usual case: nothing to clip
    // Liang-Barsky in long double: the differences of huge floats stay finite.
    const long double dx = static_cast<long double>(x1) - x0, dy = static_cast<long double>(y1) - y0;
    // The kept part of the segment as fractions of its length; each edge can only raise t0 or
    // lower t1.
    long double t0 = 0.0L, t1 = 1.0L;
    // Each edge is written as p * t <= q, in the order left, right, top, bottom. A negative p
    // means the segment enters through that edge, a positive one that it leaves.
    const long double p[4] = {-dx, dx, -dy, dy};
    const long double q[4] = {static_cast<long double>(x0) - lo_x, hi_x - static_cast<long double>(x0),
                              static_cast<long double>(y0) - lo_y, hi_y - static_cast<long double>(y0)};
    for (int i = 0; i < 4; ++i) {
        // Parallel to this edge: dividing would fail, and the segment is either wholly outside it
        // or not limited by it.
        if (p[i] == 0.0L) {
            if (q[i] < 0.0L) return false;
            continue;
        }
        // From (0, 0) to (5760, 0) in a 1920 wide drawing, the right edge gives 3840 / 5760, so t1
        // drops to two thirds and x1 becomes 3840.
        const long double t = q[i] / p[i];
        if (p[i] < 0.0L) {
            if (t > t1) return false;
            t0 = std::max(t0, t);
        } else {
            if (t < t0) return false;
            t1 = std::min(t1, t);
        }
    }
    // Both new ends are computed from the old start, so it is copied before x0 and y0 are
    // overwritten.
    const long double ax = x0, ay = y0;
    x0 = static_cast<double>(ax + t0 * dx);
    y0 = static_cast<double>(ay + t0 * dy);
    x1 = static_cast<double>(ax + t1 * dx);
    y1 = static_cast<double>(ay + t1 * dy);
    return true;
}

// The smaller index goes into the high half, so an edge has one key in either direction: (7, 3)
// and (3, 7) both give 3 * 2^32 + 7.
uint64_t edge_key(int32_t a, int32_t b) {
    const uint32_t lo = static_cast<uint32_t>(std::min(a, b)), hi = static_cast<uint32_t>(std::max(a, b));
    return (static_cast<uint64_t>(lo) << 32) | hi;
}

// Maps an edge to the region whose wire it belongs to. Until the global model is ready the map is
// empty and each call tries again; once built it no longer changes, so later calls return it
// without the lock.
const std::unordered_map<uint64_t, int32_t>& region_edge_index() {
    static std::mutex mu;
    static std::unordered_map<uint64_t, int32_t> m;
    static std::atomic<bool> built{false};
    if (built.load(std::memory_order_acquire)) return m;
    std::lock_guard<std::mutex> lock(mu);
    // Checked again under the lock, because another thread may have finished the build while this
    // one waited.
    if (!built.load() && g_vez_model_ready.load()) {
        const Eigen::MatrixXi& quads = g_vez_model.quads;
        for (size_t r = 0; r < g_region_wire.wires.size(); ++r) {
            for (int32_t q : g_region_wire.wires[r].quads) {
                if (q < 0 || q >= quads.rows() || quads.cols() < 4) continue;
                // The modulo closes the quad: 0-1, 1-2, 2-3, 3-0. emplace keeps an existing entry,
                // so an edge shared by two regions stays with the earlier one.
                for (int c = 0; c < 4; ++c)
                    m.emplace(edge_key(quads(q, c), quads(q, (c + 1) % 4)), static_cast<int32_t>(r));
            }
        }
        // The release store pairs with the acquire load above, so a thread that sees true also
        // sees the filled map. An empty result is not marked as built.
        built.store(!m.empty(), std::memory_order_release);
    }
    return m;
}

// edges is a flat list of vertex pairs and xy a flat list of x, y pairs. With a remap, a vertex id
// is first turned into its slot in xy; without one the id is the slot.
void draw_mesh_wire(Ctx& ctx, const std::vector<int32_t>& edges, const std::vector<int32_t>* remap,
                    const std::vector<float>& xy, double sx, double sy, float r, float g, float b, float a,
                    float width) {
    const int64_t n = static_cast<int64_t>(xy.size() / 2);
    const double cw = ctx.comp_width(), ch = ctx.comp_height();
    std::vector<float> seg;
    // Two indices become four floats, so this is enough even when no edge is dropped.
    seg.reserve(2 * edges.size());
    for (size_t k = 0; k + 1 < edges.size(); k += 2) {
        int64_t ia = edges[k], ib = edges[k + 1];
        if (remap != nullptr) {
            ia = ia >= 0 && static_cast<size_t>(ia) < remap->size() ? (*remap)[static_cast<size_t>(ia)] : -1;
            ib = ib >= 0 && static_cast<size_t>(ib) < remap->size() ? (*remap)[static_cast<size_t>(ib)] : -1;
        }
        // Drops the whole edge when either end has no slot or lies past the last point.
        if (ia < 0 || ib < 0 || ia >= n || ib >= n) continue;
        double x0 = sx * xy[2 * ia], y0 = sy * xy[2 * ia + 1], x1 = sx * xy[2 * ib], y1 = sy * xy[2 * ib + 1];
        if (!clip_to_drawing(x0, y0, x1, y1, cw, ch)) continue;
        seg.insert(seg.end(), {f(x0), f(y0), f(x1), f(y1)});
    }
    ctx.lines(seg.data(), static_cast<int>(seg.size() / 4), r, g, b, a, width);
}

void draw_display_wire(Ctx& ctx, const VezModel* model, const ViewFrame& frame, const std::vector<int32_t>* edges,
                       const std::vector<int32_t>* remap, const std::vector<float>& xy, double sx, double sy) {
    if (!frame.show_wire || xy.empty() || model == nullptr) return;
    // Declared outside the branch because edges may point at it until the end of the function.
    std::vector<int32_t> own;
    if (edges == nullptr) {
        own = preview_edges(*model, frame, std::numeric_limits<int>::max());
        edges = &own;
    }
    const std::unordered_map<uint64_t, int32_t>& index = region_edge_index();
    // Without region data the wire is still drawn, in the frame's single colour.
    if (index.empty()) {
        draw_mesh_wire(ctx, *edges, remap, xy, sx, sy, frame.wire_rgb[0], frame.wire_rgb[1], frame.wire_rgb[2],
                       frame.wire_opacity, frame.wire_width);
        return;
    }
    const size_t regions = g_region_wire.wires.size();
    std::vector<std::vector<int32_t>> buckets(regions);
    for (size_t k = 0; k + 1 < edges->size(); k += 2) {
        // The lookup needs original vertex ids, so remap is applied only later, in draw_mesh_wire.
        // Edges that belong to no region are not drawn.
        auto it = index.find(edge_key((*edges)[k], (*edges)[k + 1]));
        if (it == index.end() || it->second < 0 || static_cast<size_t>(it->second) >= regions) continue;
        buckets[static_cast<size_t>(it->second)].insert(buckets[static_cast<size_t>(it->second)].end(),
                                                        {(*edges)[k], (*edges)[k + 1]});
    }
    for (size_t r = 0; r < regions; ++r) {
        if (buckets[r].empty()) continue;
        const RegionWire& w = g_region_wire.wires[r];
        draw_mesh_wire(ctx, buckets[r], remap, xy, sx, sy, w.r, w.g, w.b, frame.wire_opacity, frame.wire_width);
    }
}

void draw_face_handles(Ctx& ctx, const VezModel* model, const ViewFrame& frame, double sx, double sy) {
    if (model == nullptr || frame.xy.empty()) return;
    const std::vector<int32_t> edges = preview_edges(*model, frame, std::numeric_limits<int>::max());
    // Marks the vertices that are ends of preview edges, so a handle appears only where the wire
    // reaches it. Its size also bounds the reads of frame.xy below.
    std::vector<uint8_t> on_wire(frame.xy.size() / 2, 0);
    for (int32_t v : edges)
        if (v >= 0 && static_cast<size_t>(v) < on_wire.size()) on_wire[static_cast<size_t>(v)] = 1;
    const float r = std::max(0.003f * ctx.comp_width(), 3.f);
    for (const face::ZoneHandle& h : face::zone_handles(*model)) {
        if (h.vertex < 0 || static_cast<size_t>(h.vertex) >= on_wire.size() || !on_wire[static_cast<size_t>(h.vertex)])
            continue;
        const double x = sx * frame.xy[2 * static_cast<size_t>(h.vertex)];
        const double y = sy * frame.xy[2 * static_cast<size_t>(h.vertex) + 1];
        if (!near_drawing(x, y, r, ctx)) continue;
        // A black disc 1.5 larger lies beneath the coloured one and shows as a rim around it.
        ctx.circle(f(x), f(y), r + 1.5f, 0.f, 0.f, 0.f, 0.85f, true, 1.f);
        ctx.circle(f(x), f(y), r, 0.f, 0.9f, 1.0f, 1.0f, true, 1.f);
    }
}

void draw_pin_display(Ctx& ctx, const VezModel* model, const ViewFrame* frame, const PinArb& arb,
                      const PinUiState& ui, double time) {
    const float cw = ctx.comp_width(), ch = ctx.comp_height();
    const float yb = f(banner_y(ctx));
    // Also keeps the divisions by the frame size below away from zero.
    if (frame == nullptr || frame->width <= 0 || frame->height <= 0 || frame->cam.empty()) {
        ctx.text(16, yb, "PIN EDIT - waiting for this frame to render", 1.0f, 0.8f, 0.2f, 1.0f);
        return;
    }
    const double sx = static_cast<double>(cw) / frame->width, sy = static_cast<double>(ch) / frame->height;
    // While a pin is dragged the wire comes from the preview, whose points are stored by slot and
    // so need preview_slot; otherwise it comes from the frame's own points.
    if (ui.dragging >= 0 && !ui.preview_xy.empty())
        draw_display_wire(ctx, model, *frame, &ui.preview_edges, &ui.preview_slot, ui.preview_xy, sx, sy);
    else
        draw_display_wire(ctx, model, *frame, nullptr, nullptr, frame->xy, sx, sy);
    if (arb_valid(arb) && arb.pin_count > 0) {
        const float R = std::max(0.0018f * cw, 2.f);
        const size_t nv = frame->xy.size() / 2;
        for (int i = 0; i < arb.pin_count; ++i) {
            const Pin& p = arb.pins[i];
            if (p.vertex < 0 || static_cast<size_t>(p.vertex) >= nv || p.enabled == 0) continue;
            const bool dragged = i == ui.dragging;
            Eigen::Vector2d target = pin_target(*frame, p, time);
            // The pin moves by the mouse's travel since the press, so grabbing it off centre
            // causes no jump: target (100, 50), pressed at (103, 52) and now at (113, 52), gives
            // (110, 50).
            if (dragged)
                target = Eigen::Vector2d(ui.press_target[0] + (ui.cur_xy[0] - ui.press_xy[0]),
                                         ui.press_target[1] + (ui.cur_xy[1] - ui.press_xy[1]));
            if (!target.allFinite()) continue;
            const double cx = sx * target.x(), cy = sy * target.y();
            if (!near_drawing(cx, cy, R + 3, ctx)) continue;
            const double px = frame->xy[2 * static_cast<size_t>(p.vertex)];
            const double py = frame->xy[2 * static_cast<size_t>(p.vertex) + 1];
            // Links the posed vertex to its target when they are over 1.5 frame pixels apart. This
            // is measured before scaling, so the drawing's size doesn't matter: an offset of (1,
            // 1) is 1.41 and gets no line.
            if (!dragged && finite2(px, py) && std::hypot(px - target.x(), py - target.y()) > 1.5)
                line_clipped(ctx, sx * px, sy * py, cx, cy, 1.0f, 0.85f, 0.1f, 0.8f, 1.f);
            ctx.circle(f(cx), f(cy), R + 1, 0.f, 0.f, 0.f, 0.9f, true, 1.f);
            // A filled dot means a key at this time, within the tolerance; a hollow one means
            // none. The dragged pin is filled regardless.
            const bool filled = dragged || has_key_at(p, time, kPinKeyTolerance);
            if (dragged)
                ctx.circle(f(cx), f(cy), R, 0.3f, 0.85f, 1.0f, 1.f, filled, 1.5f);
            else
                ctx.circle(f(cx), f(cy), R, 1.0f, 0.85f, 0.1f, 1.f, filled, 1.5f);
            if (i == ui.selected) {
                ctx.circle(f(cx), f(cy), R + 3, 1.f, 1.f, 1.f, 0.9f, false, 1.f);
                const int keys = key_count_of(p);
                char text[32];
                std::snprintf(text, sizeof text, "%d key%s", keys, keys == 1 ? "" : "s");
                ctx.text(f(cx + R + 6), f(cy - R), text, 1.f, 1.f, 1.f, 1.f);
            }
        }
    }
    ctx.text(16, yb,
             "PIN EDIT   click face: add pin   drag: move (keys this frame)   Shift-drag: reshape head (all frames)   "
             "right/Ctrl-click: remove   Alt-click: delete key",
             0.95f, 0.95f, 0.95f, 1.0f);
}

void draw_face_grab_display(Ctx& ctx, const VezModel* model, const ViewFrame* frame, const FaceUiState& ui) {
    const float yb = f(banner_y(ctx));
    if (frame == nullptr || frame->width <= 0 || frame->height <= 0) {
        ctx.text(16, yb, "FACE GRAB - waiting for this frame to render", 1.0f, 0.8f, 0.2f, 1.0f);
        return;
    }
    const double sx = static_cast<double>(ctx.comp_width()) / frame->width;
    const double sy = static_cast<double>(ctx.comp_height()) / frame->height;
    // An active drag shows only the preview wire and the zone's hint, and hides the handles. A
    // zone without preview points yet falls through to the idle display.
    if (ui.zone >= 0 && !ui.preview_xy.empty()) {
        draw_display_wire(ctx, model, *frame, &ui.preview_edges, &ui.preview_slot, ui.preview_xy, sx, sy);
        // Building a std::string first makes + join text, and zone_label returns an empty string
        // rather than null for unknown zones.
        ctx.text(16, yb, std::string("FACE GRAB   ") + face::zone_label(ui.zone), 1.0f, 0.85f, 0.4f, 1.0f);
        return;
    }
    draw_display_wire(ctx, model, *frame, nullptr, nullptr, frame->xy, sx, sy);
    draw_face_handles(ctx, model, *frame, sx, sy);
    ctx.text(16, yb,
             "FACE GRAB   drag a cyan pin: jaw, mouth corners, eyelids, eyeballs, skull, ears, cheeks or neck sides "
             "(keys Face Controls at this frame)",
             0.95f, 0.95f, 0.95f, 1.0f);
}

}  // namespace pins
}  // namespace kx2

/*
 * Turns viewer mouse events into pin edits and face-control keys. Each event first fetches the
 * render snapshot for the host's key and time, then hit-tests and previews against it. A press
 * fills the UI state, moves update that state and the preview wire, and the release writes the
 * result through the host callbacks. Pin records are read afresh for each step that needs them, so
 * only slot numbers and pointer positions carry over between events. Pin drags either key an
 * offset or, with Shift, refit the head's identity.
 */
#include "pins/viewer_edit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "pins/face_drag.h"
#include "pins/face_zones.h"
#include "pins/pin_deformer.h"
#include "pins/pin_pose_solve.h"
#include "pins/view_store.h"
#include "pins/viewer_geometry.h"
#include "src/log.h"
#include "src/usage_events.h"

namespace kx2 {
namespace pins {

namespace {

using Type = hostweave::OverlayMouseEvent::Type;

void info(const char* text) { hostweave::diag::write(hostweave::LogLevel::Info, text); }

void report(const ViewerHost& host, const char* text) {
    hostweave::diag::write(hostweave::LogLevel::Error, text);
    if (host.error) host.error(text);
}

// A missing callback reads as 0, which the mouse handlers treat as the edit mode being off.
double param(const ViewerHost& host, const char* id) { return host.param ? host.param(id) : 0.0; }

// The map only views v; returning it as a VectorXd makes an owned copy.
Eigen::VectorXd to_vector(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// The result is never null: a missing callback or an invalid record gives an empty, valid one. It
// lives on the heap because a record takes 98696 bytes.
std::unique_ptr<PinArb> read_pins(const ViewerHost& host) {
    auto arb = std::make_unique<PinArb>();
    arb_clear(*arb);
    if (host.read_pins) host.read_pins(*arb);
    if (!arb_valid(*arb)) arb_clear(*arb);
    return arb;
}

void write_pins(const ViewerHost& host, const PinArb& arb, const char* action) {
    if (host.write_pins) host.write_pins(arb, action);
}

// An index outside the snapshot gives NaN, which callers detect with allFinite().
Eigen::Vector2d drawn_at(const ViewFrame& frame, int v) {
    if (v < 0 || frame.xy.size() < 2 * static_cast<size_t>(v) + 2)
        return Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
    return Eigen::Vector2d(frame.xy[2 * static_cast<size_t>(v)], frame.xy[2 * static_cast<size_t>(v) + 1]);
}

// Starts the drag of slot s at the press point.
void press_pin(const ViewerHost& host, const ViewFrame& frame, const PinArb& arb, PinUiState& ui, int s,
               const hostweave::OverlayMouseEvent& ev) {
    ui.dragging = ui.selected = s;
    ui.press_xy[0] = ui.cur_xy[0] = ev.x;
    ui.press_xy[1] = ui.cur_xy[1] = ev.y;
    ui.moved = 0;
    // Shift is sampled at the press only, so changing it during the drag does not switch modes.
    ui.shape_drag = (ev.modifiers & hostweave::kModShift) != 0 ? 1 : 0;
    // Starts from the drawn identity, so the release has a full vector even if no preview solve
    // has run.
    ui.identity = frame.identity;
    const Eigen::Vector2d t = pin_target(frame, arb.pins[s], host.time);
    ui.press_target[0] = t.x();
    ui.press_target[1] = t.y();
    if (host.model != nullptr) {
        // The wire must be built first, since pin_update_preview returns at once when
        // preview_verts is empty.
        build_preview_edges(*host.model, frame, ui.preview_edges, ui.preview_slot, ui.preview_verts);
        pin_update_preview(host, frame, arb, ui);
    }
}

// Command removes a pin, Option deletes its key at the current time, and a plain press grabs a pin
// or adds one. True means the press was handled, even when nothing changed.
bool pin_down(const ViewerHost& host, PinUiState& ui, const hostweave::OverlayMouseEvent& ev, bool present,
              const ViewFrame& frame) {
    char line[160];
    std::snprintf(line, sizeof line, "pins: mouse down (%.1f, %.1f) inst=%p snapshot=%s", ev.x, ev.y, host.key,
                  present ? "found" : "MISSING");
    info(line);
    if (!present) return false;
    std::unique_ptr<PinArb> arb = read_pins(host);
    // The pick radius is 0.5% of the frame width but at least 5: width 1920 gives 9.6, width 800
    // gives 5.
    const double R = std::max(0.005 * frame.width, 5.0);
    const int hit = hit_pin_target(frame, *arb, host.time, ev.x, ev.y, R);
    if ((ev.modifiers & hostweave::kModCommand) != 0) {
        if (hit < 0) return false;
        // Pins of kind 0 cannot be removed this way, yet the click still counts as handled.
        if (arb->pins[hit].kind == 0) return true;
        remove_pin(*arb, hit);
        // Removal shifts later slots down, so a kept selection or drag index could name a
        // different pin.
        ui.reset();
        write_pins(host, *arb, "remove");
        return true;
    }
    if (hit >= 0 && (ev.modifiers & hostweave::kModOption) != 0) {
        ui.selected = hit;
        if (delete_key(arb->pins[hit], host.time, kPinKeyTolerance)) write_pins(host, *arb, "delete_key");
        return true;
    }
    int slot = hit;
    if (slot < 0) {
        const int v = pick_vertex(frame, ev.x, ev.y, R);
        if (v < 0) {
            ui.selected = -1;
            return false;
        }
        // Tested before add_pin so that a refusal below can only mean the vertex is taken.
        if (arb->pin_count >= kMaxPins) {
            report(host, "Pins: pin limit reached (32)");
            return true;
        }
        slot = add_pin(*arb, v, 1, -1);
        if (slot < 0) {
            // The vertex already carries a pin drawn elsewhere: select that one.
            ui.selected = find_pin_by_vertex(*arb, v);
            return true;
        }
        const Eigen::Vector2d p = drawn_at(frame, v);
        const Eigen::Vector2d target = pin_target(frame, arb->pins[slot], host.time);
        // Other pins may already have moved this vertex away from the new pin's target. Keying
        // that difference lets the pin start where the vertex is drawn instead of pulling it back;
        // gaps up to 0.25 are ignored.
        if (p.allFinite() && target.allFinite() && (p - target).norm() > 0.25) {
            const Offset3 d = drag_to_head_delta(frame, v, p.x() - target.x(), p.y() - target.y());
            set_key(arb->pins[slot], host.time, d, kPinKeyTolerance);
        }
        std::snprintf(line, sizeof line, "pins: added pin %d on vertex %d drawn at (%.3f, %.3f)", slot, v, p.x(),
                      p.y());
        info(line);
        // Stored before the drag begins, because the move and release handlers read the record
        // again and look the slot up there.
        write_pins(host, *arb, "add");
    }
    press_pin(host, frame, *arb, ui, slot, ev);
    return true;
}

bool pin_up(const ViewerHost& host, PinUiState& ui, bool present, const ViewFrame& frame) {
    if (ui.dragging < 0) return false;
    const int slot = ui.dragging;
    // Cleared before the checks below, so every way out ends the drag while the selection stays.
    ui.dragging = -1;
    ui.preview_xy.clear();
    // A press without real movement only selects; it writes no key.
    if (!present || ui.moved == 0) return true;
    std::unique_ptr<PinArb> arb = read_pins(host);
    // The record may have shrunk since the press.
    if (slot >= arb->pin_count) return true;
    if (ui.shape_drag != 0) {
        ui.shape_drag = 0;
        if (ui.identity.size() == static_cast<size_t>(kVezIdentity) && host.write_identity) {
            const std::vector<uint8_t> rec = identity_record(to_vector(ui.identity));
            // The pin record is written only after the identity was accepted.
            if (host.write_identity(rec.data(), rec.size())) write_pins(host, *arb, "shape");
        }
        return true;
    }
    Pin& pin = arb->pins[slot];
    // Uses the position of the last move, as the release's own coordinates are not passed in.
    const Offset3 d = drag_to_head_delta(frame, pin.vertex, static_cast<double>(ui.cur_xy[0]) - ui.press_xy[0],
                                         static_cast<double>(ui.cur_xy[1]) - ui.press_xy[1]);
    Offset3 o = offset_at(pin, host.time);
    // A key holds the whole offset, not the change: an interpolated 0.010 plus a drag of 0.002 is
    // keyed as 0.012.
    for (int c = 0; c < 3; ++c) o[c] += d[c];
    if (set_key(pin, host.time, o, kPinKeyTolerance)) {
        char line[160];
        std::snprintf(line, sizeof line, "pins: keyed pin %d at t=%.4f, target (%.3f, %.3f)", slot, host.time,
                      ui.press_target[0] + (ui.cur_xy[0] - ui.press_xy[0]),
                      ui.press_target[1] + (ui.cur_xy[1] - ui.press_xy[1]));
        info(line);
        write_pins(host, *arb, "key");
    }
    else
        report(host, "Pins: this pin already has the maximum number of keys");
    return true;
}

}  // namespace

bool viewer_snapshot(const ViewerHost& host, ViewFrame& out) {
    return g_pin_views.get(host.key, host.time, kViewTimeTolerance, out);
}

// The layout is a 4-byte tag, 4 zero bytes, then the doubles from byte 8, so value 2 starts at
// byte 24. A short vector is padded with zeros and a long one is cut, which keeps the record size
// fixed.
std::vector<uint8_t> identity_record(const Eigen::VectorXd& identity) {
    std::vector<uint8_t> rec(8 + 8 * static_cast<size_t>(kVezIdentity), 0);
    const uint32_t tag = 0x49444E54u;
    std::memcpy(rec.data(), &tag, 4);
    for (int i = 0; i < kVezIdentity; ++i) {
        const double v = i < identity.size() ? identity[i] : 0.0;
        std::memcpy(rec.data() + 8 + 8 * static_cast<size_t>(i), &v, 8);
    }
    return rec;
}

bool pin_mouse(const ViewerHost& host, PinUiState& ui, const hostweave::OverlayMouseEvent& ev) {
    if (param(host, "pin_edit") == 0.0) return false;
    auto frame = std::make_unique<ViewFrame>();
    // A snapshot without camera points counts as absent, since the drag conversions need them.
    const bool present = viewer_snapshot(host, *frame) && !frame->cam.empty();
    switch (ev.type) {
        case Type::Up:
            return pin_up(host, ui, present, *frame);
        case Type::Move: {
            if (ui.dragging < 0) return false;
            // Recorded even without a snapshot, so a release that finds one still uses the latest
            // position.
            ui.cur_xy[0] = ev.x;
            ui.cur_xy[1] = ev.y;
            // Once set, the flag stays for the drag, so returning to the press point still keys
            // the pin.
            if (std::hypot(static_cast<double>(ev.x) - ui.press_xy[0], static_cast<double>(ev.y) - ui.press_xy[1]) >
                0.5)
                ui.moved = 1;
            if (present) {
                std::unique_ptr<PinArb> arb = read_pins(host);
                if (ui.dragging < arb->pin_count) pin_update_preview(host, *frame, *arb, ui);
            }
            return true;
        }
        case Type::Down:
            return pin_down(host, ui, ev, present, *frame);
    }
    return false;
}

// Redraws the wire for the drag so far without touching the pin record. A shape drag solves for a
// new head; an ordinary one displaces the snapshot's vertices.
void pin_update_preview(const ViewerHost& host, const ViewFrame& frame, const PinArb& arb, PinUiState& ui) {
    if (ui.dragging < 0 || ui.preview_verts.empty() || host.model == nullptr) return;
    if (ui.dragging >= arb.pin_count) return;
    // Adds the pointer's travel to the pin's target, so grabbing off-centre causes no jump: target
    // (100, 50), press (103, 50) and pointer (113, 55) give (110, 55).
    const Eigen::Vector2d live(ui.press_target[0] + (ui.cur_xy[0] - ui.press_xy[0]),
                               ui.press_target[1] + (ui.cur_xy[1] - ui.press_xy[1]));
    if (ui.shape_drag != 0) {
        const std::vector<Target> targets = pin_targets(frame, arb, host.time, ui.dragging, live);
        SolveSettings s;
        s.rot_weight = 0.02, s.shift_weight = 0.05, s.depth_weight = 2.0, s.expr_weight = 4.0;
        s.identity_weight = 3.0, s.identity_count = 40, s.iterations = 6;
        // Pose and identity may change while the expression stays as drawn.
        s.solve_pose = true, s.solve_expression = false, s.solve_identity = true;
        Eigen::VectorXd fitted;
        // Each solve starts from the snapshot, not from the previous move's result, so moves do
        // not build on one another.
        const PoseState pose = solve(*host.model, to_vector(frame.identity), frame.pose, frame.projector, targets, s,
                                     frame.offsets.rows() > 0 ? &frame.offsets : nullptr, nullptr, &fitted);
        // Kept for pin_up, which writes this identity on release.
        ui.identity.assign(fitted.data(), fitted.data() + fitted.size());
        preview_xy(*host.model, frame, pose, ui.preview_verts, ui.preview_xy, &fitted);
        return;
    }
    const Pin& pin = arb.pins[ui.dragging];
    const Offset3 d = drag_to_head_delta(frame, pin.vertex, static_cast<double>(ui.cur_xy[0]) - ui.press_xy[0],
                                         static_cast<double>(ui.cur_xy[1]) - ui.press_xy[1]);
    Eigen::Matrix<double, Eigen::Dynamic, 3> displacement;
    if (Deformer* deformer = kx2_pin_deformer()) {
        const std::vector<PinConstraint> constraints = pin_constraints(arb, host.time, ui.dragging, d);
        // With no deformer or a failed solve the displacement has zero rows, and the preview call
        // still runs with it.
        if (!deformer->displacement(constraints, DeformSettings{2, 0.006, 0.06}, displacement))
            displacement.resize(0, 3);
    }
    preview_xy_deformed(frame, displacement, ui.preview_verts, ui.preview_xy);
}

// Builds the table once for the process, from the first model that yields one; later calls ignore
// their model argument.
const std::vector<uint8_t>& face_zone_table(const VezModel* model) {
    static std::mutex mu;
    static std::vector<uint8_t> z;
    static std::atomic<bool> built{false};
    // The acquire load pairs with the release store below, so a thread that sees the flag also
    // sees the finished table.
    if (built.load(std::memory_order_acquire) || model == nullptr) return z;
    std::lock_guard<std::mutex> lock(mu);
    // Another thread may have built the table while this one waited for the lock.
    if (!built.load()) {
        z = face::zones(*model);
        // An empty table leaves the flag unset, so the next call tries again.
        built.store(!z.empty(), std::memory_order_release);
    }
    return z;
}

face::Values face_current_values(const ViewerHost& host) {
    face::Values v{};
    for (int i = 0; i < face::kCount; ++i) v[static_cast<size_t>(i)] = param(host, face::info(i).key);
    return v;
}

void face_update_preview(const VezModel& model, const ViewFrame& frame, FaceUiState& ui) {
    // Starts from the state before the face controls, because ui.values holds their full values
    // and would otherwise be applied on top of themselves.
    PoseState pose = frame.base_pose;
    Eigen::VectorXd identity = to_vector(frame.base_identity);
    face::apply(ui.values, pose, identity);
    // The snapshot is const, so its offsets are replaced in a copy.
    auto copy = std::make_unique<ViewFrame>(frame);
    copy->offsets = frame.base_offsets;
    face::apply_geometry(model, ui.values, copy->offsets);
    preview_xy(model, *copy, pose, ui.preview_verts, ui.preview_xy, &identity);
}

bool face_grab_mouse(const ViewerHost& host, FaceUiState& ui, const hostweave::OverlayMouseEvent& ev) {
    if (param(host, "fc_edit") == 0.0) return false;
    auto frame = std::make_unique<ViewFrame>();
    const bool ready = viewer_snapshot(host, *frame) && !frame->cam.empty() &&
                       frame->base_identity.size() == static_cast<size_t>(kVezIdentity) && host.model != nullptr;
    switch (ev.type) {
        case Type::Down: {
            if (!ready) return false;
            // The radius is 0.75% of the frame width but at least 7.5, wider than for pins: width
            // 1920 gives 14.4.
            const int v = pick_vertex(*frame, ev.x, ev.y, std::max(0.0075 * frame->width, 7.5));
            const std::vector<uint8_t>& zones = face_zone_table(host.model);
            // The size test also covers an empty zone table.
            if (v < 0 || static_cast<size_t>(v) >= zones.size() || zones[static_cast<size_t>(v)] == face::kZoneNone)
                return false;
            // Runs after the checks, so a press that grabs nothing leaves the state alone.
            ui.reset();
            ui.zone = zones[static_cast<size_t>(v)];
            ui.vertex = v;
            ui.press_xy[0] = ev.x;
            ui.press_xy[1] = ev.y;
            // The start values stay fixed during the grab: moves work from them and the release
            // compares against them.
            ui.start_values = ui.values = face_current_values(host);
            build_preview_edges(*host.model, *frame, ui.preview_edges, ui.preview_slot, ui.preview_verts);
            face_update_preview(*host.model, *frame, ui);
            char line[96];
            std::snprintf(line, sizeof line, "face grab: zone %d at vertex %d", ui.zone, v);
            info(line);
            return true;
        }
        case Type::Move: {
            if (ui.zone < 0) return false;
            // The grab continues without a snapshot, keeping the last values.
            if (!ready) return true;
            const Eigen::Vector2d delta(static_cast<double>(ev.x) - ui.press_xy[0],
                                        static_cast<double>(ev.y) - ui.press_xy[1]);
            // Works from the start values and the total travel since the press, so the number of
            // move events between adds nothing.
            ui.values = face::drag_follow(*host.model, frame->base_pose, to_vector(frame->base_identity),
                                          frame->projector,
                                          frame->base_offsets.rows() > 0 ? &frame->base_offsets : nullptr,
                                          ui.start_values, ui.zone, ui.vertex, delta);
            face_update_preview(*host.model, *frame, ui);
            return true;
        }
        case Type::Up: {
            if (ui.zone < 0) return false;
            int keys = 0;
            for (int i = 0; i < face::kCount; ++i) {
                const double a = ui.values[static_cast<size_t>(i)], b = ui.start_values[static_cast<size_t>(i)];
                // Keys just the controls that changed by at least 1e-6. The negated test lets a
                // NaN difference count as a change, and a key is counted only if the host accepted
                // it.
                if (!(std::fabs(a - b) < 1e-6) && host.key_param && host.key_param(face::info(i).key, a)) ++keys;
            }
            char line[96];
            std::snprintf(line, sizeof line, "face grab: zone %d keyed %d control(s)", ui.zone, keys);
            info(line);
            if (keys > 0)
                hostweave::crash::capture_event("kadrix2_face_grab",
                                                {{"zone", std::to_string(ui.zone)}, {"keys", std::to_string(keys)}});
            // Comes last because the log line and the event still need the zone.
            ui.reset();
            return true;
        }
    }
    return false;
}

}  // namespace pins
}  // namespace kx2

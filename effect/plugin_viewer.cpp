// The effect's viewer: edit-mode switches of the pin and face-grab controls,
// the overlay (person pick, pin editor, face grab) drawn and driven through
// the adapter's overlay calls, and the snapshot render publishes for it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "src/ae_host_services.h"
#include "effect/kadrix2_plugin.h"
#include "model/vez_globals.h"
#include "effect/render/render_frame_geometry.h"
#include "effect/render/render_pose.h"
#include "model/vez_model.h"
#include "pins/overlay_draw.h"
#include "pins/pin_buttons.h"
#include "pins/pin_set.h"
#include "pins/view_store.h"
#include "pins/viewer_edit.h"
#include "src/log.h"
#include "src/overlay_host.h"
#include "src/render_context.h"

namespace {

// The host's value when the call's host access or the host services can
// read it, else the fallback.
double host_value(void* host_in, const char* id, double fallback) {
    // While an overlay host is current it alone answers. A failed read or a value that is not
    // finite gives the fallback at once, without asking the host services.
    if (hostweave::OverlayHost* oh = hostweave::current_overlay_host()) {
        double v = 0.0;
        return oh->read_value(id, v) && std::isfinite(v) ? v : fallback;
    }
    return hostweave::ae::get_effect_param_value(host_in, id, fallback);
}

// For the edit switches: the effect's live copy when the host cannot tell.
double live_value(const Kadrix2Plugin& p, void* host_in, const char* id) {
    // The plugin's own copy is looked up before the host is asked, so it is ready as the fallback
    // if the host read fails.
    return host_value(host_in, id, p.param_or(id, 0.0));
}

// Takes the same route as host_value, so a value written during an overlay call goes to the host
// that the next read asks.
bool set_live_value(void* host_in, const char* id, double v) {
    if (hostweave::OverlayHost* oh = hostweave::current_overlay_host()) return oh->write_value(id, v);
    return hostweave::ae::set_effect_param_value(host_in, id, v);
}

// The model is loaded before its default pins are asked for. Both the pin edit switch and the
// reset add their defaults through here.
void add_model_defaults(kx2::pins::PinArb& arb) {
    kx2::ensure_vez_model_loaded();
    kx2::pins::add_default_pins(arb, kx2::pins::model_default_pins());
}

}  // namespace

// Reacts to one changed control, chosen by its id; an id outside the four handled below is logged
// and otherwise ignored. The editor state it changes is kept per effect instance, with
// current_instance as the key. The two edit branches read the switch back through live_value,
// because the call says which control changed but not its new value.
void Kadrix2Plugin::pin_param_changed(const std::string& id) {
    hostweave::diag::write(hostweave::LogLevel::Info, "pins: param_changed " + id);
    void* const block = current_instance;
    if (id == "fc_edit") {
        if (live_value(*this, host_in, "fc_edit") == 0.0) {
            face_ui_for(block).editing = false;
            return;
        }
        face_ui_for(block).editing = true;
        kx2::ensure_vez_model_loaded();
        // Face grab and pin editing are never on together.
        if (live_value(*this, host_in, "pin_edit") != 0.0) set_live_value(host_in, "pin_edit", 0);
        // Looks for existing pin state first, since an instance that has none has no editing flag
        // to clear.
        auto it = pin_ui().find(block);
        if (it != pin_ui().end()) pin_ui_for(block).editing = false;
    } else if (id == "pin_edit") {
        if (live_value(*this, host_in, "pin_edit") == 0.0) {
            auto it = pin_ui().find(block);
            if (it != pin_ui().end()) pin_ui_for(block).editing = false;
            return;
        }
        // The flag goes up before the other switch is cleared and the pins are read, and the rest
        // of this branch runs only when editing is switched on.
        pin_ui_for(block).editing = true;
        if (live_value(*this, host_in, "fc_edit") != 0.0) set_live_value(host_in, "fc_edit", 0);
        auto fit = face_ui().find(block);
        if (fit != face_ui().end()) face_ui_for(block).editing = false;
        auto arb = std::make_unique<kx2::pins::PinArb>();
        kx2::pins::pin_read(host_in, *arb);
        // Comparing the count before and after shows whether any default was added. If the stored
        // pins already cover the defaults, the count stays the same and no new pin record is
        // written.
        const uint16_t before = arb->pin_count;
        add_model_defaults(*arb);
        if (arb->pin_count != before) kx2::pins::pin_write(host_in, *arb, "defaults");
        // Switching pin editing on also switches pins on.
        if (live_value(*this, host_in, "pin_enable") == 0.0) set_live_value(host_in, "pin_enable", 1);
    } else if (id == "pin_reset") {
        // Reset replaces the stored pins with the model defaults, then rebuilds the editor state
        // from scratch. Only the editing flag is carried over, so a selection that pointed into
        // the old pins does not survive while the user stays in edit mode.
        PinUi& ui = pin_ui_for(block);
        auto arb = std::make_unique<kx2::pins::PinArb>();
        kx2::pins::arb_clear(*arb);
        add_model_defaults(*arb);
        kx2::pins::pin_write(host_in, *arb, "reset");
        const bool editing = ui.editing;
        ui = PinUi();
        ui.editing = editing;
    } else if (id == "pin_delete_key") {
        const PinUi& ui = pin_ui_for(block);
        auto arb = std::make_unique<kx2::pins::PinArb>();
        kx2::pins::pin_read(host_in, *arb);
        const double time = kx2::pins::pin_current_time(host_in);
        bool deleted = false;
        // A negative selection means that the key is removed from all pins; otherwise only the
        // selected pin is touched. delete_key stands left of the || so that it runs even when an
        // earlier pin has already set deleted. With the operands swapped, the loop would stop
        // deleting after its first success.
        for (int i = 0; i < arb->pin_count; ++i)
            if (ui.selected < 0 || ui.selected == i)
                deleted = kx2::pins::delete_key(arb->pins[i], time, kx2::pins::kPinKeyTolerance) || deleted;
        // Writes the pins back only if a key was really removed, so pressing the button at a time
        // without keys leaves the stored record alone.
        if (deleted) kx2::pins::pin_write(host_in, *arb, "delete_key");
    }
}

namespace {

// Gives null until the ready flag is set, so users of the result must cope with no model. The
// acquire load pairs with a release store of the flag, which makes the model data visible to a
// thread that sees the flag set.
const kx2::VezModel* ready_model() {
    return kx2::g_vez_model_ready.load(std::memory_order_acquire) ? &kx2::g_vez_model : nullptr;
}

// Makes one box per candidate, in the same order, preferring the head box where there is one.
// on_overlay_mouse uses the index of the box that was hit directly as an index into
// pick_candidates, so skipping or sorting entries here would lock the wrong person.
std::vector<kx2::pins::PickBox> pick_boxes(const Kadrix2Plugin::InstanceData& inst) {
    std::vector<kx2::pins::PickBox> boxes;
    for (const Kadrix2Plugin::PickCandidate& c : inst.pick_candidates) {
        kx2::pins::PickBox b;
        if (c.has_head)
            b = {c.head.x0, c.head.y0, c.head.x1, c.head.y1};
        else
            b = {c.box.x0, c.box.y0, c.box.x1, c.box.y1};
        boxes.push_back(b);
    }
    return boxes;
}

// Logs the pick state on a draw. Without an instance the same fields hold negative placeholders
// and a box count of 0, which keeps the line format the same.
void log_draw_state(const void* inst_ptr, const Kadrix2Plugin::InstanceData* inst) {
    static std::string s_last;
    static std::chrono::steady_clock::time_point s_t;
    char line[200];
    if (inst != nullptr)
        std::snprintf(line, sizeof line, "overlay: draw inst=%p pick_pending=%d boxes=%zu hover=%d pick=%dx%d has_lock=%d",
                      inst_ptr, inst->pick_pending ? 1 : 0, inst->pick_candidates.size(), inst->pick_hover,
                      inst->pick_frame_width, inst->pick_frame_height, inst->head_locked ? 1 : 0);
    else
        std::snprintf(line, sizeof line, "overlay: draw inst=%p pick_pending=%d boxes=%zu hover=%d pick=%dx%d has_lock=%d",
                      inst_ptr, -1, static_cast<size_t>(0), -2, -1, -1, -1);
    const auto now = std::chrono::steady_clock::now();
    // Drops the line if it repeats the last one or comes within a second of it. A dropped line
    // does not update s_last, so a state that still differs is logged by a later draw once the
    // second has passed.
    if (line == s_last || now - s_t <= std::chrono::seconds(1)) return;
    hostweave::diag::write(hostweave::LogLevel::Info, line);
    s_last = line;
    s_t = now;
}

// The editors' way to the host for the current overlay call.
kx2::pins::ViewerHost viewer_host(const Kadrix2Plugin& p) {
    // The callbacks capture the host pointer by value rather than the plugin, and look up the
    // current overlay host each time they run. The time and the model pointer are read once, here,
    // so a new ViewerHost is built for each draw or mouse call.
    kx2::pins::ViewerHost h;
    void* const in = p.host_in;
    h.key = p.current_instance;
    h.time = kx2::pins::pin_current_time(in);
    h.model = ready_model();
    h.param = [in](const char* id) { return host_value(in, id, 0.0); };
    // Outside an overlay call the key goes through the installed hook; with no hook the callback
    // returns false. write_identity below follows the same pattern.
    h.key_param = [in](const char* id, double v) {
        if (hostweave::OverlayHost* oh = hostweave::current_overlay_host()) return oh->key_value(id, v);
        const kx2::pins::PinHostHooks hooks = kx2::pins::pin_host_hooks();
        return hooks.key_value != nullptr && hooks.key_value(in, id, v);
    };
    h.read_pins = [in](kx2::pins::PinArb& out) { kx2::pins::pin_read(in, out); };
    h.write_pins = [in](const kx2::pins::PinArb& arb, const std::string& action) {
        kx2::pins::pin_write(in, arb, action);
    };
    h.write_identity = [in](const uint8_t* bytes, size_t size) {
        if (hostweave::OverlayHost* oh = hostweave::current_overlay_host())
            return oh->write_arb("vez_identity", bytes, size);
        const kx2::pins::PinHostHooks hooks = kx2::pins::pin_host_hooks();
        return hooks.write_arb != nullptr && hooks.write_arb(in, "vez_identity", bytes, size);
    };
    return h;
}

}  // namespace

// Draws the pins while pin editing is on. A missing snapshot does not stop it: the pins are still
// read and handed on, with a null frame.
void Kadrix2Plugin::draw_pins(hostweave::OverlayContext& ctx) {
    const kx2::pins::ViewerHost h = viewer_host(*this);
    if (host_value(host_in, "pin_edit", 0.0) == 0.0) return;
    kx2::ensure_vez_model_loaded();
    auto frame = std::make_unique<kx2::pins::ViewFrame>();
    const bool found = kx2::pins::viewer_snapshot(h, *frame);
    static const void* last_inst = nullptr;
    static int last_have = -1;
    // Logs only when the instance or the snapshot's presence differs from the previous draw,
    // because this runs on each redraw. Starting last_have at -1 makes the first draw log.
    if (h.key != last_inst || static_cast<int>(found) != last_have) {
        char line[128];
        std::snprintf(line, sizeof line, "pins: draw inst=%p t=%.4f snapshot=%s", h.key, h.time,
                      found ? "found" : "MISSING");
        hostweave::diag::write(hostweave::LogLevel::Info, line);
        last_inst = h.key;
        last_have = found ? 1 : 0;
    }
    auto arb = std::make_unique<kx2::pins::PinArb>();
    kx2::pins::pin_read(host_in, *arb);
    kx2::pins::draw_pin_display(ctx, ready_model(), found ? frame.get() : nullptr, *arb, pin_ui_for(h.key), h.time);
}

// Follows the same steps as draw_pins under its own switch, but needs no stored pins.
void Kadrix2Plugin::draw_face_grab(hostweave::OverlayContext& ctx) {
    const kx2::pins::ViewerHost h = viewer_host(*this);
    if (host_value(host_in, "fc_edit", 0.0) == 0.0) return;
    kx2::ensure_vez_model_loaded();
    auto frame = std::make_unique<kx2::pins::ViewFrame>();
    const bool found = kx2::pins::viewer_snapshot(h, *frame);
    kx2::pins::draw_face_grab_display(ctx, ready_model(), found ? frame.get() : nullptr, face_ui_for(h.key));
}

// A pending pick with candidates takes over the whole overlay, and the editors are drawn only
// without one. on_overlay_mouse makes the same test, so input goes to what is on screen; change
// both together.
void Kadrix2Plugin::draw_overlay(hostweave::OverlayContext& ctx) {
    auto* inst = static_cast<InstanceData*>(current_instance);
    log_draw_state(current_instance, inst);
    if (inst == nullptr || !inst->pick_pending || inst->pick_candidates.empty()) {
        draw_pins(ctx);
        draw_face_grab(ctx);
        return;
    }
    if (inst->pick_frame_width <= 0 || inst->pick_frame_height <= 0) return;
    // The click test divides by the scale the boxes are drawn with.
    inst->pick_draw_width = ctx.comp_width();
    inst->pick_draw_height = ctx.comp_height();
    kx2::pins::draw_pick_screen(ctx, pick_boxes(*inst), inst->pick_hover, inst->pick_frame_width,
                                inst->pick_frame_height);
}

bool Kadrix2Plugin::pin_mouse(const hostweave::OverlayMouseEvent& ev) {
    return kx2::pins::pin_mouse(viewer_host(*this), pin_ui_for(current_instance), ev);
}

bool Kadrix2Plugin::face_grab_mouse(const hostweave::OverlayMouseEvent& ev) {
    return kx2::pins::face_grab_mouse(viewer_host(*this), face_ui_for(current_instance), ev);
}

// Returns true when the event was used. Outside a pick, face grab is offered the event first and
// pins get it only if face grab declines. During a pick the editors get nothing, even when the
// pointer misses all boxes.
bool Kadrix2Plugin::on_overlay_mouse(const hostweave::OverlayMouseEvent& ev) {
    auto* inst = static_cast<InstanceData*>(current_instance);
    if (inst == nullptr) return false;
    if (!inst->pick_pending || inst->pick_candidates.empty()) {
        if (face_grab_mouse(ev)) return true;
        return pin_mouse(ev);
    }
    // Boxes are in pick-frame pixels and drawn scaled to the drawing space;
    // the pointer is brought back by the same scale.
    const kx2::pins::PickScale s = kx2::pins::pick_scale(inst->pick_draw_width, inst->pick_draw_height,
                                                         inst->pick_frame_width, inst->pick_frame_height);
    // For example, with s.sx at 0.5 a pointer at x 480 becomes 960 in the pick frame. The scale
    // comes from the drawing size stored by draw_overlay, so a pick draw has to come before the
    // first event.
    const double px = ev.x / s.sx, py = ev.y / s.sy;
    const int hit = kx2::pins::pick_box_at(pick_boxes(*inst), px, py);
    if (ev.type == hostweave::OverlayMouseEvent::Type::Move) {
        inst->pick_hover = hit;
        return hit >= 0;
    }
    if (ev.type != hostweave::OverlayMouseEvent::Type::Down || hit < 0) return false;
    // The box is copied because pick_candidates is cleared below while the log line still needs
    // it. The lock takes the candidate's own box, even when the click was tested against its head
    // box.
    const kx2::PersonBox b = inst->pick_candidates[static_cast<size_t>(hit)].box;
    inst->locked_subject = b;
    inst->head_locked = true;
    inst->lock_point_x = static_cast<float>(px);
    inst->lock_point_y = static_cast<float>(py);
    // Clears any stored reference embedding along with its flag and mode, so one kept from an
    // earlier lock is not applied to the person just picked.
    inst->reference_embedding.clear();
    inst->has_reference_embedding = false;
    inst->reference_embedding_mode = 0;
    inst->pick_pending = false;
    inst->pick_hover = -1;
    inst->pick_candidates.clear();
    // The control receives the zero-based index, while the log counts from one: hit 0 is logged as
    // person 1.
    set_live_value(host_in, "head_select", hit);
    char msg[160];
    std::snprintf(msg, sizeof msg, "Kadrix 2: picked person %d (%.0f,%.0f)-(%.0f,%.0f)", hit + 1, b.x0, b.y0, b.x1,
                  b.y1);
    hostweave::diag::write(hostweave::LogLevel::Info, msg);
    // Only records the request; the analysis itself is not run inside this mouse call.
    pending_analysis = "analyze";
    return true;
}

// Cancels a pending pick on key 27, or on key 1 without control held. The lock and head_select
// stay as they were and no analysis is requested, unlike after a click.
bool Kadrix2Plugin::on_overlay_key(const hostweave::OverlayKeyEvent& ev) {
    auto* inst = static_cast<InstanceData*>(current_instance);
    if (inst == nullptr || !inst->pick_pending) return false;
    if (!(ev.key == 27 || (ev.key == 1 && !ev.control))) return false;
    inst->pick_pending = false;
    inst->pick_candidates.clear();
    inst->pick_hover = -1;
    hostweave::diag::write(hostweave::LogLevel::Info, "Kadrix 2: person pick cancelled");
    return true;
}

// Gathers what the overlay needs from a finished render geometry and hands it over under the
// instance pointer. The draw functions get a frame back through viewer_snapshot. Nothing is
// published while both edit switches are off.
void Kadrix2Plugin::publish_view_snapshot(hostweave::RenderContext& ctx, const kx2::RenderFrameGeometry& g) {
    if (!ctx.get_bool("pin_edit") && !ctx.get_bool("fc_edit")) return;
    void* const inst = ctx.instance_data_raw();
    // The vertex count must match the model's before any per-vertex data is filled in.
    if (inst == nullptr || g.cam.rows() != kx2::kVezVerts) return;
    kx2::pins::ViewFrame f;
    f.time = ctx.current_time();
    f.width = g.pw;
    f.height = g.ph;
    const kx2::pins::PoseState pose = kx2::kx2_pose_from_arb(g.record);
    const kx2::pins::Projector projector =
        kx2::pins::make_projector(g.pw, g.ph, g.par, g.has_camera ? &g.camera : nullptr, g.ortho);
    kx2::VezModel::MatX3d unpinned = g.cam;
    // Vertices and displacements are stored as rows, so multiplying by the transposed rotation
    // turns each displacement into the posed direction before it is taken away. If the row counts
    // differ, unpinned stays equal to the rendered vertices.
    if (g.pin_displacement.rows() == g.cam.rows()) unpinned -= g.pin_displacement * pose.R.transpose();
    kx2::pins::fill_view_vertices(f, g.cam, unpinned, projector, pose);
    f.pose = pose;
    f.projector = projector;
    f.identity = g.identity;
    if (g.offsets.rows() > 0) f.offsets = g.offsets;
    f.base_pose = kx2::kx2_pose_from_arb(g.base_record);
    f.base_identity = g.base_identity;
    if (g.shape_offsets.rows() > 0) f.base_offsets = g.shape_offsets;
    // std::copy checks no bounds, so the destination must hold at least as many values as
    // g.face_values.
    std::copy(g.face_values.begin(), g.face_values.end(), f.face_values.begin());
    f.show_wire = ctx.get_bool("show_mesh") && ctx.get_choice("display_mode") == 0 &&
                  ctx.get_choice("uvproj_mode") != 1;
    const hostweave::Pixel c = ctx.get_color("mesh_color");
    f.wire_rgb = {{c.r, c.g, c.b}};
    // Opacity is a percentage in the control and a fraction in the frame, so 40 becomes 0.4. The
    // width below is held to at least 1, so 0.3 becomes 1.
    f.wire_opacity = static_cast<float>(ctx.get_float("mesh_opacity") / 100.0);
    f.wire_width = static_cast<float>(std::max(ctx.get_float("mesh_wire_thickness"), 1.0));
    kx2::pins::publish_render_view(inst, std::move(f));
}

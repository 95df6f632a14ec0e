// The effect's viewer operations (After Effects only): edit-mode switches of
// the pin and face-grab controls, and the person pick that Analyze arms when
// it finds several people.
#include <cstdio>

#include "effect/ae_host_services.h"
#include "effect/kadrix2_plugin.h"
#include "src/log.h"

// Copies the host's switch values into the instance's editing flags. Turning one mode on clears
// the other mode's flag, while turning one off leaves the other as it was.
void Kadrix2Plugin::pin_param_changed(const std::string& id) {
    if (current_instance == nullptr) return;
    if (id == "pin_edit") {
        const bool on = param_or("pin_edit", 0) != 0.0;
        pin_ui_for(current_instance).editing = on;
        // Editing pins and grabbing the face are exclusive.
        if (on) face_ui_for(current_instance).editing = false;
    } else if (id == "fc_edit") {
        const bool on = param_or("fc_edit", 0) != 0.0;
        face_ui_for(current_instance).editing = on;
        if (on) pin_ui_for(current_instance).editing = false;
    } else if (id == "pin_reset" || id == "pin_delete_key") {
        pin_ui_for(current_instance).selected = -1;
    }
}

// Draws each candidate's box as four edges while a pick is pending. The hovered box stands out
// through g at 1 instead of 0.6 and a last argument of 2 instead of 1.
void Kadrix2Plugin::draw_overlay(hostweave::OverlayContext& ctx) {
    if (build_ != kx2::HostBuild::AfterEffects || current_instance == nullptr) return;
    auto* inst = static_cast<InstanceData*>(current_instance);
    if (!inst->pick_pending) return;
    for (size_t i = 0; i < inst->pick_candidates.size(); ++i) {
        const kx2::PersonBox& b = inst->pick_candidates[i].box;
        const bool hot = static_cast<int>(i) == inst->pick_hover;
        const float g = hot ? 1.f : 0.6f;
        ctx.line(b.x0, b.y0, b.x1, b.y0, 0.f, g, 0.f, 1.f, hot ? 2.f : 1.f);
        ctx.line(b.x1, b.y0, b.x1, b.y1, 0.f, g, 0.f, 1.f, hot ? 2.f : 1.f);
        ctx.line(b.x1, b.y1, b.x0, b.y1, 0.f, g, 0.f, 1.f, hot ? 2.f : 1.f);
        ctx.line(b.x0, b.y1, b.x0, b.y0, 0.f, g, 0.f, 1.f, hot ? 2.f : 1.f);
    }
}

// Returns true only for the press that picks a person. Moves just update the hover index that
// draw_overlay reads, and presses outside the boxes are left unhandled.
bool Kadrix2Plugin::on_overlay_mouse(const hostweave::OverlayMouseEvent& ev) {
    if (build_ != kx2::HostBuild::AfterEffects || current_instance == nullptr) return false;
    auto* inst = static_cast<InstanceData*>(current_instance);
    if (!inst->pick_pending) return false;
    // Box edges count as inside, and where boxes overlap the one earlier in the list wins.
    int hit = -1;
    for (size_t i = 0; i < inst->pick_candidates.size(); ++i) {
        const kx2::PersonBox& b = inst->pick_candidates[i].box;
        if (ev.x >= b.x0 && ev.x <= b.x1 && ev.y >= b.y0 && ev.y <= b.y1) {
            hit = static_cast<int>(i);
            break;
        }
    }
    if (ev.type == hostweave::OverlayMouseEvent::Type::Move) {
        // This is -1 when the pointer is over no box, which also removes the previous highlight.
        inst->pick_hover = hit;
        return false;
    }
    if (ev.type != hostweave::OverlayMouseEvent::Type::Down || hit < 0) return false;
    const kx2::PersonBox& b = inst->pick_candidates[static_cast<size_t>(hit)].box;
    // The candidate's list index becomes the head_select value, so the order of pick_candidates
    // matters. The press point is kept beside it.
    hostweave::ae::set_effect_param_value(host_in, "head_select", hit);
    inst->lock_point_x = ev.x;
    inst->lock_point_y = ev.y;
    char msg[160];
    std::snprintf(msg, sizeof msg, "Kadrix 2: picked person %d (%.0f,%.0f)-(%.0f,%.0f)", hit, b.x0, b.y0, b.x1,
                  b.y1);
    hostweave::diag::write(hostweave::LogLevel::Info, msg);
    // Only records the request; no analysis runs inside this mouse handler.
    pending_analysis = "analyze";
    return true;
}

bool Kadrix2Plugin::on_overlay_key(const hostweave::OverlayKeyEvent& ev) {
    (void)ev;
    return false;
}

// The effect's viewer operations (After Effects only): edit-mode switches of
// the pin and face-grab controls, and the person pick that Analyze arms when
// it finds several people.
#include <cstdio>
#include <memory>

#include "src/ae_host_services.h"
#include "effect/kadrix2_plugin.h"
#include "model/vez_globals.h"
#include "pins/pin_buttons.h"
#include "pins/pin_set.h"
#include "src/log.h"

namespace {

// The host's value when the host services can read it, else the effect's
// live copy of the parameter.
double live_value(const Kadrix2Plugin& p, void* host_in, const char* id) {
    return hostweave::ae::get_effect_param_value(host_in, id, p.param_or(id, 0.0));
}

void add_model_defaults(kx2::pins::PinArb& arb) {
    kx2::ensure_vez_model_loaded();
    kx2::pins::add_default_pins(arb, kx2::pins::model_default_pins());
}

}  // namespace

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
        if (live_value(*this, host_in, "pin_edit") != 0.0) hostweave::ae::set_effect_param_value(host_in, "pin_edit", 0);
        auto it = pin_ui().find(block);
        if (it != pin_ui().end()) pin_ui_for(block).editing = false;
    } else if (id == "pin_edit") {
        if (live_value(*this, host_in, "pin_edit") == 0.0) {
            auto it = pin_ui().find(block);
            if (it != pin_ui().end()) pin_ui_for(block).editing = false;
            return;
        }
        pin_ui_for(block).editing = true;
        if (live_value(*this, host_in, "fc_edit") != 0.0) hostweave::ae::set_effect_param_value(host_in, "fc_edit", 0);
        auto fit = face_ui().find(block);
        if (fit != face_ui().end()) face_ui_for(block).editing = false;
        auto arb = std::make_unique<kx2::pins::PinArb>();
        kx2::pins::pin_read(host_in, *arb);
        const uint16_t before = arb->pin_count;
        add_model_defaults(*arb);
        if (arb->pin_count != before) kx2::pins::pin_write(host_in, *arb, "defaults");
        // Switching pin editing on also switches pins on.
        if (live_value(*this, host_in, "pin_enable") == 0.0) hostweave::ae::set_effect_param_value(host_in, "pin_enable", 1);
    } else if (id == "pin_reset") {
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
        for (int i = 0; i < arb->pin_count; ++i)
            if (ui.selected < 0 || ui.selected == i)
                deleted = kx2::pins::delete_key(arb->pins[i], time, kx2::pins::kPinKeyTolerance) || deleted;
        if (deleted) kx2::pins::pin_write(host_in, *arb, "delete_key");
    }
}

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

bool Kadrix2Plugin::on_overlay_mouse(const hostweave::OverlayMouseEvent& ev) {
    if (build_ != kx2::HostBuild::AfterEffects || current_instance == nullptr) return false;
    auto* inst = static_cast<InstanceData*>(current_instance);
    if (!inst->pick_pending) return false;
    int hit = -1;
    for (size_t i = 0; i < inst->pick_candidates.size(); ++i) {
        const kx2::PersonBox& b = inst->pick_candidates[i].box;
        if (ev.x >= b.x0 && ev.x <= b.x1 && ev.y >= b.y0 && ev.y <= b.y1) {
            hit = static_cast<int>(i);
            break;
        }
    }
    if (ev.type == hostweave::OverlayMouseEvent::Type::Move) {
        inst->pick_hover = hit;
        return false;
    }
    if (ev.type != hostweave::OverlayMouseEvent::Type::Down || hit < 0) return false;
    const kx2::PersonBox& b = inst->pick_candidates[static_cast<size_t>(hit)].box;
    hostweave::ae::set_effect_param_value(host_in, "head_select", hit);
    inst->lock_point_x = ev.x;
    inst->lock_point_y = ev.y;
    char msg[160];
    std::snprintf(msg, sizeof msg, "Kadrix 2: picked person %d (%.0f,%.0f)-(%.0f,%.0f)", hit, b.x0, b.y0, b.x1,
                  b.y1);
    hostweave::diag::write(hostweave::LogLevel::Info, msg);
    pending_analysis = "analyze";
    return true;
}

bool Kadrix2Plugin::on_overlay_key(const hostweave::OverlayKeyEvent& ev) {
    (void)ev;
    return false;
}

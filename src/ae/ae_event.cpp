// Viewer and effect-controls events: clicks, drags, keys and hover go to the
// effect's overlay operations; idle events run the effect's idle work, the
// deferred analysis teardown and an analysis the effect asked for.
#include <cmath>

#include "src/ae/ae_overlay.h"
#include "src/ae/ae_state.h"

namespace hostweave {
namespace ae {

namespace {

// Translates the host's window events into calls on the effect and turns the answers into output
// flags. HandleEvent first sets the current instance, caches the input record and publishes the
// parameters, then branches on the event type. Events in the effect's own control area go to its
// control methods, while viewer events are mapped to layer pixels and go to the overlay methods.
// Calls into the effect's mouse, key, draw and idle methods pass through with_records, which lends
// it the host records for just that call. Idle events also drive the deferred analysis work.
int32_t modifiers_of(int32_t host) {
    return ((host & PF_Mod_SHIFT_KEY) ? kModShift : 0) | ((host & PF_Mod_CMD_CTRL_KEY) ? kModCommand : 0) |
           ((host & PF_Mod_OPT_ALT_KEY) ? kModOption : 0);
}

PF_Fixed to_fixed(double v) {
    // 16.16 fixed point: 1.5 becomes 98304. The negated test also catches NaN, for which both
    // comparisons are false, so NaN and values beyond the 32-bit range give 0 instead of an
    // undefined conversion.
    const double r = std::round(v * 65536.0);
    if (!(r > -2147483648.0 && r < 2147483647.0)) return 0;
    return static_cast<PF_Fixed>(r);
}

bool hand_tool(PF_InData* in) {
    // If the suite or its function is unavailable, the answer is false and events go on to the
    // effect.
    SuiteRef<PF_HelperSuite1> helper(in, kSuiteHelper, kSuiteHelperVersion);
    int32_t tool = 0;
    return helper && helper->PF_GetCurrentTool != nullptr && helper->PF_GetCurrentTool(&tool) == kErrNone &&
           tool == PF_SuiteTool_HAND;
}

// A viewer point mapped to layer pixels through the host's callback.
void to_layer(const PF_EventExtra& ev, const PF_Point& screen, float& x, float& y) {
    PF_FixedPoint p{to_fixed(screen.h), to_fixed(screen.v)};
    // Converts in place. Without the callback, the point keeps its screen coordinates.
    if (ev.cbs.frame_to_source != nullptr) ev.cbs.frame_to_source(ev.cbs.refcon, &p);
    x = static_cast<float>(p.x / 65536.0);
    y = static_cast<float>(p.y / 65536.0);
}

// Sets the host records around one call into the effect.
template <class Call>
auto with_records(Plugin* p, PF_InData* in, PF_OutData* out, Call&& call) {
    p->host_in = in;
    p->host_out = out;
    // The destructor clears the records even if the effect throws. It sets them to null rather
    // than to their former values, so a nested with_records would leave the outer call without
    // records.
    struct Reset {
        Plugin* p;
        ~Reset() {
            p->host_in = nullptr;
            p->host_out = nullptr;
        }
    } reset{p};
    return call();
}

}  // namespace

PF_Err HandleEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* ev) {
    if (ev == nullptr || in_data == nullptr) return kErrNone;
    Plugin* p = ensure_plugin();
    if (p == nullptr) return kErrNone;
    p->current_instance = ResolveInstanceData(in_data->effect_ref, nullptr);
    // The record itself is copied, because the host's pointer belongs to this call; pointers
    // inside it are copied as they stand.
    g_cached_in_data = *in_data;
    g_have_cached_in_data = true;
    // Clears the parameter pointer on every way out, since the host's array must not be used after
    // the event.
    struct ParamsGuard {
        Plugin* p;
        ~ParamsGuard() { p->host_event_params = nullptr; }
    } guard{p};
    p->host_event_params = params;

    // True only for the control's own area in the effect window; the title area and the viewers
    // count as not control.
    const bool control = ev->contextH != nullptr && ev->contextH->w_type == PF_Window_EFFECT &&
                         ev->effect_win.area == PF_EA_CONTROL;
    auto handled_and_rerender = [&] {
        ev->evt_out_flags |= PF_EO_HANDLED_EVENT;
        if (out_data != nullptr) out_data->out_flags |= kOutFlagRefreshUI | kOutFlagForceRerender;
    };
    switch (ev->e_type) {
    case PF_Event_DO_CLICK: {
        const PF_DoClickEventInfo& c = ev->u.do_click;
        if (control) {
            OverlayMouseEvent m;
            m.type = OverlayMouseEvent::Type::Down;
            // Control coordinates are relative to the top left of the control's frame: a click at
            // 210 with the left edge at 200 gives x = 10.
            m.x = static_cast<float>(c.screen_point.h - ev->effect_win.current_frame.left);
            m.y = static_cast<float>(c.screen_point.v - ev->effect_win.current_frame.top);
            m.modifiers = modifiers_of(c.modifiers);
            if (with_records(p, in_data, out_data, [&] { return p->on_ecw_mouse(m); })) {
                ev->evt_out_flags |= PF_EO_HANDLED_EVENT;
            }
            break;
        }
        // The hand tool pans the view, so the click is left to the host.
        if (hand_tool(in_data) || !p->has_overlay()) break;
        OverlayMouseEvent m;
        m.type = OverlayMouseEvent::Type::Down;
        to_layer(*ev, c.screen_point, m.x, m.y);
        m.modifiers = modifiers_of(c.modifiers);
        if (with_records(p, in_data, out_data, [&] { return p->on_overlay_mouse(m); })) {
            handled_and_rerender();
            // Asks the host to follow up with drag events. It is set only when the overlay took
            // the click, so a click that hit nothing starts no drag.
            ev->u.do_click.send_drag = 1;
        }
        break;
    }
    case PF_Event_DRAG: {
        const PF_DoClickEventInfo& d = ev->u.drag;
        if (control || hand_tool(in_data) || !p->has_overlay()) break;
        OverlayMouseEvent m;
        // The host marks the end of a drag with a flag instead of a separate event, so the final
        // drag becomes the release.
        m.type = d.last_time ? OverlayMouseEvent::Type::Up : OverlayMouseEvent::Type::Move;
        to_layer(*ev, d.screen_point, m.x, m.y);
        m.modifiers = modifiers_of(d.modifiers);
        if (with_records(p, in_data, out_data, [&] { return p->on_overlay_mouse(m); })) {
            handled_and_rerender();
            ev->evt_out_flags |= PF_EO_UPDATE_NOW;
        }
        break;
    }
    case PF_Event_DRAW: {
        if (control) {
            AEOverlayContext ctx(in_data, ev, true);
            with_records(p, in_data, out_data, [&] { p->draw_ecw(ctx); });
        } else if (p->has_overlay()) {
            AEOverlayContext ctx(in_data, ev, false);
            with_records(p, in_data, out_data, [&] { p->draw_overlay(ctx); });
        }
        ev->evt_out_flags |= PF_EO_HANDLED_EVENT;
        break;
    }
    case PF_Event_IDLE: {
        if (g_pending_touch_active && in_data->appl_id != kApplIdPremiere && in_data->pica_basicP != nullptr) {
            // Cleared before the call, so one request leads to one attempt even if the suite is
            // missing.
            g_pending_touch_active = false;
            SuiteRef<PF_AdvItemSuite1> adv(in_data, kSuiteAdvItem, kSuiteAdvItemVersion);
            if (adv && adv->PF_TouchActiveItem != nullptr) adv->PF_TouchActiveItem();
        }
        // Repaints the viewer at idle so that the overlay keeps up with changes. It holds back
        // while an analysis runs or its teardown is still pending.
        if (!g_analysis_running && !g_pending_progress_dispose && g_analysis_teardown_delay <= 0 && !control &&
            p->has_overlay() && ev->contextH != nullptr) {
            SuiteRef<PF_AppSuite4> app(in_data, kSuiteApp, kSuiteAppVersion);
            if (app && app->PF_InvalidateRect != nullptr) app->PF_InvalidateRect(ev->contextH, nullptr);
            ev->evt_out_flags |= PF_EO_UPDATE_NOW;
        }
        with_records(p, in_data, out_data, [&] { p->on_effect_idle(); });
        // Comes before the check for a new analysis, so the leftovers of the last run get their
        // turn first.
        RunDeferredAnalysisTeardown();
        if (!g_analysis_running && !p->pending_analysis.empty()) {
            // The id is taken out before the run starts, so an idle event that arrives meanwhile
            // finds nothing to start. The explicit clear is needed because a moved-from string has
            // no guaranteed content.
            const std::string id = std::move(p->pending_analysis);
            p->pending_analysis.clear();
            RunAnalysis(in_data, out_data, id, true);
        }
        break;
    }
    case PF_Event_ADJUST_CURSOR: {
        if (!p->has_overlay()) break;
        if (hand_tool(in_data)) {
            ev->u.adjust_cursor.set_cursor = PF_Cursor_NONE;
            break;
        }
        // Hover reaches the effect as the same Move type as a drag, so an effect that treats them
        // differently must remember whether a Down came before.
        OverlayMouseEvent m;
        m.type = OverlayMouseEvent::Type::Move;
        to_layer(*ev, ev->u.adjust_cursor.screen_point, m.x, m.y);
        m.modifiers = modifiers_of(ev->u.adjust_cursor.modifiers);
        const bool hit = with_records(p, in_data, out_data, [&] { return p->on_overlay_mouse(m); });
        ev->u.adjust_cursor.set_cursor = hit ? PF_Cursor_CROSSHAIRS : PF_Cursor_NONE;
        ev->evt_out_flags = PF_EO_UPDATE_NOW;
        break;
    }
    case PF_Event_KEYDOWN: {
        if (control || !p->has_overlay()) break;
        OverlayKeyEvent k;
        // The low 16 bits hold the key and the top bit marks a control key: 0x80000041 gives key
        // 0x41 with control set.
        k.key = ev->u.key_down.key_code & 0xFFFF;
        k.control = (static_cast<uint32_t>(ev->u.key_down.key_code) & 0x80000000u) != 0;
        k.modifiers = modifiers_of(ev->u.key_down.modifiers);
        if (with_records(p, in_data, out_data, [&] { return p->on_overlay_key(k); })) handled_and_rerender();
        break;
    }
    default:
        break;
    }
    return kErrNone;
}

}  // namespace ae
}  // namespace hostweave

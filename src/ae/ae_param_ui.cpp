// Pushes the effect's disabled and hidden parameter wishes to the host, and
// fills the effect's current_params from the host's values.
#include <algorithm>
#include <cstring>
#include <string>

#include "src/ae/ae_param_values.h"
#include "src/ae/ae_state.h"

namespace hostweave {
namespace ae {

// Walks the cached list and checks out each entry in turn. The map is cleared before the host is
// tested, so a failed call leaves it empty instead of holding values from an earlier command.
void PopulateCurrentParams(PF_InData* in_data, bool colors_and_points) {
    Plugin* p = ensure_plugin();
    if (p == nullptr) return;
    p->current_params.clear();
    if (in_data == nullptr || in_data->inter.checkout_param == nullptr) return;
    const int32_t b = branding_rows();
    for (size_t k = 0; k < g_params.size(); ++k) {
        const ParamDef& d = g_params[k];
        PF_ParamDef def{};
        // Host index 0 is the effect's input layer, and the branding rows follow it. With four
        // such rows, entry 0 is host parameter 5.
        if (in_data->inter.checkout_param(in_data->effect_ref, static_cast<int32_t>(k) + 1 + b, in_data->current_time,
                                          in_data->time_step, in_data->time_scale, &def) != kErrNone) {
            // A parameter that can't be checked out is absent from the map, not zero, and needs no
            // check-in.
            continue;
        }
        double v = 0.0;
        if (scalar_value(d, def, v)) {
            p->current_params[d.id] = v;
        } else if (colors_and_points && d.type == ParamType::Color) {
            // Channels go from 0..255 to 0..1, so 128 becomes about 0.502.
            p->current_params[d.id + "_r"] = def.u.cd.value.red / 255.0;
            p->current_params[d.id + "_g"] = def.u.cd.value.green / 255.0;
            p->current_params[d.id + "_b"] = def.u.cd.value.blue / 255.0;
            p->current_params[d.id + "_a"] = def.u.cd.value.alpha / 255.0;
        } else if (colors_and_points && d.type == ParamType::Point2D) {
            // Points are 16.16 fixed point: 98304 reads as 1.5.
            p->current_params[d.id + "_x"] = def.u.td.x_value / 65536.0;
            p->current_params[d.id + "_y"] = def.u.td.y_value / 65536.0;
        }
        // Each successful checkout needs its check-in, including for kinds that stored nothing.
        if (in_data->inter.checkin_param != nullptr) in_data->inter.checkin_param(in_data->effect_ref, &def);
    }
}

bool scalar_value(const ParamDef& d, const PF_ParamDef& def, double& v) {
    switch (d.type) {
    case ParamType::Float: v = def.u.fs_d.value; return true;
    case ParamType::Int: v = def.u.sd.value; return true;
    case ParamType::Bool: v = def.u.bd.value != 0 ? 1.0 : 0.0; return true;
    // Host popups count from 1, so the first option reads as 0.
    case ParamType::Choice: v = def.u.pd.value - 1; return true;
    case ParamType::Angle: v = def.u.ad.value / 65536.0; return true;
    // v is left untouched here, so callers must test the result first.
    default: return false;
    }
}

// Runs the effect's update_param_ui and then applies its wishes in two passes: disabled state
// through the parameter suite, hidden state through dynamic streams. It does nothing unless some
// parameter is supervised.
void UpdateParamsUI(PF_InData* in_data, PF_OutData* out_data) {
    static bool s_uses_hidden = false;
    if (!g_has_supervised || in_data == nullptr) return;
    Plugin* p = ensure_plugin();
    if (p == nullptr) return;
    PopulateCurrentParams(in_data, false);
    // Both sets start empty on each call, so the effect must name every parameter it wants
    // disabled or hidden each time; one left out is enabled or shown again.
    p->disabled_params.clear();
    p->hidden_params.clear();
    {
        // The lock covers only the lookup and is released before effect code runs.
        std::lock_guard<std::mutex> lock(instance_data_mutex());
        auto it = g_instance_data.find(in_data->effect_ref);
        p->current_instance = it != g_instance_data.end() ? it->second : nullptr;
    }
    p->host_in = in_data;
    p->host_out = out_data;
    // These pointers belong to this command only, so they are dropped on both the normal and the
    // throwing way out. The disabled and hidden sets stay, because the passes below read them.
    auto clear = [p] {
        p->current_instance = nullptr;
        p->host_in = nullptr;
        p->host_out = nullptr;
        p->current_params.clear();
    };
    try {
        p->update_param_ui();
    } catch (...) {
        clear();
        throw;
    }
    clear();

    SuiteRef<PF_ParamUtilsSuite3> utils(in_data, kSuiteParamUtils, kSuiteParamUtilsVersion);
    if (!utils) {
        if (out_data != nullptr) {
            out_data->out_flags |= kOutFlagDisplayErrorMessage;
            std::strncpy(out_data->return_msg, "Not able to acquire AEFX Suite.", sizeof(out_data->return_msg) - 1);
        }
        // The function returns void, so the error leaves as a thrown PF_Err, which the caller has
        // to catch.
        throw static_cast<PF_Err>(kErrMissingSuite);
    }
    const int32_t b = branding_rows();
    for (size_t k = 0; k < g_params.size() && in_data->inter.checkout_param != nullptr; ++k) {
        const ParamDef& d = g_params[k];
        const int32_t index = static_cast<int32_t>(k) + 1 + b;
        const bool disabled = p->disabled_params.count(d.id) > 0;
        PF_ParamDef def{};
        if (in_data->inter.checkout_param(in_data->effect_ref, index, in_data->current_time, in_data->time_step,
                                          in_data->time_scale, &def) != kErrNone) {
            continue;
        }
        const bool was = (def.ui_flags & PF_PUI_DISABLED) != 0;
        // The host is told only when the state differs, which avoids needless updates. A layer
        // parameter whose name came back empty is also pushed, to restore its label.
        if (disabled != was || (d.type == ParamType::Layer && def.name[0] == '\0')) {
            if (disabled) def.ui_flags |= PF_PUI_DISABLED;
            else def.ui_flags &= ~PF_PUI_DISABLED;
            // Longer labels are cut so that the terminator still fits.
            const size_t n = std::min<size_t>(d.label.size(), sizeof(def.name) - 1);
            std::memcpy(def.name, d.label.data(), n);
            def.name[n] = '\0';
            def.uu.change_flag = PF_ChangeFlag_CHANGED_VALUE;
            if (utils->PF_UpdateParamUI != nullptr) utils->PF_UpdateParamUI(in_data->effect_ref, index, &def);
        }
        if (in_data->inter.checkin_param != nullptr) in_data->inter.checkin_param(in_data->effect_ref, &def);
    }

    // Once set, this stays set for the process. Without it, a call in which the last hidden
    // parameter is to be shown again would have an empty set and skip the pass that clears its
    // flag.
    if (!p->hidden_params.empty()) s_uses_hidden = true;
    if (!s_uses_hidden || in_data->appl_id == kApplIdPremiere) return;
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in_data, kSuitePFInterface, kSuitePFInterfaceVersion);
    SuiteRef<AEGP_StreamSuite5> streams(in_data, kSuiteStream, kSuiteStreamVersion);
    SuiteRef<AEGP_DynamicStreamSuite4> dyn(in_data, kSuiteDynamicStream, kSuiteDynamicStreamVersion);
    if (!pfi) return;
    AEGP_EffectRefH effect = nullptr;
    // This gives a new effect reference, which is disposed at the end, after the streams taken
    // from it.
    pfi->AEGP_GetNewEffectForEffect(g_aegp_plugin_id, in_data->effect_ref, &effect);
    if (effect == nullptr) return;
    if (streams && dyn) {
        for (size_t k = 0; k < g_params.size(); ++k) {
            const bool hidden = p->hidden_params.count(g_params[k].id) > 0;
            AEGP_StreamRefH stream = nullptr;
            streams->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect, static_cast<int32_t>(k) + 1 + b, &stream);
            if (stream == nullptr) continue;
            uint32_t flags = 0;
            // The flag is written only when it differs from the wish.
            if (dyn->AEGP_GetDynamicStreamFlags(stream, &flags) == kErrNone &&
                hidden != ((flags & AEGP_DynStreamFlag_HIDDEN) != 0)) {
                dyn->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN, 0, hidden ? 1 : 0);
            }
            streams->AEGP_DisposeStream(stream);
        }
    }
    SuiteRef<AEGP_EffectSuite4> effects(in_data, kSuiteEffect, kSuiteEffectVersion);
    if (effects) effects->AEGP_DisposeEffect(effect);
}

}  // namespace ae
}  // namespace hostweave

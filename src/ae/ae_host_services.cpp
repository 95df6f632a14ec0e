// The host services the effect calls directly, over the command record that
// the adapter hands it as host_in / host_out.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "effect/ae_host_services.h"
#include "src/ae/ae_param_values.h"
#include "src/ae/ae_state.h"

namespace hostweave {
namespace ae {

namespace {

bool aegp_available(const PF_InData* in) {
    return in != nullptr && in->appl_id != kApplIdPremiere && g_aegp_plugin_id != 0 && in->pica_basicP != nullptr;
}

// Checks a parameter out at the command's time, hands it to `use` and checks
// it in again.
template <class Use>
bool with_param(PF_InData* in, const std::string& id, Use&& use) {
    const int32_t index = param_host_index(id);
    if (in == nullptr || index < 0 || in->inter.checkout_param == nullptr) return false;
    PF_ParamDef def{};
    if (in->inter.checkout_param(in->effect_ref, index, in->current_time, in->time_step, in->time_scale, &def) != kErrNone) {
        return false;
    }
    const bool ok = use(def, *param_at_host_index(index));
    if (in->inter.checkin_param != nullptr) in->inter.checkin_param(in->effect_ref, &def);
    return ok;
}

bool set_stream(PF_InData* in, const std::string& id, const AEGP_StreamValue2& v_in) {
    const int32_t index = param_host_index(id);
    if (!aegp_available(in) || index < 0) return false;
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    SuiteRef<AEGP_EffectSuite4> effects(in, kSuiteEffect, kSuiteEffectVersion);
    if (!pfi || !streams) return false;
    AEGP_EffectRefH effect = nullptr;
    pfi->AEGP_GetNewEffectForEffect(g_aegp_plugin_id, in->effect_ref, &effect);
    if (effect == nullptr) return false;
    bool ok = false;
    AEGP_StreamRefH stream = nullptr;
    streams->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect, index, &stream);
    if (stream != nullptr) {
        AEGP_StreamValue2 v = v_in;
        v.streamH = stream;
        ok = streams->AEGP_SetStreamValue(g_aegp_plugin_id, stream, &v) == kErrNone;
        streams->AEGP_DisposeStream(stream);
    }
    if (effects) effects->AEGP_DisposeEffect(effect);
    return ok;
}

class AEHostServices : public HostServices {
public:
    bool read_value(void* input, const std::string& id, double& value) override {
        return with_param(static_cast<PF_InData*>(input), id, [&](const PF_ParamDef& def, const ParamDef& d) {
            return scalar_value(d, def, value);
        });
    }
    bool read_color(void* input, const std::string& id, double rgb[3]) override {
        return with_param(static_cast<PF_InData*>(input), id, [&](const PF_ParamDef& def, const ParamDef& d) {
            if (d.type != ParamType::Color) return false;
            rgb[0] = def.u.cd.value.red / 255.0;
            rgb[1] = def.u.cd.value.green / 255.0;
            rgb[2] = def.u.cd.value.blue / 255.0;
            return true;
        });
    }
    bool write_value(void* input, const std::string& id, double value) override {
        AEGP_StreamValue2 v{};
        v.val.one_d = value;
        return set_stream(static_cast<PF_InData*>(input), id, v);
    }
    bool write_color(void* input, const std::string& id, double r, double g, double b) override {
        AEGP_StreamValue2 v{};
        v.val.color = AEGP_ColorVal{1.0, r, g, b};
        return set_stream(static_cast<PF_InData*>(input), id, v);
    }
    void begin_undo_group(void* input, const std::string& name) override {
        auto* in = static_cast<PF_InData*>(input);
        if (!aegp_available(in)) return;
        SuiteRef<AEGP_UtilitySuite6> util(in, kSuiteUtility, kSuiteUtilityVersion);
        if (util && util->AEGP_StartUndoGroup != nullptr) util->AEGP_StartUndoGroup(name.c_str());
    }
    void end_undo_group(void* input) override {
        auto* in = static_cast<PF_InData*>(input);
        if (!aegp_available(in)) return;
        SuiteRef<AEGP_UtilitySuite6> util(in, kSuiteUtility, kSuiteUtilityVersion);
        if (util && util->AEGP_EndUndoGroup != nullptr) util->AEGP_EndUndoGroup();
    }
    bool arb_data(void* input, const std::string& id, std::vector<uint8_t>& bytes) override {
        auto* in = static_cast<PF_InData*>(input);
        return with_param(in, id, [&](const PF_ParamDef& def, const ParamDef& d) {
            const PF_UtilCallbacks* u = in->utils;
            PF_Handle h = def.u.arb_d.value;
            if (d.type != ParamType::Arbitrary || h == nullptr || u == nullptr) return false;
            const uint64_t n = u->host_get_handle_size(h);
            const void* p = n > 0 ? u->host_lock_handle(h) : nullptr;
            if (p == nullptr) return false;
            bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
            u->host_unlock_handle(h);
            return true;
        });
    }
    void set_message(void* output, const std::string& text) override {
        auto* out = static_cast<PF_OutData*>(output);
        const size_t n = std::min(text.size(), sizeof(out->return_msg) - 1);
        std::memcpy(out->return_msg, text.data(), n);
        out->return_msg[n] = '\0';
    }
};

}  // namespace

void InstallHostServices() {
    static std::once_flag once;
    std::call_once(once, [] {
        static AEHostServices services;
        install_host_services(&services);
    });
}

}  // namespace ae
}  // namespace hostweave

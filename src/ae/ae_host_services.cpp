// The host services the effect calls directly, over the command record that
// the adapter hands it as host_in / host_out.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "src/ae_host_services.h"
#include "src/ae/ae_state.h"

namespace hostweave {
namespace ae {

namespace {

bool aegp_available(const PF_InData* in) {
    return in != nullptr && in->appl_id != kApplIdPremiere && in->pica_basicP != nullptr && g_aegp_plugin_id != 0;
}

A_Time effect_time(const PF_InData* in) { return A_Time{in->current_time, in->time_scale == 0 ? 1u : in->time_scale}; }

// The effect's parameter stream by id, with the effect reference it came
// from; both are given back when the object goes.
class ParamStream {
public:
    ParamStream(PF_InData* in, const std::string& id)
        : pfi_(in, kSuitePFInterface, kSuitePFInterfaceVersion),
          streams_(in, kSuiteStream, kSuiteStreamVersion),
          effects_(in, kSuiteEffect, kSuiteEffectVersion) {
        const int32_t index = param_host_index(id);
        if (index < 0 || !pfi_) return;
        if (pfi_->AEGP_GetNewEffectForEffect(g_aegp_plugin_id, in->effect_ref, &effect_) != kErrNone) effect_ = nullptr;
        if (effect_ == nullptr || !streams_) return;
        if (streams_->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect_, index, &stream_) != kErrNone) {
            stream_ = nullptr;
        }
    }
    ~ParamStream() {
        if (stream_ != nullptr) streams_->AEGP_DisposeStream(stream_);
        if (effect_ != nullptr && effects_) effects_->AEGP_DisposeEffect(effect_);
    }
    ParamStream(const ParamStream&) = delete;
    ParamStream& operator=(const ParamStream&) = delete;

    bool ok() const { return stream_ != nullptr; }
    // Reads the value at `t` in the given time mode and hands it to use().
    template <class Use>
    bool read(const A_Time& t, int32_t mode, Use&& use) {
        if (!ok()) return false;
        AEGP_StreamValue2 v{};
        if (streams_->AEGP_GetNewStreamValue(g_aegp_plugin_id, stream_, mode, &t, 0, &v) != kErrNone) return false;
        const bool r = use(v);
        streams_->AEGP_DisposeStreamValue(&v);
        return r;
    }
    bool write(AEGP_StreamValue2 v) {
        if (!ok()) return false;
        v.streamH = stream_;
        return streams_->AEGP_SetStreamValue(g_aegp_plugin_id, stream_, &v) == kErrNone;
    }

private:
    SuiteRef<AEGP_PFInterfaceSuite1> pfi_;
    SuiteRef<AEGP_StreamSuite5> streams_;
    SuiteRef<AEGP_EffectSuite4> effects_;
    AEGP_EffectRefH effect_ = nullptr;
    AEGP_StreamRefH stream_ = nullptr;
};

class AEHostServices : public HostServices {
public:
    bool read_value(void* input, const std::string& id, double& value) override {
        auto* in = static_cast<PF_InData*>(input);
        if (!aegp_available(in)) return false;
        ParamStream s(in, id);
        return s.read(effect_time(in), AEGP_LTimeMode_CompTime, [&](const AEGP_StreamValue2& v) {
            value = v.val.one_d;
            return true;
        });
    }
    bool read_color(void* input, const std::string& id, double rgb[3]) override {
        auto* in = static_cast<PF_InData*>(input);
        if (!aegp_available(in)) return false;
        ParamStream s(in, id);
        return s.read(effect_time(in), AEGP_LTimeMode_CompTime, [&](const AEGP_StreamValue2& v) {
            rgb[0] = v.val.color.red;
            rgb[1] = v.val.color.green;
            rgb[2] = v.val.color.blue;
            return true;
        });
    }
    bool write_value(void* input, const std::string& id, double value) override {
        auto* in = static_cast<PF_InData*>(input);
        if (!aegp_available(in)) return false;
        AEGP_StreamValue2 v{};
        v.val.one_d = value;
        return ParamStream(in, id).write(v);
    }
    bool write_color(void* input, const std::string& id, double r, double g, double b) override {
        auto* in = static_cast<PF_InData*>(input);
        if (!aegp_available(in)) return false;
        AEGP_StreamValue2 v{};
        v.val.color = AEGP_ColorVal{1.0, r, g, b};
        return ParamStream(in, id).write(v);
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
        bytes.clear();
        auto* in = static_cast<PF_InData*>(input);
        // Arbitrary data is read in Premiere Pro too.
        if (in == nullptr || in->pica_basicP == nullptr || g_aegp_plugin_id == 0 || handle_callbacks(in) == nullptr) {
            return false;
        }
        ParamStream s(in, id);
        return s.read(A_Time{0, 1}, AEGP_LTimeMode_LayerTime, [&](const AEGP_StreamValue2& v) {
            const PF_UtilCallbacks* u = handle_callbacks(in);
            PF_Handle h = v.val.arbH;
            const void* p = h != nullptr ? u->host_lock_handle(h) : nullptr;
            if (p == nullptr) return false;
            const uint64_t n = u->host_get_handle_size(h);
            if (n > 0) bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
            u->host_unlock_handle(h);
            return n > 0;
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

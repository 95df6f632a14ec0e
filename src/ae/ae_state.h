// Process-wide state of the After Effects adapter (one set per loaded copy of
// the library) and the small helpers every command handler shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/ae/ae_types.h"
#include "src/param_list.h"
#include "src/plugin.h"
#include "src/result_cache.h"

namespace orw {
class AEProgressDialog;
}

namespace hostweave {
namespace ae {

// The per-instance result cache behind AERenderContext::compute_cached_impl.
using AEEffectCache = ResultCache;

// ---- effect object and flags ----
extern Plugin* g_plugin;
extern std::atomic<bool> g_shutting_down;  // read by render threads
extern bool g_initialized;
extern AEGP_PluginID g_aegp_plugin_id;
extern bool g_aegp_idle_registered;
extern int32_t g_post_analysis_trace;

// ---- parameter cache ----
extern ParamList g_param_list;
extern std::vector<ParamDef> g_params;
extern std::map<std::string, int32_t> g_param_index;
extern std::vector<int32_t> g_layer_param_indices;
extern std::map<int16_t, ArbitraryInterpFn> g_arb_interpolators;
extern bool g_disable_branding;
extern bool g_has_supervised;
extern bool g_has_temporal;
extern bool g_uses_ae_native_gpu;
std::mutex& init_mutex();

// ---- instances ----
extern std::map<PF_ProgPtr, void*> g_instance_data;
extern void* g_recent_setup_instance;
std::mutex& instance_data_mutex();

// ---- renders ----
extern std::map<PF_ProgPtr, std::unique_ptr<AEEffectCache>> g_effect_caches;
std::mutex& effect_caches_mutex();
extern std::atomic<int32_t> g_active_renders;

// ---- analysis runs and idle ----
extern std::atomic<bool> g_analysis_running;
extern PF_InData g_cached_in_data;
extern bool g_have_cached_in_data;
extern bool g_pending_touch_active;
extern int32_t g_analysis_teardown_delay;
extern int32_t g_post_analysis_idle_trace;
extern std::unique_ptr<orw::AEProgressDialog> g_pending_progress_dispose;

// Number of branding rows in front of the effect's parameters (4 or 0).
inline int32_t branding_rows() { return g_disable_branding ? 0 : 4; }

// The effect object, made through the exported factory on first need; null
// only when no factory is linked in.
Plugin* ensure_plugin();

// Builds the parameter cache once per initialisation.
void EnsureParamsCached();

// Host index of a parameter id, or -1.
int32_t param_host_index(const std::string& id);
// The entry behind a host index, or null.
const ParamDef* param_at_host_index(int32_t index);

// Instance block of an effect reference (see ae_instances.cpp).
void* ResolveInstanceData(PF_ProgPtr effect_ref, bool* used_fallback);
void RunDeferredAnalysisTeardown();
PF_Err S_EffectIdleHook(AEGP_GlobalRefcon global_refcon, AEGP_IdleRefcon refcon, int32_t* max_sleep);

// The host's handle callbacks when it gave size, lock and unlock (and, with
// need_new, the allocator); null otherwise.
inline const PF_UtilCallbacks* handle_callbacks(const PF_InData* in, bool need_new = false) {
    const PF_UtilCallbacks* u = in != nullptr ? in->utils : nullptr;
    if (u == nullptr || u->host_get_handle_size == nullptr || u->host_lock_handle == nullptr ||
        u->host_unlock_handle == nullptr || (need_new && u->host_new_handle == nullptr)) {
        return nullptr;
    }
    return u;
}

// Host time of t seconds at the given scale, rounded half away from zero.
A_Time host_time(double seconds, uint32_t scale);

// Acquires a suite through the record's basic suite and releases it when it
// goes out of scope. get() is null when the host has no such suite.
template <class Suite>
class SuiteRef {
public:
    SuiteRef(SPBasicSuite* basic, const char* name, int32_t version) : basic_(basic), name_(name), version_(version) {
        if (basic_ == nullptr || basic_->AcquireSuite == nullptr) return;
        const void* p = nullptr;
        err_ = basic_->AcquireSuite(name_, version_, &p);
        if (err_ == 0 && p != nullptr) suite_ = static_cast<const Suite*>(p);
        acquired_ = (err_ == 0);
    }
    SuiteRef(const PF_InData* in, const char* name, int32_t version)
        : SuiteRef(in != nullptr ? in->pica_basicP : nullptr, name, version) {}
    ~SuiteRef() {
        if (acquired_ && basic_->ReleaseSuite != nullptr) basic_->ReleaseSuite(name_, version_);
    }
    SuiteRef(const SuiteRef&) = delete;
    SuiteRef& operator=(const SuiteRef&) = delete;

    const Suite* get() const { return suite_; }
    const Suite* operator->() const { return suite_; }
    const Suite& operator*() const { return *suite_; }
    explicit operator bool() const { return suite_ != nullptr; }
    int32_t error() const { return err_; }

private:
    SPBasicSuite* basic_;
    const char* name_;
    int32_t version_;
    const Suite* suite_ = nullptr;
    int32_t err_ = 0;
    bool acquired_ = false;
};

// Text of the compiler's date and time macros of this library's build.
const char* build_date();
const char* build_time();

// Handlers of the command table, one file each.
PF_Err HandleAbout(PF_InData* in_data, PF_OutData* out_data);
PF_Err HandleGlobalSetup(PF_InData* in_data, PF_OutData* out_data);
PF_Err HandleGlobalSetdown();
PF_Err HandleParamsSetup(PF_InData* in_data, PF_OutData* out_data);
PF_Err HandleQueryDynamicFlags(PF_OutData* out_data);
PF_Err HandleSequenceSetup(PF_InData* in_data);
PF_Err HandleSequenceResetup(PF_InData* in_data);
PF_Err HandleSequenceSetdown(PF_InData* in_data);
PF_Err HandleArbitraryCallback(PF_InData* in_data, PF_ArbParamsExtra* extra);
PF_Err HandleSmartPreRender(PF_InData* in_data, PF_PreRenderExtra* extra);
PF_Err HandleSmartRender(PF_InData* in_data, PF_SmartRenderExtra* extra);
void UpdateParamsUI(PF_InData* in_data, PF_OutData* out_data);
PF_Err HandleEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* extra);
void RunAnalysis(PF_InData* in_data, PF_OutData* out_data, const std::string& id, bool with_progress);
PF_Err UserChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_UserChangedParamExtra* extra);

// The dispatcher behind the exported EffectMain.
PF_Err EffectMain_impl(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], void* extra);
// The registration behind the exported PluginDataEntryFunction2.
PF_Err RegisterEffect(PF_PluginDataPtr ptr, PF_PluginDataCB2 callback);

// Installs the adapter's host services for the effect (once per process).
void InstallHostServices();

}  // namespace ae
}  // namespace hostweave

/*
 * Holds the process-wide variables that the command handlers share and creates the effect object
 * on first need. Parameters are addressed by host index, and the lookups here convert between that
 * index, the string id and the cached definition. The maps for instances and effect caches each
 * have a mutex behind an accessor function.
 */
#include "src/ae/ae_state.h"

#include <cmath>

#include "effect/host_build.h"
#include "src/ae/ae_progress_dialog.h"
#include "src/process_objects.h"

namespace hostweave {
namespace ae {

Plugin* g_plugin = nullptr;
std::atomic<bool> g_shutting_down{false};
bool g_initialized = false;
AEGP_PluginID g_aegp_plugin_id = 0;
bool g_aegp_idle_registered = false;
int32_t g_post_analysis_trace = 0;

ParamList g_param_list;
std::vector<ParamDef> g_params;
std::map<std::string, int32_t> g_param_index;
std::vector<int32_t> g_layer_param_indices;
std::map<int16_t, ArbitraryInterpFn> g_arb_interpolators;
bool g_disable_branding = false;
bool g_has_supervised = false;
bool g_has_temporal = false;
bool g_uses_ae_native_gpu = false;

std::map<PF_ProgPtr, void*> g_instance_data;
void* g_recent_setup_instance = nullptr;

std::map<PF_ProgPtr, std::unique_ptr<AEEffectCache>> g_effect_caches;
std::atomic<int32_t> g_active_renders{0};

std::atomic<bool> g_analysis_running{false};
PF_InData g_cached_in_data{};
bool g_have_cached_in_data = false;
bool g_pending_touch_active = false;
int32_t g_analysis_teardown_delay = 0;
int32_t g_post_analysis_idle_trace = 0;
std::unique_ptr<orw::AEProgressDialog> g_pending_progress_dispose;

// The mutexes are never freed at exit: a render thread may still hold one
// while the process runs its exit-time destructors. Global set-down gives
// them back with the other process-wide objects.
namespace {
ProcessObject<std::mutex> g_init_mutex, g_instance_data_mutex, g_effect_caches_mutex;
}  // namespace
std::mutex& init_mutex() { return g_init_mutex.get(); }
std::mutex& instance_data_mutex() { return g_instance_data_mutex.get(); }
std::mutex& effect_caches_mutex() { return g_effect_caches_mutex.get(); }

Plugin* ensure_plugin() {
    if (g_plugin == nullptr && g_hostweave_plugin_factory != nullptr) {
        // The host build and the services are set before the factory runs, so the effect's
        // construction can already rely on them. If the factory returns null, the next call tries
        // again.
        kx2::set_current_host_build(kx2::HostBuild::AfterEffects);
        InstallHostServices();
        g_plugin = g_hostweave_plugin_factory();
    }
    return g_plugin;
}

int32_t param_host_index(const std::string& id) {
    auto it = g_param_index.find(id);
    return it == g_param_index.end() ? -1 : it->second;
}

const ParamDef* param_at_host_index(int32_t index) {
    // Takes off the input layer at index 0 and the branding rows. With four rows, index 5 gives
    // entry 0, and index 4 gives -1 and so null.
    const long k = static_cast<long>(index) - 1 - branding_rows();
    if (k < 0 || k >= static_cast<long>(g_params.size())) return nullptr;
    return &g_params[static_cast<size_t>(k)];
}

A_Time host_time(double seconds, uint32_t scale) {
    A_Time t{0, scale};
    const double v = std::round(seconds * static_cast<double>(scale));  // half away from zero
    // A result outside the 32-bit range leaves value at 0, and so does NaN, which fails both
    // comparisons. Half a second at scale 24 gives 12.
    if (v > -2147483648.0 && v < 2147483647.0) t.value = static_cast<int32_t>(v);
    return t;
}

const char* build_date() { return __DATE__; }
const char* build_time() { return __TIME__; }

}  // namespace ae
}  // namespace hostweave

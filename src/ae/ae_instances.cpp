// Instance blocks by effect reference, the idle hook with the deferred
// teardown of analysis runs, and the global set-down.
#include <string>

#include "src/ae/ae_progress_dialog.h"
#include "src/ae/ae_state.h"
#include "src/log.h"
#include "src/process_objects.h"
#include "src/usage_events.h"

namespace hostweave {
namespace ae {

PF_Err HandleSequenceSetup(PF_InData* in_data) {
    EnsureParamsCached();
    Plugin* p = ensure_plugin();
    if (p == nullptr || in_data == nullptr) return kErrNone;
    // Created before the lock is taken, so the plugin's allocation does not hold up other users of
    // the map. A null block is not reported as an error; the map is left alone and
    // ResolveInstanceData may try again later.
    void* block = p->create_instance_data();
    if (block == nullptr) return kErrNone;
    std::lock_guard<std::mutex> lock(instance_data_mutex());
    g_instance_data[in_data->effect_ref] = block;
    g_recent_setup_instance = block;
    return kErrNone;
}

PF_Err HandleSequenceResetup(PF_InData* in_data) {
    EnsureParamsCached();
    Plugin* p = ensure_plugin();
    if (p == nullptr || in_data == nullptr) return kErrNone;
    std::lock_guard<std::mutex> lock(instance_data_mutex());
    auto it = g_instance_data.find(in_data->effect_ref);
    // An existing block is reset in place, so its address and map entry stay the same. A new block
    // is created only when this reference has none, for example when no set-up came first.
    if (it != g_instance_data.end() && it->second != nullptr) {
        p->reset_instance_data(it->second);
        g_recent_setup_instance = it->second;
        return kErrNone;
    }
    if (void* block = p->create_instance_data()) {
        g_instance_data[in_data->effect_ref] = block;
        g_recent_setup_instance = block;
    }
    return kErrNone;
}

PF_Err HandleSequenceSetdown(PF_InData* in_data) {
    if (in_data == nullptr) return kErrNone;
    {
        // This lock ends with its scope before the instance lock is taken. The two are never held
        // together here, so they cannot deadlock over their order.
        std::lock_guard<std::mutex> lock(effect_caches_mutex());
        g_effect_caches.erase(in_data->effect_ref);
    }
    std::lock_guard<std::mutex> lock(instance_data_mutex());
    auto it = g_instance_data.find(in_data->effect_ref);
    if (it == g_instance_data.end()) return kErrNone;
    void* block = it->second;
    if (g_plugin != nullptr && block != nullptr) g_plugin->destroy_instance_data(block);
    g_instance_data.erase(it);
    // The destroyed block may be the one that ResolveInstanceData uses as its fallback. It is
    // replaced by whichever block comes first in the map, or by null when none is left, so that
    // the fallback never points at freed memory.
    if (block == g_recent_setup_instance) {
        g_recent_setup_instance = g_instance_data.empty() ? nullptr : g_instance_data.begin()->second;
    }
    return kErrNone;
}

// Looks for the block in three steps: the entry for this reference, then the most recent block,
// then a new one that is registered under the reference. Only the second step sets used_fallback,
// since that block may belong to another effect. The mutex is held while the plugin creates a
// block, so create_instance_data must not call back into code that takes this lock.
void* ResolveInstanceData(PF_ProgPtr effect_ref, bool* used_fallback) {
    if (used_fallback != nullptr) *used_fallback = false;
    std::lock_guard<std::mutex> lock(instance_data_mutex());
    auto it = g_instance_data.find(effect_ref);
    if (it != g_instance_data.end()) return it->second;
    if (g_recent_setup_instance != nullptr) {
        if (used_fallback != nullptr) *used_fallback = true;
        return g_recent_setup_instance;
    }
    Plugin* p = ensure_plugin();
    void* block = p != nullptr ? p->create_instance_data() : nullptr;
    if (block != nullptr) {
        g_instance_data[effect_ref] = block;
        g_recent_setup_instance = block;
    }
    return block;
}

void RunDeferredAnalysisTeardown() {
    if (g_analysis_running) return;
    // Each idle call takes one off the delay: with a delay of 2, two calls only count down and the
    // third does the teardown. While an analysis runs, the count stands still.
    if (g_analysis_teardown_delay > 0) {
        --g_analysis_teardown_delay;
        return;
    }
    if (g_pending_progress_dispose) {
        // Moving the dialog out first empties the global, so a dispose that throws is not tried
        // again on the next tick.
        std::unique_ptr<orw::AEProgressDialog> dialog = std::move(g_pending_progress_dispose);
        bool threw = false;
        const PF_Err err = dialog->dispose(&threw);
        dialog.reset();
        diag::write(LogLevel::Info, "RunAnalysis: disposed deferred progress dialog err=" + std::to_string(err) +
                                        " threw=" + (threw ? "1" : "0"));
    }
    // Reached on every idle tick once the delay is used up, with or without a pending dialog, so
    // the plugin's handler must put up with repeated calls.
    if (Plugin* p = ensure_plugin()) p->on_analysis_idle_teardown();
}

PF_Err S_EffectIdleHook(AEGP_GlobalRefcon, AEGP_IdleRefcon, int32_t*) {
    if (!g_have_cached_in_data) return kErrNone;
    if (g_post_analysis_idle_trace > 0) {
        --g_post_analysis_idle_trace;
        diag::write(LogLevel::Info, "S_EffectIdleHook: tick (teardown_delay=" + std::to_string(g_analysis_teardown_delay) +
                                        " pending_dispose=" + (g_pending_progress_dispose ? "yes" : "no") + ")");
    }
    Plugin* p = nullptr;
    try {
        p = ensure_plugin();
        if (p != nullptr) {
            p->host_in = &g_cached_in_data;
            p->host_out = nullptr;
            p->current_instance = ResolveInstanceData(g_cached_in_data.effect_ref, nullptr);
            p->on_effect_idle();
        }
    } catch (...) {
        // Idle work is best effort; the host must never see it fail.
    }
    if (g_pending_touch_active && g_cached_in_data.appl_id != kApplIdPremiere && g_cached_in_data.pica_basicP != nullptr) {
        // Cleared before the suite is fetched, so one request leads to at most one attempt, even
        // if the suite is missing.
        g_pending_touch_active = false;
        SuiteRef<PF_AdvItemSuite1> adv(g_cached_in_data.pica_basicP, kSuiteAdvItem, kSuiteAdvItemVersion);
        if (adv && adv->PF_TouchActiveItem != nullptr) adv->PF_TouchActiveItem();
    }
    // Has its own try block so that an exception from on_effect_idle cannot keep the teardown from
    // running.
    try {
        RunDeferredAnalysisTeardown();
    } catch (...) {
    }
    // Done after the teardown, which may still need host_in. The pointer is valid for plugin code
    // only during this call.
    if (p != nullptr) {
        p->host_in = nullptr;
        p->host_out = nullptr;
    }
    return kErrNone;
}

PF_Err HandleGlobalSetdown() {
    // Set before anything is freed, so that HandleSmartRenderGpu returns at once for calls that
    // arrive from now on.
    g_shutting_down = true;
    {
        std::lock_guard<std::mutex> lock(effect_caches_mutex());
        g_effect_caches.clear();
    }
    {
        std::lock_guard<std::mutex> lock(instance_data_mutex());
        // Blocks are destroyed while the plugin still exists, because only the plugin knows how to
        // free them; on_unload and the delete follow. The inner scopes release both mutexes before
        // release_process_objects destroys them.
        if (g_plugin != nullptr) {
            for (auto& e : g_instance_data) {
                if (e.second != nullptr) g_plugin->destroy_instance_data(e.second);
            }
        }
        g_instance_data.clear();
        g_recent_setup_instance = nullptr;
    }
    if (g_pending_progress_dispose) {
        g_pending_progress_dispose->dispose(nullptr);
        g_pending_progress_dispose.reset();
    }
    if (g_plugin != nullptr) g_plugin->on_unload();
    delete g_plugin;
    g_plugin = nullptr;
    g_initialized = false;
    crash::shutdown();
    // The pools, the watchdog, the reporter's state, these mutexes and the
    // other process-wide objects go too (their threads joined first); a later
    // global set-up builds them again.
    release_process_objects();
    return kErrNone;
}

}  // namespace ae
}  // namespace hostweave

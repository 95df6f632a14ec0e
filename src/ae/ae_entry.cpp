// After Effects entry points. This is the adapter's skeleton: it registers
// the effect, creates it once, caches its parameter list at global set-up and
// deletes it at global set-down; every other command is answered without
// effect until the full adapter replaces this unit.
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "effect/host_build.h"
#include "src/ae/ae_types.h"
#include "src/log.h"
#include "src/plugin.h"

#define KX2_AE_EXPORT extern "C" __attribute__((visibility("default")))

namespace hostweave {
namespace ae {
namespace {

std::recursive_mutex g_mu;
Plugin* g_plugin = nullptr;
std::unique_ptr<ParamList> g_params;

Plugin* ensure_plugin() {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    if (g_plugin == nullptr && g_hostweave_plugin_factory != nullptr) {
        kx2::set_current_host_build(kx2::HostBuild::AfterEffects);
        g_plugin = g_hostweave_plugin_factory();
    }
    return g_plugin;
}

void global_setup() {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    Plugin* p = ensure_plugin();
    if (p == nullptr) return;
    if (!g_params) {
        auto list = std::make_unique<ParamList>();
        p->describe_params(*list);
        g_params = std::move(list);
    }
    const PluginInfo info = p->info();
    diag::set_context(info.name, "ae");
    diag::write(LogLevel::Info, "LOADED");
}

void global_setdown() {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    delete g_plugin;
    g_plugin = nullptr;
    g_params.reset();
}

PF_Err dispatch(PF_Cmd cmd) {
    switch (cmd) {
    case kCmdGlobalSetup: global_setup(); break;
    case kCmdGlobalSetdown: global_setdown(); break;
    default: break;
    }
    return kErrNone;
}

void log_escape(const char* what, PF_Cmd cmd, const char* code) {
    diag::write(LogLevel::Error, std::string("UNHANDLED ") + what + " escaped the plugin (cmd=" +
                                     std::to_string(cmd) + ") - returning " + code);
}

}  // namespace
}  // namespace ae
}  // namespace hostweave

KX2_AE_EXPORT PF_Err PluginDataEntryFunction2(PF_PluginDataPtr ptr, PF_PluginDataCB2 callback,
                                              SPBasicSuite* basic, const char* host_name,
                                              const char* host_version) {
    (void)basic;
    (void)host_name;
    (void)host_version;
    if (callback == nullptr) return hostweave::ae::kErrInternalStructDamaged;
    try {
        hostweave::Plugin* p = hostweave::ae::ensure_plugin();
        if (p == nullptr) return hostweave::ae::kErrInternalStructDamaged;
        const hostweave::PluginInfo info = p->info();
        const std::string match = info.match_name.empty() ? "ADBE " + info.name : info.match_name;
        const std::string url = info.support_url.empty() ? info.website_url : info.support_url;
        return callback(ptr, info.name.c_str(), match.c_str(), info.category.c_str(), "EffectMain",
                        hostweave::ae::kKindEffect, hostweave::ae::kApiMajor, hostweave::ae::kApiMinor, 0,
                        url.c_str());
    } catch (...) {
        return hostweave::ae::kErrInternalStructDamaged;
    }
}

KX2_AE_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_LayerDef* output, void* extra) {
    (void)in_data;
    (void)out_data;
    (void)params;
    (void)output;
    (void)extra;
    try {
        return hostweave::ae::dispatch(cmd);
    } catch (const std::bad_alloc&) {
        hostweave::ae::log_escape("std::bad_alloc", cmd, "PF_Err_OUT_OF_MEMORY");
        return hostweave::ae::kErrOutOfMemory;
    } catch (const std::exception& e) {
        hostweave::ae::log_escape(e.what(), cmd, "PF_Err_INTERNAL_STRUCT_DAMAGED");
        return hostweave::ae::kErrInternalStructDamaged;
    } catch (...) {
        hostweave::ae::log_escape("exception", cmd, "PF_Err_INTERNAL_STRUCT_DAMAGED");
        return hostweave::ae::kErrInternalStructDamaged;
    }
}

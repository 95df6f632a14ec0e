// Registration, the command entry and the about and global set-up commands.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "src/ae/ae_gpu.h"
#include "src/ae/ae_state.h"
#include "src/log.h"
#include "src/usage_events.h"

namespace hostweave {
namespace ae {

namespace {

// Receives the host's registration request and its commands, and passes each command to the
// handler that owns it. EffectMain_impl calls dispatch inside a try block and turns whatever it
// throws into an error code, so the handlers are free to throw. Global set-up fills the parameter
// cache, starts logging and crash reporting, registers with AEGP and finally reports version and
// flags to the host. The AEGP id, the idle-hook flag and the trace counter are globals that carry
// over from one call to the next.
std::string version_text(const PluginInfo& info) {
    return std::to_string(info.version_major) + "." + std::to_string(info.version_minor) + "." +
           std::to_string(info.version_patch);
}

// The host's PF_VERSION packing with stage develop and build 0.
uint32_t pack_version(const PluginInfo& info) {
    const uint32_t major = static_cast<uint32_t>(info.version_major);
    const uint32_t minor = static_cast<uint32_t>(info.version_minor);
    const uint32_t patch = static_cast<uint32_t>(info.version_patch);
    // The major number is split: its low three bits go to bit 19 and the next four to bit 26.
    // Version 1.2.3 gives 524288 + 65536 + 6144 = 595968, while major 9 sets bit 26 and bit 19.
    // Minor and patch have four bits each, so values up to 15 stay distinct.
    return (((major >> 3) & 0xF) << 26) | ((major & 0x7) << 19) | ((minor & 0xF) << 15) | ((patch & 0xF) << 11);
}

// The type behind extra depends on the command, so each cast must match the record the host sends
// with that command. Commands without a case report success, which lets the host send ones the
// effect has no interest in.
PF_Err dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], void* extra) {
    switch (cmd) {
    case kCmdAbout: return HandleAbout(in_data, out_data);
    case kCmdGlobalSetup: return HandleGlobalSetup(in_data, out_data);
    case kCmdGlobalSetdown: return HandleGlobalSetdown();
    case kCmdParamsSetup: return HandleParamsSetup(in_data, out_data);
    case kCmdSequenceSetup: return HandleSequenceSetup(in_data);
    case kCmdSequenceResetup: return HandleSequenceResetup(in_data);
    case kCmdSequenceSetdown: return HandleSequenceSetdown(in_data);
    case kCmdUserChangedParam:
        return UserChangedParam(in_data, out_data, static_cast<PF_UserChangedParamExtra*>(extra));
    case kCmdUpdateParamsUI: UpdateParamsUI(in_data, out_data); return kErrNone;
    case kCmdEvent: return HandleEvent(in_data, out_data, params, static_cast<PF_EventExtra*>(extra));
    case kCmdQueryDynamicFlags: return HandleQueryDynamicFlags(out_data);
    case kCmdArbitraryCallback: return HandleArbitraryCallback(in_data, static_cast<PF_ArbParamsExtra*>(extra));
    case kCmdSmartPreRender: return HandleSmartPreRender(in_data, static_cast<PF_PreRenderExtra*>(extra));
    case kCmdSmartRender: return HandleSmartRender(in_data, static_cast<PF_SmartRenderExtra*>(extra));
    case kCmdSmartRenderGPU: return HandleSmartRenderGpu(in_data, static_cast<PF_SmartRenderExtra*>(extra));
    case kCmdGpuDeviceSetup: return HandleGpuDeviceSetup(out_data, static_cast<PF_GPUDeviceSetupExtra*>(extra));
    case kCmdGpuDeviceSetdown: return HandleGpuDeviceSetdown();
    default: return kErrNone;
    }
}

}  // namespace

PF_Err RegisterEffect(PF_PluginDataPtr ptr, PF_PluginDataCB2 callback) {
    // Checked before the plug-in is created, since without the callback there is no way to report
    // the effect.
    if (callback == nullptr) return kErrBadCallbackParam;
    try {
        Plugin* p = ensure_plugin();
        if (p == nullptr) return kErrInternalStructDamaged;
        const PluginInfo info = p->info();
        // An effect without a match name gets one derived from its display name. In that case,
        // renaming the effect also changes the identity under which saved projects look it up.
        const std::string match = info.match_name.empty() ? "ADBE " + info.name : info.match_name;
        const std::string url = info.support_url.empty() ? info.website_url : info.support_url;
        // The strings behind these pointers are locals that live until the callback returns. The
        // entry name must equal the exported function's name exactly, because the host looks it up
        // by that text.
        return callback(ptr, info.name.c_str(), match.c_str(), info.category.c_str(), "EffectMain", kKindEffect,
                        kApiMajor, kApiMinor, kReservedInfo, url.c_str());
    } catch (...) {
        // The host's scan must survive a broken effect.
        diag::write(LogLevel::Error, "PluginDataEntryFunction2: exception while registering the effect");
        return kErrInternalStructDamaged;
    }
}

PF_Err HandleAbout(PF_InData*, PF_OutData* out_data) {
    Plugin* p = ensure_plugin();
    // A missing plug-in only leaves the about box without text; set-up and registration treat the
    // same condition as an error.
    if (p == nullptr || out_data == nullptr) return kErrNone;
    const PluginInfo info = p->info();
    std::string text = info.name + " by " + info.vendor;
    if (info.year > 0) text += " " + std::to_string(info.year);
    text += "\nv" + version_text(info) + " (" + build_date() + ")";
    if (!info.support_email.empty()) text += "\nFor support contact " + info.support_email;
    if (!info.website_url.empty()) text += "\n" + info.website_url;
    if (!info.description.empty()) text += "\n\n" + info.description;
    // Longer text is cut so that the terminator still fits inside the fixed-size message field.
    const size_t n = std::min<size_t>(text.size(), sizeof(out_data->return_msg) - 1);
    std::memcpy(out_data->return_msg, text.data(), n);
    out_data->return_msg[n] = '\0';
    return kErrNone;
}

PF_Err HandleGlobalSetup(PF_InData* in_data, PF_OutData* out_data) {
    g_shutting_down = false;
    // Runs before the load message below, which reports the number of cached parameters.
    EnsureParamsCached();
    Plugin* p = ensure_plugin();
    // Leaving here keeps the output version and flags untouched; the host gets the error instead.
    if (p == nullptr) return kErrInternalStructDamaged;
    const PluginInfo info = p->info();
    const std::string version = version_text(info);
    // Sets the name under which log lines appear, so it comes before the first write.
    diag::set_context(info.name, "ae");
    diag::write(LogLevel::Info, "LOADED " + info.name + " v" + version + " built " + build_date() + " " +
                                    build_time() + " params=" + std::to_string(g_param_list.size()));
    crash::InitParams cp;
    cp.plugin_name = info.name;
    cp.plugin_version = version;
    cp.host_name = "ae";
    crash::init(cp);

    // An id of 0 means not yet registered. The id is stored only on success, so a failed attempt
    // leaves 0 and the next global set-up tries again, while a successful one is not repeated.
    if (g_aegp_plugin_id == 0 && in_data != nullptr) {
        SuiteRef<AEGP_UtilitySuite6> util(in_data, kSuiteUtility, kSuiteUtilityVersion);
        if (util && util->AEGP_RegisterWithAEGP != nullptr) {
            AEGP_PluginID id = 0;
            if (util->AEGP_RegisterWithAEGP(nullptr, info.name.c_str(), &id) == kErrNone) g_aegp_plugin_id = id;
        }
    }
    // The hook is registered under the AEGP id, so this must follow the step above. The flag keeps
    // a repeated set-up from installing a second hook, and an effect that wants no idle calls gets
    // none.
    if (g_aegp_plugin_id != 0 && !g_aegp_idle_registered && p->wants_aegp_idle()) {
        SuiteRef<AEGP_RegisterSuite5> reg(in_data, kSuiteRegister, kSuiteRegisterVersion);
        if (reg && reg->AEGP_RegisterIdleHook != nullptr &&
            reg->AEGP_RegisterIdleHook(g_aegp_plugin_id, &S_EffectIdleHook, nullptr) == kErrNone) {
            g_aegp_idle_registered = true;
        }
    }
    if (out_data != nullptr) {
        out_data->my_version = pack_version(info);
        out_data->out_flags = kGlobalOutFlags;
        out_data->out_flags2 = kGlobalOutFlags2;
    }
    return kErrNone;
}

PF_Err EffectMain_impl(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], void* extra) {
    // Remembered before the counter drops, so that the closing line is still written for the last
    // traced command: a counter of 1 logs "0 left" at the start and the "done" line after the
    // call.
    const bool tracing = g_post_analysis_trace > 0;
    if (tracing) {
        --g_post_analysis_trace;
        std::string line = "EffectMain: cmd=" + std::to_string(cmd);
        if (cmd == kCmdEvent && extra != nullptr) {
            const auto* ev = static_cast<const PF_EventExtra*>(extra);
            line += " event=" + std::to_string(ev->e_type) + (ev->contextH != nullptr ? " ctx" : " noctx");
        }
        line += " (post-analysis trace " + std::to_string(g_post_analysis_trace) + " left)";
        diag::write(LogLevel::Info, line);
    }
    PF_Err err = kErrNone;
    // Built outside the try block because the handlers below append it to their messages.
    const std::string tail = " (cmd=" + std::to_string(cmd) + ")";
    try {
        err = dispatch(cmd, in_data, out_data, params, extra);
    } catch (PF_Err thrown) {
        // A thrown code is kept as it is, so a handler can abandon deep work by throwing and the
        // host still sees the exact reason.
        diag::write(LogLevel::Error, "PF_Err thrown out of the plugin: " + std::to_string(thrown) + tail);
        err = thrown;
    } catch (const std::bad_alloc&) {
        // Must stand before the std::exception handler: bad_alloc derives from it and would
        // otherwise be reported as internal damage instead of lack of memory.
        diag::write(LogLevel::Error, "UNHANDLED std::bad_alloc escaped the plugin" + tail +
                                         " - returning PF_Err_OUT_OF_MEMORY");
        err = kErrOutOfMemory;
    } catch (const std::exception& e) {
        diag::write(LogLevel::Error, std::string("UNHANDLED C++ exception escaped the plugin: ") + e.what() + tail +
                                         " - returning PF_Err_INTERNAL_STRUCT_DAMAGED");
        err = kErrInternalStructDamaged;
    } catch (...) {
        diag::write(LogLevel::Error, "UNHANDLED non-std exception escaped the plugin" + tail +
                                         " - returning PF_Err_INTERNAL_STRUCT_DAMAGED");
        err = kErrInternalStructDamaged;
    }
    // A user cancel is a normal outcome, so it goes back to the host without the error line at
    // this point.
    if (err != kErrNone && err != kInterruptCancel) {
        diag::write(LogLevel::Error, "EffectMain: returning error " + std::to_string(err) + " to AE" + tail);
        return err;
    }
    if (tracing) diag::write(LogLevel::Info, "EffectMain: cmd=" + std::to_string(cmd) + " done, err=" + std::to_string(err));
    return err;
}

}  // namespace ae
}  // namespace hostweave

// The two exported entry points of the After Effects plug-in. Everything they
// do lives in the adapter library; nothing may escape to the host.
#include "src/ae/ae_state.h"

#define KX2_AE_EXPORT extern "C" __attribute__((visibility("default")))

KX2_AE_EXPORT PF_Err PluginDataEntryFunction2(PF_PluginDataPtr ptr, PF_PluginDataCB2 callback, SPBasicSuite* basic,
                                              const char* host_name, const char* host_version) {
    (void)basic;
    (void)host_name;
    (void)host_version;
    return hostweave::ae::RegisterEffect(ptr, callback);
}

KX2_AE_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_LayerDef* output, void* extra) {
    (void)output;  // every frame is produced through smart render
    return hostweave::ae::EffectMain_impl(cmd, in_data, out_data, params, extra);
}

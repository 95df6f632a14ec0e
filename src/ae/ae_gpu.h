// GPU rendering: through the host's own GPU worlds for effects that list a
// host framework, or over CPU buffers inside the smart render for effects
// that drive their own GPU.
#pragma once

#include "src/ae/ae_render.h"

namespace hostweave {
namespace ae {

extern int32_t g_cached_gpu_framework;

// Float and integer parameter values of the record, read at the command's time.
void PopulateGpuCtxParams(PF_InData* in_data, GPURenderContext& ctx);

PF_Err HandleGpuDeviceSetup(PF_OutData* out_data, PF_GPUDeviceSetupExtra* extra);
PF_Err HandleGpuDeviceSetdown();
PF_Err HandleSmartRenderGpu(PF_InData* in_data, PF_SmartRenderExtra* extra);

// The own-GPU path of the smart render; false when the effect declined it
// and the CPU render should run.
bool TryOwnGpuRender(PF_InData* in_data, PF_SmartRenderExtra* extra, PF_EffectWorld* input, PF_EffectWorld* output);

}  // namespace ae
}  // namespace hostweave

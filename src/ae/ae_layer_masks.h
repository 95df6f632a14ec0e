// The After Effects capture behind devedu::AEExtractEffectLayerMasks and
// devedu::AEExtractLayerMasks.
#pragma once

#include "src/layer_masks.h"

namespace hostweave {
namespace ae {

// Installs the capture functions (with the host services, once per process).
void InstallMaskCapture();

}  // namespace ae
}  // namespace hostweave

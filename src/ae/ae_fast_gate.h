// The After Effects answer to whether Analyze Zerirora may read the effect
// layer's image files directly: the effect alone on its layer, no track
// matte, and a footage source with a file behind frame 0.
#pragma once

#include "zerirora/fast_analyze_gate.h"

namespace hostweave {
namespace ae {

// host_in is the command's PF_InData (or null). Never throws.
kx2::FastAnalyzeGate CheckFastAnalyzeGate(void* host_in);

}  // namespace ae
}  // namespace hostweave

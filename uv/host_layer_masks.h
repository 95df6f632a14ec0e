// Snapshot of the effect layer's host masks, taken before each render.
#pragma once

namespace hostweave {
class PreRenderContext;
}

namespace kx2 {

// Takes the snapshot for the render that follows. Hosts without layer masks
// (OpenFX) leave it empty.
void snapshot_host_layer_masks(hostweave::PreRenderContext& ctx);

}  // namespace kx2

// Snapshot of the effect layer's host masks, taken before each render.
#pragma once

namespace hostweave {
class PreRenderContext;
}

namespace kx2 {

// Folds the hash of the masks on the effect's own layer at the pre-render's
// time into the host's cache key (4 bytes, little-endian). Hosts without
// layer masks (OpenFX) mix nothing.
void snapshot_host_layer_masks(hostweave::PreRenderContext& ctx);

}  // namespace kx2

#include "uv/host_layer_masks.h"

namespace kx2 {

// Mask capture needs the After Effects layer services; with no host that
// offers them the snapshot stays empty.
void snapshot_host_layer_masks(hostweave::PreRenderContext& ctx) { (void)ctx; }

}  // namespace kx2

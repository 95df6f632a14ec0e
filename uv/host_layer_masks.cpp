#include "uv/host_layer_masks.h"

#include <cstdint>

#include "src/layer_masks.h"
#include "src/render_context.h"

namespace kx2 {

// The host caches frames under a key made of our parameters; masks drawn on
// the effect's own layer are not parameters, so their hash joins the key and
// editing a mask renders again. A failed capture, or a layer without masks,
// mixes 0. Without a mask capture (the OpenFX build) nothing is mixed.
void snapshot_host_layer_masks(hostweave::PreRenderContext& ctx) {
    if (!devedu::mask_capture_installed()) return;
    devedu::PerSourceMaskSet set;
    const bool captured = devedu::AEExtractEffectLayerMasks(ctx.ae_native_handle(), ctx.current_time(), set);
    const uint32_t hash = captured ? devedu::hashPerSourceMaskSet(set) : 0u;
    const uint8_t bytes[4] = {static_cast<uint8_t>(hash), static_cast<uint8_t>(hash >> 8),
                              static_cast<uint8_t>(hash >> 16), static_cast<uint8_t>(hash >> 24)};
    ctx.mix_in_cache_key(bytes, sizeof bytes);
}

}  // namespace kx2

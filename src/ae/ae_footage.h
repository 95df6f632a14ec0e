// The file behind a layer: the main footage of its source item, as UTF-8.
#pragma once

#include <string>

#include "src/ae/ae_types.h"

namespace hostweave {
namespace ae {

// Converts and frees a host memory handle of zero-terminated UTF-16.
std::string take_utf16_path(const AEGP_MemorySuite1& memory, AEGP_MemHandle mem);

// Path of file `frame` of the layer's footage; empty when the layer's source
// is no footage or a host call fails.
std::string layer_footage_path(SPBasicSuite* basic, AEGP_LayerH layer, int32_t frame);

// The footage paths that the render and pre-render contexts offer.
std::string ae_effect_layer_source_path(PF_InData* in_data);
std::string ae_layer_param_source_path(PF_InData* in_data, const std::string& id);

}  // namespace ae
}  // namespace hostweave

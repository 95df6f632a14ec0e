// Small helpers shared by the adapter's scene operations: finding layers,
// reading layer streams and converting host matrices.
#pragma once

#include <cstdint>
#include <string>

#include "src/ae/ae_state.h"
#include "src/render_context.h"

namespace hostweave {
namespace ae {

// A host with the basic suite and our AEGP plug-in id (After Effects, not
// Premiere Pro, after global set-up).
inline bool aegp_ready(const PF_InData* in) {
    return in != nullptr && in->pica_basicP != nullptr && g_aegp_plugin_id != 0;
}

// The effect's own layer for id 0, else the layer with that id in the effect
// layer's composition; null when the host cannot say.
AEGP_LayerH resolve_layer(PF_InData* in, uint32_t layer_id);

// The composition that holds the effect's layer, or null.
AEGP_CompH effect_comp(PF_InData* in);

Matrix4 to_matrix4(const A_Matrix4& m);

// The value of a layer stream at a composition time (comp-time mode); false
// when any host call fails. `pre_expression` true reads the value before
// expressions.
bool read_layer_stream(PF_InData* in, AEGP_LayerH layer, int32_t which, const A_Time& t, bool pre_expression,
                       AEGP_StreamValue2& out);

// Host time of t seconds at the command's scale (1 when 0), rounded half away from zero.
A_Time command_time(const PF_InData* in, double seconds);

// A layer's own name, else its source's name; both host handles are freed.
std::string layer_display_name(SPBasicSuite* basic, const AEGP_LayerSuite8& layers, AEGP_LayerH layer);

// Zero-terminated UTF-16 in a host memory handle, converted; the handle is freed.
std::string take_utf16_text(SPBasicSuite* basic, AEGP_MemHandle mem);

}  // namespace ae
}  // namespace hostweave

/*
 * Answers questions about the effect's scene through the host's AEGP suites: layers, their
 * composition, stream values and names. resolve_layer is the starting point, since effect_comp
 * calls it with id 0 to reach the effect's own layer. Host failures come back as null, false or an
 * empty string, so callers test the result and get no error code. Name handles pass through
 * take_utf16_text, which turns them into strings.
 */
#include "src/ae/ae_layers.h"

#include "src/ae/ae_footage.h"

namespace hostweave {
namespace ae {

AEGP_LayerH resolve_layer(PF_InData* in, uint32_t layer_id) {
    if (!aegp_ready(in) || in->effect_ref == nullptr) return nullptr;
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
    AEGP_LayerH own = nullptr;
    // The own layer is needed even for another id, because its composition is where that id is
    // looked up.
    if (!pfi || pfi->AEGP_GetEffectLayer(in->effect_ref, &own) != kErrNone || own == nullptr) return nullptr;
    if (layer_id == 0) return own;
    SuiteRef<AEGP_LayerSuite8> layers(in, kSuiteLayer, kSuiteLayerServicesVersion);
    AEGP_CompH comp = nullptr;
    AEGP_LayerH layer = nullptr;
    // Order matters: the operands run left to right, so comp is filled and checked before the id
    // lookup uses it.
    if (!layers || layers->AEGP_GetLayerParentComp == nullptr || layers->AEGP_GetLayerFromLayerID == nullptr ||
        layers->AEGP_GetLayerParentComp(own, &comp) != kErrNone || comp == nullptr ||
        layers->AEGP_GetLayerFromLayerID(comp, static_cast<int32_t>(layer_id), &layer) != kErrNone) {
        return nullptr;
    }
    return layer;
}

AEGP_CompH effect_comp(PF_InData* in) {
    AEGP_LayerH own = resolve_layer(in, 0);
    if (own == nullptr) return nullptr;
    SuiteRef<AEGP_LayerSuite8> layers(in, kSuiteLayer, kSuiteLayerServicesVersion);
    AEGP_CompH comp = nullptr;
    if (!layers || layers->AEGP_GetLayerParentComp == nullptr ||
        layers->AEGP_GetLayerParentComp(own, &comp) != kErrNone) {
        return nullptr;
    }
    return comp;
}

Matrix4 to_matrix4(const A_Matrix4& m) {
    Matrix4 out;
    for (int r = 0; r < 4; ++r) {
        // Elements keep their row and column, with no transposing, so m.mat[3][0] lands in
        // out.m[3][0].
        for (int c = 0; c < 4; ++c) out.m[r][c] = m.mat[r][c];
    }
    return out;
}

bool read_layer_stream(PF_InData* in, AEGP_LayerH layer, int32_t which, const A_Time& t, bool pre_expression,
                       AEGP_StreamValue2& out) {
    if (!aegp_ready(in) || layer == nullptr) return false;
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    if (!streams || streams->AEGP_GetNewLayerStream == nullptr) return false;
    AEGP_StreamRefH s = nullptr;
    if (streams->AEGP_GetNewLayerStream(g_aegp_plugin_id, layer, which, &s) != kErrNone || s == nullptr) return false;
    AEGP_StreamValue2 v{};
    const bool ok =
        streams->AEGP_GetNewStreamValue(g_aegp_plugin_id, s, AEGP_LTimeMode_CompTime, &t, pre_expression ? 1 : 0, &v) ==
        kErrNone;
    if (ok) {
        // The struct is copied before the host value is disposed, so `out` suits values stored in
        // the struct itself, not ones reached through a handle.
        out = v;
        streams->AEGP_DisposeStreamValue(&v);
    }
    // Once obtained, the stream reference is released whether or not the value could be read.
    streams->AEGP_DisposeStream(s);
    return ok;
}

A_Time command_time(const PF_InData* in, double seconds) {
    const uint32_t scale = in == nullptr || in->time_scale == 0 ? 1u : in->time_scale;
    return host_time(seconds, scale);
}

std::string take_utf16_text(SPBasicSuite* basic, AEGP_MemHandle mem) {
    if (mem == nullptr) return std::string();
    SuiteRef<AEGP_MemorySuite1> memory(basic, kSuiteMemory, kSuiteMemoryVersion);
    if (!memory) return std::string();
    return take_utf16_path(*memory, mem);
}

std::string layer_display_name(SPBasicSuite* basic, const AEGP_LayerSuite8& layers, AEGP_LayerH layer) {
    AEGP_MemHandle own = nullptr, source = nullptr;
    if (layers.AEGP_GetLayerName == nullptr ||
        layers.AEGP_GetLayerName(g_aegp_plugin_id, layer, &own, &source) != kErrNone) {
        return std::string();
    }
    std::string name = take_utf16_text(basic, own);
    // Both handles are converted before choosing, since the conversion is what frees them. Reading
    // the source name only when needed would leak its handle.
    std::string fallback = take_utf16_text(basic, source);
    return name.empty() ? fallback : name;
}

}  // namespace ae
}  // namespace hostweave

/*
 * Finds the file behind a layer and returns its path as UTF-8. The two ae_ functions first settle
 * which layer is meant, the effect's own or the one a layer parameter points at, then hand it to
 * layer_footage_path, which goes from source item to main footage to a path handle;
 * take_utf16_path converts and frees that handle. Failures come back as an empty string, so a
 * caller cannot tell a layer without footage from a failed host call.
 */
#include "src/ae/ae_footage.h"

#include "src/ae/ae_state.h"
#include "src/ae/ae_text.h"

namespace hostweave {
namespace ae {

std::string take_utf16_path(const AEGP_MemorySuite1& memory, AEGP_MemHandle mem) {
    std::string out;
    void* p = nullptr;
    uint64_t bytes = 0;
    // Without the size call bytes stays 0; otherwise it bounds the conversion in 16-bit units, so
    // 24 bytes give a limit of 12.
    if (memory.AEGP_GetMemHandleSize != nullptr) memory.AEGP_GetMemHandleSize(mem, &bytes);
    if (memory.AEGP_LockMemHandle(mem, &p) == kErrNone && p != nullptr) {
        // The text is copied out before the unlock, since p is valid only while the handle is
        // locked.
        out = ae_utf16_to_utf8(static_cast<const uint16_t*>(p), static_cast<size_t>(bytes / 2));
        memory.AEGP_UnlockMemHandle(mem);
    }
    memory.AEGP_FreeMemHandle(mem);
    return out;
}

std::string layer_footage_path(SPBasicSuite* basic, AEGP_LayerH layer, int32_t frame) {
    if (basic == nullptr || layer == nullptr) return std::string();
    SuiteRef<AEGP_LayerSuite8> layers(basic, kSuiteLayer, kSuiteLayerSourceVersion);
    SuiteRef<AEGP_ItemSuite9> items(basic, kSuiteItem, kSuiteItemVersion);
    SuiteRef<AEGP_FootageSuite5> footage(basic, kSuiteFootage, kSuiteFootageVersion);
    SuiteRef<AEGP_MemorySuite1> memory(basic, kSuiteMemory, kSuiteMemoryVersion);
    if (!layers || !items || !footage || !memory) return std::string();
    AEGP_ItemH item = nullptr;
    int32_t type = 0;
    AEGP_FootageH foot = nullptr;
    AEGP_MemHandle mem = nullptr;
    // Each call uses the handle the one before it filled in, so the order is fixed and || stops at
    // the first failure.
    if (layers->AEGP_GetLayerSourceItem(layer, &item) != kErrNone || item == nullptr ||
        items->AEGP_GetItemType(item, &type) != kErrNone || type != AEGP_ItemType_FOOTAGE ||
        footage->AEGP_GetMainFootageFromItem(item, &foot) != kErrNone || foot == nullptr ||
        footage->AEGP_GetFootagePath(g_aegp_plugin_id, foot, frame, 0, &mem) != kErrNone || mem == nullptr) {
        return std::string();
    }
    return take_utf16_path(*memory.get(), mem);
}

std::string ae_effect_layer_source_path(PF_InData* in_data) {
    if (in_data == nullptr || in_data->pica_basicP == nullptr || g_aegp_plugin_id == 0) return std::string();
    AEGP_LayerH layer = nullptr;
    {
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(in_data, kSuitePFInterface, kSuitePFInterfaceVersion);
        if (!pfi || pfi->AEGP_GetEffectLayer(in_data->effect_ref, &layer) != kErrNone) return std::string();
    }
    return layer_footage_path(in_data->pica_basicP, layer, 0);
}

std::string ae_layer_param_source_path(PF_InData* in_data, const std::string& id) {
    const int32_t index = param_host_index(id);
    if (in_data == nullptr || in_data->pica_basicP == nullptr || g_aegp_plugin_id == 0 || index < 0) {
        return std::string();
    }
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in_data, kSuitePFInterface, kSuitePFInterfaceVersion);
    SuiteRef<AEGP_StreamSuite5> streams(in_data, kSuiteStream, kSuiteStreamVersion);
    SuiteRef<AEGP_LayerSuite8> layers(in_data, kSuiteLayer, kSuiteLayerVersion);
    SuiteRef<AEGP_EffectSuite4> effects(in_data, kSuiteEffect, kSuiteEffectVersion);
    if (!pfi || !streams || !layers) return std::string();
    AEGP_EffectRefH effect = nullptr;
    if (pfi->AEGP_GetNewEffectForEffect(g_aegp_plugin_id, in_data->effect_ref, &effect) != kErrNone || effect == nullptr) {
        return std::string();
    }
    int32_t layer_id = 0;
    AEGP_StreamRefH stream = nullptr;
    if (streams->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect, index, &stream) == kErrNone && stream != nullptr) {
        // A zero scale becomes 1 to keep the denominator valid; a time of 48 at scale 24 is read
        // as 2 seconds of layer time.
        const A_Time t{in_data->current_time, in_data->time_scale == 0 ? 1u : in_data->time_scale};
        AEGP_StreamValue2 v{};
        if (streams->AEGP_GetNewStreamValue(g_aegp_plugin_id, stream, AEGP_LTimeMode_LayerTime, &t, 0, &v) == kErrNone) {
            // 0 means no layer, the same as a failed read; the id is copied before the value is
            // disposed.
            layer_id = v.val.layer_id;
            streams->AEGP_DisposeStreamValue(&v);
        }
        streams->AEGP_DisposeStream(stream);
    }
    std::string path;
    AEGP_LayerH own = nullptr, target = nullptr;
    AEGP_CompH comp = nullptr;
    // A layer id has meaning inside one composition, so the lookup goes from the effect's own
    // layer to its parent composition and from there to the target.
    if (layer_id != 0 && pfi->AEGP_GetEffectLayer(in_data->effect_ref, &own) == kErrNone && own != nullptr &&
        layers->AEGP_GetLayerParentComp(own, &comp) == kErrNone && comp != nullptr &&
        layers->AEGP_GetLayerFromLayerID != nullptr &&
        layers->AEGP_GetLayerFromLayerID(comp, layer_id, &target) == kErrNone && target != nullptr) {
        path = layer_footage_path(in_data->pica_basicP, target, 0);
    }
    if (effects) effects->AEGP_DisposeEffect(effect);
    return path;
}

}  // namespace ae
}  // namespace hostweave

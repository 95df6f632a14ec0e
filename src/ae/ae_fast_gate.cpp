/*
 * Walks from an effect reference to its layer, source item, footage and first file path, and
 * reports in a FastAnalyzeGate whether that file may be read directly. CheckFastAnalyzeGate runs
 * run_checks, where the later steps need handles found by earlier ones, so the order matters. A
 * refused condition sets a reason and returns; a missing suite or call throws SuiteMissing, which
 * the outer function turns into a refusal.
 */
#include "src/ae/ae_fast_gate.h"

#include "src/ae/ae_footage.h"
#include "src/ae/ae_state.h"

namespace hostweave {
namespace ae {

namespace {

// A suite the host cannot give, or one without the call the check needs.
struct SuiteMissing {};

template <class Suite>
const Suite& need(const SuiteRef<Suite>& ref) {
    if (!ref) throw SuiteMissing{};
    return *ref;
}

// Chosen for the function pointer in calls such as need(need(pfi).AEGP_GetEffectLayer): the inner
// need yields the suite, this one rejects a null entry before it is called.
template <class Fn>
Fn need(Fn fn) {
    if (fn == nullptr) throw SuiteMissing{};
    return fn;
}

// The steps in order; the first failure names itself and ends the check.
void run_checks(PF_InData* in, kx2::FastAnalyzeGate& g) {
    if (in == nullptr || in->pica_basicP == nullptr || in->effect_ref == nullptr) {
        g.reason = "no AE effect context";
        return;
    }
    SPBasicSuite* basic = in->pica_basicP;
    AEGP_LayerH layer = nullptr;
    {
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(basic, kSuitePFInterface, kSuitePFInterfaceVersion);
        if (need(need(pfi).AEGP_GetEffectLayer)(in->effect_ref, &layer) != kErrNone || layer == nullptr) {
            g.reason = "cannot resolve own layer";
            return;
        }
    }
    {
        SuiteRef<AEGP_EffectSuite4> effects(basic, kSuiteEffect, kSuiteEffectVersion);
        int32_t count = 0;
        if (need(need(effects).AEGP_GetLayerNumEffects)(layer, &count) != kErrNone) {
            g.reason = "cannot read layer effect count";
            return;
        }
        // The count includes this effect, so 1 means alone and 2 already refuses.
        g.alone_on_layer = count == 1;
        if (!g.alone_on_layer) {
            g.reason = "other effects are on this layer (fast path only supports Kadrix2 alone on its layer)";
            return;
        }
    }
    {
        SuiteRef<AEGP_LayerSuite8> layers(basic, kSuiteLayer, kSuiteLayerMatteVersion);
        AEGP_LayerH matte = nullptr;
        if (need(need(layers).AEGP_GetTrackMatteLayer)(layer, &matte) != kErrNone) {
            g.reason = "cannot query track matte";
            return;
        }
        // A null matte after a successful call is the answer wanted; a failed call was sorted out
        // above, so it cannot pass for no matte.
        g.no_track_matte = matte == nullptr;
        if (!g.no_track_matte) {
            g.reason = "layer uses a track matte";
            return;
        }
    }
    AEGP_ItemH item = nullptr;
    {
        SuiteRef<AEGP_LayerSuite8> layers(basic, kSuiteLayer, kSuiteLayerVersion);
        if (need(need(layers).AEGP_GetLayerSourceItem)(layer, &item) != kErrNone || item == nullptr) {
            g.reason = "cannot resolve source item";
            return;
        }
    }
    {
        SuiteRef<AEGP_ItemSuite9> items(basic, kSuiteItem, kSuiteItemVersion);
        int32_t type = 0;
        if (need(need(items).AEGP_GetItemType)(item, &type) != kErrNone || type != AEGP_ItemType_FOOTAGE) {
            g.reason = "layer source is not a footage item (precomp?)";
            return;
        }
    }
    SuiteRef<AEGP_FootageSuite5> footage(basic, kSuiteFootage, kSuiteFootageVersion);
    const AEGP_FootageSuite5& fs = need(footage);
    AEGP_FootageH foot = nullptr;
    if (need(fs.AEGP_GetMainFootageFromItem)(item, &foot) != kErrNone || foot == nullptr) {
        g.reason = "cannot resolve footage handle";
        return;
    }
    int32_t signature = AEGP_FootageSignature_NONE;
    if (need(fs.AEGP_GetFootageSignature)(foot, &signature) != kErrNone) {
        g.reason = "cannot query footage signature";
        return;
    }
    // Solids are footage items too and pass the type test above, so the signature has to turn them
    // away.
    if (signature == AEGP_FootageSignature_SOLID || signature == AEGP_FootageSignature_NONE) {
        g.reason = "footage source is a solid or missing/placeholder file";
        return;
    }
    SuiteRef<AEGP_MemorySuite1> memory(basic, kSuiteMemory, kSuiteMemoryVersion);
    const AEGP_MemorySuite1& ms = need(memory);
    // Tested before a path handle exists: a throw after that would leave the handle unfreed, and
    // take_utf16_path calls lock and free without a null check.
    if (ms.AEGP_LockMemHandle == nullptr || ms.AEGP_UnlockMemHandle == nullptr || ms.AEGP_FreeMemHandle == nullptr)
        throw SuiteMissing{};
    AEGP_MemHandle mem = nullptr;
    const PF_Err err = need(fs.AEGP_GetFootagePath)(g_aegp_plugin_id, foot, 0, 0, &mem);
    if (err != kErrNone || mem == nullptr) {
        // take_utf16_path is not reached here, so a handle that came along with an error is freed
        // on the spot.
        if (mem != nullptr) ms.AEGP_FreeMemHandle(mem);
        g.reason = "cannot resolve footage path";
        return;
    }
    // Frees mem whether or not the conversion works, so mem must not be used below.
    g.footage_path = take_utf16_path(ms, mem);
    if (g.footage_path.empty()) {
        g.reason = "footage path resolved empty";
        return;
    }
    g.footage_path_ok = true;
    g.ok = true;
    g.reason = "ok";
}

}  // namespace

kx2::FastAnalyzeGate CheckFastAnalyzeGate(void* host_in) {
    kx2::FastAnalyzeGate g;
    try {
        run_checks(static_cast<PF_InData*>(host_in), g);
    } catch (...) {
        // What was learnt before the missing suite stands; the path is not taken.
        g.ok = false;
        g.reason = "AEGP suite error";
    }
    return g;
}

}  // namespace ae
}  // namespace hostweave

// Capturing the masks of a host layer as plain outlines (see
// src/layer_masks.h): mode, invert, opacity, feather, expansion and the
// outline flattened into eight points per segment, in source pixels.
#include "src/ae/ae_layer_masks.h"

#include <cmath>

#include "src/ae/ae_state.h"

namespace hostweave {
namespace ae {

namespace {

// Holds the suites that reading a mask needs, so one object can be passed around and all are
// released together when it goes out of scope. Call ok() before using any of them.
struct MaskSuites {
    explicit MaskSuites(PF_InData* in)
        : layers(in, kSuiteLayer, kSuiteLayerVersion),
          items(in, kSuiteItem, kSuiteItemVersion),
          masks(in, kSuiteLayerMask, kSuiteLayerMaskVersion),
          outlines(in, kSuiteMaskOutline, kSuiteMaskOutlineVersion),
          streams(in, kSuiteStream, kSuiteStreamVersion) {}
    // The mask stream function is tested by itself as well, because the suite can be present while
    // this entry is null.
    bool ok() const { return layers && items && masks && outlines && streams && streams->AEGP_GetNewMaskStream; }
    SuiteRef<AEGP_LayerSuite8> layers;
    SuiteRef<AEGP_ItemSuite9> items;
    SuiteRef<AEGP_LayerMaskSuite6> masks;
    SuiteRef<AEGP_MaskOutlineSuite3> outlines;
    SuiteRef<AEGP_StreamSuite5> streams;
};

A_Time capture_time(const PF_InData* in, double seconds) {
    const uint32_t scale = in->time_scale == 0 ? 1u : in->time_scale;
    // For times from zero up this rounds to the nearest tick: 1.02 seconds at scale 30 is 30.6,
    // plus 0.5 is 31.1, cut to 31. A result outside the 32-bit range, or one that is not a number,
    // becomes time 0.
    const double v = std::trunc(seconds * scale + 0.5);
    const int32_t value = v > -2147483648.0 && v < 2147483647.0 ? static_cast<int32_t>(v) : 0;
    return A_Time{value, scale};
}

// Leaves out untouched when the stream or its value cannot be read, so the caller's starting value
// acts as the default. The stream is disposed in both cases once it was obtained, the value only
// when it was read.
void read_mask_stream_1d(const MaskSuites& s, AEGP_MaskRefH mask, int32_t which, const A_Time& t, float& out) {
    AEGP_StreamRefH st = nullptr;
    if (s.streams->AEGP_GetNewMaskStream(0, mask, which, &st) != kErrNone || st == nullptr) return;
    AEGP_StreamValue2 v{};
    if (s.streams->AEGP_GetNewStreamValue(0, st, AEGP_LTimeMode_LayerTime, &t, 0, &v) == kErrNone) {
        out = static_cast<float>(v.val.one_d);
        s.streams->AEGP_DisposeStreamValue(&v);
    }
    s.streams->AEGP_DisposeStream(st);
}

// Builds the outlines in a local list and writes to set only at the very end, so a false return
// leaves the caller's set unchanged. False means that no usable mask was found, not only that a
// host call failed.
bool extract_masks_on_layer(const MaskSuites& s, AEGP_LayerH layer, const A_Time& t, int source_id,
                            devedu::PerSourceMaskSet& set) {
    int32_t w = 0, h = 0;
    AEGP_ItemH item = nullptr;
    if (s.layers->AEGP_GetLayerSourceItem(layer, &item) == kErrNone && item != nullptr &&
        s.items->AEGP_GetItemDimensions(item, &w, &h) != kErrNone) {
        // Unknown dimensions do not stop the capture; the masks are then stored with a size of 0
        // by 0.
        w = h = 0;
    }
    int32_t n = 0;
    if (s.masks->AEGP_GetLayerNumMasks(layer, &n) != kErrNone || n <= 0) return false;
    std::vector<devedu::MaskOutlineSnapshot> kept;
    for (int32_t i = 0; i < n; ++i) {
        AEGP_MaskRefH mask = nullptr;
        if (s.masks->AEGP_GetLayerMaskByIndex(layer, i, &mask) != kErrNone || mask == nullptr) continue;
        int32_t mode = 0;
        s.masks->AEGP_GetMaskMode(mask, &mode);
        // Mode 0 means the mask is switched off. Its reference still has to be disposed before
        // moving on, since the disposal at the end of the loop is skipped.
        if (mode == 0) {
            s.masks->AEGP_DisposeMask(mask);
            continue;
        }
        uint8_t inverted = 0;
        s.masks->AEGP_GetMaskInvert(mask, &inverted);
        // These defaults hold when a stream cannot be read: fully opaque, no feather and no
        // expansion.
        float opacity = 100.f, feather = 0.f, expansion = 0.f;
        read_mask_stream_1d(s, mask, AEGP_MaskStream_OPACITY, t, opacity);
        read_mask_stream_1d(s, mask, AEGP_MaskStream_FEATHER, t, feather);
        read_mask_stream_1d(s, mask, AEGP_MaskStream_EXPANSION, t, expansion);
        AEGP_StreamRefH st = nullptr;
        if (s.streams->AEGP_GetNewMaskStream(0, mask, AEGP_MaskStream_OUTLINE, &st) == kErrNone && st != nullptr) {
            AEGP_StreamValue2 v{};
            if (s.streams->AEGP_GetNewStreamValue(0, st, AEGP_LTimeMode_LayerTime, &t, 0, &v) == kErrNone) {
                int32_t segments = 0;
                if (s.outlines->AEGP_GetMaskOutlineNumSegments(v.val.mask, &segments) != kErrNone) segments = 0;
                devedu::MaskOutlineSnapshot snap;
                snap.mode = mode;
                snap.inverted = inverted ? 1 : 0;
                // The host gives opacity in percent and the snapshot stores a fraction, so 50
                // becomes 0.5.
                snap.opacity = opacity * 0.01f;
                snap.feather = feather;
                snap.expansion = expansion;
                if (segments > 0) {
                    snap.xs.reserve(static_cast<size_t>(segments) * 8);
                    snap.ys.reserve(static_cast<size_t>(segments) * 8);
                }
                for (int32_t j = 0; j < segments; ++j) {
                    AEGP_MaskVertex a{}, b{};
                    // A segment runs from vertex j to j + 1, so 4 segments read vertices 0 to 4.
                    // If either end cannot be read, only that segment is left out and the rest of
                    // the mask is kept.
                    if (s.outlines->AEGP_GetMaskOutlineVertexInfo(v.val.mask, j, &a) != kErrNone ||
                        s.outlines->AEGP_GetMaskOutlineVertexInfo(v.val.mask, j + 1, &b) != kErrNone) {
                        continue;
                    }
                    const double p0[2] = {a.x, a.y};
                    // Tangents are offsets from their vertex, while the curve needs absolute
                    // control points: a vertex at (100, 50) with an outgoing tangent of (20, 0)
                    // gives (120, 50).
                    const double p1[2] = {a.x + a.tan_out_x, a.y + a.tan_out_y};
                    const double p2[2] = {b.x + b.tan_in_x, b.y + b.tan_in_y};
                    const double p3[2] = {b.x, b.y};
                    devedu::flatten_segment(p0, p1, p2, p3, snap.xs, snap.ys);
                }
                snap.count = static_cast<int32_t>(snap.xs.size());
                // Fewer than three points enclose no area, so such an outline is dropped. The
                // value, the stream and the mask are disposed either way.
                if (snap.count > 2) kept.push_back(std::move(snap));
                s.streams->AEGP_DisposeStreamValue(&v);
            }
            s.streams->AEGP_DisposeStream(st);
        }
        s.masks->AEGP_DisposeMask(mask);
    }
    if (kept.empty()) return false;
    set.source_id = source_id;
    set.width = w;
    set.height = h;
    set.masks = std::move(kept);
    return true;
}

// Captures the masks of the layer that carries the effect, under source id 0. Any exception turns
// into false, so the caller of the hook has to handle only one kind of failure.
bool capture_effect_layer(void* host_in, double seconds, devedu::PerSourceMaskSet& set) {
    auto* in = static_cast<PF_InData*>(host_in);
    if (in == nullptr || in->pica_basicP == nullptr || in->effect_ref == nullptr) return false;
    try {
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
        AEGP_LayerH layer = nullptr;
        if (!pfi || pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != kErrNone || layer == nullptr) return false;
        MaskSuites s(in);
        return s.ok() && extract_masks_on_layer(s, layer, capture_time(in, seconds), 0, set);
    } catch (...) {
        return false;
    }
}

bool capture_layer_param(void* host_in, int param_index, int source_id, double seconds, devedu::PerSourceMaskSet& set) {
    auto* in = static_cast<PF_InData*>(host_in);
    // Index 0 is the effect's own input, which capture_effect_layer covers, so only indices from 1
    // up are accepted.
    if (in == nullptr || in->pica_basicP == nullptr || param_index <= 0 || in->effect_ref == nullptr) return false;
    try {
        const A_Time t = capture_time(in, seconds);
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
        SuiteRef<AEGP_EffectSuite4> effects(in, kSuiteEffect, kSuiteEffectVersion);
        MaskSuites s(in);
        if (!pfi || !s.ok()) return false;
        AEGP_EffectRefH effect = nullptr;
        if (pfi->AEGP_GetNewEffectForEffect(0, in->effect_ref, &effect) != kErrNone || effect == nullptr) return false;
        AEGP_LayerH chosen = nullptr;
        AEGP_StreamRefH st = nullptr;
        if (s.streams->AEGP_GetNewEffectStreamByIndex(0, effect, param_index, &st) == kErrNone && st != nullptr) {
            AEGP_StreamValue2 v{};
            if (s.streams->AEGP_GetNewStreamValue(0, st, AEGP_LTimeMode_LayerTime, &t, 0, &v) == kErrNone) {
                const int32_t id = v.val.layer_id;
                AEGP_LayerH own = nullptr;
                AEGP_CompH comp = nullptr;
                // The stream holds a layer id, not a handle, and 0 means that no layer is
                // selected. The id is looked up in the composition of the effect's own layer. As
                // soon as one step fails the chain stops, chosen stays null and the function
                // returns false after its disposals.
                if (id != 0 && pfi->AEGP_GetEffectLayer(in->effect_ref, &own) == kErrNone && own != nullptr &&
                    s.layers->AEGP_GetLayerParentComp(own, &comp) == kErrNone && comp != nullptr &&
                    s.layers->AEGP_GetLayerFromLayerID(comp, id, &chosen) != kErrNone) {
                    chosen = nullptr;
                }
                s.streams->AEGP_DisposeStreamValue(&v);
            }
            s.streams->AEGP_DisposeStream(st);
        }
        if (effects) effects->AEGP_DisposeEffect(effect);
        return chosen != nullptr && extract_masks_on_layer(s, chosen, t, source_id, set);
    } catch (...) {
        return false;
    }
}

}  // namespace

// Called from InstallHostServices inside its once-only block. The hooks are free functions without
// state, so nothing has to be kept alive for them.
void InstallMaskCapture() {
    devedu::MaskCaptureHooks hooks;
    hooks.effect_layer = &capture_effect_layer;
    hooks.layer_param = &capture_layer_param;
    devedu::set_mask_capture_hooks(hooks);
}

}  // namespace ae
}  // namespace hostweave

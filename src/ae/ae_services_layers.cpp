// Host services that make layers in a composition and set their transform
// streams, keys, light properties, tags and expressions.
#include <cmath>
#include <cstring>
#include <vector>

#include "src/ae/ae_keys.h"
#include "src/ae/ae_services.h"
#include "src/ae/ae_text.h"

namespace hostweave {
namespace ae {
namespace host {

namespace {

// Creates null, camera, light and solid layers in a composition and edits them through short-lived
// stream references. The makers return a layer handle, or null on failure, and the setters take
// that handle. A stream edit maps a name to a stream kind, obtains a new reference, writes through
// it and disposes of it. Times are whole ticks over the record's time scale, with 0 replaced by 1
// so that no host time has a zero denominator. Tags are kept as marker comments on the layer, and
// the lookup searches for those same comments.
uint32_t scale_of(const PF_InData* in) { return in->time_scale == 0 ? 1u : in->time_scale; }

// Layer stream of an expression target, or -1.
int32_t expression_stream_kind(const std::string& name) {
    // This list differs from transform_stream_kind: it has the three single-axis rotations but no
    // zoom, so an expression aimed at zoom is refused.
    if (name == "position") return AEGP_LayerStream_POSITION;
    if (name == "scale") return AEGP_LayerStream_SCALE;
    if (name == "orientation") return AEGP_LayerStream_ORIENTATION;
    if (name == "rotateX") return AEGP_LayerStream_ROTATE_X;
    if (name == "rotateY") return AEGP_LayerStream_ROTATE_Y;
    if (name == "rotateZ") return AEGP_LayerStream_ROTATE_Z;
    return -1;
}

// Three components fill the vector member of the value union; any other count reads just the first
// number into the scalar member. Callers check the count and make sure the array is long enough.
AEGP_StreamValue2 stream_value(const double* values, int components) {
    AEGP_StreamValue2 v{};
    if (components == 3) {
        v.val.three_d.x = values[0];
        v.val.three_d.y = values[1];
        v.val.three_d.z = values[2];
    } else {
        v.val.one_d = values[0];
    }
    return v;
}

// Writes one constant value to a layer stream. The caller must already have checked that
// AEGP_GetNewLayerStream is present, because it is called here without a test.
bool set_stream(PF_InData* in, const AEGP_StreamSuite5& streams, AEGP_LayerH layer, int32_t which,
                AEGP_StreamValue2 v) {
    AEGP_StreamRefH s = nullptr;
    if (streams.AEGP_GetNewLayerStream(g_aegp_plugin_id, layer, which, &s) != kErrNone || s == nullptr) return false;
    // The value record names the stream it belongs to. It arrives by value, so the caller's copy
    // stays unchanged.
    v.streamH = s;
    const bool ok = streams.AEGP_SetStreamValue(g_aegp_plugin_id, s, &v) == kErrNone;
    // The reference was made by this function and is given back whether or not the write
    // succeeded.
    streams.AEGP_DisposeStream(s);
    return ok;
}

// Centre of the composition for new cameras and lights.
A_FloatPoint comp_centre(PF_InData* in, const AEGP_CompSuite11& comps, AEGP_CompH comp) {
    // Used when the composition's size cannot be read: 1920 by 1080 gives the centre (960, 540). A
    // composition of 1280 by 720 gives (640, 360).
    int32_t w = 1920, h = 1080;
    AEGP_ItemH item = nullptr;
    if (comps.AEGP_GetItemFromComp(comp, &item) != kErrNone || item == nullptr) return A_FloatPoint{960.0, 540.0};
    SuiteRef<AEGP_ItemSuite9> items(in, kSuiteItem, kSuiteItemVersion);
    if (!items) return A_FloatPoint{960.0, 540.0};
    if (items->AEGP_GetItemDimensions(item, &w, &h) != kErrNone) {
        // Set again because a failed call may have changed one or both of the numbers.
        w = 1920;
        h = 1080;
    }
    return A_FloatPoint{w * 0.5, h * 0.5};
}

// Shared steps for cameras and lights, which the host creates at a given centre point. The
// callback receives the suite, the UTF-16 name, the centre and the place for the new handle; any
// error from it becomes a null layer. The name buffer lives until the callback has returned, so
// the callback must not keep the pointer.
template <class Create>
AEGP_LayerH create_at_centre(PF_InData* in, AEGP_CompH comp, const std::string& name, Create&& create) {
    if (!service_guards(in) || comp == nullptr) return nullptr;
    SuiteRef<AEGP_CompSuite11> comps(in, kSuiteComp, kSuiteCompVersion);
    if (!comps) return nullptr;
    const A_FloatPoint centre = comp_centre(in, *comps, comp);
    const std::vector<uint16_t> text = ae_utf8_to_utf16(name);
    AEGP_LayerH layer = nullptr;
    if (create(*comps, text.data(), centre, &layer) != kErrNone) return nullptr;
    return layer;
}

// Returns a marker's comment as UTF-8. An empty result can mean either no comment or a failed
// read, which is enough for the tag search because a wanted tag always has its prefix.
std::string marker_text(SPBasicSuite* basic, const AEGP_MarkerSuite3& markers, AEGP_MarkerValP marker) {
    AEGP_MemHandle mem = nullptr;
    if (markers.AEGP_GetMarkerString(g_aegp_plugin_id, marker, AEGP_MarkerString_COMMENT, &mem) != kErrNone ||
        mem == nullptr) {
        return std::string();
    }
    SuiteRef<AEGP_MemorySuite1> memory(basic, kSuiteMemory, kSuiteMemoryVersion);
    if (!memory) return std::string();
    std::string out;
    void* p = nullptr;
    if (memory->AEGP_LockMemHandle(mem, &p) == kErrNone && p != nullptr) {
        const auto* units = static_cast<const uint16_t*>(p);
        // Counts 16-bit units up to the terminating zero, not characters, which is the length the
        // converter is given.
        size_t n = 0;
        while (units[n] != 0) ++n;
        out = ae_utf16_to_utf8(units, n);
        // The conversion above made its own copy, so the memory can now be unlocked and then
        // freed.
        memory->AEGP_UnlockMemHandle(mem);
    }
    memory->AEGP_FreeMemHandle(mem);
    return out;
}

}  // namespace

// Goes from the effect to its layer and from there to the composition holding it. The makers below
// accept the result directly, since they turn a null composition into a null layer.
AEGP_CompH effect_parent_comp(PF_InData* in) {
    if (!service_guards(in)) return nullptr;
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
    SuiteRef<AEGP_LayerSuite8> layers(in, kSuiteLayer, kSuiteLayerServicesVersion);
    AEGP_LayerH layer = nullptr;
    AEGP_CompH comp = nullptr;
    if (!pfi || !layers || pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != kErrNone || layer == nullptr ||
        layers->AEGP_GetLayerParentComp(layer, &comp) != kErrNone) {
        return nullptr;
    }
    return comp;
}

AEGP_LayerH create_null_layer(PF_InData* in, AEGP_CompH comp, const std::string& name) {
    if (!service_guards(in) || comp == nullptr) return nullptr;
    SuiteRef<AEGP_CompSuite11> comps(in, kSuiteComp, kSuiteCompVersion);
    if (!comps || comps->AEGP_CreateNullInComp == nullptr) return nullptr;
    const std::vector<uint16_t> text = ae_utf8_to_utf16(name);
    AEGP_LayerH layer = nullptr;
    // The null argument after the composition leaves the duration for the host to choose.
    if (comps->AEGP_CreateNullInComp(text.data(), comp, nullptr, &layer) != kErrNone) return nullptr;
    return layer;
}

AEGP_LayerH create_camera_layer(PF_InData* in, AEGP_CompH comp, const std::string& name) {
    AEGP_LayerH layer = create_at_centre(
        in, comp, name, [&](const AEGP_CompSuite11& comps, const uint16_t* text, A_FloatPoint c, AEGP_LayerH* out) {
            // A missing entry point is turned into an error code, so create_at_centre handles it
            // like a host refusal and returns null.
            return comps.AEGP_CreateCameraInComp != nullptr ? comps.AEGP_CreateCameraInComp(text, c, comp, out)
                                                            : kErrMissingSuite;
        });
    if (layer != nullptr) {
        SuiteRef<AEGP_LayerSuite8> layers(in, kSuiteLayer, kSuiteLayerServicesVersion);
        if (layers && layers->AEGP_SetLayerFlag != nullptr) {
            // A new camera turns itself towards its point of interest, which would combine with an
            // orientation set later. Clearing the flag leaves the camera's direction to its own
            // transform. If the flag cannot be cleared, the layer is still returned.
            layers->AEGP_SetLayerFlag(layer, AEGP_LayerFlag_LOOK_AT_POI, 0);
        }
    }
    return layer;
}

// The light comes with the host's default settings; set_light_props gives it a type, colour and
// intensity afterwards.
AEGP_LayerH create_light_layer(PF_InData* in, AEGP_CompH comp, const std::string& name) {
    return create_at_centre(
        in, comp, name, [&](const AEGP_CompSuite11& comps, const uint16_t* text, A_FloatPoint c, AEGP_LayerH* out) {
            return comps.AEGP_CreateLightInComp != nullptr ? comps.AEGP_CreateLightInComp(text, c, comp, out)
                                                           : kErrMissingSuite;
        });
}

AEGP_LayerH create_solid_layer(PF_InData* in, AEGP_CompH comp, const std::string& name, int32_t width,
                               int32_t height) {
    // Zero or negative sizes are refused here, before any suite is acquired.
    if (!service_guards(in) || comp == nullptr || width <= 0 || height <= 0) return nullptr;
    SuiteRef<AEGP_CompSuite11> comps(in, kSuiteComp, kSuiteCompVersion);
    if (!comps || comps->AEGP_CreateSolidInComp == nullptr) return nullptr;
    const std::vector<uint16_t> text = ae_utf8_to_utf16(name);
    // Alpha comes first in this record, so this is an opaque mid grey.
    const AEGP_ColorVal grey{1.0, 0.5, 0.5, 0.5};
    AEGP_LayerH layer = nullptr;
    if (comps->AEGP_CreateSolidInComp(text.data(), width, height, &grey, comp, nullptr, &layer) != kErrNone) {
        return nullptr;
    }
    return layer;
}

// Turn this on for a null or solid before setting its orientation or depth, as After Effects gives
// those to 3D layers alone.
bool set_layer_3d(PF_InData* in, AEGP_LayerH layer, bool on) {
    if (!service_guards(in) || layer == nullptr) return false;
    SuiteRef<AEGP_LayerSuite8> layers(in, kSuiteLayer, kSuiteLayerServicesVersion);
    return layers && layers->AEGP_SetLayerFlag != nullptr &&
           layers->AEGP_SetLayerFlag(layer, AEGP_LayerFlag_LAYER_IS_3D, on ? 1 : 0) == kErrNone;
}

// Names must match exactly: "Position" with a capital gives -1, which makes set_layer_transform
// and keyframe_layer_stream return false.
int32_t transform_stream_kind(const std::string& name) {
    if (name == "position") return AEGP_LayerStream_POSITION;
    if (name == "scale") return AEGP_LayerStream_SCALE;
    if (name == "orientation") return AEGP_LayerStream_ORIENTATION;
    if (name == "zoom") return AEGP_LayerStream_ZOOM;
    return -1;
}

// Sets a constant value without adding keys. The component count has to suit the stream: zoom is a
// single number, while position, scale and orientation take three. The count is checked against 1
// and 3 but not against the stream's kind.
bool set_layer_transform(PF_InData* in, AEGP_LayerH layer, const std::string& stream, const double* values,
                         int components) {
    const int32_t kind = transform_stream_kind(stream);
    if (kind < 0 || !service_guards(in) || layer == nullptr || values == nullptr || (components != 1 && components != 3)) {
        return false;
    }
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    return streams && streams->AEGP_GetNewLayerStream != nullptr &&
           set_stream(in, *streams, layer, kind, stream_value(values, components));
}

// Times are in seconds, one per key, and values are packed key after key. Four keys of three
// components therefore need 4 times and 12 values.
bool keyframe_layer_stream(PF_InData* in, AEGP_LayerH layer, const std::string& stream, const double* times,
                           const double* values, int count, int components) {
    if ((components != 1 && components != 3) || count <= 0 || values == nullptr || times == nullptr ||
        layer == nullptr || !service_guards(in)) {
        return false;
    }
    const int32_t kind = transform_stream_kind(stream);
    if (kind < 0) return false;
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    SuiteRef<AEGP_KeyframeSuite4> keys(in, kSuiteKeyframe, kSuiteKeyframeVersion);
    if (!streams || !keys || streams->AEGP_GetNewLayerStream == nullptr) return false;
    AEGP_StreamRefH s = nullptr;
    if (streams->AEGP_GetNewLayerStream(g_aegp_plugin_id, layer, kind, &s) != kErrNone || s == nullptr) return false;
    const uint32_t scale = scale_of(in);
    std::vector<NewKey> new_keys;
    new_keys.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Seconds become the nearest whole tick: at a scale of 24, 1.001 s is 24.024 and is stored
        // as tick 24.
        const double v = std::round(times[i] * scale);
        // Written as a negated test so that NaN, which fails both comparisons, is dropped too. The
        // range check must precede the cast, since converting a double outside the int32 range is
        // undefined. At a scale of 30000 the limit is about 71582 seconds. A dropped key does not
        // stop the others.
        if (!(v > -2147483648.0 && v < 2147483647.0)) continue;
        // Key i starts at i times components, so with three components key 2 uses values 6 to 8.
        // The index is widened before multiplying to keep a large product from overflowing an int.
        new_keys.push_back(NewKey{A_Time{static_cast<int32_t>(v), scale},
                                  stream_value(values + static_cast<ptrdiff_t>(i) * components, components)});
    }
    // A negative result means failure. The stream reference has to stay open until the replacement
    // is done.
    const bool ok = replace_stream_keys(*keys.get(), s, new_keys) >= 0;
    streams->AEGP_DisposeStream(s);
    return ok;
}

// The result depends on the light type alone. Colour, intensity and cone are then attempted one by
// one, and a refusal of one neither stops the rest nor changes the result.
bool set_light_props(PF_InData* in, AEGP_LayerH layer, const std::string& type, double r, double g, double b,
                     double intensity, double cone_angle, double cone_feather) {
    if (!service_guards(in) || layer == nullptr) return false;
    SuiteRef<AEGP_LightSuite3> lights(in, kSuiteLight, kSuiteLightVersion);
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    if (!lights || lights->AEGP_SetLightType == nullptr) return false;
    // The comparison is exact, so an empty, lower-case or unknown type ends up as 2, the same as
    // any other name besides SUN and SPOT.
    const int32_t host_type = type == "SUN" ? 0 : type == "SPOT" ? 1 : 2;
    if (lights->AEGP_SetLightType(layer, host_type) != kErrNone) return false;
    if (streams && streams->AEGP_GetNewLayerStream != nullptr) {
        AEGP_StreamValue2 colour{};
        colour.val.color = AEGP_ColorVal{1.0, r, g, b};
        set_stream(in, *streams, layer, AEGP_LayerStream_LIGHT_COLOR, colour);
        set_stream(in, *streams, layer, AEGP_LayerStream_LIGHT_INTENSITY, stream_value(&intensity, 1));
        // Cone streams belong to spot lights, which is also why the type is set before any stream
        // is opened.
        if (type == "SPOT") {
            set_stream(in, *streams, layer, AEGP_LayerStream_CONE_ANGLE, stream_value(&cone_angle, 1));
            set_stream(in, *streams, layer, AEGP_LayerStream_CONE_FEATHER, stream_value(&cone_feather, 1));
        }
    }
    return true;
}

// Stores the tag on the layer itself as the comment of a marker, where find_layer_by_lc_tag can
// read it back.
bool set_layer_lc_tag(PF_InData* in, AEGP_LayerH layer, const std::string& tag) {
    if (!service_guards(in) || layer == nullptr) return false;
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    SuiteRef<AEGP_KeyframeSuite4> keys(in, kSuiteKeyframe, kSuiteKeyframeVersion);
    SuiteRef<AEGP_MarkerSuite3> markers(in, kSuiteMarker, kSuiteMarkerVersion);
    if (!streams || !keys || !markers || streams->AEGP_GetNewLayerStream == nullptr ||
        keys->AEGP_InsertKeyframe == nullptr) {
        return false;
    }
    AEGP_StreamRefH s = nullptr;
    if (streams->AEGP_GetNewLayerStream(g_aegp_plugin_id, layer, AEGP_LayerStream_MARKER, &s) != kErrNone ||
        s == nullptr) {
        return false;
    }
    bool ok = false;
    AEGP_MarkerValP marker = nullptr;
    if (markers->AEGP_NewMarker(&marker) == kErrNone && marker != nullptr) {
        // The prefix sets these markers apart from ordinary ones and must stay the same as in the
        // search.
        const std::vector<uint16_t> text = ae_utf8_to_utf16("lc:" + tag);
        markers->AEGP_SetMarkerString(marker, AEGP_MarkerString_COMMENT, text.data(),
                                      static_cast<int32_t>(text.size() - 1));
        // The marker sits at composition time 0, whatever the current time is.
        const A_Time t0{0, scale_of(in)};
        int32_t index = -1;
        // The insert reports the index of the new key, which the value call below needs to address
        // it.
        if (keys->AEGP_InsertKeyframe(s, AEGP_LTimeMode_CompTime, &t0, &index) == kErrNone) {
            ok = true;
            AEGP_StreamValue2 v{};
            v.streamH = s;
            v.val.markerP = marker;
            keys->AEGP_SetKeyframeValue(s, index, &v);
        }
        // The marker made above is released after its last use, whether or not a key was inserted.
        markers->AEGP_DisposeMarker(marker);
    }
    streams->AEGP_DisposeStream(s);
    return ok;
}

// Walks the layers by index and, for each, its marker keys. If several layers carry the same tag,
// the lowest index wins. Null means either no match or a search that could not be carried out.
AEGP_LayerH find_layer_by_lc_tag(PF_InData* in, AEGP_CompH comp, const std::string& tag) {
    if (!service_guards(in) || comp == nullptr) return nullptr;
    SuiteRef<AEGP_LayerSuite8> layers(in, kSuiteLayer, kSuiteLayerServicesVersion);
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    SuiteRef<AEGP_KeyframeSuite4> keys(in, kSuiteKeyframe, kSuiteKeyframeVersion);
    SuiteRef<AEGP_MarkerSuite3> markers(in, kSuiteMarker, kSuiteMarkerVersion);
    if (!layers || !streams || !keys || !markers || layers->AEGP_GetCompNumLayers == nullptr ||
        streams->AEGP_GetNewLayerStream == nullptr || keys->AEGP_GetNewKeyframeValue == nullptr) {
        return nullptr;
    }
    // The whole comment has to equal this text, so a search for "cam" does not stop at a layer
    // tagged "cam1".
    const std::string want = "lc:" + tag;
    int32_t n = 0;
    if (layers->AEGP_GetCompNumLayers(comp, &n) != kErrNone) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        AEGP_LayerH layer = nullptr;
        // A layer that cannot be read is passed over, so that one bad entry does not end the
        // search.
        if (layers->AEGP_GetCompLayerByIndex(comp, i, &layer) != kErrNone || layer == nullptr) continue;
        AEGP_StreamRefH s = nullptr;
        if (streams->AEGP_GetNewLayerStream(g_aegp_plugin_id, layer, AEGP_LayerStream_MARKER, &s) != kErrNone ||
            s == nullptr) {
            continue;
        }
        bool found = false;
        int32_t nk = 0;
        // A failed count is treated as no keys, which skips the inner loop but still reaches the
        // disposal of the stream.
        if (keys->AEGP_GetStreamNumKFs(s, &nk) != kErrNone) nk = 0;
        for (int32_t k = 0; k < nk && !found; ++k) {
            AEGP_StreamValue2 v{};
            if (keys->AEGP_GetNewKeyframeValue(g_aegp_plugin_id, s, k, &v) != kErrNone) continue;
            // The comment must be read before the stream value is disposed of, because the marker
            // pointer belongs to that value.
            if (v.val.markerP != nullptr) found = marker_text(in->pica_basicP, *markers, v.val.markerP) == want;
            streams->AEGP_DisposeStreamValue(&v);
        }
        streams->AEGP_DisposeStream(s);
        // Returning waits until the stream reference has been released; the layer handle does not
        // depend on it.
        if (found) return layer;
    }
    return nullptr;
}

// An empty expression is refused, so this cannot be used to clear one. The stream name is checked
// before any suite is acquired.
bool set_layer_stream_expression(PF_InData* in, AEGP_LayerH layer, const std::string& stream,
                                 const std::string& expression) {
    if (!service_guards(in) || layer == nullptr || expression.empty()) return false;
    const int32_t kind = expression_stream_kind(stream);
    if (kind < 0) return false;
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    if (!streams || streams->AEGP_GetNewLayerStream == nullptr || streams->AEGP_SetExpression == nullptr) return false;
    AEGP_StreamRefH s = nullptr;
    if (streams->AEGP_GetNewLayerStream(g_aegp_plugin_id, layer, kind, &s) != kErrNone || s == nullptr) return false;
    const std::vector<uint16_t> text = ae_utf8_to_utf16(expression);
    bool ok = false;
    if (streams->AEGP_SetExpression(g_aegp_plugin_id, s, text.data()) == kErrNone) {
        // Setting the text and switching it on are separate host calls. The result tells whether
        // the text was accepted, not whether the switch worked.
        if (streams->AEGP_SetExpressionState != nullptr) streams->AEGP_SetExpressionState(g_aegp_plugin_id, s, 1);
        ok = true;
    }
    streams->AEGP_DisposeStream(s);
    return ok;
}

}  // namespace host
}  // namespace ae
}  // namespace hostweave

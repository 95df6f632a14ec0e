// The composition's 3-D scene at one frame for effects that ask for the
// camera: effect camera, the effect layer's transform, the places of the
// layers that layer parameters point at, lights and mesh layers.
#include <cmath>
#include <cstring>

#include "src/ae/ae_footage.h"
#include "src/ae/ae_layers.h"
#include "src/ae/ae_render.h"
#include "src/ae/ae_services.h"

namespace hostweave {
namespace ae {

namespace {

// The host suites for one capture, any of which may be empty. CaptureFrameTransform returns early
// without layers, so the helpers below use that one unchecked; they test the others before use or
// rely on their caller's test.
struct Suites {
    explicit Suites(PF_InData* in)
        : layers(in, kSuiteLayer, kSuiteLayerServicesVersion),
          streams(in, kSuiteStream, kSuiteStreamVersion),
          effects(in, kSuiteEffect, kSuiteEffectVersion),
          lights(in, kSuiteLight, kSuiteLightReadVersion),
          items(in, kSuiteItem, kSuiteItemVersion),
          footage(in, kSuiteFootage, kSuiteFootageVersion),
          memory(in, kSuiteMemory, kSuiteMemoryVersion),
          handles(in, kSuiteHandle, kSuiteHandleVersion) {}
    SuiteRef<AEGP_LayerSuite8> layers;
    SuiteRef<AEGP_StreamSuite5> streams;
    SuiteRef<AEGP_EffectSuite4> effects;
    SuiteRef<AEGP_LightSuite3> lights;
    SuiteRef<AEGP_ItemSuite9> items;
    SuiteRef<AEGP_FootageSuite5> footage;
    SuiteRef<AEGP_MemorySuite1> memory;
    SuiteRef<PF_HandleSuite1> handles;
};

// Calls use(index, layer, object type) for each layer of the composition.
template <class Use>
void for_each_comp_layer(const Suites& s, AEGP_CompH comp, Use&& use) {
    int32_t n = 0;
    if (comp == nullptr || s.layers->AEGP_GetCompNumLayers == nullptr ||
        s.layers->AEGP_GetCompNumLayers(comp, &n) != kErrNone) {
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        AEGP_LayerH layer = nullptr;
        int32_t type = -1;
        // An unreadable layer is skipped without shifting the index of those after it.
        if (s.layers->AEGP_GetCompLayerByIndex(comp, i, &layer) != kErrNone || layer == nullptr ||
            s.layers->AEGP_GetLayerObjectType(layer, &type) != kErrNone) {
            continue;
        }
        use(i, layer, type);
    }
}

// Leaves out untouched on failure, so a caller's default matrix survives.
bool world_at(const Suites& s, AEGP_LayerH layer, const A_Time& t, Matrix4& out) {
    A_Matrix4 m{};
    if (s.layers->AEGP_GetLayerToWorldXform == nullptr || s.layers->AEGP_GetLayerToWorldXform(layer, &t, &m) != kErrNone) {
        return false;
    }
    out = to_matrix4(m);
    return true;
}

// One layer stream read before expressions; false when unreadable.
bool stream_at(PF_InData* in, const Suites& s, AEGP_LayerH layer, int32_t which, const A_Time& t,
               AEGP_StreamValue2& out) {
    if (!s.streams || s.streams->AEGP_GetNewLayerStream == nullptr) return false;
    AEGP_StreamRefH st = nullptr;
    if (s.streams->AEGP_GetNewLayerStream(g_aegp_plugin_id, layer, which, &st) != kErrNone || st == nullptr) return false;
    AEGP_StreamValue2 v{};
    const bool ok = s.streams->AEGP_GetNewStreamValue(g_aegp_plugin_id, st, AEGP_LTimeMode_CompTime, &t, 1, &v) == kErrNone;
    if (ok) {
        // The copy outlives the disposal for plain numbers, points and colours; a handle inside it
        // would not, so callers must not read one from out.
        out = v;
        s.streams->AEGP_DisposeStreamValue(&v);
    }
    s.streams->AEGP_DisposeStream(st);
    (void)in;
    return ok;
}

double number_at(PF_InData* in, const Suites& s, AEGP_LayerH layer, int32_t which, const A_Time& t, double fallback) {
    AEGP_StreamValue2 v{};
    return stream_at(in, s, layer, which, t, v) ? v.val.one_d : fallback;
}

// Reads the layer id from each layer parameter, finds that layer in the composition and stores its
// world place under the parameter's id. A parameter that is empty or unreadable gets no entry, so
// a missing key is the sign for no position.
void capture_positions(PF_InData* in, const Suites& s, AEGP_CompH comp, const A_Time& t, FrameTransformData& out) {
    if (g_layer_param_indices.empty() || comp == nullptr || !s.streams) return;
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
    AEGP_EffectRefH effect = nullptr;
    if (!pfi || pfi->AEGP_GetNewEffectForEffect(g_aegp_plugin_id, in->effect_ref, &effect) != kErrNone ||
        effect == nullptr) {
        return;
    }
    for (int32_t index : g_layer_param_indices) {
        const ParamDef* def = param_at_host_index(index);
        if (def == nullptr) continue;
        AEGP_StreamRefH st = nullptr;
        if (s.streams->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect, index, &st) != kErrNone || st == nullptr) {
            continue;
        }
        AEGP_StreamValue2 v{};
        int32_t id = 0;
        if (s.streams->AEGP_GetNewStreamValue(g_aegp_plugin_id, st, AEGP_LTimeMode_CompTime, &t, 1, &v) == kErrNone) {
            id = v.val.layer_id;
            s.streams->AEGP_DisposeStreamValue(&v);
        }
        s.streams->AEGP_DisposeStream(st);
        AEGP_LayerH layer = nullptr;
        Matrix4 m;
        if (id != 0 && s.layers->AEGP_GetLayerFromLayerID(comp, id, &layer) == kErrNone && layer != nullptr &&
            world_at(s, layer, t, m)) {
            // Row 3 of the matrix is used as the translation, which is where the layer's own
            // origin lands in the world.
            out.positions[def->id] = RenderContext::LayerPosition{true, m.m[3][0], m.m[3][1], m.m[3][2]};
        }
    }
    if (s.effects) s.effects->AEGP_DisposeEffect(effect);
}

// Adds one LightInfo for each active light with a known type and a readable transform; other
// stream values fall back to defaults when they cannot be read.
void capture_lights(PF_InData* in, const Suites& s, AEGP_CompH comp, const A_Time& t, FrameTransformData& out) {
    if (!s.lights || !s.streams) return;
    for_each_comp_layer(s, comp, [&](int32_t, AEGP_LayerH layer, int32_t type) {
        if (type != AEGP_ObjectType_LIGHT) return;
        uint8_t active = 1;
        // A failed query keeps the light; it takes a definite no to drop it.
        if (s.layers->AEGP_IsVideoActive(layer, AEGP_LTimeMode_CompTime, &t, &active) == kErrNone && !active) return;
        int32_t host_type = -1;
        if (s.lights->AEGP_GetLightType(layer, &host_type) != kErrNone) return;
        LightInfo light;
        // Maps host types to the kinds tested below: 0 point, 1 parallel, 2 spot, 3 ambient. An
        // unknown type drops the light.
        switch (host_type) {
        case AEGP_LightType_PARALLEL: light.kind = 1; break;
        case AEGP_LightType_SPOT: light.kind = 2; break;
        case AEGP_LightType_POINT: light.kind = 0; break;
        case AEGP_LightType_AMBIENT: light.kind = 3; break;
        default: return;
        }
        if (!world_at(s, layer, t, light.layer_to_world)) return;
        light.intensity = number_at(in, s, layer, AEGP_LayerStream_LIGHT_INTENSITY, t, 100.0);
        AEGP_StreamValue2 colour{};
        if (stream_at(in, s, layer, AEGP_LayerStream_LIGHT_COLOR, t, colour)) {
            light.r = colour.val.color.red;
            light.g = colour.val.color.green;
            light.b = colour.val.color.blue;
        }
        if (light.kind == 2) {
            const double cone = number_at(in, s, layer, AEGP_LayerStream_CONE_ANGLE, t, 90.0);
            const double feather = number_at(in, s, layer, AEGP_LayerStream_CONE_FEATHER, t, 50.0);
            // The host's full angle becomes a half angle, while the feather percentage is taken of
            // the full angle: cone 90 and feather 50 give 45 for both.
            light.cone_angle = cone * 0.5;
            light.cone_feather = cone * feather / 100.0;
        }
        // Parallel and ambient lights keep LightInfo's own falloff values.
        if (light.kind == 0 || light.kind == 2) {
            const double f = number_at(in, s, layer, AEGP_LayerStream_LIGHT_FALLOFF_TYPE, t, 0.0);
            // Adding 0.5 rounds to the nearest whole number before the cast, so 1.9999 gives 2; a
            // result other than 1 or 2 then counts as kind 0.
            const int32_t k = static_cast<int32_t>(f + 0.5);
            light.falloff_kind = k == 1 || k == 2 ? k : 0;
            light.radius = number_at(in, s, layer, AEGP_LayerStream_LIGHT_FALLOFF_RADIUS, t, 500.0);
            light.falloff_distance = number_at(in, s, layer, AEGP_LayerStream_LIGHT_FALLOFF_DISTANCE, t, 1000.0);
        }
        light.casts_shadows = number_at(in, s, layer, AEGP_LayerStream_CASTS_SHADOWS, t, 0.0) > 0.5;
        light.valid = true;
        out.lights.push_back(light);
    });
}

// Goes the way of layer_footage_path from the item onward, with suites already held. It does not
// test items, footage or memory; capture_meshes does that before the layer loop.
std::string footage_path_of(const Suites& s, AEGP_ItemH item) {
    int32_t type = 0;
    AEGP_FootageH foot = nullptr;
    AEGP_MemHandle mem = nullptr;
    if (item == nullptr || s.items->AEGP_GetItemType(item, &type) != kErrNone || type != AEGP_ItemType_FOOTAGE ||
        s.footage->AEGP_GetMainFootageFromItem(item, &foot) != kErrNone || foot == nullptr ||
        s.footage->AEGP_GetFootagePath(g_aegp_plugin_id, foot, 0, 0, &mem) != kErrNone || mem == nullptr) {
        return std::string();
    }
    return take_utf16_path(*s.memory, mem);
}

// Flattens the parameters of each readable effect on the layer into one list of doubles, in stream
// order. Points take two or three slots, a colour four and the other types one, so a reader has to
// know the effect's parameter layout to find a value.
void capture_effects(PF_InData* in, const Suites& s, AEGP_LayerH layer, const A_Time& t, MeshLayerInfo& mesh) {
    if (!s.effects || s.effects->AEGP_GetLayerNumEffects == nullptr) return;
    int32_t n = 0;
    if (s.effects->AEGP_GetLayerNumEffects(layer, &n) != kErrNone) return;
    for (int32_t j = 0; j < n; ++j) {
        AEGP_EffectRefH effect = nullptr;
        if (s.effects->AEGP_GetLayerEffectByIndex(g_aegp_plugin_id, layer, j, &effect) != kErrNone || effect == nullptr) {
            continue;
        }
        AEGP_InstalledEffectKey key = nullptr;
        char name[49] = {0};
        if (s.effects->AEGP_GetInstalledKeyFromLayerEffect(effect, &key) != kErrNone ||
            s.effects->AEGP_GetEffectMatchName(key, name) != kErrNone) {
            // The effect reference is owned here and needs disposing on this early way out as well
            // as at the loop's end.
            s.effects->AEGP_DisposeEffect(effect);
            continue;
        }
        name[48] = '\0';
        MeshLayerInfo::EffectParams e;
        e.match_name = name;
        int32_t flags = 0;
        e.enabled = s.effects->AEGP_GetEffectFlags(effect, &flags) != kErrNone || (flags & AEGP_EffectFlags_ACTIVE) != 0;
        int32_t count = 0;
        if (s.streams->AEGP_GetEffectNumParamStreams(effect, &count) != kErrNone) count = 0;
        // Stream 0 is the effect's input layer. With 8 streams, an effect whose name starts with
        // "ORWK " is read from 5 to 7 and another from 1 to 7.
        const int32_t first = std::strncmp(name, "ORWK ", 5) == 0 ? 5 : 1;
        for (int32_t k = first; k < count; ++k) {
            AEGP_StreamRefH st = nullptr;
            if (s.streams->AEGP_GetNewEffectStreamByIndex(g_aegp_plugin_id, effect, k, &st) != kErrNone || st == nullptr) {
                // Stopping rather than skipping keeps what was read a true prefix: a gap would
                // move later values into the wrong slots.
                break;
            }
            int32_t type = 0;
            s.streams->AEGP_GetStreamType(st, &type);
            AEGP_StreamValue2 v{};
            const bool arb = type == AEGP_StreamType_ARB;
            const bool read =
                s.streams->AEGP_GetNewStreamValue(g_aegp_plugin_id, st, AEGP_LTimeMode_CompTime, &t, arb ? 0 : 1, &v) ==
                kErrNone;
            switch (read ? type : 0) {
            case AEGP_StreamType_ThreeD_SPATIAL:
            case AEGP_StreamType_ThreeD:
                e.values.insert(e.values.end(), {v.val.three_d.x, v.val.three_d.y, v.val.three_d.z});
                break;
            case AEGP_StreamType_TwoD_SPATIAL:
            case AEGP_StreamType_TwoD:
                e.values.insert(e.values.end(), {v.val.two_d.x, v.val.two_d.y});
                break;
            case AEGP_StreamType_OneD: {
                int32_t param_type = 0;
                PF_ParamDefUnion u{};
                const bool popup = s.effects->AEGP_GetEffectParamUnionByIndex != nullptr &&
                                   s.effects->AEGP_GetEffectParamUnionByIndex(g_aegp_plugin_id, effect, k, &param_type,
                                                                              &u) == kErrNone &&
                                   param_type == PF_Param_POPUP;
                // Host popups count from 1 and the list from 0, so the third entry, 3.0, is stored
                // as 2.0. If the parameter type cannot be looked up, the number stays as read.
                e.values.push_back(popup ? v.val.one_d - 1.0 : v.val.one_d);
                break;
            }
            case AEGP_StreamType_COLOR:
                e.values.insert(e.values.end(),
                                {v.val.color.red, v.val.color.green, v.val.color.blue, v.val.color.alpha});
                break;
            case AEGP_StreamType_LAYER_ID: e.values.push_back(v.val.layer_id); break;
            case AEGP_StreamType_ARB:
                // A zero holds the slot in the list, while the raw bytes go to arb_bytes; the
                // first non-empty block wins and later ones leave just their zero.
                e.values.push_back(0.0);
                if (e.arb_bytes.empty() && s.handles && v.val.arbH != nullptr) {
                    if (const void* p = s.handles->host_lock_handle(v.val.arbH)) {
                        const uint64_t size = s.handles->host_get_handle_size(v.val.arbH);
                        // Copied while locked and before the stream value is disposed below, which
                        // ends the handle's life.
                        e.arb_bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
                        s.handles->host_unlock_handle(v.val.arbH);
                    }
                }
                break;
            // Other stream types and failed reads, sent here as type 0, add a single zero.
            default: e.values.push_back(0.0); break;
            }
            // Comes after the switch because v's contents are used there, and only a successful
            // read has something to dispose.
            if (read) s.streams->AEGP_DisposeStreamValue(&v);
            s.streams->AEGP_DisposeStream(st);
        }
        s.effects->AEGP_DisposeEffect(effect);
        if (!e.match_name.empty()) mesh.effects.push_back(std::move(e));
    }
}

void capture_meshes(PF_InData* in, const Suites& s, AEGP_CompH comp, const A_Time& t, const A_Time& prev,
                    bool with_previous, FrameTransformData& out) {
    // footage_path_of uses items, footage and memory, and capture_effects uses streams, without a
    // test of their own, so they are settled once here.
    if (!s.items || !s.footage || !s.memory || !s.streams) return;
    for_each_comp_layer(s, comp, [&](int32_t i, AEGP_LayerH layer, int32_t type) {
        bool is_3d = false;
        if (type == AEGP_ObjectType_AV || type == AEGP_ObjectType_TEXT) {
            uint8_t flag = 0;
            is_3d = s.layers->AEGP_IsLayer3D(layer, &flag) != kErrNone || flag != 0;
        } else if (type == AEGP_ObjectType_3D_MODEL) {
            is_3d = true;
        } else {
            return;
        }
        MeshLayerInfo mesh;
        // Layer numbers start at 1 as in the timeline, so i = 0 becomes 1.
        mesh.index = i + 1;
        if (s.layers->AEGP_GetLayerID(layer, &mesh.layer_id) != kErrNone) mesh.layer_id = 0;
        uint8_t active = 1;
        // Inactive layers are recorded with this flag, where capture_lights drops them; a failed
        // query counts as active.
        mesh.video_active = s.layers->AEGP_IsVideoActive(layer, AEGP_LTimeMode_CompTime, &t, &active) != kErrNone ||
                            active != 0;
        mesh.name = layer_display_name(in->pica_basicP, *s.layers, layer);
        AEGP_ItemH item = nullptr;
        if (s.layers->AEGP_GetLayerSourceItem(layer, &item) == kErrNone && item != nullptr) {
            if (s.items->AEGP_GetItemDimensions(item, &mesh.source_width, &mesh.source_height) != kErrNone) {
                mesh.source_width = mesh.source_height = 0;
            }
            mesh.source_path = footage_path_of(s, item);
        }
        world_at(s, layer, t, mesh.world);
        if (with_previous) mesh.has_previous = world_at(s, layer, prev, mesh.previous_world);
        AEGP_StreamValue2 v{};
        if (stream_at(in, s, layer, AEGP_LayerStream_ANCHORPOINT, t, v)) {
            mesh.anchor_x = static_cast<float>(v.val.three_d.x);
            mesh.anchor_y = static_cast<float>(v.val.three_d.y);
            mesh.anchor_z = static_cast<float>(v.val.three_d.z);
        }
        // Percent to a fraction: 75 becomes 0.75, and an unreadable stream gives 1.0.
        mesh.opacity = number_at(in, s, layer, AEGP_LayerStream_OPACITY, t, 100.0) / 100.0;
        mesh.valid = true;
        capture_effects(in, s, layer, t, mesh);
        // Decided after capture_effects since it looks at the effect names. A flat layer with no
        // file, such as a 2-D text layer, stays only if an effect's match name begins with "ORWK
        // Quill"; rfind from position 0 tests just the prefix.
        bool keep = is_3d || !mesh.source_path.empty();
        for (const auto& e : mesh.effects) keep = keep || e.match_name.rfind("ORWK Quill", 0) == 0;
        if (keep) out.meshes.push_back(std::move(mesh));
    });
}

}  // namespace

// Fills the result in stages and returns what it has when it cannot go on: camera first, then the
// effect layer's transform, then positions, lights and meshes.
FrameTransformData CaptureFrameTransform(PF_InData* in) {
    FrameTransformData out;
    if (in == nullptr || in->pica_basicP == nullptr || in->effect_ref == nullptr) return out;
    A_Time t{0, 1}, prev{0, 1};
    AEGP_LayerH layer = nullptr;
    {
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
        if (!pfi || pfi->AEGP_ConvertEffectToCompTime == nullptr) return out;
        if (pfi->AEGP_ConvertEffectToCompTime(in->effect_ref, in->current_time, in->time_scale, &t) != kErrNone) {
            // Without a conversion, effect time stands in for composition time, with a zero scale
            // replaced by 1.
            t = A_Time{in->current_time, in->time_scale == 0 ? 1u : in->time_scale};
        }
        // Stands when there is no earlier frame: a time before 0 is refused below, so at
        // composition time 0 previous_world is taken at t and shows no motion.
        prev = t;
        if (in->time_step >= 1) {
            A_Time p{0, 1};
            if (pfi->AEGP_ConvertEffectToCompTime(in->effect_ref, in->current_time - in->time_step, in->time_scale, &p) ==
                    kErrNone &&
                p.value >= 0) {
                prev = p;
            }
        }
        out.camera = effect_camera_at(in, t);
        if (pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != kErrNone || layer == nullptr) return out;
    }
    Suites s(in);
    if (!s.layers) return out;
    A_Matrix4 m{};
    // Needs no plugin id, so it comes before that test; the stream calls further down do.
    if (s.layers->AEGP_GetLayerToWorldXform != nullptr && s.layers->AEGP_GetLayerToWorldXform(layer, &t, &m) == kErrNone) {
        out.layer.valid = true;
        out.layer.layer_to_world = to_matrix4(m);
    }
    if (g_aegp_plugin_id == 0) return out;
    AEGP_CompH comp = nullptr;
    // A null composition makes the three captures return with nothing added.
    if (s.layers->AEGP_GetLayerParentComp(layer, &comp) != kErrNone) comp = nullptr;
    capture_positions(in, s, comp, t, out);
    capture_lights(in, s, comp, t, out);
    capture_meshes(in, s, comp, t, prev, in->time_step >= 1, out);
    return out;
}

}  // namespace ae
}  // namespace hostweave

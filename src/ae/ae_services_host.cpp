// Host services about the effect's place in the project: its layer's name and
// composition, host scripts, undo groups, the effect camera and layer
// transform, and a host progress dialog.
#include <cstring>
#include <memory>

#include "src/ae/ae_layers.h"
#include "src/ae/ae_progress_dialog.h"
#include "src/ae/ae_services.h"
#include "src/ae/ae_text.h"

// Answers where the effect sits in the project and how it is viewed, and runs host-side jobs such
// as scripts, undo groups and progress dialogs. The camera path starts from the effect's own time,
// converts it to composition time, reads the camera matrix and then asks this function for the
// projection type. A false here covers both a perspective camera and a query that could not be
// made. Undo groups and progress dialogs come in begin and end pairs, which the caller must
// balance.
bool QueryEffectCameraIsOrtho(PF_InData* in_data, A_Time comp_time) {
    using namespace hostweave::ae;
    if (in_data == nullptr || in_data->pica_basicP == nullptr || in_data->effect_ref == nullptr) return false;
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in_data, kSuitePFInterface, kSuitePFInterfaceVersion);
    if (!pfi || pfi->AEGP_GetEffectCamera == nullptr) return false;
    AEGP_LayerH camera = nullptr;
    if (pfi->AEGP_GetEffectCamera(in_data->effect_ref, &comp_time, &camera) != kErrNone || camera == nullptr) {
        return false;
    }
    SuiteRef<AEGP_CameraSuite2> cameras(in_data, kSuiteCamera, kSuiteCameraVersion);
    int32_t type = -1;
    return cameras && cameras->AEGP_GetCameraType != nullptr && cameras->AEGP_GetCameraType(camera, &type) == kErrNone &&
           type == AEGP_CameraType_ORTHOGRAPHIC;
}

namespace hostweave {
namespace ae {

// Collects matrix, distance, plane size and projection for one composition time. The valid flag is
// raised last, after the matrix call has succeeded, so callers test that flag before using any
// other field.
CameraInfo effect_camera_at(PF_InData* in, const A_Time& comp_time) {
    CameraInfo out;
    if (in == nullptr || in->pica_basicP == nullptr || in->effect_ref == nullptr) return out;
    {
        // The inner block ends this suite reference before QueryEffectCameraIsOrtho acquires the
        // same suite for itself.
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
        A_Matrix4 m{};
        double distance = 0.0;
        int16_t w = 0, h = 0;
        if (!pfi || pfi->AEGP_GetEffectCameraMatrix == nullptr ||
            pfi->AEGP_GetEffectCameraMatrix(in->effect_ref, &comp_time, &m, &distance, &w, &h) != kErrNone) {
            return out;
        }
        out.matrix = to_matrix4(m);
        out.distance = distance;
        out.plane_width = w;
        out.plane_height = h;
    }
    // A failed projection query also gives false, so it does not spoil a matrix that was read
    // correctly.
    out.orthographic = QueryEffectCameraIsOrtho(in, comp_time);
    out.valid = true;
    return out;
}

namespace host {

bool effect_camera_info(PF_InData* in, CameraInfo& out) {
    // Cleared before the guards, so a reused record cannot look valid after an early return. The
    // other fields keep their former contents on failure.
    out.valid = false;
    if (in == nullptr || in->pica_basicP == nullptr || in->effect_ref == nullptr) return false;
    A_Time comp{0, 1};
    {
        SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
        // The command's time is the effect's layer time, while the camera is read in composition
        // time. The two differ when the layer is shifted or stretched, so the conversion must come
        // first.
        if (!pfi || pfi->AEGP_ConvertEffectToCompTime == nullptr ||
            pfi->AEGP_ConvertEffectToCompTime(in->effect_ref, in->current_time, in->time_scale, &comp) != kErrNone) {
            return false;
        }
    }
    const CameraInfo cam = effect_camera_at(in, comp);
    if (!cam.valid) return false;
    out = cam;
    return true;
}

// Reads the layer's matrix at the current time, then rewrites its translation row from the anchor
// point. The output is written only on success, and a missing anchor does not count as failure.
bool effect_layer_to_world(PF_InData* in, Matrix4& out) {
    if (in == nullptr || in->pica_basicP == nullptr || in->effect_ref == nullptr) return false;
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
    SuiteRef<AEGP_LayerSuite8> layers(in, kSuiteLayer, kSuiteLayerServicesVersion);
    SuiteRef<AEGP_StreamSuite5> streams(in, kSuiteStream, kSuiteStreamVersion);
    AEGP_LayerH layer = nullptr;
    A_Time comp{0, 1};
    A_Matrix4 m{};
    // The tests run left to right, so the layer and the composition time are both filled in before
    // the transform call uses them.
    if (!pfi || !layers || pfi->AEGP_ConvertEffectToCompTime == nullptr ||
        layers->AEGP_GetLayerToWorldXform == nullptr ||
        pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != kErrNone || layer == nullptr ||
        pfi->AEGP_ConvertEffectToCompTime(in->effect_ref, in->current_time, in->time_scale, &comp) != kErrNone ||
        layers->AEGP_GetLayerToWorldXform(layer, &comp, &m) != kErrNone) {
        return false;
    }
    Matrix4 r = to_matrix4(m);
    AEGP_StreamRefH s = nullptr;
    // The anchor is optional here: if its stream or value cannot be read, the matrix goes out with
    // the translation the host gave.
    if (streams && streams->AEGP_GetNewLayerStream != nullptr &&
        streams->AEGP_GetNewLayerStream(g_aegp_plugin_id, layer, AEGP_LayerStream_ANCHORPOINT, &s) == kErrNone &&
        s != nullptr) {
        AEGP_StreamValue2 v{};
        if (streams->AEGP_GetNewStreamValue(g_aegp_plugin_id, s, AEGP_LTimeMode_CompTime, &comp, 1, &v) == kErrNone) {
            const double a[3] = {v.val.three_d.x, v.val.three_d.y, v.val.three_d.z};
            for (int c = 0; c < 4; ++c) {
                // Points are row vectors, so this puts the anchor through the host matrix and
                // stores the result as row 3. With no rotation or scale, a translation of (100,
                // 50, 0) and an anchor of (10, 20, 0) give (110, 70, 0). The sums read the
                // untouched host matrix, not the copy being changed.
                r.m[3][c] = a[0] * m.mat[0][c] + a[1] * m.mat[1][c] + a[2] * m.mat[2][c] + m.mat[3][c];
            }
            streams->AEGP_DisposeStreamValue(&v);
        }
        streams->AEGP_DisposeStream(s);
    }
    out = r;
    return true;
}

// An empty string stands for every failure, so callers cannot tell a missing layer from a name
// that came back empty.
std::string get_effect_layer_name(PF_InData* in) {
    if (!service_guards(in)) return std::string();
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
    SuiteRef<AEGP_LayerSuite8> layers(in, kSuiteLayer, kSuiteLayerServicesVersion);
    AEGP_LayerH layer = nullptr;
    if (!pfi || !layers || pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != kErrNone || layer == nullptr) {
        return std::string();
    }
    return layer_display_name(in->pica_basicP, *layers, layer);
}

// The index and composition name are extras: each is left as the caller passed it when its own
// read fails. Set them to defaults beforehand, because the result reflects the layer name alone.
bool get_effect_layer_context(PF_InData* in, std::string& layer_name, std::string& comp_name, int32_t& layer_index) {
    if (!service_guards(in)) return false;
    SuiteRef<AEGP_PFInterfaceSuite1> pfi(in, kSuitePFInterface, kSuitePFInterfaceVersion);
    SuiteRef<AEGP_LayerSuite8> layers(in, kSuiteLayer, kSuiteLayerServicesVersion);
    SuiteRef<AEGP_CompSuite11> comps(in, kSuiteComp, kSuiteCompVersion);
    SuiteRef<AEGP_ItemSuite9> items(in, kSuiteItem, kSuiteItemVersion);
    AEGP_LayerH layer = nullptr;
    if (pfi && layers && pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) == kErrNone && layer != nullptr) {
        layer_name = layer_display_name(in->pica_basicP, *layers, layer);
        int32_t index = 0;
        if (layers->AEGP_GetLayerIndex != nullptr && layers->AEGP_GetLayerIndex(layer, &index) == kErrNone) {
            // The host counts layers from 0 and the timeline shows them from 1, so the top layer
            // is reported as 1.
            layer_index = index + 1;
        }
        AEGP_CompH comp = nullptr;
        AEGP_ItemH item = nullptr;
        AEGP_MemHandle name = nullptr;
        if (comps && items && items->AEGP_GetItemName != nullptr &&
            layers->AEGP_GetLayerParentComp(layer, &comp) == kErrNone && comp != nullptr &&
            comps->AEGP_GetItemFromComp(comp, &item) == kErrNone && item != nullptr &&
            items->AEGP_GetItemName(g_aegp_plugin_id, item, &name) == kErrNone && name != nullptr) {
            comp_name = take_utf16_text(in->pica_basicP, name);
        }
    }
    return !layer_name.empty();
}

// The script is passed with the encoding flag at 0, which means UTF-8 text rather than the
// platform encoding. Result and error are filled only when the host call itself succeeds.
bool execute_script(PF_InData* in, const std::string& script, std::string& result, std::string& error) {
    if (!service_guards(in) || script.empty()) return false;
    SuiteRef<AEGP_UtilitySuite6> util(in, kSuiteUtility, kSuiteUtilityVersion);
    SuiteRef<AEGP_MemorySuite1> memory(in, kSuiteMemory, kSuiteMemoryVersion);
    if (!util || util->AEGP_ExecuteScript == nullptr) return false;
    AEGP_MemHandle out = nullptr, err = nullptr;
    const bool ok = util->AEGP_ExecuteScript(g_aegp_plugin_id, script.c_str(), 0, &out, &err) == kErrNone;
    // Handles the host hands back are freed on every path.
    auto take = [&](AEGP_MemHandle h, std::string* into) {
        if (h == nullptr || !memory) return;
        void* p = nullptr;
        if (into != nullptr && memory->AEGP_LockMemHandle(h, &p) == kErrNone) {
            // The text is copied while the handle is locked, since the pointer is not valid after
            // the unlock. It is read up to its terminating zero.
            if (p != nullptr) *into = static_cast<const char*>(p);
            memory->AEGP_UnlockMemHandle(h);
        }
        memory->AEGP_FreeMemHandle(h);
    };
    // With a null target the helper skips the copy and just frees the handle, which is how a
    // failed call discards its text.
    take(out, ok ? &result : nullptr);
    take(err, ok ? &error : nullptr);
    return ok;
}

// A blank name gets a default label, as the group name is what the user sees in the Edit menu.
// Each start needs a matching end_undo_group.
void begin_undo_group(PF_InData* in, const std::string& name) {
    if (!service_guards(in)) return;
    SuiteRef<AEGP_UtilitySuite6> util(in, kSuiteUtility, kSuiteUtilityVersion);
    if (util && util->AEGP_StartUndoGroup != nullptr) {
        util->AEGP_StartUndoGroup(name.empty() ? "Loomcast: extract scene" : name.c_str());
    }
}

void end_undo_group(PF_InData* in) {
    if (!service_guards(in)) return;
    SuiteRef<AEGP_UtilitySuite6> util(in, kSuiteUtility, kSuiteUtilityVersion);
    if (util && util->AEGP_EndUndoGroup != nullptr) util->AEGP_EndUndoGroup();
}

// Returns an opaque pointer that the caller must hand to progress_end, or null when no dialog
// became active.
void* progress_begin(PF_InData* in, const std::string& title) {
    if (in == nullptr) return nullptr;
    std::vector<uint16_t> wide;
    wide.reserve(title.size() + 1);
    // Each byte becomes one 16-bit unit, which treats the title as Latin-1. The unsigned type
    // matters: byte 0xE9 becomes 0x00E9, where a signed char would extend to 0xFFE9.
    for (unsigned char c : title) wide.push_back(c);
    wide.push_back(0);
    auto dialog = std::make_unique<orw::AEProgressDialog>(in, wide.data(), false);
    if (!dialog->active()) {
        dialog->dispose(nullptr);
        return nullptr;
    }
    // Ownership leaves the smart pointer here; until this point an early return destroys the
    // dialog.
    return dialog.release();
}

// A null dialog gives false without further work, so the result of a failed progress_begin can be
// passed straight in.
bool progress_update(void* dialog, int32_t done, int32_t total) {
    return dialog != nullptr && static_cast<orw::AEProgressDialog*>(dialog)->update(done, total);
}

// Disposes the dialog and then deletes the object, so the pointer must not be used or passed here
// again. Null is ignored.
void progress_end(void* dialog) {
    if (dialog == nullptr) return;
    auto* d = static_cast<orw::AEProgressDialog*>(dialog);
    d->dispose(nullptr);
    delete d;
}

}  // namespace host
}  // namespace ae
}  // namespace hostweave

// The After Effects services behind the effect's host-service seam: parameter
// values, keys and arbitrary data by parameter id, layers made in the
// composition with their transforms, lights, tags and expressions, the effect
// layer's name and place, host scripts, undo groups, re-render requests, the
// effect camera and a host progress dialog.
//
// Every service takes the host input record of the command in progress. It
// acquires the suites it needs and releases them before returning, and fails
// quietly (false, null, empty, or the caller's default) in Premiere Pro,
// before global set-up registered our plug-in id, or when the host cannot do
// what is asked. Host ids come from the one registration at global set-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/ae/ae_state.h"
#include "src/render_context.h"

// True when the effect's composition camera at that time is orthographic.
bool QueryEffectCameraIsOrtho(PF_InData* in_data, A_Time comp_time);

namespace hostweave {
namespace ae {
namespace host {

// The common guards of the services: a record, not Premiere Pro, the basic
// suite, and our plug-in id from global set-up.
bool service_guards(const PF_InData* in);

// Parameters by id (host index from the parameter cache; 0 when unknown).
int32_t param_index(const std::string& id);
int32_t layer_param_index(const std::string& id);
PF_ParamDef** event_params();
int64_t aegp_plugin_id();

bool set_effect_param_value(PF_InData* in, const std::string& id, double value);
double get_effect_param_value(PF_InData* in, const std::string& id, double fallback);
// As get_effect_param_value, telling a failed read apart; `value` is left alone then.
bool read_effect_param_value(PF_InData* in, const std::string& id, double& value);
bool get_effect_param_color(PF_InData* in, const std::string& id, double* rgb);
bool set_effect_param_color(PF_InData* in, const std::string& id, double r, double g, double b);
bool get_effect_param_point2d(PF_InData* in, const std::string& id, double* xy);
bool get_effect_param_point3d(PF_InData* in, const std::string& id, double* xyz);
bool set_effect_param_point2d(PF_InData* in, const std::string& id, double x, double y);
bool set_effect_param_point2d_at_time(PF_InData* in, const std::string& id, double x, double y);
bool key_effect_param_value(PF_InData* in, const std::string& id, double value);
bool effect_current_time(const PF_InData* in, int64_t* value, int64_t* scale);
bool effect_arb_data(PF_InData* in, const std::string& id, std::vector<uint8_t>& bytes);
bool set_effect_arb_data(PF_InData* in, const std::string& id, const void* data, size_t count);
double layer_sibling_effect_scalar(PF_InData* in, const char* match_name, int32_t host_index, double fallback);

// Re-render and redraw.
bool force_comp_rerender(const PF_InData* in);
bool refresh_effect_ui(PF_InData* in);

// Camera and layer transform of the effect.
bool effect_camera_info(PF_InData* in, CameraInfo& out);
bool effect_layer_to_world(PF_InData* in, Matrix4& out);

// Layers in a composition.
AEGP_CompH effect_parent_comp(PF_InData* in);
AEGP_LayerH create_null_layer(PF_InData* in, AEGP_CompH comp, const std::string& name);
AEGP_LayerH create_camera_layer(PF_InData* in, AEGP_CompH comp, const std::string& name);
AEGP_LayerH create_light_layer(PF_InData* in, AEGP_CompH comp, const std::string& name);
AEGP_LayerH create_solid_layer(PF_InData* in, AEGP_CompH comp, const std::string& name, int32_t width, int32_t height);
bool set_layer_3d(PF_InData* in, AEGP_LayerH layer, bool on);
// The layer stream kind of "position", "scale", "orientation" or "zoom"; -1 otherwise.
int32_t transform_stream_kind(const std::string& name);
bool set_layer_transform(PF_InData* in, AEGP_LayerH layer, const std::string& stream, const double* values,
                         int components);
// Replaces the keys of a transform stream. The old keys stay until at least
// one new key has been added; then those at other times are removed.
bool keyframe_layer_stream(PF_InData* in, AEGP_LayerH layer, const std::string& stream, const double* times,
                           const double* values, int count, int components);
bool set_light_props(PF_InData* in, AEGP_LayerH layer, const std::string& type, double r, double g, double b,
                     double intensity, double cone_angle, double cone_feather);
bool set_layer_lc_tag(PF_InData* in, AEGP_LayerH layer, const std::string& tag);
AEGP_LayerH find_layer_by_lc_tag(PF_InData* in, AEGP_CompH comp, const std::string& tag);
bool set_layer_stream_expression(PF_InData* in, AEGP_LayerH layer, const std::string& stream,
                                 const std::string& expression);

// The effect layer's name and place.
std::string get_effect_layer_name(PF_InData* in);
bool get_effect_layer_context(PF_InData* in, std::string& layer_name, std::string& comp_name, int32_t& layer_index);

// Host scripts and undo groups.
bool execute_script(PF_InData* in, const std::string& script, std::string& result, std::string& error);
void begin_undo_group(PF_InData* in, const std::string& name);
void end_undo_group(PF_InData* in);

// A host progress dialog owned by the caller until progress_end.
void* progress_begin(PF_InData* in, const std::string& title);
bool progress_update(void* dialog, int32_t done, int32_t total);
void progress_end(void* dialog);

}  // namespace host
}  // namespace ae
}  // namespace hostweave

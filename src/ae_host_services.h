// The After Effects host services that the effect calls directly: parameter
// values, keys and arbitrary data by id, layers made in the effect's
// composition with their transforms, expressions and tags, host scripts,
// undo groups, the effect layer's name and place, re-render requests and a
// host progress dialog. The After Effects adapter implements HostServices
// over its suites and installs it; while none is installed (the OpenFX build)
// every call answers "unavailable". Layer and composition handles belong to
// the host and are never freed by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostweave {
namespace ae {

class HostServices {
public:
    virtual ~HostServices() = default;
    // False when the value cannot be read; `value` is then left alone.
    virtual bool read_value(void* input, const std::string& id, double& value) = 0;
    virtual bool read_color(void* input, const std::string& id, double rgb[3]) = 0;
    virtual bool write_value(void* input, const std::string& id, double value) = 0;
    virtual bool write_color(void* input, const std::string& id, double r, double g, double b) = 0;
    virtual void begin_undo_group(void* input, const std::string& name) = 0;
    virtual void end_undo_group(void* input) = 0;
    virtual bool arb_data(void* input, const std::string& id, std::vector<uint8_t>& bytes) = 0;
    // Hands a message to the host for the command being handled.
    virtual void set_message(void* output, const std::string& text) = 0;

    // Layer and script services of the After Effects actions (nulls, host
    // scripts). Layers and compositions are the host's opaque handles. The
    // defaults answer "unavailable" so an adapter offers what it has.
    virtual void* effect_parent_comp(void* input) { return nullptr; }
    virtual void* create_null_layer(void* input, void* comp, const std::string& name) { return nullptr; }
    virtual bool set_layer_3d(void* input, void* layer, bool on) { return false; }
    virtual bool set_layer_stream_expression(void* input, void* layer, const std::string& stream,
                                             const std::string& expression) {
        return false;
    }
    // times in seconds; values hold `components` numbers per key (1 or 3).
    virtual bool keyframe_layer_stream(void* input, void* layer, const std::string& stream,
                                       const std::vector<double>& times, const std::vector<double>& values,
                                       int components) {
        return false;
    }
    virtual std::string get_effect_layer_name(void* input) { return std::string(); }
    // The effect layer's name, its composition's name and its 1-based index.
    virtual bool get_effect_layer_context(void* input, std::string& layer, std::string& comp, int32_t& index) {
        return false;
    }
    virtual bool execute_script(void* input, const std::string& script, std::string& result, std::string& error) {
        return false;
    }
    // The host's index of a parameter, 0 when it has none.
    virtual int32_t param_index(const std::string& id) { return 0; }

    // Keys, points, arbitrary-data writes, more layers and their streams,
    // re-render requests and a progress dialog; "unavailable" by default.
    virtual bool key_value(void*, const std::string&, double) { return false; }
    virtual bool current_time(void*, int64_t&, int64_t&) { return false; }
    virtual bool write_arb(void*, const std::string&, const void*, size_t) { return false; }
    virtual bool read_point2d(void*, const std::string&, double*) { return false; }
    virtual bool write_point2d(void*, const std::string&, double, double, bool /*key_when_animated*/) { return false; }
    virtual bool request_rerender(void*) { return false; }
    virtual bool refresh_ui(void*) { return false; }
    // kind: "camera", "light" or "solid" (solids take width and height).
    virtual void* create_layer(void*, void*, const std::string&, const std::string&, int32_t, int32_t) {
        return nullptr;
    }
    virtual bool layer_transform(void*, void*, const std::string&, const double*, int) { return false; }
    virtual bool light_props(void*, void*, const std::string&, double, double, double, double, double, double) {
        return false;
    }
    virtual bool tag_layer(void*, void*, const std::string&) { return false; }
    virtual void* find_tagged_layer(void*, void*, const std::string&) { return nullptr; }
    virtual void* progress_begin(void*, const std::string&) { return nullptr; }
    virtual bool progress_update(void*, int32_t, int32_t) { return false; }
    virtual void progress_end(void*) {}
};

// Installs the adapter's services (null uninstalls); not thread-safe against
// concurrent calls, so adapters install once at start-up.
void install_host_services(HostServices* services);
HostServices* host_services();

// Value of a numeric effect parameter; `fallback` when unavailable.
double get_effect_param_value(void* input, const std::string& id, double fallback);
// Colour as red, green, blue; `rgb` unchanged when unavailable.
void get_effect_param_color(void* input, const std::string& id, double* rgb);
bool set_effect_param_value(void* input, const std::string& id, double value);
bool set_effect_param_color(void* input, const std::string& id, double r, double g, double b);
void begin_undo_group(void* input, const std::string& name);
void end_undo_group(void* input);
bool effect_arb_data(void* input, const std::string& id, std::vector<uint8_t>& bytes);
// Layer and script services; failures answer null, false, "" or 0.
void* effect_parent_comp(void* input);
void* create_null_layer(void* input, void* comp, const std::string& name);
bool set_layer_3d(void* input, void* layer, bool on);
bool set_layer_stream_expression(void* input, void* layer, const std::string& stream, const std::string& expression);
bool keyframe_layer_stream(void* input, void* layer, const std::string& stream, const std::vector<double>& times,
                           const std::vector<double>& values, int components);
std::string get_effect_layer_name(void* input);
bool get_effect_layer_context(void* input, std::string& layer, std::string& comp, int32_t& index);
bool execute_script(void* input, const std::string& script, std::string& result, std::string& error);
int32_t param_index(const std::string& id);
// The command's message: at most 255 characters reach the host.
void set_out_message(void* output, const std::string& text);

// Adds a key at the effect's current time (a stream without keys becomes animated).
bool key_effect_param_value(void* input, const std::string& id, double value);
// The host time of the command as value and scale (scale at least 1).
bool effect_current_time(void* input, int64_t* value, int64_t* scale);
// Writes the bytes into the arbitrary-data parameter (cut to or padded with
// zeros to the stored block's size); inside a viewer event also into the
// host's copy of the parameter.
bool set_effect_arb_data(void* input, const std::string& id, const void* data, size_t count);
bool get_effect_param_point2d(void* input, const std::string& id, double* xy);
bool set_effect_param_point2d(void* input, const std::string& id, double x, double y);
// Keys the point at the current time when the parameter has keys, else sets it.
bool set_effect_param_point2d_at_time(void* input, const std::string& id, double x, double y);
// Asks the host to re-render the composition at its next idle moment.
bool force_comp_rerender(void* input);
bool refresh_effect_ui(void* input);
void* create_camera_layer(void* input, void* comp, const std::string& name);
void* create_light_layer(void* input, void* comp, const std::string& name);
void* create_solid_layer(void* input, void* comp, const std::string& name, int32_t width, int32_t height);
// Streams by name: "position", "scale", "orientation", "zoom"; expressions
// also take "rotateX", "rotateY", "rotateZ" but not "zoom". Components: 1 or 3.
bool set_layer_transform(void* input, void* layer, const std::string& stream, const double* values, int components);
// type: "SUN", "SPOT" or anything else for a point light.
bool set_light_props(void* input, void* layer, const std::string& type, double r, double g, double b,
                     double intensity, double cone_angle, double cone_feather);
bool set_layer_lc_tag(void* input, void* layer, const std::string& tag);
void* find_layer_by_lc_tag(void* input, void* comp, const std::string& tag);
// A host progress dialog; null when none came up. update answers true when
// the user asked to cancel.
void* progress_begin(void* input, const std::string& title);
bool progress_update(void* dialog, int32_t done, int32_t total);
void progress_end(void* dialog);

}  // namespace ae
}  // namespace hostweave

/*
 * Forwards each call to the installed HostServices object once the pointers it depends on have
 * been checked. The object sits in one process-wide atomic pointer; a wrapper loads it once into a
 * local, then tests and calls through that same local. When the service or a checked argument is
 * null, the virtual method is not reached and the caller gets its fallback, false, null, an empty
 * string or 0. Some wrappers also shield the caller's outputs, check array sizes or cut text. The
 * later ones load the pointer through with(), which adds the null check on their first argument.
 */
#include "src/ae_host_services.h"

#include <atomic>

namespace hostweave {
namespace ae {

namespace {
// Not owned: nothing here deletes the object. It starts null, so calls made before installation
// take the unavailable path.
std::atomic<HostServices*> g_services{nullptr};
constexpr size_t kMaxMessage = 255;
}  // namespace

// The swap is atomic, but a wrapper that has already loaded the old pointer goes on using it, so
// the old object must outlive such calls.
void install_host_services(HostServices* services) { g_services.store(services); }
HostServices* host_services() { return g_services.load(); }

// A failed read returns fallback itself, not v, so whatever the service left in v is dropped.
double get_effect_param_value(void* input, const std::string& id, double fallback) {
    HostServices* s = host_services();
    double v = fallback;
    if (s == nullptr || input == nullptr || !s->read_value(input, id, v)) return fallback;
    return v;
}

void get_effect_param_color(void* input, const std::string& id, double* rgb) {
    HostServices* s = host_services();
    if (s == nullptr || input == nullptr || rgb == nullptr) return;
    // The service writes into a copy, so a failed read that has already set a channel leaves rgb
    // as it was. Starting from the caller's colour also keeps any channel the service does not
    // fill.
    double tmp[3] = {rgb[0], rgb[1], rgb[2]};
    if (s->read_color(input, id, tmp)) {
        rgb[0] = tmp[0];
        rgb[1] = tmp[1];
        rgb[2] = tmp[2];
    }
}

bool set_effect_param_value(void* input, const std::string& id, double value) {
    HostServices* s = host_services();
    return s != nullptr && input != nullptr && s->write_value(input, id, value);
}

bool set_effect_param_color(void* input, const std::string& id, double r, double g, double b) {
    HostServices* s = host_services();
    return s != nullptr && input != nullptr && s->write_color(input, id, r, g, b);
}

void begin_undo_group(void* input, const std::string& name) {
    HostServices* s = host_services();
    if (s != nullptr && input != nullptr) s->begin_undo_group(input, name);
}

void end_undo_group(void* input) {
    HostServices* s = host_services();
    if (s != nullptr && input != nullptr) s->end_undo_group(input);
}

bool effect_arb_data(void* input, const std::string& id, std::vector<uint8_t>& bytes) {
    HostServices* s = host_services();
    return s != nullptr && input != nullptr && s->arb_data(input, id, bytes);
}

void* effect_parent_comp(void* input) {
    HostServices* s = host_services();
    return s != nullptr && input != nullptr ? s->effect_parent_comp(input) : nullptr;
}

void* create_null_layer(void* input, void* comp, const std::string& name) {
    HostServices* s = host_services();
    return s != nullptr && input != nullptr && comp != nullptr ? s->create_null_layer(input, comp, name) : nullptr;
}

bool set_layer_3d(void* input, void* layer, bool on) {
    HostServices* s = host_services();
    return s != nullptr && input != nullptr && layer != nullptr && s->set_layer_3d(input, layer, on);
}

bool set_layer_stream_expression(void* input, void* layer, const std::string& stream, const std::string& expression) {
    HostServices* s = host_services();
    return s != nullptr && input != nullptr && layer != nullptr &&
           s->set_layer_stream_expression(input, layer, stream, expression);
}

bool keyframe_layer_stream(void* input, void* layer, const std::string& stream, const std::vector<double>& times,
                           const std::vector<double>& values, int components) {
    HostServices* s = host_services();
    if (s == nullptr || input == nullptr || layer == nullptr || times.empty()) return false;
    // Components is tested first, so the cast never sees a negative number. Four times need 4
    // values with one component and 12 with three; any other count is refused before the service
    // could read past the end.
    if ((components != 1 && components != 3) || values.size() != times.size() * static_cast<size_t>(components))
        return false;
    return s->keyframe_layer_stream(input, layer, stream, times, values, components);
}

std::string get_effect_layer_name(void* input) {
    HostServices* s = host_services();
    return s != nullptr && input != nullptr ? s->get_effect_layer_name(input) : std::string();
}

bool get_effect_layer_context(void* input, std::string& layer, std::string& comp, int32_t& index) {
    HostServices* s = host_services();
    if (s == nullptr || input == nullptr) return false;
    // An empty layer name counts as failure even when the service reports success. The outputs may
    // have been written by then, so callers must go by the return value.
    return s->get_effect_layer_context(input, layer, comp, index) && !layer.empty();
}

bool execute_script(void* input, const std::string& script, std::string& result, std::string& error) {
    HostServices* s = host_services();
    // On this early refusal result and error keep what the caller passed in, so an empty error
    // does not prove that the script ran.
    if (s == nullptr || input == nullptr || script.empty()) return false;
    return s->execute_script(input, script, result, error);
}

// Needs no input pointer. The answer 0 covers both no installed service and a parameter without an
// index.
int32_t param_index(const std::string& id) {
    HostServices* s = host_services();
    return s != nullptr ? s->param_index(id) : 0;
}

void set_out_message(void* output, const std::string& text) {
    HostServices* s = host_services();
    if (s == nullptr || output == nullptr) return;
    // A text of 300 characters is cut to its first 255; one of exactly 255 passes whole.
    s->set_message(output, text.size() > kMaxMessage ? text.substr(0, kMaxMessage) : text);
}

}  // namespace ae
}  // namespace hostweave

namespace hostweave {
namespace ae {

namespace {
// The installed services when there is a record to hand them.
HostServices* with(void* input) { return input != nullptr ? host_services() : nullptr; }
}  // namespace

bool key_effect_param_value(void* input, const std::string& id, double value) {
    HostServices* s = with(input);
    return s != nullptr && s->key_value(input, id, value);
}
bool effect_current_time(void* input, int64_t* value, int64_t* scale) {
    HostServices* s = with(input);
    // The service fills locals, so a failure leaves the caller's variables untouched, and either
    // output pointer may be null.
    int64_t v = 0, sc = 1;
    if (s == nullptr || !s->current_time(input, v, sc)) return false;
    if (value != nullptr) *value = v;
    // A scale of 0 or less becomes 1, so callers can divide value by it.
    if (scale != nullptr) *scale = sc < 1 ? 1 : sc;
    return true;
}
bool set_effect_arb_data(void* input, const std::string& id, const void* data, size_t count) {
    HostServices* s = with(input);
    // A count of zero is refused, so an empty write cannot be used to clear the parameter.
    return s != nullptr && data != nullptr && count > 0 && s->write_arb(input, id, data, count);
}
bool get_effect_param_point2d(void* input, const std::string& id, double* xy) {
    HostServices* s = with(input);
    // Unlike the colour read, xy goes straight to the service, so its contents after a false
    // answer depend on the service.
    return s != nullptr && xy != nullptr && s->read_point2d(input, id, xy);
}
bool set_effect_param_point2d(void* input, const std::string& id, double x, double y) {
    HostServices* s = with(input);
    // The last argument is key_when_animated: false here, true in the at_time variant below.
    return s != nullptr && s->write_point2d(input, id, x, y, false);
}
bool set_effect_param_point2d_at_time(void* input, const std::string& id, double x, double y) {
    HostServices* s = with(input);
    return s != nullptr && s->write_point2d(input, id, x, y, true);
}
bool force_comp_rerender(void* input) {
    HostServices* s = with(input);
    return s != nullptr && s->request_rerender(input);
}
bool refresh_effect_ui(void* input) {
    HostServices* s = with(input);
    return s != nullptr && s->refresh_ui(input);
}
void* create_camera_layer(void* input, void* comp, const std::string& name) {
    HostServices* s = with(input);
    // Width and height are 0 because only the solid kind uses them.
    return s != nullptr && comp != nullptr ? s->create_layer(input, comp, "camera", name, 0, 0) : nullptr;
}
void* create_light_layer(void* input, void* comp, const std::string& name) {
    HostServices* s = with(input);
    return s != nullptr && comp != nullptr ? s->create_layer(input, comp, "light", name, 0, 0) : nullptr;
}
void* create_solid_layer(void* input, void* comp, const std::string& name, int32_t width, int32_t height) {
    HostServices* s = with(input);
    return s != nullptr && comp != nullptr ? s->create_layer(input, comp, "solid", name, width, height) : nullptr;
}
bool set_layer_transform(void* input, void* layer, const std::string& stream, const double* values, int components) {
    HostServices* s = with(input);
    // The length of values is not checked here; the caller must supply as many numbers as
    // components says.
    return s != nullptr && layer != nullptr && values != nullptr && s->layer_transform(input, layer, stream, values, components);
}
bool set_light_props(void* input, void* layer, const std::string& type, double r, double g, double b,
                     double intensity, double cone_angle, double cone_feather) {
    HostServices* s = with(input);
    return s != nullptr && layer != nullptr &&
           s->light_props(input, layer, type, r, g, b, intensity, cone_angle, cone_feather);
}
bool set_layer_lc_tag(void* input, void* layer, const std::string& tag) {
    HostServices* s = with(input);
    return s != nullptr && layer != nullptr && s->tag_layer(input, layer, tag);
}
void* find_layer_by_lc_tag(void* input, void* comp, const std::string& tag) {
    HostServices* s = with(input);
    return s != nullptr && comp != nullptr ? s->find_tagged_layer(input, comp, tag) : nullptr;
}
void* progress_begin(void* input, const std::string& title) {
    HostServices* s = with(input);
    return s != nullptr ? s->progress_begin(input, title) : nullptr;
}
bool progress_update(void* dialog, int32_t done, int32_t total) {
    // The checked pointer is the dialog, not an effect input. A null from progress_begin therefore
    // reads as not cancelled, and the work can go on without a dialog.
    HostServices* s = with(dialog);
    return s != nullptr && s->progress_update(dialog, done, total);
}
void progress_end(void* dialog) {
    HostServices* s = with(dialog);
    // Ending a null dialog does nothing, so callers can pair this with progress_begin without
    // testing its result.
    if (s != nullptr) s->progress_end(dialog);
}

}  // namespace ae
}  // namespace hostweave

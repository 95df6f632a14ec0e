#include "src/ae_host_services.h"

#include <atomic>

namespace hostweave {
namespace ae {

namespace {
std::atomic<HostServices*> g_services{nullptr};
constexpr size_t kMaxMessage = 255;
}  // namespace

void install_host_services(HostServices* services) { g_services.store(services); }
HostServices* host_services() { return g_services.load(); }

double get_effect_param_value(void* input, const std::string& id, double fallback) {
    HostServices* s = host_services();
    double v = fallback;
    if (s == nullptr || input == nullptr || !s->read_value(input, id, v)) return fallback;
    return v;
}

void get_effect_param_color(void* input, const std::string& id, double* rgb) {
    HostServices* s = host_services();
    if (s == nullptr || input == nullptr || rgb == nullptr) return;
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
    return s->get_effect_layer_context(input, layer, comp, index) && !layer.empty();
}

bool execute_script(void* input, const std::string& script, std::string& result, std::string& error) {
    HostServices* s = host_services();
    if (s == nullptr || input == nullptr || script.empty()) return false;
    return s->execute_script(input, script, result, error);
}

int32_t param_index(const std::string& id) {
    HostServices* s = host_services();
    return s != nullptr ? s->param_index(id) : 0;
}

void set_out_message(void* output, const std::string& text) {
    HostServices* s = host_services();
    if (s == nullptr || output == nullptr) return;
    s->set_message(output, text.size() > kMaxMessage ? text.substr(0, kMaxMessage) : text);
}

}  // namespace ae
}  // namespace hostweave

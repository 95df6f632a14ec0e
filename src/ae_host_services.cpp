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

void set_out_message(void* output, const std::string& text) {
    HostServices* s = host_services();
    if (s == nullptr || output == nullptr) return;
    s->set_message(output, text.size() > kMaxMessage ? text.substr(0, kMaxMessage) : text);
}

}  // namespace ae
}  // namespace hostweave

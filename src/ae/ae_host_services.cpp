// The effect's host-service seam over the adapter's After Effects services,
// and the pin set's hooks; both installed once per process.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "effect/ae_host_services.h"
#include "pins/pin_buttons.h"
#include "src/ae/ae_services.h"

namespace hostweave {
namespace ae {

namespace {

PF_InData* record(void* input) { return static_cast<PF_InData*>(input); }

class AEHostServices : public HostServices {
public:
    bool read_value(void* input, const std::string& id, double& value) override {
        return host::read_effect_param_value(record(input), id, value);
    }
    bool read_color(void* input, const std::string& id, double rgb[3]) override {
        return host::get_effect_param_color(record(input), id, rgb);
    }
    bool write_value(void* input, const std::string& id, double value) override {
        return host::set_effect_param_value(record(input), id, value);
    }
    bool write_color(void* input, const std::string& id, double r, double g, double b) override {
        return host::set_effect_param_color(record(input), id, r, g, b);
    }
    void begin_undo_group(void* input, const std::string& name) override { host::begin_undo_group(record(input), name); }
    void end_undo_group(void* input) override { host::end_undo_group(record(input)); }
    bool arb_data(void* input, const std::string& id, std::vector<uint8_t>& bytes) override {
        return host::effect_arb_data(record(input), id, bytes);
    }
    void set_message(void* output, const std::string& text) override {
        auto* out = static_cast<PF_OutData*>(output);
        const size_t n = std::min(text.size(), sizeof(out->return_msg) - 1);
        std::memcpy(out->return_msg, text.data(), n);
        out->return_msg[n] = '\0';
    }
};

bool pin_write_arb(void* host_in, const std::string& id, const uint8_t* bytes, size_t size) {
    return host::set_effect_arb_data(record(host_in), id, bytes, size);
}

bool pin_current_time(void* host_in, int64_t& value, int64_t& scale) {
    return host::effect_current_time(record(host_in), &value, &scale);
}

}  // namespace

void InstallHostServices() {
    static std::once_flag once;
    std::call_once(once, [] {
        static AEHostServices services;
        install_host_services(&services);
        kx2::pins::PinHostHooks hooks;
        hooks.write_arb = &pin_write_arb;
        hooks.current_time = &pin_current_time;
        kx2::pins::set_pin_host_hooks(hooks);
    });
}

}  // namespace ae
}  // namespace hostweave

// The After Effects host services that the effect calls directly (grain
// clipboard, Zerirora cache check). The After Effects adapter implements
// HostServices over its suites and installs it; while none is installed (the
// OpenFX build) every call answers "unavailable".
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
// The command's message: at most 255 characters reach the host.
void set_out_message(void* output, const std::string& text);

}  // namespace ae
}  // namespace hostweave

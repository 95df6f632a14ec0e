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

}  // namespace ae
}  // namespace hostweave

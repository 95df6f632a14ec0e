// The effect's host-service seam over the adapter's After Effects services,
// and the pin set's hooks; both installed once per process.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "pins/pin_buttons.h"
#include "src/ae/ae_fast_gate.h"
#include "src/ae/ae_layer_masks.h"
#include "src/ae/ae_services.h"
#include "src/ae_host_services.h"

namespace hostweave {
namespace ae {

namespace {

// The effect side passes host objects as void pointers. These casts check nothing, so callers must
// hand over the very kind of object each method expects.
PF_InData* record(void* input) { return static_cast<PF_InData*>(input); }
AEGP_LayerH layer_of(void* layer) { return static_cast<AEGP_LayerH>(layer); }
AEGP_CompH comp_of(void* comp) { return static_cast<AEGP_CompH>(comp); }

// Keeps no state of its own: each call turns the opaque pointers back into host types and forwards
// to a host function, or answers itself when the arguments cannot be used. One shared instance can
// therefore serve every effect, with the record passed in telling them apart.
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
    // Opening and closing are separate calls and nothing here pairs them, so the caller has to
    // close each group it opens, on its failure paths as well.
    void begin_undo_group(void* input, const std::string& name) override { host::begin_undo_group(record(input), name); }
    void end_undo_group(void* input) override { host::end_undo_group(record(input)); }
    bool arb_data(void* input, const std::string& id, std::vector<uint8_t>& bytes) override {
        return host::effect_arb_data(record(input), id, bytes);
    }
    void set_message(void* output, const std::string& text) override {
        auto* out = static_cast<PF_OutData*>(output);
        // Text that is too long is cut to leave room for the terminator: a 256-byte field would
        // take at most 255 bytes. The output record is dereferenced without a test, so it must not
        // be null; the idle hook, for one, runs the plugin with host_out set to null.
        const size_t n = std::min(text.size(), sizeof(out->return_msg) - 1);
        std::memcpy(out->return_msg, text.data(), n);
        out->return_msg[n] = '\0';
    }
    bool key_value(void* input, const std::string& id, double value) override {
        return host::key_effect_param_value(record(input), id, value);
    }
    bool current_time(void* input, int64_t& value, int64_t& scale) override {
        return host::effect_current_time(record(input), &value, &scale);
    }
    bool write_arb(void* input, const std::string& id, const void* data, size_t count) override {
        return host::set_effect_arb_data(record(input), id, data, count);
    }
    bool read_point2d(void* input, const std::string& id, double* xy) override {
        return host::get_effect_param_point2d(record(input), id, xy);
    }
    bool write_point2d(void* input, const std::string& id, double x, double y, bool key_when_animated) override {
        // The flag picks between two host calls: the variant that writes at a time when
        // key_when_animated is set, and the plain write otherwise. The choice is made on the flag
        // alone; whether the parameter is animated is not looked at here.
        return key_when_animated ? host::set_effect_param_point2d_at_time(record(input), id, x, y)
                                 : host::set_effect_param_point2d(record(input), id, x, y);
    }
    bool request_rerender(void* input) override { return host::force_comp_rerender(record(input)); }
    bool refresh_ui(void* input) override { return host::refresh_effect_ui(record(input)); }
    void* effect_parent_comp(void* input) override { return host::effect_parent_comp(record(input)); }
    void* create_null_layer(void* input, void* comp, const std::string& name) override {
        return host::create_null_layer(record(input), comp_of(comp), name);
    }
    void* create_layer(void* input, void* comp, const std::string& kind, const std::string& name, int32_t width,
                       int32_t height) override {
        PF_InData* in = record(input);
        // The kind is compared exactly, case included, and an unknown one gives null without
        // calling the host. Width and height count only for a solid; camera and light ignore them.
        if (kind == "camera") return host::create_camera_layer(in, comp_of(comp), name);
        if (kind == "light") return host::create_light_layer(in, comp_of(comp), name);
        if (kind == "solid") return host::create_solid_layer(in, comp_of(comp), name, width, height);
        return nullptr;
    }
    bool set_layer_3d(void* input, void* layer, bool on) override {
        return host::set_layer_3d(record(input), layer_of(layer), on);
    }
    bool layer_transform(void* input, void* layer, const std::string& stream, const double* values,
                         int components) override {
        // The length of values is not known here and components is passed on unchecked, so the
        // caller must make the two agree.
        return host::set_layer_transform(record(input), layer_of(layer), stream, values, components);
    }
    bool keyframe_layer_stream(void* input, void* layer, const std::string& stream, const std::vector<double>& times,
                               const std::vector<double>& values, int components) override {
        // The values are one flat array with the components of each key side by side: 3 times with
        // 2 components need exactly 6 values. Testing components first matters, because 0
        // components with no values would pass the size test for any number of times, and a
        // negative count would turn into a huge size in the cast.
        if (components < 1 || values.size() != times.size() * static_cast<size_t>(components)) return false;
        return host::keyframe_layer_stream(record(input), layer_of(layer), stream, times.data(), values.data(),
                                           static_cast<int>(times.size()), components);
    }
    bool light_props(void* input, void* layer, const std::string& type, double r, double g, double b, double intensity,
                     double cone_angle, double cone_feather) override {
        return host::set_light_props(record(input), layer_of(layer), type, r, g, b, intensity, cone_angle,
                                     cone_feather);
    }
    bool tag_layer(void* input, void* layer, const std::string& tag) override {
        return host::set_layer_lc_tag(record(input), layer_of(layer), tag);
    }
    void* find_tagged_layer(void* input, void* comp, const std::string& tag) override {
        return host::find_layer_by_lc_tag(record(input), comp_of(comp), tag);
    }
    bool set_layer_stream_expression(void* input, void* layer, const std::string& stream,
                                     const std::string& expression) override {
        return host::set_layer_stream_expression(record(input), layer_of(layer), stream, expression);
    }
    std::string get_effect_layer_name(void* input) override { return host::get_effect_layer_name(record(input)); }
    bool get_effect_layer_context(void* input, std::string& layer_name, std::string& comp_name,
                                  int32_t& index) override {
        return host::get_effect_layer_context(record(input), layer_name, comp_name, index);
    }
    bool execute_script(void* input, const std::string& script, std::string& result, std::string& error) override {
        return host::execute_script(record(input), script, result, error);
    }
    int32_t param_index(const std::string& id) override { return host::param_index(id); }
    void* progress_begin(void* input, const std::string& title) override {
        // The returned handle is all that progress_update and progress_end receive, since neither
        // takes the host record. The caller keeps it from the beginning to the end of the work.
        return host::progress_begin(record(input), title);
    }
    bool progress_update(void* dialog, int32_t done, int32_t total) override {
        return host::progress_update(dialog, done, total);
    }
    void progress_end(void* dialog) override { host::progress_end(dialog); }
};

// The pin hooks are plain function pointers, so they cannot be methods of the class above. This
// one and the two below forward to the same host functions as write_arb, current_time and
// key_value there; a change of behaviour belongs in both places.
bool pin_write_arb(void* host_in, const std::string& id, const uint8_t* bytes, size_t size) {
    return host::set_effect_arb_data(record(host_in), id, bytes, size);
}

bool pin_current_time(void* host_in, int64_t& value, int64_t& scale) {
    return host::effect_current_time(record(host_in), &value, &scale);
}

bool pin_key_value(void* host_in, const std::string& id, double value) {
    return host::key_effect_param_value(record(host_in), id, value);
}

}  // namespace

void InstallHostServices() {
    static std::once_flag once;
    // Later calls do nothing, even after a global set-down, because the flag is never reset.
    // Should the body throw, call_once leaves the flag unset and the next call runs the whole
    // installation again.
    std::call_once(once, [] {
        // Static because its address is handed out on the next line and must outlive this lambda.
        // The hooks below only hold addresses of functions, which stay valid by themselves.
        static AEHostServices services;
        install_host_services(&services);
        kx2::pins::PinHostHooks hooks;
        hooks.write_arb = &pin_write_arb;
        hooks.current_time = &pin_current_time;
        hooks.key_value = &pin_key_value;
        kx2::pins::set_pin_host_hooks(hooks);
        kx2::set_fast_analyze_gate_check(&CheckFastAnalyzeGate);
        InstallMaskCapture();
    });
}

}  // namespace ae
}  // namespace hostweave

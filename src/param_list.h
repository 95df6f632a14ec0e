// The effect's parameter description: an ordered list of entries, one per host
// control, group begin and group end, filled once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostweave {

enum class ParamType : int32_t {
    Float = 0,
    Int = 1,
    Bool = 2,
    Choice = 3,
    Color = 4,
    Point2D = 5,
    Point3D = 6,
    Angle = 7,
    Text = 8,
    FilePath = 9,
    Button = 10,
    Layer = 11,
    GroupBegin = 12,
    GroupEnd = 13,
    Arbitrary = 14,
};

// Writes into out the record between the keyed records a and b at fraction
// t in [0, 1]; all three hold size bytes.
using ArbitraryInterpFn = void (*)(void* out, const void* a, const void* b, double t, size_t size);

struct ChoiceParamDef {
    std::vector<std::string> options;
    int32_t default_index = 0;
};

struct ParamDef {
    ParamType type = ParamType::Float;
    std::string id;
    std::string label;
    std::string tooltip;
    bool supervised = false;
    bool collapsed = false;                    // group begin only
    int32_t host_id = 0;                       // 0 or less: automatic
    bool keep_value_for_old_projects = false;
    bool custom_ui = false;                    // Color, After Effects only
    int32_t custom_ui_width = 0;
    int32_t custom_ui_height = 0;

    double float_min = 0.0;
    double float_max = 1.0;
    double float_default = 0.0;
    double float_slider_min = -1.0;
    double float_slider_max = -1.0;
    double float_step = 0.1;
    int32_t float_precision = 1;

    int32_t int_min = 0;
    int32_t int_max = 100;
    int32_t int_default = 0;
    int32_t int_slider_min = -1;
    int32_t int_slider_max = -1;

    bool bool_default = false;

    ChoiceParamDef choice;

    float color_r = 1.f;
    float color_g = 1.f;
    float color_b = 1.f;
    float color_a = 1.f;

    double point_x = 0.0;
    double point_y = 0.0;

    double point3d_x = 0.0;
    double point3d_y = 0.0;
    double point3d_z = 0.0;

    double angle_default = 0.0;

    std::string text_default;                  // Text and FilePath

    bool layer_optional = true;
    bool layer_is_mask = false;

    uint64_t arbitrary_size = 0;
    ArbitraryInterpFn arbitrary_interp = nullptr;
};

// Handle to one entry of a list. It holds the entry vector itself, not its
// storage, and looks the entry up by index on each use, so it survives the
// vector growing.
class ParamRef {
public:
    ParamRef() = default;
    ParamRef(std::vector<ParamDef>* list, size_t index) : list_(list), index_(index) {}

    ParamDef& get() const { return (*list_)[index_]; }
    ParamDef& operator*() const { return get(); }
    ParamDef* operator->() const { return &get(); }
    size_t index() const { return index_; }
    bool attached() const { return list_ != nullptr && index_ < list_->size(); }

    // Chainable setters for the fields that no add operation takes.
    ParamRef& host_id(int32_t id) { get().host_id = id; return *this; }
    ParamRef& keep_value_for_old_projects(bool on = true) { get().keep_value_for_old_projects = on; return *this; }
    ParamRef& custom_ui(int32_t width, int32_t height) {
        ParamDef& d = get();
        d.custom_ui = true;
        d.custom_ui_width = width;
        d.custom_ui_height = height;
        return *this;
    }
    ParamRef& interpolation(ArbitraryInterpFn fn) { get().arbitrary_interp = fn; return *this; }

private:
    std::vector<ParamDef>* list_ = nullptr;
    size_t index_ = 0;
};

struct ParamList {
    std::vector<ParamDef> params;

    ParamRef begin_group(const std::string& id, const std::string& label, bool collapsed = false);
    ParamRef end_group(const std::string& id);
    ParamRef add_button(const std::string& id, const std::string& label, const std::string& tooltip = "");
    ParamRef add_choice(const std::string& id, const std::string& label,
                        const std::vector<std::string>& options, int32_t default_index,
                        const std::string& tooltip = "", bool supervised = false);
    ParamRef add_bool(const std::string& id, const std::string& label, bool default_value,
                      const std::string& tooltip = "", bool supervised = false);
    ParamRef add_float(const std::string& id, const std::string& label, double minimum, double maximum,
                       double default_value, double slider_min = -1.0, double slider_max = -1.0,
                       double step = 0.1, int32_t precision = 1, const std::string& tooltip = "",
                       bool supervised = false);
    ParamRef add_int(const std::string& id, const std::string& label, int32_t minimum, int32_t maximum,
                     int32_t default_value, int32_t slider_min = -1, int32_t slider_max = -1,
                     const std::string& tooltip = "", bool supervised = false);
    ParamRef add_point2d(const std::string& id, const std::string& label, double default_x, double default_y,
                         const std::string& tooltip = "");
    ParamRef add_angle(const std::string& id, const std::string& label, double default_degrees,
                       const std::string& tooltip = "");
    ParamRef add_color(const std::string& id, const std::string& label, float r, float g, float b, float a,
                       const std::string& tooltip = "");
    ParamRef add_layer(const std::string& id, const std::string& label, bool optional = true,
                       bool is_mask = false, const std::string& tooltip = "");
    ParamRef add_arbitrary(const std::string& id, const std::string& label, uint64_t byte_size,
                           const std::string& tooltip = "");

    size_t size() const { return params.size(); }
    bool empty() const { return params.empty(); }
    ParamDef& operator[](size_t i) { return params[i]; }
    const ParamDef& operator[](size_t i) const { return params[i]; }
    std::vector<ParamDef>::const_iterator begin() const { return params.begin(); }
    std::vector<ParamDef>::const_iterator end() const { return params.end(); }

    // First entry with this id and a kind other than GroupEnd (a group's end
    // repeats its begin's id); null when there is none.
    const ParamDef* find(const std::string& id) const;
    // Index of that entry, or -1.
    long index_of(const std::string& id) const;

private:
    ParamRef append(ParamDef&& def);
};

}  // namespace hostweave

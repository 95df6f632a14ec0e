/*
 * Builds an ordered list of parameter entries and finds them again by id. Adding calls get a
 * ParamDef from make, set the fields of their own kind and pass it to append, which stores it and
 * returns a handle. Call order is therefore list order, and a group is simply what lies between
 * its begin and end entries. Ids, ranges and group pairing are stored as given, so keeping them
 * consistent is up to the caller.
 */
#include "src/param_list.h"

#include <utility>

namespace hostweave {

namespace {

// Sets only the fields shared by the kinds; the rest keep ParamDef's defaults, so a Bool entry
// still carries float_max 1.0. Readers must go by type to know which fields count.
ParamDef make(ParamType type, const std::string& id, const std::string& label, const std::string& tooltip) {
    ParamDef d;
    d.type = type;
    d.id = id;
    d.label = label;
    d.tooltip = tooltip;
    return d;
}

}  // namespace

ParamRef ParamList::append(ParamDef&& def) {
    params.push_back(std::move(def));
    // The size is read after the push, so a third entry gets index 2. The handle points at the
    // params member rather than at an element: it survives growth, but must not outlive this
    // ParamList.
    return ParamRef(&params, params.size() - 1);
}

ParamRef ParamList::begin_group(const std::string& id, const std::string& label, bool collapsed) {
    ParamDef d = make(ParamType::GroupBegin, id, label, std::string());
    d.collapsed = collapsed;
    return append(std::move(d));
}

ParamRef ParamList::end_group(const std::string& id) {
    return append(make(ParamType::GroupEnd, id, std::string(), std::string()));
}

ParamRef ParamList::add_button(const std::string& id, const std::string& label, const std::string& tooltip) {
    ParamDef d = make(ParamType::Button, id, label, tooltip);
    // Set for every button, as the call takes no argument for it; the other kinds stay false
    // unless the caller asks.
    d.supervised = true;
    return append(std::move(d));
}

ParamRef ParamList::add_choice(const std::string& id, const std::string& label,
                               const std::vector<std::string>& options, int32_t default_index,
                               const std::string& tooltip, bool supervised) {
    ParamDef d = make(ParamType::Choice, id, label, tooltip);
    d.choice.options = options;
    d.choice.default_index = default_index;
    d.supervised = supervised;
    return append(std::move(d));
}

ParamRef ParamList::add_bool(const std::string& id, const std::string& label, bool default_value,
                             const std::string& tooltip, bool supervised) {
    ParamDef d = make(ParamType::Bool, id, label, tooltip);
    d.bool_default = default_value;
    d.supervised = supervised;
    return append(std::move(d));
}

ParamRef ParamList::add_float(const std::string& id, const std::string& label, double minimum, double maximum,
                              double default_value, double slider_min, double slider_max, double step,
                              int32_t precision, const std::string& tooltip, bool supervised) {
    ParamDef d = make(ParamType::Float, id, label, tooltip);
    d.float_min = minimum;
    d.float_max = maximum;
    d.float_default = default_value;
    // Slider bounds the caller leaves out arrive as -1 and are stored that way; minimum and
    // maximum are not substituted here.
    d.float_slider_min = slider_min;
    d.float_slider_max = slider_max;
    d.float_step = step;
    d.float_precision = precision;
    d.supervised = supervised;
    return append(std::move(d));
}

ParamRef ParamList::add_int(const std::string& id, const std::string& label, int32_t minimum, int32_t maximum,
                            int32_t default_value, int32_t slider_min, int32_t slider_max,
                            const std::string& tooltip, bool supervised) {
    ParamDef d = make(ParamType::Int, id, label, tooltip);
    d.int_min = minimum;
    d.int_max = maximum;
    d.int_default = default_value;
    d.int_slider_min = slider_min;
    d.int_slider_max = slider_max;
    d.supervised = supervised;
    return append(std::move(d));
}

ParamRef ParamList::add_point2d(const std::string& id, const std::string& label, double default_x,
                                double default_y, const std::string& tooltip) {
    ParamDef d = make(ParamType::Point2D, id, label, tooltip);
    d.point_x = default_x;
    d.point_y = default_y;
    return append(std::move(d));
}

ParamRef ParamList::add_angle(const std::string& id, const std::string& label, double default_degrees,
                              const std::string& tooltip) {
    ParamDef d = make(ParamType::Angle, id, label, tooltip);
    d.angle_default = default_degrees;
    return append(std::move(d));
}

ParamRef ParamList::add_color(const std::string& id, const std::string& label, float r, float g, float b,
                              float a, const std::string& tooltip) {
    ParamDef d = make(ParamType::Color, id, label, tooltip);
    d.color_r = r;
    d.color_g = g;
    d.color_b = b;
    d.color_a = a;
    return append(std::move(d));
}

ParamRef ParamList::add_layer(const std::string& id, const std::string& label, bool optional, bool is_mask,
                              const std::string& tooltip) {
    ParamDef d = make(ParamType::Layer, id, label, tooltip);
    d.layer_optional = optional;
    d.layer_is_mask = is_mask;
    return append(std::move(d));
}

ParamRef ParamList::add_arbitrary(const std::string& id, const std::string& label, uint64_t byte_size,
                                  const std::string& tooltip) {
    ParamDef d = make(ParamType::Arbitrary, id, label, tooltip);
    // Records the size only. The interpolation function stays null until the caller sets it
    // through the returned handle.
    d.arbitrary_size = byte_size;
    return append(std::move(d));
}

long ParamList::index_of(const std::string& id) const {
    for (size_t i = 0; i < params.size(); ++i) {
        // A group's end can carry its begin's id, so ends are skipped and the lookup lands on the
        // begin. Among duplicate ids the lowest index wins.
        if (params[i].type != ParamType::GroupEnd && params[i].id == id) return static_cast<long>(i);
    }
    return -1;
}

const ParamDef* ParamList::find(const std::string& id) const {
    const long i = index_of(id);
    // The sign is tested before the cast, which would turn -1 into a huge index. The pointer
    // refers to the vector's own storage, so unlike a ParamRef it can dangle once another entry is
    // added.
    return i < 0 ? nullptr : &params[static_cast<size_t>(i)];
}

}  // namespace hostweave

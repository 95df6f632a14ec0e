/*
 * Derives a table of default values from the parameter list itself, so the defaults are stated
 * once, in the describing sections. The first lookup builds it and later ones only read it.
 */
#include "effect/params/param_values.h"

#include <cmath>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "src/param_list.h"

namespace kx2 {

namespace {

using DefaultTable = std::unordered_map<std::string, double>;

const DefaultTable& defaults() {
    static DefaultTable table;
    static std::once_flag once;
    // No section may ask for a default while the list is being built, because that would re-enter
    // this call_once. The null callback keeps this build from recapturing the grain template. If a
    // key occurs twice, emplace keeps the first.
    std::call_once(once, [] {
        hostweave::ParamList list;
        build_param_list(list, nullptr);
        for (const hostweave::ParamDef& d : list.params) {
            switch (d.type) {
            case hostweave::ParamType::Float: table.emplace(d.id, d.float_default); break;
            case hostweave::ParamType::Int: table.emplace(d.id, d.int_default); break;
            case hostweave::ParamType::Bool: table.emplace(d.id, d.bool_default ? 1.0 : 0.0); break;
            case hostweave::ParamType::Choice: table.emplace(d.id, d.choice.default_index); break;
            case hostweave::ParamType::Angle: table.emplace(d.id, d.angle_default); break;
            case hostweave::ParamType::Color:
                table.emplace(d.id + "_r", d.color_r);
                table.emplace(d.id + "_g", d.color_g);
                table.emplace(d.id + "_b", d.color_b);
                table.emplace(d.id + "_a", d.color_a);
                break;
            case hostweave::ParamType::Point2D:
                table.emplace(d.id + "_x", d.point_x);
                table.emplace(d.id + "_y", d.point_y);
                break;
            default: break;
            }
        }
    });
    return table;
}

}  // namespace

double param_default(const std::string& key) {
    const DefaultTable& t = defaults();
    auto it = t.find(key);
    return it == t.end() ? 0.0 : it->second;
}

double finite_or_default(const std::string& key, double v) {
    return std::isfinite(v) ? v : param_default(key);
}

// 2.4 gives 2, 2.5 gives 3 and -1.2 gives 0. NaN and both infinities give 0; the limits are tested
// before the cast, which is undefined for a double outside the int range.
int round_choice(double v) {
    if (!std::isfinite(v)) return 0;
    const double r = std::trunc(v + 0.5);
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(r);
}

}  // namespace kx2

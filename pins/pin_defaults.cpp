/*
 * Turns named vertex groups into single landmark vertices by scanning for the extreme coordinate
 * inside each group. Two entries come from fixed vertex indices instead, and a landmark that can't
 * be found keeps its name with vertex -1.
 */
#include "pins/pin_defaults.h"

#include "model/vez_model.h"

namespace kx2 {
namespace pins {

namespace {

using Verts = Eigen::Matrix<double, Eigen::Dynamic, 3>;

// Vertex of the union of the groups that is strictly best by `better`
// (lowest index among ties), restricted by `keep`; -1 when none qualifies.
template <typename Better, typename Keep>
int pick(const Verts& v, const GroupLookup& groups, std::initializer_list<const char*> names,
         Better better, Keep keep) {
    // Missing groups are skipped, so a union works with whichever of its groups exist; with none,
    // or an empty lookup, the result is -1.
    std::vector<const float*> rows;
    if (groups)
        for (const char* n : names)
            if (const float* w = groups(n)) rows.push_back(w);
    int best = -1;
    for (int i = 0; i < static_cast<int>(v.rows()); ++i) {
        bool in = false;
        for (const float* w : rows) in = in || w[i] > 0.5f;
        if (!in || !keep(i)) continue;
        if (best < 0 || better(i, best)) best = i;
    }
    return best;
}

}  // namespace

std::vector<DefaultPin> pick_default_pins(const Verts& v, const GroupLookup& groups) {
    auto any = [](int) { return true; };
    // The axis is captured by value because the returned comparison outlives this call's
    // parameter.
    auto larger = [&](int c) { return [&v, c](int a, int b) { return v(a, c) > v(b, c); }; };
    auto smaller = [&](int c) { return [&v, c](int a, int b) { return v(a, c) < v(b, c); }; };
    const int n = static_cast<int>(v.rows());
    std::vector<DefaultPin> out(10);
    for (int i = 0; i < 10; ++i) out[static_cast<size_t>(i)].name = default_pin_name(i);
    out[0].vertex = pick(v, groups, {"left_eye"}, larger(0), any);
    out[1].vertex = pick(v, groups, {"right_eye"}, smaller(0), any);
    out[2].vertex = pick(v, groups, {"upper_lip", "lower_lip"}, larger(0), any);
    out[3].vertex = pick(v, groups, {"upper_lip", "lower_lip"}, smaller(0), any);
    out[4].vertex = pick(v, groups, {"nose_region"}, larger(2), any);
    // The size test guards the fixed index: 3789 rows end at index 3788, so the entry becomes -1.
    out[5].vertex = n >= 3790 ? 3789 : -1;
    out[6].vertex = n >= 9918 ? 9917 : -1;
    // One group holds both ears, so the sign of x separates them; a vertex at exactly x = 0
    // belongs to neither.
    out[7].vertex = pick(v, groups, {"ears"}, smaller(1), [&v](int i) { return v(i, 0) > 0.0; });
    out[8].vertex = pick(v, groups, {"ears"}, smaller(1), [&v](int i) { return v(i, 0) < 0.0; });
    out[9].vertex = pick(v, groups, {"chin_region"}, smaller(1), any);
    return out;
}

GroupLookup model_group_lookup(const VezModel& model) {
    // Holds a reference, so the model must outlive the lookup. Weights lie group after group: with
    // 100 vertices, group 2 starts at float 200 and needs 300 stored.
    return [&model](const std::string& name) -> const float* {
        const int g = model.group_index(name);
        const size_t V = static_cast<size_t>(model.template_verts.rows());
        if (g < 0 || (static_cast<size_t>(g) + 1) * V > model.group_weights.size()) return nullptr;
        return model.group_weights.data() + static_cast<size_t>(g) * V;
    };
}

}  // namespace pins
}  // namespace kx2

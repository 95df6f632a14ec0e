/*
 * Finds a named group's run of per-vertex weights in the model's flat table, and turns such runs
 * into masks or threshold tests. The tests take the pointer the lookup returns, null included, and
 * need v below the vertex count.
 */
#include "model/vez_groups.h"

#include <algorithm>

#include "model/vez_model.h"

namespace kx2 {

namespace {

int vertex_count(const VezModel& model) { return static_cast<int>(model.template_verts.rows()); }

}  // namespace

const float* vez_group_weights(const VezModel& model, const char* name) {
    if (name == nullptr) return nullptr;
    const int g = model.group_index(name);
    const int n = vertex_count(model);
    if (g < 0 || n <= 0) return nullptr;
    // With n = 17821, group 2 covers elements 35642 to 53462, so the table must hold at least
    // 53463.
    const size_t end = (static_cast<size_t>(g) + 1) * static_cast<size_t>(n);
    if (end > model.group_weights.size()) return nullptr;
    return model.group_weights.data() + static_cast<size_t>(g) * static_cast<size_t>(n);
}

std::vector<uint8_t> grp(const VezModel& model, const std::vector<std::string>& names) {
    const int n = vertex_count(model);
    std::vector<uint8_t> mask(static_cast<size_t>(std::max(n, 0)), 0);
    for (const std::string& name : names) {
        const float* w = vez_group_weights(model, name.c_str());
        if (w == nullptr) continue;
        // A weight of exactly 0.5 stays out here, whereas the threshold tests below accept
        // equality.
        for (int v = 0; v < n; ++v)
            if (w[v] > 0.5f) mask[static_cast<size_t>(v)] = 1;
    }
    return mask;
}

bool vez_vert_in_group(const float* weights, int v, float threshold) {
    return weights != nullptr && v >= 0 && weights[v] >= threshold;
}

bool vez_tri_fully_in_group(const float* weights, int a, int b, int c, float threshold) {
    return vez_vert_in_group(weights, a, threshold) && vez_vert_in_group(weights, b, threshold) &&
           vez_vert_in_group(weights, c, threshold);
}

}  // namespace kx2

// Vertex-group masks of the head model as the face tools read them: a vertex
// belongs to a group when its weight is above one half, and a group the model
// lacks is empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/vez_model.h"

namespace kx2 {
namespace face {

// One byte per template vertex, 1 for members.
inline std::vector<uint8_t> group_mask(const VezModel& model, const std::string& name) {
    const int n = static_cast<int>(model.template_verts.rows());
    std::vector<uint8_t> m(static_cast<size_t>(n), 0);
    const int g = model.group_index(name);
    if (g < 0) return m;
    for (int v = 0; v < n; ++v) m[v] = model.group_weight(g, v) > 0.5f ? 1 : 0;
    return m;
}

}  // namespace face
}  // namespace kx2

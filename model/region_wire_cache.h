#pragma once
// The region wire cache: the model's skin quads sorted into ten coloured
// facial regions, with a colour for every vertex, from which the wireframe and
// vertex overlays take their colours. The head-model loader builds the cache once; renders only read it.
#include <cstdint>
#include <string>
#include <vector>

#include "model/vez_groups.h"

namespace kx2 {

struct VezModel;

struct RegionWire {
    std::string name;
    std::vector<int32_t> quads;  // rows of the model's quad matrix
    float r = 0.f, g = 0.f, b = 0.f;
};

struct RegionWireCache {
    std::vector<RegionWire> wires;  // drawing order
    std::vector<float> vertex_rgb;  // r, g, b for every model vertex
};

// Rebuilds the cache from the model's groups, replacing what it held.
void build_region_wire_cache(const VezModel& model, RegionWireCache& cache);

}  // namespace kx2

#pragma once
// Vertex-group queries over the head model and the region wire cache: the
// model's skin quads sorted into ten coloured facial regions, with a colour
// for every vertex, from which the wireframe and vertex overlays take their
// colours. The head-model loader builds the cache once; renders only read it.
#include <cstdint>
#include <string>
#include <vector>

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

// The N weights of the first group with exactly this name, or null. Valid
// while the model stays loaded.
const float* vez_group_weights(const VezModel& model, const char* name);

// One byte per vertex: 1 where the weight is above 0.5 in at least one of the
// named groups. Names the model lacks are ignored.
std::vector<uint8_t> grp(const VezModel& model, const std::vector<std::string>& names);

// True when the weights exist and vertex v's weight reaches the threshold.
bool vez_vert_in_group(const float* weights, int v, float threshold);
// True when the weights exist and all three vertices reach the threshold.
bool vez_tri_fully_in_group(const float* weights, int a, int b, int c, float threshold);

// Rebuilds the cache from the model's groups, replacing what it held.
void build_region_wire_cache(const VezModel& model, RegionWireCache& cache);

}  // namespace kx2

#pragma once
// Mesh overlay region cache: per-vertex region colours and coloured region
// vertex lists, built once from the head model's vertex groups.
#include <cstdint>
#include <vector>

namespace kx2 {

struct VezModel;

struct RegionWireCache {
    std::vector<uint32_t> vertex_rgba;           // one packed colour per model vertex
    std::vector<std::vector<int32_t>> regions;   // vertex indices per coloured region
    std::vector<uint32_t> region_rgba;           // colour of each region
    bool built = false;
};

// Fills the cache from the model's vertex groups, replacing what it held.
void build_region_wire_cache(const VezModel& model, RegionWireCache& cache);

}  // namespace kx2

#include "effect/region_wire_cache.h"

namespace kx2 {

// The overlay's region colouring arrives with the render driver; until then the
// cache is left empty so the mesh overlay draws in its single wire colour.
void build_region_wire_cache(const VezModel&, RegionWireCache& cache) {
    cache = RegionWireCache{};
}

}  // namespace kx2

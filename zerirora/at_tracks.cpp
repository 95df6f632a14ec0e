/*
 * Checks a track set's counts against its array sizes, and resets a set to empty.
 */
#include "zerirora/at_tracks.h"

namespace at {

bool tracks_complete(const Tracks& t) {
    if (!t.loaded || t.frames < 1 || t.tracks < 1 || t.atlas_side < 2) return false;
    const uint64_t n = static_cast<uint64_t>(t.tracks);
    const uint64_t tn = static_cast<uint64_t>(t.frames) * n;
    return t.birth.size() == 2 * n && t.pos.size() == 2 * tn && t.vis.size() == tn;
}

void clear_tracks(Tracks& t) {
    t.frames = 0;
    t.tracks = 0;
    t.atlas_side = 0;
    // Swapping with an empty temporary gives up the capacity too, which clear() would keep.
    std::vector<float>().swap(t.birth);
    std::vector<float>().swap(t.pos);
    std::vector<uint8_t>().swap(t.vis);
    t.loaded = false;
}

}  // namespace at

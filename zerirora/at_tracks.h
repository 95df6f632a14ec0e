// A dense track set: every tracked atlas point's birth position and its
// position and visibility on every frame of a clip, in atlas texels.
#pragma once

#include <cstdint>
#include <vector>

namespace at {

struct Tracks {
    int32_t frames = 0;      // T
    int32_t tracks = 0;      // N
    int32_t atlas_side = 0;  // side S of the square atlas
    std::vector<float> birth;  // 2N: (x, y) per track
    std::vector<float> pos;    // 2TN: frame t, track i at 2*(t*N + i)
    std::vector<uint8_t> vis;  // TN: frame t, track i at t*N + i
    bool loaded = false;

    Tracks() = default;
    Tracks(const Tracks&) = default;
    Tracks& operator=(const Tracks&) = default;
    Tracks(Tracks&& o) noexcept { *this = std::move(o); }
    Tracks& operator=(Tracks&& o) noexcept {
        if (this != &o) {
            frames = o.frames;
            tracks = o.tracks;
            atlas_side = o.atlas_side;
            loaded = o.loaded;
            birth = std::move(o.birth);
            pos = std::move(o.pos);
            vis = std::move(o.vis);
            o.birth.clear();
            o.pos.clear();
            o.vis.clear();
        }
        return *this;
    }
};

// True when the record holds a whole, consistently sized set.
bool tracks_complete(const Tracks& t);

// Empties the record: counts 0, vectors released, not loaded.
void clear_tracks(Tracks& t);

}  // namespace at

// Per-frame float maps of one size (Pass 1's depth maps) kept in a file
// mapping instead of the heap once stored: a long clip's maps wait on disk
// for the pass that reads them, and each slot leaves the resident set after
// it is written or read. Stores and loads of different frames may come from
// different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zerirora/at_frame_store.h"

namespace kx2 {

class FloatMapSpill {
public:
    explicit FloatMapSpill(int frame_count);
    FloatMapSpill(const FloatMapSpill&) = delete;
    FloatMapSpill& operator=(const FloatMapSpill&) = delete;

    // False (nothing kept) for a frame outside the clip, an empty map, a map
    // of another size than the first one stored, or when the mapping cannot
    // be made; the caller then keeps the map itself.
    bool store(int frame, const std::vector<float>& values);
    // The frame's map as stored; false when it was not.
    bool load(int frame, std::vector<float>& out) const;

private:
    const int frame_count_;
    mutable std::mutex mu_;
    at::MappedFrameStore store_;
    size_t floats_ = 0;  // per map, fixed by the first store
    bool failed_ = false;
    std::vector<uint8_t> stored_;
};

}  // namespace kx2

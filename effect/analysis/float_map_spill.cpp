/*
 * Keeps equally sized float maps in a mapped file with one slot per clip frame. The first
 * non-empty map creates the mapping and fixes the size for the object's lifetime. A store copies
 * the map into its slot, lets the slot leave resident memory and marks the frame; a load copies
 * marked slots back out. One mutex covers both directions.
 */
#include "effect/analysis/float_map_spill.h"

#include <cstring>

#include "zerirora/analyze_frame_cache.h"

namespace kx2 {

FloatMapSpill::FloatMapSpill(int frame_count)
    : frame_count_(frame_count > 0 ? frame_count : 0), stored_(static_cast<size_t>(frame_count_), 0) {}

bool FloatMapSpill::store(int frame, const std::vector<float>& values) {
    if (frame < 0 || frame >= frame_count_ || values.empty()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    // A failed creation is final: later stores return false here without trying the mapping again.
    if (failed_) return false;
    if (floats_ == 0) {
        // No heap fallback: a map that cannot go to the file stays with the caller.
        if (!store_.Create(static_cast<uint64_t>(frame_count_), values.size() * sizeof(float), false)) {
            failed_ = true;
            return false;
        }
        floats_ = values.size();
    }
    if (values.size() != floats_) return false;
    uint8_t* slot = store_.frame(static_cast<uint64_t>(frame));
    if (!slot) return false;
    std::memcpy(slot, values.data(), floats_ * sizeof(float));
    release_resident_slot(store_, static_cast<uint64_t>(frame));
    // Set only after the copy, so load refuses a frame whose slot was never filled.
    stored_[static_cast<size_t>(frame)] = 1;
    return true;
}

bool FloatMapSpill::load(int frame, std::vector<float>& out) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (frame < 0 || frame >= frame_count_ || !stored_[static_cast<size_t>(frame)]) return false;
    const uint8_t* slot = store_.frame(static_cast<uint64_t>(frame));
    if (!slot) return false;
    out.resize(floats_);
    std::memcpy(out.data(), slot, floats_ * sizeof(float));
    release_resident_slot(store_, static_cast<uint64_t>(frame));
    return true;
}

}  // namespace kx2

/*
 * Presents a byte-based frame store as frames of floats, and keeps one process-wide folder string
 * behind a mutex.
 */
#include "zerirora/at_atlas_store.h"

#include <mutex>

namespace at {
namespace {
std::mutex g_scratch_mutex;
std::string g_scratch_dir;
}  // namespace

bool FloatAtlasStore::Create(uint64_t frame_count, uint64_t floats_per_frame, std::string* error) {
    // At 2^62 floats the byte count 4 * floats_per_frame would wrap to 0 in 64 bits.
    if (floats_per_frame >= (uint64_t(1) << 62)) {
        if (error) *error = "invalid atlas storage dimensions";
        return false;
    }
    floats_per_frame_ = floats_per_frame;
    return store_.Create(frame_count, 4 * floats_per_frame, true, error);
}

float* FloatAtlasStore::frame(uint64_t index) { return reinterpret_cast<float*>(store_.frame(index)); }

const float* FloatAtlasStore::frame(uint64_t index) const {
    return reinterpret_cast<const float*>(store_.frame(index));
}

void set_scratch_dir(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_scratch_mutex);
    g_scratch_dir = path;
}

std::string scratch_dir() {
    std::lock_guard<std::mutex> lock(g_scratch_mutex);
    // The copy is made while the lock is held, so a concurrent set_scratch_dir cannot change it
    // midway.
    return g_scratch_dir;
}

}  // namespace at

// Per-frame float atlases of a clip on top of the mapped frame store.
#pragma once

#include <cstdint>
#include <string>

#include "zerirora/at_frame_store.h"

namespace at {

class FloatAtlasStore {
public:
    // Heap fallback allowed; rejects floats_per_frame >= 2^62 and leaves the
    // store as it was then.
    bool Create(uint64_t frame_count, uint64_t floats_per_frame, std::string* error = nullptr);
    float* frame(uint64_t index);
    const float* frame(uint64_t index) const;

    uint64_t floats_per_frame() const { return floats_per_frame_; }
    const MappedFrameStore& bytes() const { return store_; }

private:
    uint64_t floats_per_frame_ = 0;
    MappedFrameStore store_;
};

// A process-wide scratch folder setting; the stores themselves always use the
// system's anonymous temporary file.
void set_scratch_dir(const std::string& path);
std::string scratch_dir();

}  // namespace at

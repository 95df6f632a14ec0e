// A per-pixel mask as a run keeps it between passes: one bit a pixel when
// every value is exactly 0 or 1 (the dense network's head mask is
// thresholded), else the floats themselves. Unpacking gives back the very
// values that were packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx2 {

class PackedMask {
public:
    PackedMask() = default;
    PackedMask(const std::vector<float>& values) { assign(values); }  // NOLINT: a mask is its values
    PackedMask& operator=(const std::vector<float>& values) {
        assign(values);
        return *this;
    }

    void assign(const std::vector<float>& values);
    void clear();
    std::vector<float> unpack() const;

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool packed() const { return raw_.empty() && count_ > 0; }
    // Heap bytes the mask holds.
    size_t held_bytes() const { return bits_.capacity() * sizeof(uint64_t) + raw_.capacity() * sizeof(float); }

private:
    size_t count_ = 0;
    std::vector<uint64_t> bits_;
    std::vector<float> raw_;  // kept as given when some value is neither 0 nor 1
};

}  // namespace kx2

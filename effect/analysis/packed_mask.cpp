/*
 * Packs a float mask to one bit a value and unpacks it bit for bit, switching to a plain copy at
 * the first value that is neither 0 nor 1. count_ holds the length in both forms.
 */
#include "effect/analysis/packed_mask.h"

#include <cstring>

namespace kx2 {

namespace {

constexpr uint32_t kZeroBits = 0x00000000u;  // +0.0f
constexpr uint32_t kOneBits = 0x3F800000u;   // 1.0f

// Comparing bit patterns tells -0 from 0, which == would not.
uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

void PackedMask::assign(const std::vector<float>& values) {
    clear();
    count_ = values.size();
    // Rounds up to whole words: 65 values take two.
    bits_.assign((count_ + 63) / 64, 0);
    for (size_t i = 0; i < count_; ++i) {
        const uint32_t b = bits_of(values[i]);
        if (b == kOneBits) {
            bits_[i / 64] |= uint64_t(1) << (i % 64);
        } else if (b != kZeroBits) {
            // Not a 0/1 mask (or -0, NaN): kept as it came, so that it
            // unpacks to the same bits.
            bits_.clear();
            bits_.shrink_to_fit();
            raw_ = values;
            return;
        }
    }
}

void PackedMask::clear() {
    count_ = 0;
    bits_.clear();
    bits_.shrink_to_fit();
    raw_.clear();
    raw_.shrink_to_fit();
}

std::vector<float> PackedMask::unpack() const {
    // raw_ holds values only in the unpacked form.
    if (!raw_.empty() || count_ == 0) return raw_;
    std::vector<float> out(count_, 0.f);
    for (size_t i = 0; i < count_; ++i)
        if (bits_[i / 64] >> (i % 64) & 1) out[i] = 1.f;
    return out;
}

}  // namespace kx2

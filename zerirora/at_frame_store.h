// Fixed-size per-frame byte slots for whole-clip passes, kept in a shared
// mapping of an anonymous temporary file so clip-sized data stays out of the
// heap; an in-memory buffer is the fallback when the caller allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace at {

class MappedFrameStore {
public:
    MappedFrameStore() = default;
    ~MappedFrameStore();
    MappedFrameStore(const MappedFrameStore&) = delete;
    MappedFrameStore& operator=(const MappedFrameStore&) = delete;
    MappedFrameStore(MappedFrameStore&& o) noexcept;
    MappedFrameStore& operator=(MappedFrameStore&& o) noexcept;

    // Makes the store afresh with `frame_count` zeroed slots of `frame_bytes`.
    bool Create(uint64_t frame_count, uint64_t frame_bytes, bool heap_fallback, std::string* error = nullptr);
    void Release();

    uint8_t* frame(uint64_t index);
    const uint8_t* frame(uint64_t index) const;

    // One piece of a slot's bytes; null bytes stand for `size` zeros.
    struct Part {
        const void* bytes = nullptr;
        size_t size = 0;
    };
    // Writes the parts one after another from the start of slot `index` (the
    // rest of the slot keeps its bytes). A mapped store takes them through
    // the file, so that the system copies them into its pages at once
    // instead of faulting each page of the slot into the mapping and then
    // copying; frame() reads them back either way. False, with nothing
    // promised about the slot, for parts longer than a slot, an index out of
    // range or a failed write.
    bool WriteFrame(uint64_t index, const Part* parts, size_t count);

    uint64_t frame_count() const { return frame_count_; }
    uint64_t frame_bytes() const { return frame_bytes_; }
    // Non-null when the slots live in the file mapping rather than the heap.
    const uint8_t* mapped_base() const { return mapped_base_; }

private:
    uint64_t frame_count_ = 0;
    uint64_t frame_bytes_ = 0;
    std::FILE* temp_file_ = nullptr;
    uint8_t* mapped_base_ = nullptr;
    std::vector<uint8_t> heap_;
};

// Free space a store leaves untouched: a mapping is made only when the
// temporary volume keeps this much free beside it, and the heap fallback
// only when this much memory stays available beside it.
constexpr uint64_t kDiskReserveBytes = uint64_t(2) << 30;    // 2 GiB
constexpr uint64_t kMemoryReserveBytes = uint64_t(1) << 30;  // 1 GiB

namespace detail {
// Tests pretend the temporary volume has this many free bytes; a negative
// value (the default) uses the real file-system figure.
void set_free_space_override(int64_t bytes);
// The same for available memory.
void set_free_memory_override(int64_t bytes);
}  // namespace detail

}  // namespace at

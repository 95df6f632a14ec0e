// One effect instance's analysis frame cache: decoded source frames,
// occlusion-segmentation planes and debug maps of one clip, kept in mapped
// frame stores so that later passes and render need not decode or infer
// them again. The first source frames, up to a fixed number of bytes, may be
// kept in memory instead: no file pages to fault in and out, no writes for
// the disk to take, and the same bytes handed back. Every operation copies in
// or out under the cache's one mutex, except the writer thread's copy of a
// queued frame into memory of the cache's own (huge-page aligned), made
// before the frame is put in its slot. The queued buffer is not kept, so it
// goes back to its allocator still mapped, and the host fetch after it
// converts into warm memory instead of faulting in fresh pages.
// Instance blocks hold the cache by shared pointer and swap it only with
// atomic shared-pointer operations.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/analysis_context.h"
#include "zerirora/at_frame_store.h"

namespace kx2 {

// The dense network's debug maps of one frame (n = width x height; each
// vector is empty or exactly n long, canonical 3n).
struct A1DebugMaps {
    std::vector<uint8_t> seg;
    std::vector<uint8_t> occseg;
    std::vector<uint8_t> gate;
    std::vector<float> conf;
    std::vector<float> canonical;
    float conf_scale = 1.0f;
    std::array<float, 4> crop{{0, 0, 0, 0}};
    int32_t width = 0;
    int32_t height = 0;
    int32_t plate_width = 0;
    int32_t plate_height = 0;
};

// Lets the whole pages of one slot of a file-mapped store leave the resident
// set; its bytes stay in the file and come back on the next touch.
void release_resident_slot(const at::MappedFrameStore& store, uint64_t index);

// FNV-1a 64 of a byte range.
uint64_t fnv1a64(const uint8_t* bytes, uint64_t count);
// Content hash of one cached frame: four interleaved lanes of 64-bit words
// (FNV-style multiply with a shift fold), the tail bytes and the length mixed
// in at the end. Never 0. Only compared within a process, never stored.
uint64_t frame_content_hash(const uint8_t* bytes, uint64_t count);

struct AnalyzeFrameCache {
    static constexpr uint64_t kDefaultBudget = 137438953472ull;  // 128 GiB

    // resident_bytes: how many bytes of source frames (frames 0, 1, .. in
    // whole frames, within the budget) are kept in memory rather than in the
    // mapped store; 0 keeps every frame in the store.
    explicit AnalyzeFrameCache(int32_t frame_count = 0, uint64_t byte_budget = kDefaultBudget,
                               uint64_t resident_bytes = 0);
    ~AnalyzeFrameCache();  // runs the queued stores, then stops the writer
    AnalyzeFrameCache(const AnalyzeFrameCache&) = delete;
    AnalyzeFrameCache& operator=(const AnalyzeFrameCache&) = delete;

    using ColorKey = hostweave::SourceColorTransform;

    bool StoreArgb(int frame, int width, int height, ColorKey key, const uint8_t* bytes, uint64_t byte_count,
                   bool opaque);
    // StoreArgb on the cache's own writer thread: returns once the frame is
    // queued (waiting while a few are queued already). Every read of source
    // frames, and every StoreArgb, first waits for the queued stores.
    void StoreArgbLater(int frame, int width, int height, ColorKey key, std::vector<uint8_t> bytes, bool opaque);
    // Waits until every queued store has run.
    void FinishStores();
    // Where the writer hands a queued frame's bytes once stored, and where
    // CopyBgr takes memory for an output with too little room (null: none).
    void SetSpentBuffers(std::shared_ptr<hostweave::SpentBuffers> pool);
    // Waits until the queued stores of one frame have run.
    void FinishStoresOf(int frame);
    bool CopyArgb(int frame, ColorKey key, std::vector<uint8_t>& out, int& width, int& height);
    bool CopyBgr(int frame, ColorKey key, std::vector<uint8_t>& out, int& width, int& height);
    bool compatible(int width, int height, ColorKey key);
    uint64_t source_content_hash(int width, int height, ColorKey key, bool opaque_required);
    bool complete_source_coverage(int width, int height, ColorKey key, bool opaque_required);
    int valid_frames();
    int valid_modal_frames();

    bool StoreModal(int frame, int plane_width, int plane_height, int source_width, int source_height, ColorKey key,
                    const float* crop, const uint8_t* bytes, uint64_t byte_count);
    bool CopyModal(int frame, int source_width, int source_height, ColorKey key, std::vector<uint8_t>& out,
                   int& plane_width, int& plane_height, float* crop);
    bool CopyModalFrame(int frame, ColorKey key, std::vector<uint8_t>& out, int& plane_width, int& plane_height,
                        int& source_width, int& source_height, float* crop);
    bool complete_modal_coverage(int source_width, int source_height, ColorKey key);

    bool StoreA1Debug(int frame, const A1DebugMaps& maps);
    bool CopyA1Debug(int frame, A1DebugMaps& out);

    bool has_data();
    int width();
    int height();

    int32_t frame_count() const { return frame_count_; }
    uint64_t byte_budget() const { return byte_budget_; }
    int32_t capacity();
    // Source frames kept in memory (0 until the first frame sets the size).
    int32_t resident_frames();
    // Frames that still hold memory of their own (not yet moved to the file).
    int32_t frames_in_memory();
    // Moves the frames kept in memory into a file-mapped store of their own
    // and lets their memory go, a frame at a time (readers wait for one frame
    // at most); frames stay in memory when the store cannot be made. The
    // Later form runs it on the writer thread once the queued stores are
    // done, without holding up FinishStores.
    void MoveFramesOutOfMemory();
    void MoveFramesOutOfMemoryLater();
private:
    bool InitializeLocked(int width, int height, int32_t key);
    // A source frame's bytes: in memory (made on first use when `make`) or
    // in the mapped store; null when there is none. Under mutex_.
    uint8_t* SourceSlotLocked(int frame, bool make);
    // Lets a mapped slot leave the resident set (memory slots stay). Under mutex_.
    void ReleaseSourceSlotLocked(int frame);
    bool StoreArgbNow(int frame, int width, int height, ColorKey key, const uint8_t* bytes, uint64_t byte_count,
                      bool opaque);
    // A queued store of a frame bound for memory it does not hold yet: the
    // copy runs without mutex_. False (nothing stored) for any other frame.
    bool StoreArgbInMemory(int frame, int width, int height, ColorKey key, const std::vector<uint8_t>& bytes,
                           bool opaque);
    void WriterLoop();
    // The move itself, on whichever thread calls it (the writer's, or after FinishStores).
    void MoveFramesOutOfMemoryNow();

    struct QueuedStore {
        int frame = 0;
        int width = 0, height = 0;
        ColorKey key = ColorKey::DisplayReferred;
        std::vector<uint8_t> bytes;
        bool opaque = false;
    };
    static constexpr size_t kMaxQueuedStores = 3;
    // The writer's queue, under its own mutex (never held with mutex_).
    std::mutex store_mutex_;
    std::condition_variable store_cv_;
    std::deque<QueuedStore> queued_;
    int storing_ = 0;  // taken off the queue, not yet stored
    int storing_frame_ = -1;  // the frame being stored then
    bool move_pending_ = false;  // MoveFramesOutOfMemoryLater asked for it
    bool stopping_ = false;
    std::thread writer_;
    std::shared_ptr<hostweave::SpentBuffers> spent_;  // under store_mutex_

    const int32_t frame_count_;
    const uint64_t byte_budget_;
    const uint64_t resident_bytes_;
    int32_t capacity_ = 0;
    // Frames [0, resident_) live in memory_slots_, [resident_, capacity_) in
    // frames_ at index frame - resident_.
    int32_t resident_ = 0;
    struct FreeBytes {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    // One frame's bytes in memory, or null.
    using MemorySlot = std::unique_ptr<uint8_t, FreeBytes>;
    std::vector<MemorySlot> memory_slots_;
    at::MappedFrameStore moved_;  // frames [0, resident_) once moved out of memory
    std::mutex mutex_;
    int32_t width_ = 0, height_ = 0;
    int32_t source_key_ = -1;
    uint8_t failed_ = 0;
    at::MappedFrameStore frames_;
    std::vector<uint8_t> frame_flags_;
    std::vector<uint64_t> frame_hashes_;
    at::MappedFrameStore modal_store_;
    int32_t modal_width_ = 0, modal_height_ = 0;
    int32_t modal_key_ = -1;
    uint8_t modal_failed_ = 0;
    std::vector<uint8_t> modal_valid_;
    std::vector<int32_t> modal_source_width_, modal_source_height_;
    std::vector<std::array<float, 4>> modal_crop_;
    // The debug maps have a mutex of their own (taken after mutex_ when both
    // are held), so that Pass 1's workers storing them do not hold up the
    // reads of source frames.
    std::mutex a1_mutex_;
    at::MappedFrameStore a1_store_;
    int32_t a1_width_ = 0, a1_height_ = 0;
    uint8_t a1_failed_ = 0;
    std::vector<uint8_t> a1_valid_;
};

}  // namespace kx2

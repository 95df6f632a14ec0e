/*
 * Keeps three kinds of per-frame data for a clip: ARGB source frames, one-byte modal planes and
 * sets of debug maps. For each kind the first store fixes the slot size, and later ones must match
 * it. Source frames go partly into memory and partly into a mapped file, either directly or
 * through a queue that one writer thread drains; the functions that read source state first wait
 * for the queued stores that could change their answer. store_mutex_ guards the queue, mutex_ the
 * source and modal state, and a1_mutex_ the debug maps.
 */
#include "zerirora/analyze_frame_cache.h"

#include "model/huge_pages.h"
#include "zerirora/argb_to_bgr.h"
#include "src/log.h"
#include "src/spent_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace kx2 {
namespace {

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// Bits of the mask word in a debug slot's header. They record which maps were given, so that a
// reader can tell a map left out from one that is zero everywhere.
constexpr uint32_t kHasConf = 1u << 0;
constexpr uint32_t kHasCanonical = 1u << 1;
constexpr uint32_t kHasGate = 1u << 2;
constexpr uint32_t kHasSeg = 1u << 3;
constexpr uint32_t kHasOccseg = 1u << 4;
constexpr uint64_t kA1Header = 40;

// Dividing the limit avoids forming a product that might wrap. Zero is answered first because it
// cannot be the divisor.
bool mul_fits(uint64_t a, uint64_t b) { return a == 0 || b <= std::numeric_limits<uint64_t>::max() / a; }

// 19 bytes a pixel: three byte maps (3), one float map (4) and one map of three floats (12). The n
// % 4 padding starts the floats at a multiple of 4: for n = 6 they begin at 40 + 18 + 2 = 60, and
// the slot takes 156 bytes.
uint64_t a1_slot_bytes(uint64_t n) { return kA1Header + 19 * n + (n % 4); }

// Memory for one frame kept in memory, not yet touched. A frame of two huge
// pages or more (a 1920 x 1080 ARGB frame is 7.9 MiB) is aligned to 2 MiB,
// rounded up to whole huge pages where that costs little, and marked for
// huge pages, so that the first copy into it takes a few page faults rather
// than one per 4 KiB page; a smaller one is not worth the alignment's slack.
// Null when there is none.
uint8_t* allocate_frame_memory(size_t bytes) {
    const bool huge = bytes >= 2 * kHugePageBytes;
    const size_t allocated = huge ? huge_page_allocation_bytes(bytes) : bytes;
    void* p = nullptr;
    // The block comes from posix_memalign, so whoever owns it has to release it with free.
    if (bytes == 0 || posix_memalign(&p, huge ? kHugePageBytes : 64, allocated) != 0) return nullptr;
    if (huge) advise_huge_pages(p, allocated, 2 * kHugePageBytes);
    return static_cast<uint8_t*>(p);
}

int32_t code(AnalyzeFrameCache::ColorKey key) { return static_cast<int32_t>(key); }

}  // namespace

// Lets the whole pages of one slot go from the process's resident set once it
// has been written or read: the bytes stay in the store's file (in the page
// cache until the system writes them out), and the next touch maps them back.
// Without this every frame a long clip caches stays resident until the end.
void release_resident_slot(const at::MappedFrameStore& store, uint64_t index) {
    const uint8_t* base = store.mapped_base();
    static const long page_size = sysconf(_SC_PAGESIZE);
    if (!base || page_size <= 0 || index >= store.frame_count()) return;
    const uint64_t page = static_cast<uint64_t>(page_size);
    // The start is rounded up and the end down, so that a page shared with a neighbouring slot
    // stays. With 4096-byte pages and 10000-byte frames, slot 1 covers bytes 10000 to 20000 and
    // lets go of 12288 to 16384 alone. A slot without a whole page of its own gives end <= begin
    // and is left as it is.
    const uint64_t begin = (index * store.frame_bytes() + page - 1) / page * page;
    const uint64_t end = (index + 1) * store.frame_bytes() / page * page;
    if (end > begin)
        madvise(const_cast<uint8_t*>(base) + begin, static_cast<size_t>(end - begin), MADV_DONTNEED);
}

uint64_t fnv1a64(const uint8_t* bytes, uint64_t count) {
    uint64_t h = kFnvBasis;
    for (uint64_t i = 0; i < count; ++i) {
        h ^= bytes[i];
        h *= kFnvPrime;
    }
    return h;
}

// Hashes 32 bytes a round in four independent lanes, then the remaining whole words in lane 0,
// then folds the lanes together and adds the last bytes singly. For 45 bytes that is one round,
// one word and five bytes. The count goes in last. Zero is kept to mean that no hash exists, so a
// result of 0 becomes 1.
uint64_t frame_content_hash(const uint8_t* bytes, uint64_t count) {
    auto word = [](const uint8_t* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    auto step = [](uint64_t h, uint64_t w) {
        h = (h ^ w) * kFnvPrime;
        // A multiplication carries changes only towards the high bits; the shift brings them back
        // down, so that they reach the low bits of the next step too.
        return h ^ (h >> 29);
    };
    uint64_t lane[4] = {kFnvBasis, kFnvBasis ^ 0x9E3779B97F4A7C15ull, kFnvBasis ^ 0xC2B2AE3D27D4EB4Full,
                        kFnvBasis ^ 0x165667B19E3779F9ull};
    uint64_t i = 0;
    if (bytes) {
        for (; i + 32 <= count; i += 32)
            for (int k = 0; k < 4; ++k) lane[k] = step(lane[k], word(bytes + i + 8 * k));
        for (; i + 8 <= count; i += 8) lane[0] = step(lane[0], word(bytes + i));
    }
    uint64_t h = kFnvBasis;
    for (int k = 0; k < 4; ++k) h = step(h, lane[k]);
    for (; bytes && i < count; ++i) h = step(h, bytes[i]);
    h = step(h, count);
    return h == 0 ? 1 : h;
}

// Only the per-frame tables are sized here. Memory and files for the pixels wait for the first
// store, which brings the frame size. A negative frame count is taken as zero, and every store
// then refuses.
AnalyzeFrameCache::AnalyzeFrameCache(int32_t frame_count, uint64_t byte_budget, uint64_t resident_bytes)
    : frame_count_(frame_count < 0 ? 0 : frame_count), byte_budget_(byte_budget), resident_bytes_(resident_bytes) {
    const size_t n = static_cast<size_t>(frame_count_);
    frame_flags_.assign(n, 0);
    frame_hashes_.assign(n, 0);
    modal_valid_.assign(n, 0);
    modal_source_width_.assign(n, 0);
    modal_source_height_.assign(n, 0);
    modal_crop_.assign(n, {{0, 0, 0, 0}});
    a1_valid_.assign(n, 0);
}

// A queued first store may be the one that sets the capacity, so the queue is emptied before the
// value is read.
int32_t AnalyzeFrameCache::capacity() {
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

int32_t AnalyzeFrameCache::resident_frames() {
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    return resident_;
}

int32_t AnalyzeFrameCache::frames_in_memory() {
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t n = 0;
    for (const MemorySlot& slot : memory_slots_) n += slot ? 1 : 0;
    return n;
}

// Finds where a frame's pixels live; the caller holds mutex_ and must not use the pointer after
// letting go of it, since a move may free the memory. With resident_ = 10, frame 12 is slot 2 of
// the mapped store. Below resident_ a filled memory slot wins, then the store of moved frames. The
// pointer says nothing about whether the frame was ever stored: the callers check frame_flags_ for
// that.
uint8_t* AnalyzeFrameCache::SourceSlotLocked(int frame, bool make) {
    if (frame < 0 || frame >= capacity_) return nullptr;
    if (frame >= resident_) return frames_.frame(static_cast<uint64_t>(frame - resident_));
    MemorySlot& slot = memory_slots_[static_cast<size_t>(frame)];
    if (!slot && moved_.frame_count() > 0) return moved_.frame(static_cast<uint64_t>(frame));
    if (!slot && make) slot.reset(allocate_frame_memory(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4));
    return slot.get();
}

// Does nothing for a frame held in a memory slot. The frame must already be known to lie within
// the capacity, as the index is not checked here.
void AnalyzeFrameCache::ReleaseSourceSlotLocked(int frame) {
    if (frame >= resident_)
        release_resident_slot(frames_, static_cast<uint64_t>(frame - resident_));
    else if (!memory_slots_[static_cast<size_t>(frame)] && moved_.frame_count() > 0)
        release_resident_slot(moved_, static_cast<uint64_t>(frame));
}

// Waits for the queue and then moves on the calling thread. The writer thread calls the Now form
// instead, because it would hang waiting for a queue that it alone empties.
void AnalyzeFrameCache::MoveFramesOutOfMemory() {
    FinishStores();
    MoveFramesOutOfMemoryNow();
}

void AnalyzeFrameCache::MoveFramesOutOfMemoryNow() {
    // Both locks are taken afresh for each frame, so that readers get in between two copies and a
    // closing cache stops the move early.
    for (int32_t f = 0;; ++f) {
        {
            std::lock_guard<std::mutex> store_lock(store_mutex_);
            if (stopping_) return;  // the cache is going: nothing to keep
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (f >= resident_) return;
        MemorySlot& slot = memory_slots_[static_cast<size_t>(f)];
        if (!slot) continue;
        const uint64_t b = static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_) * 4;
        // Made once, at the first frame that has something to move, with room for every memory
        // slot. If that fails, the frames stay in memory and are still found there.
        if (moved_.frame_count() == 0 && !moved_.Create(static_cast<uint64_t>(resident_), b, false)) return;
        const at::MappedFrameStore::Part part{slot.get(), static_cast<size_t>(b)};
        if (!moved_.WriteFrame(static_cast<uint64_t>(f), &part, 1)) return;
        // Freed only after the write has succeeded. From here on the empty slot sends
        // SourceSlotLocked to the moved copy; a frame not moved yet still has its slot and is read
        // from that.
        slot.reset();
        release_resident_slot(moved_, static_cast<uint64_t>(f));
    }
}

void AnalyzeFrameCache::MoveFramesOutOfMemoryLater() {
    {
        std::lock_guard<std::mutex> lock(store_mutex_);
        // A flag rather than a count: several requests before the writer gets to them make one
        // move.
        move_pending_ = true;
        if (!writer_.joinable()) writer_ = std::thread([this] { WriterLoop(); });
    }
    store_cv_.notify_all();
}

// The first valid call fixes the size, the colour key and the split between memory and file; later
// calls only compare against them. A failure is final, so the disk is not tried again for every
// frame. The caller holds mutex_.
bool AnalyzeFrameCache::InitializeLocked(int width, int height, int32_t key) {
    if (failed_) return false;
    if (width_ > 0 && height_ > 0) return width == width_ && height == height_ && key == source_key_;
    bool ok = false;
    std::string why = "invalid frame size or budget";
    if (width > 0 && height > 0 && frame_count_ > 0) {
        const uint64_t b = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
        if (mul_fits(b, static_cast<uint64_t>(frame_count_)) && byte_budget_ >= b) {
            // For 1920 x 1080 frames b is 8294400. A budget of 1000000000 bytes then allows 120
            // frames, and 250000000 resident bytes keep the first 30 in memory. The other 90 go to
            // the file; if it cannot be made that large, 45 are tried, then 22, and so on down to
            // 1.
            uint64_t cap = byte_budget_ / b;
            if (cap > static_cast<uint64_t>(frame_count_)) cap = static_cast<uint64_t>(frame_count_);
            // The first frames in memory, the rest in the mapped store, as
            // many of them as the disk takes.
            const uint64_t resident = std::min(cap, std::min(resident_bytes_, byte_budget_) / b);
            uint64_t spilled = cap - resident;
            while (spilled >= 1 && !frames_.Create(spilled, b, false, &why)) spilled /= 2;
            // Memory slots alone are enough, so a full disk does not fail a cache that has some.
            // Frames from capacity_ on are refused by the stores, and the coverage of the clip
            // then stays incomplete.
            if (resident + spilled >= 1) {
                capacity_ = static_cast<int32_t>(resident + spilled);
                resident_ = static_cast<int32_t>(resident);
                memory_slots_.resize(static_cast<size_t>(resident));
                width_ = width;
                height_ = height;
                source_key_ = key;
                ok = true;
            }
        }
    }
    if (!ok) {
        failed_ = 1;
        capacity_ = 0;
        // Said once per cache: later frames are decoded again, never kept.
        hostweave::diag::write(hostweave::LogLevel::Warn, "Analysis frame cache: source frames are not kept (" + why + ")");
    }
    return ok;
}

// The flag is set under the lock, so that the writer cannot miss it between testing its condition
// and going to sleep. The join lets the stores still queued run, and has to come before the
// members they use are destroyed. A move not yet begun is dropped.
AnalyzeFrameCache::~AnalyzeFrameCache() {
    {
        std::lock_guard<std::mutex> lock(store_mutex_);
        stopping_ = true;
    }
    store_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

// Holds store_mutex_ while it looks at the queue and lets go of it for the copying, so that
// callers can queue more frames meanwhile.
void AnalyzeFrameCache::WriterLoop() {
    std::unique_lock<std::mutex> lock(store_mutex_);
    for (;;) {
        store_cv_.wait(lock, [this] { return stopping_ || !queued_.empty() || move_pending_; });
        // Queued stores go first and a move waits until there are none. The flag is cleared before
        // the lock is released, so that a request made during the move starts another one.
        if (queued_.empty() && move_pending_ && !stopping_) {
            move_pending_ = false;
            lock.unlock();
            try {
                MoveFramesOutOfMemoryNow();
            } catch (...) {
                // Frames left in memory are read from there.
            }
            lock.lock();
            continue;
        }
        if (queued_.empty()) return;  // stopping, and every store has run
        QueuedStore s = std::move(queued_.front());
        queued_.pop_front();
        // Counted under the same lock as the pop. Otherwise FinishStores could see an empty queue
        // while this frame was still being copied, and return too early.
        ++storing_;
        storing_frame_ = s.frame;
        lock.unlock();
        store_cv_.notify_all();  // room in the queue
        try {
            // The first call copies without holding mutex_, and returns false when the frame does
            // not belong in a fresh memory slot. The second then handles the other cases under the
            // lock.
            if (!StoreArgbInMemory(s.frame, s.width, s.height, s.key, s.bytes, s.opaque))
                StoreArgbNow(s.frame, s.width, s.height, s.key, s.bytes.data(), s.bytes.size(), s.opaque);
        } catch (...) {
            // A frame that could not be kept is fetched again when asked for.
        }
        lock.lock();
        // Done with the lock held again, because SetSpentBuffers may replace the pool at any
        // moment.
        hostweave::give_spent_buffer(spent_.get(), std::move(s.bytes));
        --storing_;
        storing_frame_ = -1;
        store_cv_.notify_all();
    }
}

// Takes over the bytes and returns before they are stored; a failed store shows only later, when
// the frame cannot be copied out. With kMaxQueuedStores frames waiting the caller blocks, which
// bounds the memory held by the queue.
void AnalyzeFrameCache::StoreArgbLater(int frame, int width, int height, ColorKey key, std::vector<uint8_t> bytes,
                                       bool opaque) {
    std::unique_lock<std::mutex> lock(store_mutex_);
    store_cv_.wait(lock, [this] { return queued_.size() < kMaxQueuedStores; });
    // The thread starts with the first request, and under the lock, so that two callers cannot
    // both start one.
    if (!writer_.joinable()) writer_ = std::thread([this] { WriterLoop(); });
    QueuedStore s;
    s.frame = frame;
    s.width = width;
    s.height = height;
    s.key = key;
    s.bytes = std::move(bytes);
    s.opaque = opaque;
    queued_.push_back(std::move(s));
    lock.unlock();
    store_cv_.notify_all();
}

void AnalyzeFrameCache::SetSpentBuffers(std::shared_ptr<hostweave::SpentBuffers> pool) {
    std::lock_guard<std::mutex> lock(store_mutex_);
    spent_ = std::move(pool);
}

// Must not be called with mutex_ held: the writer needs that lock to finish a store, and both
// threads would wait for ever.
void AnalyzeFrameCache::FinishStores() {
    std::unique_lock<std::mutex> lock(store_mutex_);
    store_cv_.wait(lock, [this] { return queued_.empty() && storing_ == 0; });
}

void AnalyzeFrameCache::FinishStoresOf(int frame) {
    std::unique_lock<std::mutex> lock(store_mutex_);
    store_cv_.wait(lock, [this, frame] {
        // The frame in hand has already left the queue, so looking through queued_ alone would
        // miss it.
        if (storing_ > 0 && storing_frame_ == frame) return false;
        for (const QueuedStore& q : queued_)
            if (q.frame == frame) return false;
        return true;
    });
}

// Waiting first keeps the order of the calls: an older queued store of the same frame cannot land
// on top of this one.
bool AnalyzeFrameCache::StoreArgb(int frame, int width, int height, ColorKey key, const uint8_t* bytes,
                                  uint64_t byte_count, bool opaque) {
    FinishStores();
    return StoreArgbNow(frame, width, height, key, bytes, byte_count, opaque);
}

// False means that this route does not apply, or that the frame is refused altogether; the writer
// tries StoreArgbNow next in either case. It serves only frames below resident_ whose slot is
// still empty, before any frame has been moved out.
bool AnalyzeFrameCache::StoreArgbInMemory(int frame, int width, int height, ColorKey key,
                                          const std::vector<uint8_t>& bytes, bool opaque) {
    uint64_t b = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The order matters: InitializeLocked sets resident_ and sizes memory_slots_, which the
        // tests after it rely on.
        if (frame < 0 || frame >= frame_count_ || !InitializeLocked(width, height, code(key)) || frame >= resident_ ||
            moved_.frame_count() != 0 || memory_slots_[static_cast<size_t>(frame)])
            return false;
        b = static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_) * 4;
    }
    if (bytes.size() != b) return false;
    // The copy into fresh memory and the hash, with the cache free for the
    // readers of other frames meanwhile; nothing else stores this frame
    // while its store is queued or running.
    MemorySlot slot(allocate_frame_memory(static_cast<size_t>(b)));
    if (!slot) return false;
    std::memcpy(slot.get(), bytes.data(), static_cast<size_t>(b));
    const uint64_t hash = frame_content_hash(slot.get(), b);
    std::lock_guard<std::mutex> lock(mutex_);
    // A move may have begun while the lock was free. The copy is then dropped, and StoreArgbNow
    // writes the frame to the store of moved frames instead.
    if (moved_.frame_count() != 0) return false;
    memory_slots_[static_cast<size_t>(frame)] = std::move(slot);
    frame_hashes_[frame] = hash;
    // Bit 1 says that the frame is stored, bit 2 that it was stored as opaque. CopyBgr needs the
    // first and CopyArgb the second, so a frame with flag 1 can be read only as BGR.
    frame_flags_[frame] = opaque ? 3 : 1;
    return true;
}

// Stores under mutex_ from start to end, in whichever place SourceSlotLocked names, replacing an
// earlier copy of the frame. The byte count must be exactly width x height x 4.
bool AnalyzeFrameCache::StoreArgbNow(int frame, int width, int height, ColorKey key, const uint8_t* bytes,
                                     uint64_t byte_count, bool opaque) {
    if (!bytes || frame < 0 || frame >= frame_count_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!InitializeLocked(width, height, code(key))) return false;
    if (frame >= capacity_) return false;
    const uint64_t b = static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_) * 4;
    if (byte_count != b) return false;
    uint8_t* slot = SourceSlotLocked(frame, true);
    if (!slot) return false;
    std::memcpy(slot, bytes, static_cast<size_t>(b));
    frame_hashes_[frame] = frame_content_hash(bytes, b);
    frame_flags_[frame] = opaque ? 3 : 1;
    ReleaseSourceSlotLocked(frame);
    return true;
}

// Waits only for stores of this frame, not for the whole queue. When it returns false, the output
// arguments are as they were.
bool AnalyzeFrameCache::CopyArgb(int frame, ColorKey key, std::vector<uint8_t>& out, int& width, int& height) {
    FinishStoresOf(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    if (frame < 0 || frame >= capacity_ || width_ <= 0 || height_ <= 0 || code(key) != source_key_) return false;
    if (!(frame_flags_[frame] & 2)) return false;
    const uint8_t* slot = SourceSlotLocked(frame, false);
    if (!slot) return false;
    const size_t b = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
    out.assign(slot, slot + b);
    ReleaseSourceSlotLocked(frame);
    width = width_;
    height = height_;
    return true;
}

bool AnalyzeFrameCache::CopyBgr(int frame, ColorKey key, std::vector<uint8_t>& out, int& width, int& height) {
    FinishStoresOf(frame);
    // To be called with mutex_ held. The range test comes before the flag lookup, which would
    // otherwise index outside the table.
    auto held = [&] {
        return frame >= 0 && frame < capacity_ && width_ > 0 && height_ > 0 && code(key) == source_key_ &&
               (frame_flags_[frame] & 1) != 0;
    };
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held()) return false;
        n = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    }
    // The output's pages are touched first with the cache free: a fresh
    // buffer's page faults cost far more than the conversion, and readers
    // of other frames make theirs meanwhile. The frame size never changes
    // once set.
    if (out.capacity() < n * 3) {
        // The pool is held by a pointer of its own, so that it outlives a SetSpentBuffers call
        // made while a buffer is being taken from it.
        std::shared_ptr<hostweave::SpentBuffers> pool;
        {
            std::lock_guard<std::mutex> lock(store_mutex_);
            pool = spent_;
        }
        std::vector<uint8_t> spent = hostweave::take_spent_buffer(pool.get(), n * 3);
        // What the pool hands back may be too small, and is then ignored. For 1920 x 1080 the
        // buffer needs 6220800 bytes.
        if (spent.capacity() >= n * 3) out.swap(spent);
    }
    reserve_on_huge_pages(out, n * 3);
    out.resize(n * 3);
    // A, R, G, B to B, G, R straight from the slot, in one pass over rows
    // shared by the worker pool.
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested again because the lock was free during the allocation. From here on a false return
    // leaves out resized but without the frame's pixels.
    if (!held()) return false;
    const uint8_t* slot = SourceSlotLocked(frame, false);
    if (!slot) return false;
    argb_pixels_to_bgr(slot, width_, height_, out.data());
    ReleaseSourceSlotLocked(frame);
    width = width_;
    height = height_;
    return true;
}

bool AnalyzeFrameCache::compatible(int width, int height, ColorKey key) {
    {
        // Once the first frame is in, queued stores cannot change the answer.
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_ || width_ > 0)
            return !failed_ && width == width_ && height == height_ && code(key) == source_key_;
    }
    // No size is set yet, so the answer may depend on a first store still in the queue. If nothing
    // was stored, the result is false.
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    return !failed_ && width_ > 0 && height_ > 0 && width == width_ && height == height_ && code(key) == source_key_;
}

// Chains the stored frame hashes in frame order, so that the same frames in another order give
// another value. Returns 0 as soon as one frame is absent, or is not opaque where that is
// required; a real result of 0 becomes 1. No pixels are read again.
uint64_t AnalyzeFrameCache::source_content_hash(int width, int height, ColorKey key, bool opaque_required) {
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    if (frame_count_ <= 0 || width_ <= 0 || width != width_ || height != height_ || code(key) != source_key_)
        return 0;
    const uint8_t need = opaque_required ? 2 : 1;
    uint64_t h = kFnvBasis;
    for (int32_t i = 0; i < frame_count_; ++i) {
        if (!(frame_flags_[i] & need) || frame_hashes_[i] == 0) return 0;
        // Taken byte by byte with shifts, lowest first, so that this step does not depend on the
        // byte order of the machine.
        for (int k = 0; k < 8; ++k) {
            h ^= static_cast<uint8_t>(frame_hashes_[i] >> (8 * k));
            h *= kFnvPrime;
        }
    }
    return h == 0 ? 1 : h;
}

// True in the same cases where source_content_hash gives a value other than 0. A clip longer than
// the capacity therefore never counts as complete.
bool AnalyzeFrameCache::complete_source_coverage(int width, int height, ColorKey key, bool opaque_required) {
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    if (frame_count_ <= 0 || width_ <= 0 || width != width_ || height != height_ || code(key) != source_key_)
        return false;
    const uint8_t need = opaque_required ? 2 : 1;
    for (int32_t i = 0; i < frame_count_; ++i)
        if (!(frame_flags_[i] & need) || frame_hashes_[i] == 0) return false;
    return true;
}

int AnalyzeFrameCache::valid_frames() {
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (uint8_t f : frame_flags_) n += f != 0;
    return n;
}

// Needs no wait: modal planes are written directly by StoreModal and do not pass through the
// queue.
int AnalyzeFrameCache::valid_modal_frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (uint8_t f : modal_valid_) n += f != 0;
    return n;
}

// The plane size and key are shared by the whole clip, while the source size and crop are kept for
// each frame.
bool AnalyzeFrameCache::StoreModal(int frame, int plane_width, int plane_height, int source_width,
                                   int source_height, ColorKey key, const float* crop, const uint8_t* bytes,
                                   uint64_t byte_count) {
    if (frame < 0 || !crop || !bytes || plane_width <= 0 || plane_height <= 0 || source_width <= 0 ||
        source_height <= 0 || frame >= frame_count_)
        return false;
    const uint64_t plane = static_cast<uint64_t>(plane_width) * static_cast<uint64_t>(plane_height);
    if (byte_count != plane) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (modal_failed_) return false;
    if (modal_width_ <= 0) {
        // The product is formed only after mul_fits has passed it. Unlike the source frames, the
        // planes are kept for the whole clip or not at all: 1000 planes of 512 x 288 need
        // 147456000 bytes within the budget. A failure here is remembered, and later stores return
        // at once.
        if (!mul_fits(plane, static_cast<uint64_t>(frame_count_)) ||
            plane * static_cast<uint64_t>(frame_count_) > byte_budget_ ||
            !modal_store_.Create(static_cast<uint64_t>(frame_count_), plane, false)) {
            modal_failed_ = 1;
            return false;
        }
        modal_width_ = plane_width;
        modal_height_ = plane_height;
        modal_key_ = code(key);
    }
    if (plane_width != modal_width_ || plane_height != modal_height_ || code(key) != modal_key_) return false;
    const at::MappedFrameStore::Part part{bytes, static_cast<size_t>(plane)};
    if (!modal_store_.WriteFrame(static_cast<uint64_t>(frame), &part, 1)) {
        modal_valid_[frame] = 0;  // the slot may hold part of this frame over an earlier one
        return false;
    }
    modal_source_width_[frame] = source_width;
    modal_source_height_[frame] = source_height;
    for (int k = 0; k < 4; ++k) modal_crop_[frame][k] = crop[k];
    modal_valid_[frame] = 1;
    release_resident_slot(modal_store_, static_cast<uint64_t>(frame));
    return true;
}

// The caller's source size must equal the one stored with this frame, so that a plane made from
// another size is not handed out.
bool AnalyzeFrameCache::CopyModal(int frame, int source_width, int source_height, ColorKey key,
                                  std::vector<uint8_t>& out, int& plane_width, int& plane_height, float* crop) {
    if (!crop) return false;
    int sw = 0, sh = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (frame < 0 || frame >= frame_count_ || modal_width_ <= 0 || code(key) != modal_key_ || !modal_valid_[frame])
        return false;
    sw = modal_source_width_[frame];
    sh = modal_source_height_[frame];
    if (sw != source_width || sh != source_height) return false;
    const uint8_t* slot = modal_store_.frame(static_cast<uint64_t>(frame));
    if (!slot) return false;
    out.assign(slot, slot + static_cast<size_t>(modal_width_) * static_cast<size_t>(modal_height_));
    release_resident_slot(modal_store_, static_cast<uint64_t>(frame));
    plane_width = modal_width_;
    plane_height = modal_height_;
    for (int k = 0; k < 4; ++k) crop[k] = modal_crop_[frame][k];
    return true;
}

// Differs from CopyModal in reporting the source size instead of testing it, for a caller that
// does not know it beforehand.
bool AnalyzeFrameCache::CopyModalFrame(int frame, ColorKey key, std::vector<uint8_t>& out, int& plane_width,
                                       int& plane_height, int& source_width, int& source_height, float* crop) {
    if (!crop) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (frame < 0 || frame >= frame_count_ || modal_width_ <= 0 || code(key) != modal_key_ || !modal_valid_[frame])
        return false;
    const uint8_t* slot = modal_store_.frame(static_cast<uint64_t>(frame));
    if (!slot) return false;
    out.assign(slot, slot + static_cast<size_t>(modal_width_) * static_cast<size_t>(modal_height_));
    release_resident_slot(modal_store_, static_cast<uint64_t>(frame));
    plane_width = modal_width_;
    plane_height = modal_height_;
    source_width = modal_source_width_[frame];
    source_height = modal_source_height_[frame];
    for (int k = 0; k < 4; ++k) crop[k] = modal_crop_[frame][k];
    return true;
}

// Every frame must have a plane made from this source size; a single one from another size makes
// the answer false.
bool AnalyzeFrameCache::complete_modal_coverage(int source_width, int source_height, ColorKey key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (modal_width_ <= 0 || code(key) != modal_key_ || frame_count_ <= 0) return false;
    for (int32_t i = 0; i < frame_count_; ++i)
        if (!modal_valid_[i] || modal_source_width_[i] != source_width || modal_source_height_[i] != source_height)
            return false;
    return true;
}

// Any map may be left empty, but one that is given must have exactly one value a pixel, or three
// for canonical. The separate lock lets these large writes run without holding up readers of the
// source frames.
bool AnalyzeFrameCache::StoreA1Debug(int frame, const A1DebugMaps& maps) {
    if (frame < 0 || frame >= frame_count_ || maps.width <= 0 || maps.height <= 0) return false;
    const uint64_t n = static_cast<uint64_t>(maps.width) * static_cast<uint64_t>(maps.height);
    auto bad = [n](size_t size, uint64_t want) { return size != 0 && size != want; };
    if (bad(maps.seg.size(), n) || bad(maps.occseg.size(), n) || bad(maps.gate.size(), n) ||
        bad(maps.conf.size(), n) || bad(maps.canonical.size(), 3 * n))
        return false;
    std::lock_guard<std::mutex> lock(a1_mutex_);
    if (a1_failed_) return false;
    if (a1_width_ <= 0) {
        const uint64_t slot_bytes = a1_slot_bytes(n);
        // The size is tested for overflow only; byte_budget_ plays no part for the debug maps.
        if (!mul_fits(slot_bytes, static_cast<uint64_t>(frame_count_)) ||
            !a1_store_.Create(static_cast<uint64_t>(frame_count_), slot_bytes, false)) {
            a1_failed_ = 1;
            return false;
        }
        a1_width_ = maps.width;
        a1_height_ = maps.height;
    }
    if (maps.width != a1_width_ || maps.height != a1_height_) return false;
    uint32_t mask = 0;
    if (!maps.conf.empty()) mask |= kHasConf;
    if (!maps.canonical.empty()) mask |= kHasCanonical;
    if (!maps.gate.empty()) mask |= kHasGate;
    if (!maps.seg.empty()) mask |= kHasSeg;
    if (!maps.occseg.empty()) mask |= kHasOccseg;
    // Layout: four integers at 0, the crop at 16, the confidence scale at 32 and the mask at 36,
    // 40 bytes in all. CopyA1Debug reads the same offsets, so the two have to change together.
    uint8_t header[kA1Header] = {};
    const int32_t ints[4] = {maps.width, maps.height, maps.plate_width, maps.plate_height};
    std::memcpy(header, ints, 16);
    std::memcpy(header + 16, maps.crop.data(), 16);
    std::memcpy(header + 32, &maps.conf_scale, 4);
    std::memcpy(header + 36, &mask, 4);
    // Every byte of the slot is written once: a map's values, or zeros for a
    // map left out and for the padding. The store writes the pieces through
    // its file rather than faulting the slot's pages into the mapping.
    const size_t sn = static_cast<size_t>(n);
    auto data_or_zeros = [](const auto& v) -> const void* { return v.empty() ? nullptr : v.data(); };
    // The order and sizes of the parts add up to a1_slot_bytes and must match the way CopyA1Debug
    // steps through the slot. A null pointer stands for zeros.
    const at::MappedFrameStore::Part parts[] = {
        {header, sizeof header},
        {data_or_zeros(maps.seg), sn},
        {data_or_zeros(maps.occseg), sn},
        {data_or_zeros(maps.gate), sn},
        {nullptr, sn % 4},
        {data_or_zeros(maps.conf), 4 * sn},
        {data_or_zeros(maps.canonical), 12 * sn},
    };
    if (!a1_store_.WriteFrame(static_cast<uint64_t>(frame), parts, sizeof parts / sizeof parts[0])) {
        a1_valid_[frame] = 0;  // the slot may hold part of this frame over an earlier one
        return false;
    }
    a1_valid_[frame] = 1;
    release_resident_slot(a1_store_, static_cast<uint64_t>(frame));
    return true;
}

bool AnalyzeFrameCache::CopyA1Debug(int frame, A1DebugMaps& out) {
    std::lock_guard<std::mutex> lock(a1_mutex_);
    if (frame < 0 || frame >= frame_count_ || a1_width_ <= 0 || !a1_valid_[frame]) return false;
    const uint8_t* slot = a1_store_.frame(static_cast<uint64_t>(frame));
    if (!slot) return false;
    int32_t ints[4];
    uint32_t mask = 0;
    std::memcpy(ints, slot, 16);
    // Compared before anything is written to out, so that a header that does not fit leaves the
    // caller's maps alone.
    if (ints[0] != a1_width_ || ints[1] != a1_height_) return false;
    out.width = ints[0];
    out.height = ints[1];
    out.plate_width = ints[2];
    out.plate_height = ints[3];
    std::memcpy(out.crop.data(), slot + 16, 16);
    std::memcpy(&out.conf_scale, slot + 32, 4);
    std::memcpy(&mask, slot + 36, 4);
    const size_t n = static_cast<size_t>(a1_width_) * static_cast<size_t>(a1_height_);
    const uint8_t* p = slot + kA1Header;
    auto bytes = [&](std::vector<uint8_t>& v, uint32_t bit) {
        if (mask & bit) v.assign(p, p + n);
        else v.clear();
        // Moves on even when the map is absent, since its zeros fill the same room in the slot.
        // Skipping this would shift every map after it.
        p += n;
    };
    bytes(out.seg, kHasSeg);
    bytes(out.occseg, kHasOccseg);
    bytes(out.gate, kHasGate);
    // Steps over the padding that StoreA1Debug puts between the byte maps and the floats.
    p += n % 4;
    auto floats = [&](std::vector<float>& v, uint32_t bit, size_t count) {
        if (mask & bit) {
            v.resize(count);
            std::memcpy(v.data(), p, 4 * count);
        } else {
            v.clear();
        }
        p += 4 * count;
    };
    floats(out.conf, kHasConf, n);
    floats(out.canonical, kHasCanonical, 3 * n);
    release_resident_slot(a1_store_, static_cast<uint64_t>(frame));
    return true;
}

// True when any of the three kinds holds a frame.
bool AnalyzeFrameCache::has_data() {
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint8_t f : frame_flags_)
        if (f) return true;
    for (uint8_t f : modal_valid_)
        if (f) return true;
    // Taken while mutex_ is still held. Code that needs both locks has to take them in this order,
    // or two threads could block each other.
    std::lock_guard<std::mutex> a1_lock(a1_mutex_);
    for (uint8_t f : a1_valid_)
        if (f) return true;
    return false;
}

// Zero until a first source frame has set the size; the wait lets a queued one do so.
int AnalyzeFrameCache::width() {
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
}

int AnalyzeFrameCache::height() {
    FinishStores();
    std::lock_guard<std::mutex> lock(mutex_);
    return height_;
}

}  // namespace kx2

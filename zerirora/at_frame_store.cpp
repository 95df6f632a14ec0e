/*
 * Backs a grid of equal slots with either a shared mapping of a temporary file or a zeroed heap
 * vector, and hands out pointers into whichever is live. Create tries the file first and turns to
 * the heap only when allowed; mapped_base_ then tells frame and WriteFrame which backing to use.
 * Release drops the backing and zeroes the counts, and it runs before a new Create, a move into
 * the object and destruction, so slot pointers taken earlier must not be kept across those. The
 * store itself takes no lock.
 */
#include "zerirora/at_frame_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace at {
namespace {

// Zero is a valid forced figure, since only negative values count as unset; it makes the volume
// look completely full.
std::atomic<int64_t> g_free_space_override{-1};
std::atomic<int64_t> g_free_memory_override{-1};

// Memory the system can hand out without swapping: MemAvailable, else the
// free page count.
uint64_t available_memory() {
    const int64_t forced = g_free_memory_override.load();
    if (forced >= 0) return static_cast<uint64_t>(forced);
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kb = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
        std::fclose(f);
        if (found) return static_cast<uint64_t>(kb) * 1024;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a figure it can't give. The resulting 0 is below the memory reserve,
    // so Create then refuses the heap fallback.
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

// Rounds up, so 1 byte prints as 1 MiB and 1048577 bytes as 2 MiB.
std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

bool set_error(std::string* error, const char* message) {
    if (error) *error = message;
    return false;
}

}  // namespace

namespace detail {
void set_free_space_override(int64_t bytes) { g_free_space_override.store(bytes); }
void set_free_memory_override(int64_t bytes) { g_free_memory_override.store(bytes); }
}  // namespace detail

MappedFrameStore::~MappedFrameStore() {
    Release();
    std::vector<uint8_t>().swap(heap_);
}

// The default member initialisers run first, so the Release inside the assignment finds null
// pointers and has nothing to free.
MappedFrameStore::MappedFrameStore(MappedFrameStore&& o) noexcept { *this = std::move(o); }

MappedFrameStore& MappedFrameStore::operator=(MappedFrameStore&& o) noexcept {
    if (this != &o) {
        // Must come before the counts are overwritten, because Release computes the length of the
        // old mapping from them.
        Release();
        frame_count_ = o.frame_count_;
        frame_bytes_ = o.frame_bytes_;
        temp_file_ = o.temp_file_;
        mapped_base_ = o.mapped_base_;
        heap_ = std::move(o.heap_);
        // The source gives up its handles, otherwise both destructors would unmap the same pages
        // and close the same stream.
        o.frame_count_ = o.frame_bytes_ = 0;
        o.temp_file_ = nullptr;
        o.mapped_base_ = nullptr;
        o.heap_.clear();
    }
    return *this;
}

void MappedFrameStore::Release() {
    if (mapped_base_) munmap(mapped_base_, static_cast<size_t>(frame_count_ * frame_bytes_));
    if (temp_file_) std::fclose(temp_file_);  // an anonymous temporary vanishes on close
    temp_file_ = nullptr;
    mapped_base_ = nullptr;
    frame_count_ = 0;
    frame_bytes_ = 0;
    // clear() keeps the vector's capacity. Where the memory itself has to go back, the callers
    // swap with an empty vector after this.
    heap_.clear();
}

bool MappedFrameStore::Create(uint64_t frame_count, uint64_t frame_bytes, bool heap_fallback, std::string* error) {
    Release();
    // The zero test comes first because the next one divides by frame_count. Dividing the maximum
    // finds an overflowing product without computing it.
    if (frame_count == 0 || frame_bytes == 0 ||
        frame_bytes > std::numeric_limits<uint64_t>::max() / frame_count ||
        frame_count * frame_bytes > static_cast<uint64_t>(std::numeric_limits<size_t>::max()))
        return set_error(error, "invalid atlas storage dimensions");
    frame_count_ = frame_count;
    frame_bytes_ = frame_bytes;
    const uint64_t total = frame_count * frame_bytes;

    temp_file_ = std::tmpfile();
    const int fd = temp_file_ ? fileno(temp_file_) : -1;
    struct statvfs vfs;
    bool disk_short = false;
    uint64_t disk_free = 0;
    if (fd >= 0 && fstatvfs(fd, &vfs) == 0) {
        uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
        const int64_t forced = g_free_space_override.load();
        if (forced >= 0) avail = static_cast<uint64_t>(forced);
        // Kept for the failure message. With 3 GiB free and 2 GiB reserved, a store of exactly 1
        // GiB is refused, as the room left must exceed the total. Comparing with the reserve first
        // keeps the unsigned subtraction from wrapping.
        disk_free = avail;
        // The volume keeps its reserve: a clip-sized store must not fill the
        // disk the host and the system write to.
        disk_short = avail <= kDiskReserveBytes || avail - kDiskReserveBytes <= total;
        // Reserve the blocks up front: a write into a mapped page must not
        // fail later for lack of disk space (that would be a SIGBUS).
        if (!disk_short && total <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
            posix_fallocate(fd, 0, static_cast<off_t>(total)) == 0 &&
            ftruncate(fd, static_cast<off_t>(total)) == 0) {
            // MAP_SHARED is what lets frame() see the bytes that WriteFrame sends through the
            // descriptor; a private mapping would not promise that.
            void* base = mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (base != MAP_FAILED) mapped_base_ = static_cast<uint8_t*>(base);
        }
    }
    // The stream stays open beside the mapping, since WriteFrame needs its descriptor.
    if (mapped_base_) return true;

    // Closing also gives back blocks that were reserved before a later step failed.
    if (temp_file_) std::fclose(temp_file_);
    temp_file_ = nullptr;
    if (heap_fallback) {
        const uint64_t mem = available_memory();
        if (mem <= kMemoryReserveBytes || mem - kMemoryReserveBytes <= total) {
            Release();
            std::vector<uint8_t>().swap(heap_);
            if (error)
                *error = "could not allocate atlas storage: " + mib(total) + " needed, " + mib(mem) +
                         " of memory available and " + mib(kMemoryReserveBytes) + " kept free";
            return false;
        }
        // assign can throw bad_alloc or length_error; both end as a false return with an empty
        // store.
        try {
            heap_.assign(static_cast<size_t>(total), 0);
            return true;
        } catch (const std::exception&) {
            Release();
            std::vector<uint8_t>().swap(heap_);
            return set_error(error, "could not allocate atlas storage");
        }
    }
    Release();
    if (disk_short && error) {
        *error = "could not create mapped frame storage: " + mib(total) + " needed, " + mib(disk_free) +
                 " free on the temporary volume and " + mib(kDiskReserveBytes) + " kept free";
        return false;
    }
    return set_error(error, "could not create mapped frame storage");
}

uint8_t* MappedFrameStore::frame(uint64_t index) {
    if (index >= frame_count_) return nullptr;
    if (mapped_base_) return mapped_base_ + index * frame_bytes_;
    if (heap_.empty()) return nullptr;
    return heap_.data() + index * frame_bytes_;
}

const uint8_t* MappedFrameStore::frame(uint64_t index) const {
    return const_cast<MappedFrameStore*>(this)->frame(index);
}

bool MappedFrameStore::WriteFrame(uint64_t index, const Part* parts, size_t count) {
    if (index >= frame_count_ || (count > 0 && !parts)) return false;
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        // Compares with the room left instead of adding first, so a huge size can't wrap the sum.
        // With 100-byte slots and 60 bytes taken, a part of 41 fails. The whole list is checked
        // before the first byte is written.
        if (parts[i].size > frame_bytes_ - total) return false;
        total += parts[i].size;
    }
    if (!mapped_base_) {
        uint8_t* to = frame(index);
        if (!to) return false;
        for (size_t i = 0; i < count; ++i) {
            if (parts[i].bytes)
                std::memcpy(to, parts[i].bytes, parts[i].size);
            else
                std::memset(to, 0, parts[i].size);
            to += parts[i].size;
        }
        return true;
    }
    const int fd = temp_file_ ? fileno(temp_file_) : -1;
    if (fd < 0) return false;
    // Zeros come from one shared block, written as often as a part needs.
    static const std::vector<uint8_t> zeros(size_t(64) << 10, 0);
    off_t at = static_cast<off_t>(index * frame_bytes_);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* from = static_cast<const uint8_t*>(parts[i].bytes);
        size_t left = parts[i].size;
        while (left > 0) {
            // A null part of 150 KiB goes out as 64, 64 and 22 KiB when no write is cut short.
            const size_t take = from ? left : std::min(left, zeros.size());
            const ssize_t wrote = pwrite(fd, from ? from : zeros.data(), take, at);
            if (wrote < 0 && errno == EINTR) continue;
            // A zero-byte write counts as failure, since retrying it could loop forever. A short
            // write is normal and the loop resumes after the bytes taken.
            if (wrote <= 0) return false;
            at += wrote;
            left -= static_cast<size_t>(wrote);
            if (from) from += wrote;
        }
    }
    return true;
}

}  // namespace at

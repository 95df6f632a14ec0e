#pragma once
// Asks the kernel to back large, freshly allocated buffers with huge pages,
// so that filling one costs a few page faults instead of one per 4 KiB page.
// A hint only: nothing changes where it is not supported.
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace hostweave {

constexpr size_t kHugePageBytes = size_t(2) << 20;

// Bytes to allocate for a buffer of n bytes meant to sit on huge pages: n
// rounded up to whole huge pages when that adds at most an eighth (a 1920 x
// 1080 ARGB frame of 7.9 MiB takes 8 MiB, four huge pages, rather than three
// and 1,900 small pages), else n itself.
inline size_t huge_page_allocation_bytes(size_t n) {
    const size_t whole = (n + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    return whole - n <= n / 8 ? whole : n;
}

// The whole huge pages inside [p, p + n), when n is at least min_bytes.
inline void advise_huge_pages(void* p, size_t n, size_t min_bytes = 4 * kHugePageBytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = kHugePageBytes;
    if (n < min_bytes) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
    (void)min_bytes;
#endif
}

// Makes room for n elements in v before they are written, on huge pages where
// that pays: a vector with less room is replaced (its contents dropped) by
// one with a huge page more than n elements' worth, whose whole huge pages
// are marked, so that filling a fresh frame-sized buffer takes a few hundred
// page faults rather than one per 4 KiB page. Buffers under min_bytes (two
// huge pages unless told) are only reserved; one with room already is left
// as it is.
template <class T>
void reserve_on_huge_pages(std::vector<T>& v, size_t n, size_t min_bytes = 2 * kHugePageBytes) {
    if (v.capacity() >= n) return;
    const size_t bytes = n * sizeof(T);
    std::vector<T> fresh;
    if (bytes < min_bytes) {
        fresh.reserve(n);
    } else {
        fresh.reserve(n + (kHugePageBytes + sizeof(T) - 1) / sizeof(T));
        advise_huge_pages(fresh.data(), fresh.capacity() * sizeof(T), kHugePageBytes);
    }
    v.swap(fresh);
}

}  // namespace hostweave

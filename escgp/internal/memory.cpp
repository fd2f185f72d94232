#include "internal/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace escgp {

namespace {
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// The bytes of the whole huge pages that hold size bytes (size below SIZE_MAX - kHugePage).
size_t WholeHugePages(size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void PreferHugePages(void* buffer, size_t size) {
    if (!buffer || size < kHugePage) return;
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* AllocateForFilling(size_t size) {
    if (size < kHugePage) return std::malloc(size == 0 ? 1 : size);
    // Whole huge pages, so that the last one is not left to small pages either.
    if (size > SIZE_MAX - (kHugePage - 1)) return nullptr;
    const size_t whole = WholeHugePages(size);
    void* buffer = nullptr;
    if (::posix_memalign(&buffer, kHugePage, whole) != 0) return nullptr;
    PreferHugePages(buffer, whole);
    return buffer;
}

void* AllocateZeroed(size_t size) {
    if (size < kHugePage) return std::calloc(size == 0 ? 1 : size, 1);
    void* buffer = AllocateForFilling(size);
    if (!buffer) return nullptr;
    // The buffer is whole pages of its own (AllocateForFilling), so the system can be told
    // to forget their contents: they then read as zero and are only taken, a huge page at a
    // time where granted, by whoever writes them first. That spares zeroing every page twice
    // (the kernel clears what it hands out) and leaves the first touch to the code that
    // fills the buffer, which may be another thread.
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    if (::madvise(buffer, WholeHugePages(size), MADV_DONTNEED) == 0) return buffer;
#endif
    std::memset(buffer, 0, size);
    return buffer;
}

}  // namespace escgp

#include "internal/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace escgp {

void PreferHugePages(void* buffer, size_t size) {
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    if (!buffer || size < 2 * kHugePage) return;
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace escgp

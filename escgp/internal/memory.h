// Hints for large zero-filled allocations.
#pragma once

#include <cstddef>

namespace escgp {

// Large buffers come straight from the system, zero-filled and not yet touched; asking for
// huge pages there turns thousands of page faults into a handful when the buffer is first
// written. Only whole huge pages inside the buffer are marked; small buffers and a refusal
// change nothing.
void PreferHugePages(void* buffer, size_t size);

// size zero bytes, released with std::free (ReleaseBuffer); null when there is no room.
// Buffers of a huge page and more start on a huge-page boundary and ask for huge pages, so
// that filling them costs one page fault per 2 MiB instead of one per 4 KiB. On Linux their
// pages are not touched here: the first write takes them.
void* AllocateZeroed(size_t size);

// size bytes, not initialised, to be filled from the start; released with std::free. Laid
// out like AllocateZeroed's, so that only the huge pages written to are ever taken.
void* AllocateForFilling(size_t size);

}  // namespace escgp

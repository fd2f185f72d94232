// Hints for large zero-filled allocations.
#pragma once

#include <cstddef>

namespace escgp {

// Large buffers come straight from the system, zero-filled and not yet touched; asking for
// huge pages there turns thousands of page faults into a handful when the buffer is first
// written. Only whole huge pages inside the buffer are marked; small buffers and a refusal
// change nothing.
void PreferHugePages(void* buffer, size_t size);

}  // namespace escgp

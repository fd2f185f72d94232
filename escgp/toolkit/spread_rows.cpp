// Spreading tight rows (width x bits / 8 bytes each) into the padded row layout, in place.
#include <cstring>

#include "escgp/toolkit.h"
#include "toolkit/image_form.h"

extern "C" uint32_t EscGpSpreadRows(void* pixels, const MMIMAGEHEADER* header) {
    if (!pixels || !header) return 1;
    if (!escgp::toolkit::InImageForm(*header)) return 1;
    const uint64_t height = header->bmiHeader.cy;
    const uint32_t pad = EscGpRowPadding(header);
    if (height == 0 || pad == 0) return 0;

    // Packed rows of `packed` bytes move to stride packed + pad. Both layouts fit in the
    // cx * cy * bits / 8 + cy * pad bytes of the buffer, since cy * floor(cx * bits / 8)
    // never exceeds floor(cx * cy * bits / 8). A row's new place never lies before its old
    // one, so moving the last row first overwrites only rows already moved.
    const uint64_t stride = EscGpRowStride(header);
    const uint64_t packed = stride - pad;
    auto* base = static_cast<uint8_t*>(pixels);
    for (uint64_t y = height; y-- > 0;) {
        // A row lies inside the caller's buffer, so its length fits size_t.
        std::memmove(base + y * stride, base + y * packed, static_cast<size_t>(packed));
        std::memset(base + y * stride + packed, 0, pad);
    }
    return 0;
}

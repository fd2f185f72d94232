// Putting decoded rows bottom row first: the first row changes places with the last, and
// so on inward, through one scratch row.
#include <cstdlib>
#include <cstring>

#include "escgp/decode.h"

extern "C" uint32_t EscGpReorderRowsBottomUp(void* buffer, const MMIMAGEHEADER* header) {
    if (!buffer || !header) return 0;
    const BITMAPINFOHEADER2& h = header->bmiHeader;
    const uint64_t roundedWidth = (uint64_t{h.cx} + 3) / 4 * 4;
    uint64_t rowLength;
    switch (h.cBitCount) {
        case 4: rowLength = h.cx / 2; break;
        case 8: rowLength = roundedWidth; break;
        case 24: rowLength = 3 * roundedWidth; break;
        default: return 0;
    }
    const uint64_t pairs = h.cy / 2;
    if (rowLength == 0 || pairs == 0) return 0;

    // 24-bit rows whose width is not a multiple of 4 are shorter in the buffer than the
    // rounded length above; swapping rounded rows would run past the pixel data and mix
    // rows, so the buffer's own rows are swapped instead.
    if (rowLength * h.cy > EscGpImageDataSize(header)) rowLength = EscGpRowStride(header);

    void* scratch = std::malloc(rowLength);
    if (!scratch) return 1;
    auto* top = static_cast<uint8_t*>(buffer);
    auto* bottom = top + (h.cy - 1) * rowLength;
    for (uint64_t i = 0; i < pairs; ++i) {
        std::memcpy(scratch, bottom, rowLength);
        std::memcpy(bottom, top, rowLength);
        std::memcpy(top, scratch, rowLength);
        top += rowLength;
        bottom -= rowLength;
    }
    std::free(scratch);
    return 0;
}

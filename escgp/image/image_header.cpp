// The image header's layout, the row padding rule and pixel-buffer allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "escgp/image.h"
#include "internal/checked.h"
#include "internal/memory.h"

// The header is exchanged byte for byte, so every field sits where the format puts it.
static_assert(sizeof(RGB2) == 4);
static_assert(sizeof(BITMAPINFOHEADER2) == 64);
static_assert(sizeof(MMIMAGEHEADER) == 1116);
static_assert(offsetof(MMIMAGEHEADER, ulHeaderLength) == 0);
static_assert(offsetof(MMIMAGEHEADER, ulContentType) == 4);
static_assert(offsetof(MMIMAGEHEADER, ulMediaType) == 8);
static_assert(offsetof(MMIMAGEHEADER, abPrefix) == 12);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cbFix) == 28);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cx) == 32);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cy) == 36);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cPlanes) == 40);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cBitCount) == 42);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.ulCompression) == 44);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cbImage) == 48);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cxResolution) == 52);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cyResolution) == 56);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cclrUsed) == 60);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cclrImportant) == 64);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.usUnits) == 68);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.usReserved) == 70);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.usRecording) == 72);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.usRendering) == 74);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cSize1) == 76);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.cSize2) == 80);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.ulColorEncoding) == 84);
static_assert(offsetof(MMIMAGEHEADER, bmiHeader.ulIdentifier) == 88);
static_assert(offsetof(MMIMAGEHEADER, bmiColors) == 92);
static_assert(offsetof(RGB2, bBlue) == 0);
static_assert(offsetof(RGB2, bGreen) == 1);
static_assert(offsetof(RGB2, bRed) == 2);
static_assert(offsetof(RGB2, fcOptions) == 3);

namespace {

// Bytes per pixel as the padding rule counts them: at least 1, from the low 8 bits of
// the bit count.
uint32_t PaddingUnit(uint16_t bitCount) {
    uint32_t bits = bitCount & 0xFFu;
    if (bits < 8) bits = 8;
    return bits / 8;
}

uint32_t Padding(uint32_t cx, uint16_t bitCount) {
    // Only the lowest two bits of the product matter, so the low 16 bits of cx suffice.
    const uint32_t product = (cx & 0xFFFFu) * PaddingUnit(bitCount);
    return (4 - product % 4) % 4;
}

uint64_t DataSize(uint64_t cx, uint64_t cy, uint64_t bitCount, uint32_t padding) {
    // cx and cy are at most 32 bits and bitCount 16, so the products below stay inside
    // 64 bits only when cx * cy fits in 48; saturate instead of wrapping.
    const auto pixels = escgp::MulU64(cx, cy);
    if (!pixels) return UINT64_MAX;
    const auto bits = escgp::MulU64(*pixels, bitCount);
    if (!bits) return UINT64_MAX;
    const auto pad = escgp::MulU64(cy, padding);
    return *bits / 8 + *pad;
}

}  // namespace

extern "C" uint32_t EscGpRowPadding(const MMIMAGEHEADER* header) {
    return Padding(header->bmiHeader.cx, header->bmiHeader.cBitCount);
}

extern "C" uint64_t EscGpRowStride(const MMIMAGEHEADER* header) {
    const BITMAPINFOHEADER2& h = header->bmiHeader;
    return uint64_t{h.cx} * h.cBitCount / 8 + EscGpRowPadding(header);
}

extern "C" uint64_t EscGpImageDataSize(const MMIMAGEHEADER* header) {
    const BITMAPINFOHEADER2& h = header->bmiHeader;
    return DataSize(h.cx, h.cy, h.cBitCount, EscGpRowPadding(header));
}

extern "C" void* EscGpAllocateImage(MMIMAGEHEADER* header, uint16_t width, uint16_t height,
                                    uint16_t bitCount) {
    BITMAPINFOHEADER2& h = header->bmiHeader;
    h.cx = width;
    h.cy = height;
    h.cPlanes = 1;
    h.cBitCount = bitCount;

    // width and height are 16-bit, so this 64-bit size cannot wrap.
    const uint64_t size = DataSize(width, height, bitCount, EscGpRowPadding(header));
    const auto total = escgp::FitU32(size + ESCGP_IMAGE_SPARE_BYTES);
    if (!total) return nullptr;  // too large to describe: nothing is reserved
    void* pixels = escgp::AllocateZeroed(*total);
    if (!pixels) return nullptr;

    header->ulHeaderLength = ESCGP_IMAGE_HEADER_LENGTH;
    header->ulContentType = 4;
    header->ulMediaType = 1;
    h.cbFix = 64;
    h.ulCompression = 0;
    h.cbImage = static_cast<uint32_t>(size);
    h.cxResolution = 0;
    h.cyResolution = 0;
    h.cclrUsed = 0;
    h.cclrImportant = 0;
    h.usUnits = 0;
    h.usReserved = 0;
    h.usRecording = 0;
    h.usRendering = 0;
    h.cSize1 = 0;
    h.cSize2 = 0;
    h.ulColorEncoding = 0;
    h.ulIdentifier = 0;
    return pixels;
}

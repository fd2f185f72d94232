// Palette expansion to 24 bits and colour replacement.
#include <cstring>

#include "escgp/toolkit.h"
#include "internal/owned.h"
#include "toolkit/image_form.h"

namespace {

// Padding of a 24-bit row of the given width (3 bytes per pixel counted).
uint32_t Pad24(uint32_t width) { return (4 - (width * 3) % 4) % 4; }

}  // namespace

extern "C" void* EscGpConvertTo24Bit(const void* srcPixels, const MMIMAGEHEADER* srcHeader,
                                     MMIMAGEHEADER* dstHeader) {
    if (!srcPixels || !srcHeader || !dstHeader) return nullptr;
    const BITMAPINFOHEADER2& src = srcHeader->bmiHeader;
    if (src.cBitCount == 24) {
        std::memmove(dstHeader, srcHeader, sizeof *dstHeader);  // the same header is allowed
        return nullptr;
    }
    if (src.cBitCount != 4 && src.cBitCount != 8) return nullptr;
    // A larger picture's buffer would not match the 16-bit sizes the new picture gets.
    if (!escgp::toolkit::InImageForm(*srcHeader)) return nullptr;
    const uint32_t width = src.cx;
    const uint32_t height = src.cy;
    const bool nibbles = src.cBitCount == 4;

    // Read before the allocation rewrites dstHeader, which may be the source header.
    RGB2 palette[256];
    std::memcpy(palette, srcHeader->bmiColors, sizeof palette);
    // The source rows lie as EscGpAllocateImage laid them out. An odd 4-bit width has
    // ceil(width / 2) bytes of pixels in its row: the last pixel sits in the high nibble of
    // the first padding byte, which the padding rule always provides (odd widths pad 1 or 3).
    const uint64_t srcStride = EscGpRowStride(srcHeader);

    escgp::OwnedBuffer dst = escgp::AdoptBuffer(EscGpAllocateImage(
        dstHeader, static_cast<uint16_t>(width), static_cast<uint16_t>(height), 24));
    if (!dst) return nullptr;

    const uint64_t dstStride = uint64_t{width} * 3 + Pad24(width);
    const auto* in = static_cast<const uint8_t*>(srcPixels);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = in + y * srcStride;
        uint8_t* d = dst.get() + y * dstStride;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t index = nibbles ? static_cast<uint8_t>(x % 2 == 0 ? s[x / 2] >> 4
                                                                             : s[x / 2] & 0x0F)
                                          : s[x];
            const RGB2& entry = palette[index];
            *d++ = entry.bBlue;
            *d++ = entry.bGreen;
            *d++ = entry.bRed;
        }
    }
    return dst.release();
}

extern "C" uint32_t EscGpReplaceColor(void* pixels, MMIMAGEHEADER* header, uint32_t index,
                                      uint32_t color) {
    if (!header) return 1;
    const uint8_t blue = static_cast<uint8_t>(color);
    const uint8_t green = static_cast<uint8_t>(color >> 8);
    const uint8_t red = static_cast<uint8_t>(color >> 16);
    const BITMAPINFOHEADER2& h = header->bmiHeader;

    if (h.cBitCount == 4 || h.cBitCount == 8) {
        if (index > 255) return 1;  // names no entry of the 256-entry palette
        RGB2& entry = header->bmiColors[index];
        entry.bBlue = blue;
        entry.bGreen = green;
        entry.bRed = red;
        return 0;
    }
    if (h.cBitCount != 24 || !pixels || !escgp::toolkit::InImageForm(*header)) return 1;

    const uint8_t level = static_cast<uint8_t>(index);
    const uint64_t stride = EscGpRowStride(header);
    auto* base = static_cast<uint8_t*>(pixels);
    for (uint64_t y = 0; y < h.cy; ++y) {
        uint8_t* p = base + y * stride;
        for (uint64_t x = 0; x < h.cx; ++x, p += 3) {
            if (p[0] == level && p[1] == level && p[2] == level) {
                p[0] = blue;
                p[1] = green;
                p[2] = red;
            }
        }
    }
    return 0;
}

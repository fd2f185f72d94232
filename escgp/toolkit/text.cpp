// Text stamped into a picture in the built-in bitmap font, through a pixel context.
#include <cstring>

#include "escgp/toolkit.h"

namespace {

// Layout of szAlphaList: cell width, cell height, then the glyph rows.
constexpr size_t kWidthAt = 0;
constexpr size_t kHeightAt = 1;
constexpr size_t kRowsAt = 2;

}  // namespace

extern "C" uint32_t EscGpDrawChar(PixelContext* context, uint8_t code) {
    if (!context) return 1;
    const uint32_t glyph = szCodeCrop[code];
    const uint32_t width = szAlphaList[kWidthAt];
    const uint32_t height = szAlphaList[kHeightAt];
    const unsigned char* rows = szAlphaList + kRowsAt + glyph * height;
    const int64_t x = context->ptlCurrent.x;
    const int64_t y = context->ptlCurrent.y;
    for (uint32_t j = 0; j < height; ++j) {
        for (uint32_t k = 0; k < width; ++k) {
            if ((rows[j] >> k & 1) == 0) continue;
            const int64_t px = x + k, py = y + j;
            // A point beyond the 32-bit coordinates lies outside every picture; inside
            // them, EscGpSetPixel itself skips what falls outside this one.
            if (px > INT32_MAX || py > INT32_MAX) continue;
            EscGpSetPixel(context, POINTL{static_cast<int32_t>(px), static_cast<int32_t>(py)});
        }
    }
    // The cursor wraps rather than overflowing at the edge of the coordinates.
    context->ptlCurrent.x = static_cast<int32_t>(static_cast<uint32_t>(context->ptlCurrent.x) + width);
    return 0;
}

extern "C" uint32_t EscGpDrawString(PixelContext* context, const char* text) {
    if (!context || !text) return 1;
    for (const char* p = text; *p != '\0'; ++p) EscGpDrawChar(context, static_cast<uint8_t>(*p));
    return 0;
}

extern "C" uint32_t EscGpQueryStringWidth(const PixelContext*, const char* text) {
    if (!text) return 1;
    const uint64_t width = uint64_t{std::strlen(text)} * szAlphaList[kWidthAt];
    return width > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(width);
}

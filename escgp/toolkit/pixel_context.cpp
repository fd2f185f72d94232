// Single-pixel access through a context that binds one picture.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "escgp/toolkit.h"
#include "internal/owned.h"
#include "toolkit/image_form.h"

namespace {

struct ContextReleaser {
    void operator()(PixelContext* c) const noexcept { EscGpReleasePixelContext(c); }
};
using OwnedContext = std::unique_ptr<PixelContext, ContextReleaser>;

// Bytes a pixel of a supported depth occupies (4-bit pixels share their byte); 0 for the
// depths that have no single-pixel access.
uint32_t PixelBytes(uint32_t bitCount) {
    switch (bitCount) {
        case 4:
        case 8: return 1;
        case 16: return 2;
        case 24: return 3;
        case 32: return 4;
        default: return 0;
    }
}

// The first byte of pixel (x, y), or nothing when the point lies outside the picture or
// the depth has no pixel access. Besides the point, the byte range itself is checked
// against the picture's data size, so a cbLine changed by hand cannot lead outside.
std::optional<uint8_t*> Locate(const PixelContext& c, POINTL point, uint32_t bytes) {
    const BITMAPINFOHEADER2& h = c.pHeader->bmiHeader;
    if (bytes == 0 || point.x < 0 || point.y < 0) return std::nullopt;
    if (static_cast<uint32_t>(point.x) >= h.cx || static_cast<uint32_t>(point.y) >= h.cy)
        return std::nullopt;
    // |x|, |y| and |cbLine| are below 2^31 and the bit count below 2^16: no 64-bit wrap.
    const int64_t offset = int64_t{h.cBitCount} * point.x / 8 + int64_t{c.cbLine} * point.y;
    if (offset < 0 || static_cast<uint64_t>(offset) + bytes > EscGpImageDataSize(c.pHeader))
        return std::nullopt;
    return c.pbData + offset;
}

}  // namespace

extern "C" PixelContext* EscGpCreatePixelContext(void* pixels, MMIMAGEHEADER* header) {
    if (!pixels || !header) return nullptr;
    // Zero-filled, which gives the position (0, 0) and the colour 0.
    auto* c = static_cast<PixelContext*>(std::calloc(1, sizeof(PixelContext)));
    if (!c) return nullptr;
    c->cb = ESCGP_PIXEL_CONTEXT_STAMP;
    c->pHeader = header;
    c->pbData = static_cast<uint8_t*>(pixels);
    c->bPad = static_cast<uint8_t>(EscGpRowPadding(header));
    // The product is taken as an unsigned 32-bit value; for every picture of the image form
    // this is the row stride, and the accesses check their bytes against the data size.
    const uint32_t rowBytes = header->bmiHeader.cx * header->bmiHeader.cBitCount / 8;
    c->cbLine = static_cast<int32_t>(rowBytes + c->bPad);
    c->usMaxIter = 60;
    c->dXMin = -0.3;
    c->dXMax = 0.3;
    c->dYMin = -0.3;
    c->dYMax = 0.3;
    c->dCRe = -0.64;
    c->dCIm = -0.405;
    c->usMode = 1;
    return c;
}

extern "C" uint32_t EscGpReleasePixelContext(PixelContext* context) {
    if (!context) return 1;
    std::free(context);
    return 0;
}

extern "C" uint32_t EscGpSetColor(PixelContext* context, uint32_t color) {
    if (!context) return 1;
    context->abColor[0] = static_cast<uint8_t>(color);
    context->abColor[1] = static_cast<uint8_t>(color >> 8);
    context->abColor[2] = static_cast<uint8_t>(color >> 16);
    return 0;
}

extern "C" uint32_t EscGpSetPosition(PixelContext* context, POINTL point) {
    if (!context) return 1;
    context->ptlCurrent = point;
    return 0;
}

extern "C" uint32_t EscGpGetPixel(const PixelContext* context, POINTL point) {
    if (!context) return 0;
    const uint32_t bits = context->pHeader->bmiHeader.cBitCount;
    const auto at = Locate(*context, point, PixelBytes(bits));
    if (!at) return 0;
    const uint8_t* p = *at;
    switch (bits) {
        case 4: return point.x % 2 == 0 ? uint32_t{p[0]} >> 4 : uint32_t{p[0]} & 0x0Fu;
        case 8: return p[0];
        case 16: return uint32_t{p[0]} << 8 | p[1];
        case 24: return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        default: return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
}

extern "C" uint32_t EscGpSetPixel(PixelContext* context, POINTL point) {
    if (!context) return 1;
    const uint32_t bits = context->pHeader->bmiHeader.cBitCount;
    const auto at = Locate(*context, point, PixelBytes(bits));
    if (!at) return 1;
    uint8_t* p = *at;
    const uint8_t* color = context->abColor;
    switch (bits) {
        case 4: {
            const uint8_t nibble = color[0] & 0x0F;
            p[0] = point.x % 2 == 0 ? static_cast<uint8_t>((p[0] & 0x0F) | nibble << 4)
                                    : static_cast<uint8_t>((p[0] & 0xF0) | nibble);
            break;
        }
        case 8: p[0] = color[0]; break;
        case 16:
            p[0] = color[1];
            p[1] = color[0];
            break;
        case 24:
            p[0] = color[2];
            p[1] = color[1];
            p[2] = color[0];
            break;
        default:
            p[0] = 0;
            p[1] = color[2];
            p[2] = color[1];
            p[3] = color[0];
            break;
    }
    return 0;
}

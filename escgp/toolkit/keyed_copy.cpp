// Compositing one 24-bit picture onto another: clipped copy with an optional colour key
// (with a per-channel tolerance) and an optional half-and-half blend.
#include <algorithm>

#include "escgp/toolkit.h"
#include "toolkit/image_form.h"

namespace {

struct Range {
    uint8_t low, high;
    bool Holds(uint8_t v) const { return v >= low && v <= high; }
};

Range KeyRange(uint32_t key, uint32_t tolerance) {
    const int k = static_cast<int>(key & 0xFF);
    const int t = static_cast<int>(tolerance);
    return {static_cast<uint8_t>(std::max(k - t, 0)), static_cast<uint8_t>(std::min(k + t, 255))};
}

bool Is24BitPicture(const void* pixels, const MMIMAGEHEADER* header) {
    return pixels && header && header->bmiHeader.cBitCount == 24 &&
           escgp::toolkit::InImageForm(*header);
}

}  // namespace

extern "C" uint32_t EscGpKeyedCopy(void* dstPixels, const MMIMAGEHEADER* dstHeader,
                                   const void* srcPixels, const MMIMAGEHEADER* srcHeader,
                                   int32_t x, int32_t y, uint32_t control) {
    if (!Is24BitPicture(dstPixels, dstHeader)) return 1;
    if (!Is24BitPicture(srcPixels, srcHeader)) return 2;

    const uint32_t tolerance = (control & ESCGP_COPY_TOLERANCE_MASK) >> ESCGP_COPY_TOLERANCE_SHIFT;
    const Range blue = KeyRange(control, tolerance);
    const Range green = KeyRange(control >> 8, tolerance);
    const Range red = KeyRange(control >> 16, tolerance);
    const bool blend = (control & ESCGP_COPY_BLEND) != 0;
    const bool keyed = (control & ESCGP_COPY_KEY) != 0;

    // Both pictures are at most 65535 x 65535, so these 64-bit positions cannot wrap.
    const int64_t sw = srcHeader->bmiHeader.cx, sh = srcHeader->bmiHeader.cy;
    const int64_t dw = dstHeader->bmiHeader.cx, dh = dstHeader->bmiHeader.cy;
    const int64_t srcStride = static_cast<int64_t>(EscGpRowStride(srcHeader));
    const int64_t dstStride = static_cast<int64_t>(EscGpRowStride(dstHeader));

    // Clip once: destination rows and columns that some source pixel lands on.
    const int64_t rowBegin = std::max<int64_t>(y, 0), rowEnd = std::min<int64_t>(y + sh, dh);
    const int64_t colBegin = std::max<int64_t>(x, 0), colEnd = std::min<int64_t>(x + sw, dw);
    if (rowBegin >= rowEnd || colBegin >= colEnd) return 0;

    auto* dst = static_cast<uint8_t*>(dstPixels);
    const auto* src = static_cast<const uint8_t*>(srcPixels);
    // Pixel by pixel in increasing order, even without key and blend: when both pictures
    // share a buffer, a pixel written earlier in the pass is read again as source.
    for (int64_t i = rowBegin; i < rowEnd; ++i) {
        const uint8_t* s = src + (i - y) * srcStride + 3 * (colBegin - x);
        uint8_t* d = dst + i * dstStride + 3 * colBegin;
        for (int64_t j = colBegin; j < colEnd; ++j, s += 3, d += 3) {
            const uint8_t sb = s[0], sg = s[1], sr = s[2];
            if (keyed && blue.Holds(sb) && green.Holds(sg) && red.Holds(sr)) continue;
            if (blend) {
                d[0] = static_cast<uint8_t>(d[0] / 2 + sb / 2);
                d[1] = static_cast<uint8_t>(d[1] / 2 + sg / 2);
                d[2] = static_cast<uint8_t>(d[2] / 2 + sr / 2);
            } else {
                d[0] = sb;
                d[1] = sg;
                d[2] = sr;
            }
        }
    }
    return 0;
}

// The region crop: a new picture holding one rectangle of another, copied pixel by pixel
// through two pixel contexts so that every depth the contexts know is handled alike.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "escgp/toolkit.h"
#include "internal/owned.h"
#include "toolkit/image_form.h"

namespace {

struct ContextReleaser {
    void operator()(PixelContext* c) const noexcept { EscGpReleasePixelContext(c); }
};
using OwnedContext = std::unique_ptr<PixelContext, ContextReleaser>;

void PrintReport(const char* line, void*) { std::printf("%s\n", line); }

std::mutex gReportMutex;
EscGpCropReportHook gReport = PrintReport;
void* gReportUser = nullptr;

void Report(const char* label, int32_t value) {
    char line[32];
    std::snprintf(line, sizeof line, "%s %d", label, static_cast<int>(value));
    EscGpCropReportHook hook;
    void* user;
    {
        std::lock_guard lock{gReportMutex};
        hook = gReport;
        user = gReportUser;
    }
    hook(line, user);
}

}  // namespace

extern "C" EscGpCropReportHook EscGpSetCropReportHook(EscGpCropReportHook hook, void* user) {
    std::lock_guard lock{gReportMutex};
    const EscGpCropReportHook previous = gReport;
    gReport = hook ? hook : PrintReport;
    gReportUser = hook ? user : nullptr;
    return previous;
}

extern "C" void* EscGpCropImage(const void* srcPixels, const MMIMAGEHEADER* srcHeader,
                                RECTL region, MMIMAGEHEADER* dstHeader) {
    Report("Top", region.yTop);
    Report("Btm", region.yBottom);
    if (!srcPixels || !srcHeader || !dstHeader) return nullptr;

    // Clip the region to the source (and to the 16-bit sizes a new picture can have); an
    // empty or inverted region makes a 0 x 0 picture.
    MMIMAGEHEADER source = *srcHeader;
    const BITMAPINFOHEADER2& src = source.bmiHeader;
    const int64_t left = std::max<int64_t>(region.xLeft, 0);
    const int64_t right = std::min<int64_t>(region.xRight, std::min(src.cx, escgp::toolkit::kMaxSide));
    const int64_t top = std::max<int64_t>(region.yTop, 0);
    const int64_t bottom = std::min<int64_t>(region.yBottom, std::min(src.cy, escgp::toolkit::kMaxSide));
    const bool empty = right <= left || bottom <= top;
    const auto width = static_cast<uint16_t>(empty ? 0 : right - left);
    const auto height = static_cast<uint16_t>(empty ? 0 : bottom - top);
    const uint16_t depth = src.cBitCount;

    escgp::OwnedBuffer dst = escgp::AdoptBuffer(EscGpAllocateImage(dstHeader, width, height, depth));
    if (!dst) return nullptr;
    if (depth <= 8) {
        // Blue, green and red of the entries the depth can index; fcOptions stay.
        const uint32_t entries = 1u << depth;
        for (uint32_t i = 0; i < entries; ++i) {
            dstHeader->bmiColors[i].bBlue = source.bmiColors[i].bBlue;
            dstHeader->bmiColors[i].bGreen = source.bmiColors[i].bGreen;
            dstHeader->bmiColors[i].bRed = source.bmiColors[i].bRed;
        }
    }

    // The source is read through a context on a copy of its header, which the allocation
    // above cannot have changed even when the caller passed one header for both; the
    // context only reads through its pixel pointer.
    const OwnedContext from{EscGpCreatePixelContext(const_cast<void*>(srcPixels), &source)};
    const OwnedContext to{EscGpCreatePixelContext(dst.get(), dstHeader)};
    if (!from || !to) return nullptr;
    for (int32_t j = 0; j < height; ++j) {
        for (int32_t i = 0; i < width; ++i) {
            const POINTL at{static_cast<int32_t>(left + i), static_cast<int32_t>(top + j)};
            EscGpSetColor(to.get(), EscGpGetPixel(from.get(), at));
            EscGpSetPixel(to.get(), POINTL{i, j});
        }
    }
    return dst.release();
}

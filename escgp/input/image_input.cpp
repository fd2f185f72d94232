// Reading pictures of any format an IO procedure recognises, and peeking at a bitmap
// file's information header.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "internal/owned.h"

namespace {

constexpr const char* kOpenTitle = "Open Image File";
constexpr const char* kNotInterpreted =
    "Image file could not be interpreted by any permanently or temporarily installed IO "
    "procedures.";
constexpr const char* kNoTranslator =
    "No IMAGE IO Procedures exist which can translate the data in the image file specified.";
constexpr uint32_t kCloseBeepFrequency = 600;
constexpr uint32_t kCloseBeepDuration = 200;

constexpr uint32_t kBitmapFileHeaderSize = 14;

void DefaultNotify(const EscGpNotice* notice, void*) {
    if (notice->ulKind == ESCGP_NOTICE_BEEP)
        std::fprintf(stderr, "beep: %u Hz, %u ms\n", notice->ulFrequency, notice->ulDuration);
    else
        std::fprintf(stderr, "%s: %s\n", notice->pszTitle, notice->pszText);
}

std::mutex gHookMutex;
EscGpNotifyHook gHook = DefaultNotify;
void* gHookUser = nullptr;

void Notify(const EscGpNotice& notice) {
    EscGpNotifyHook hook;
    void* user;
    {
        std::lock_guard lock{gHookMutex};
        hook = gHook;
        user = gHookUser;
    }
    hook(&notice, user);
}

void ShowMessage(const char* text) {
    EscGpNotice notice{};
    notice.ulKind = ESCGP_NOTICE_MESSAGE;
    notice.pszTitle = kOpenTitle;
    notice.pszText = text;
    Notify(notice);
}

void Beep(uint32_t frequency, uint32_t duration) {
    EscGpNotice notice{};
    notice.ulKind = ESCGP_NOTICE_BEEP;
    notice.ulFrequency = frequency;
    notice.ulDuration = duration;
    Notify(notice);
}

// Closes the handle on every path that does not close it explicitly.
struct MmioCloser {
    void operator()(EscGpMmio* handle) const noexcept { EscGpMmioClose(handle, 0); }
};
using OwnedMmio = std::unique_ptr<EscGpMmio, MmioCloser>;

}  // namespace

extern "C" EscGpNotifyHook EscGpSetNotifyHook(EscGpNotifyHook hook, void* user) {
    std::lock_guard lock{gHookMutex};
    const EscGpNotifyHook previous = gHook;
    gHook = hook ? hook : DefaultNotify;
    gHookUser = hook ? user : nullptr;
    return previous;
}

extern "C" void* EscGpLoadImageFileLimited(const char* fileName, MMIMAGEHEADER* header,
                                           uint64_t maxPixels) {
    if (!fileName || !header) return nullptr;
    MMFORMATINFO format;
    FOURCC storage = 0;
    if (EscGpMmioIdentifyFile(fileName, nullptr, &format, &storage, 0, 0) == -1) return nullptr;
    if (format.fccIOProc == ESCGP_FOURCC_DOS) {
        ShowMessage(kNotInterpreted);
        return nullptr;
    }
    if (format.ulMediaType != ESCGP_MMIO_MEDIATYPE_IMAGE ||
        (format.ulFlags & ESCGP_MMIO_CANREADTRANSLATED) == 0) {
        ShowMessage(kNoTranslator);
        return nullptr;
    }

    MMIOINFO info;
    std::memset(&info, 0, sizeof info);
    info.fccIOProc = format.fccIOProc;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    info.aulInfo[1] = static_cast<uint32_t>(std::min<uint64_t>(maxPixels, UINT32_MAX));
    if (maxPixels > UINT32_MAX) info.aulInfo[1] = 0;  // beyond any picture the form holds
    OwnedMmio handle{EscGpMmioOpen(fileName, &info, ESCGP_MMIO_OPEN_READ)};
    if (!handle) return nullptr;

    int32_t headerLength = 0;
    EscGpMmioQueryHeaderLength(handle.get(), &headerLength, 0, 0);
    if (headerLength != static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH)) return nullptr;
    int32_t headerBytes = 0;
    if (EscGpMmioGetHeader(handle.get(), header, static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH),
                           &headerBytes, 0, 0) != 0)
        return nullptr;

    const BITMAPINFOHEADER2& h = header->bmiHeader;
    escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpAllocateImage(
        header, static_cast<uint16_t>(h.cx), static_cast<uint16_t>(h.cy), h.cBitCount));
    if (!pixels) return nullptr;

    // One read per row; the count of the last read decides the outcome (with no rows, the
    // header read's count does).
    const uint64_t rowLength = EscGpRowStride(header);
    int64_t lastCount = headerBytes;
    uint8_t* row = pixels.get();
    for (uint32_t y = 0; y < h.cy; ++y, row += rowLength)
        lastCount = EscGpMmioRead(handle.get(), row, static_cast<int64_t>(rowLength));
    if (lastCount == 0) return nullptr;  // buffer released and file closed on the way out

    if (EscGpMmioClose(handle.release(), 0) != 0) Beep(kCloseBeepFrequency, kCloseBeepDuration);
    return pixels.release();
}

extern "C" void* EscGpLoadImageFile(const char* fileName, MMIMAGEHEADER* header) {
    return EscGpLoadImageFileLimited(fileName, header, 0);
}

extern "C" void* EscGpLoadBitmapFile(const char* fileName, MMIMAGEHEADER* header) {
    if (!fileName || !header) return nullptr;
    uint32_t count = 0;
    void* file = LoadSourceFile(fileName, &count);
    if (!file) return nullptr;
    // A file shorter than 78 bytes lends the copy its zero tail, which is 2000 bytes long.
    std::memcpy(&header->bmiHeader, static_cast<const uint8_t*>(file) + kBitmapFileHeaderSize,
                sizeof header->bmiHeader);
    return file;
}

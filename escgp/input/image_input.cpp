// Reading pictures of any format an IO procedure recognises, and peeking at a bitmap
// file's information header.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "internal/c_boundary.h"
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

namespace {

// A report for a file that never reached an IO procedure's pixel step.
void ReportBroken(EscGpReadReport* report, FOURCC procedure, const char* reason) {
    if (!report) return;
    *report = EscGpReadReport{};
    report->cbStruct = sizeof *report;
    report->ulLevel = ESCGP_READ_BROKEN;
    report->fccIOProc = procedure;
    std::snprintf(report->szReason, sizeof report->szReason, "%s", reason);
}

// The layer's report on the handle, or a broken one with fallback as the reason.
void ReportFrom(EscGpMmio* handle, EscGpReadReport* report, FOURCC procedure, const char* fallback) {
    if (!report) return;
    if (EscGpMmioQueryReadReport(handle, report) != 0) ReportBroken(report, procedure, fallback);
}

// EscGpLoadImageFileLimited, and with a report EscGpLoadImageFileReport. Without a report
// and flags the steps are exactly the reader's of old.
void* LoadImageFile(const char* fileName, MMIMAGEHEADER* header, uint64_t maxPixels, uint32_t flags,
                    EscGpReadReport* report) {
    if (!fileName || !header) {
        ReportBroken(report, 0, "no file name given");
        return nullptr;
    }
    MMFORMATINFO format;
    FOURCC storage = 0;
    if (EscGpMmioIdentifyFile(fileName, nullptr, &format, &storage, 0, 0) == -1) {
        const std::string why = EscGpMmioLastError();
        ReportBroken(report, 0, why.empty() ? "cannot be read" : why.c_str());
        return nullptr;
    }
    if (format.fccIOProc == ESCGP_FOURCC_DOS) {
        ShowMessage(kNotInterpreted);
        ReportBroken(report, 0, "not a picture in any format the library reads");
        return nullptr;
    }
    if (format.ulMediaType != ESCGP_MMIO_MEDIATYPE_IMAGE ||
        (format.ulFlags & ESCGP_MMIO_CANREADTRANSLATED) == 0) {
        ShowMessage(kNoTranslator);
        ReportBroken(report, format.fccIOProc, kNoTranslator);
        return nullptr;
    }

    MMIOINFO info;
    std::memset(&info, 0, sizeof info);
    info.fccIOProc = format.fccIOProc;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    info.aulInfo[1] = static_cast<uint32_t>(std::min<uint64_t>(maxPixels, UINT32_MAX));
    if (maxPixels > UINT32_MAX) info.aulInfo[1] = 0;  // beyond any picture the form holds
    const bool refuseIncomplete = (flags & ESCGP_LOAD_REFUSE_INCOMPLETE) != 0;
    if (refuseIncomplete) info.aulInfo[0] = ESCGP_MMIO_READ_REFUSE_INCOMPLETE;
    OwnedMmio handle{EscGpMmioOpen(fileName, &info, ESCGP_MMIO_OPEN_READ)};
    if (!handle) {
        const std::string why = EscGpMmioLastError();
        ReportBroken(report, format.fccIOProc, why.empty() ? "cannot be opened" : why.c_str());
        return nullptr;
    }

    int32_t headerLength = 0;
    EscGpMmioQueryHeaderLength(handle.get(), &headerLength, 0, 0);
    int32_t headerBytes = 0;
    if (headerLength != static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH) ||
        EscGpMmioGetHeader(handle.get(), header, static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH),
                           &headerBytes, 0, 0) != 0) {
        ReportFrom(handle.get(), report, format.fccIOProc, "the header cannot be read");
        return nullptr;
    }
    if (refuseIncomplete) {
        // The pixel step first (a read of no bytes), so that a picture the procedure refuses
        // costs no buffer here either.
        char none = 0;
        EscGpMmioRead(handle.get(), &none, 0);
        EscGpReadReport early{};
        if (EscGpMmioQueryReadReport(handle.get(), &early) == 0 && early.ulLevel >= ESCGP_READ_INCOMPLETE) {
            if (report) *report = early;
            return nullptr;
        }
    }

    const BITMAPINFOHEADER2& h = header->bmiHeader;
    escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpAllocateImage(
        header, static_cast<uint16_t>(h.cx), static_cast<uint16_t>(h.cy), h.cBitCount));
    if (!pixels) {
        ReportBroken(report, format.fccIOProc, "not enough memory for the picture");
        return nullptr;
    }

    // One read per row; the count of the last read decides the outcome (with no rows, the
    // header read's count does).
    const uint64_t rowLength = EscGpRowStride(header);
    int64_t lastCount = headerBytes;
    uint8_t* row = pixels.get();
    for (uint32_t y = 0; y < h.cy; ++y, row += rowLength)
        lastCount = EscGpMmioRead(handle.get(), row, static_cast<int64_t>(rowLength));
    ReportFrom(handle.get(), report, format.fccIOProc, "the pixel data cannot be read");
    if (lastCount == 0) {
        // Nothing delivered, though the report may not say why: call it broken.
        if (report && report->ulLevel < ESCGP_READ_INCOMPLETE) {
            report->ulLevel = ESCGP_READ_BROKEN;
            std::snprintf(report->szReason, sizeof report->szReason, "%s", "no pixel data");
        }
        return nullptr;  // buffer released and file closed on the way out
    }

    if (EscGpMmioClose(handle.release(), 0) != 0) Beep(kCloseBeepFrequency, kCloseBeepDuration);
    return pixels.release();
}

}  // namespace

extern "C" void* EscGpLoadImageFileLimited(const char* fileName, MMIMAGEHEADER* header,
                                           uint64_t maxPixels) {
    return escgp::Guard<void*>(nullptr, [&]() -> void* {
        return LoadImageFile(fileName, header, maxPixels, 0, nullptr);
    });
}

extern "C" void* EscGpLoadImageFileReport(const char* fileName, MMIMAGEHEADER* header,
                                          uint64_t maxPixels, uint32_t flags,
                                          EscGpReadReport* report) {
    return escgp::Guard<void*>(nullptr, [&]() -> void* {
        return LoadImageFile(fileName, header, maxPixels, flags, report);
    });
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

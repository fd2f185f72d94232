// The multimedia I/O layer: handles that route an open, a header, pixel data and a close to
// the IO procedure named by a four-character code.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "escgp/mmio.h"
#include "internal/atomic_file.h"
#include "internal/c_boundary.h"
#include "internal/checked.h"
#include "internal/memory.h"
#include "internal/owned.h"
#include "mmio/io_procedure.h"

namespace escgp::mmio {
namespace {

// The last message belongs to the thread, not to a handle, so work on a second handle in the same
// thread replaces it. What has to outlast that, the reason for a read report, is copied into the
// handle's failure field.
thread_local std::string tLastError;

}  // namespace

// Assigning may free the old characters, so a pointer obtained earlier from EscGpMmioLastError
// must not be used after this runs on the same thread. An empty text means that nothing has been
// said; the header and pixel steps clear it first so that what they find afterwards came from the
// reader.
void SetLastError(std::string text) { tLastError = std::move(text); }

// Fills in the lengths and the bitmap header but leaves bmiColors alone, so a caller with a
// palette copies it in separately. An 8-bit picture of 5 x 3 pixels has rows padded to 8 bytes, so
// its cbImage is 24. On false the sizes are already set while cbImage is still 0, and the header
// must not be used.
bool DescribePicture(MMIMAGEHEADER* header, uint32_t width, uint32_t height, uint16_t bitCount) {
    header->ulHeaderLength = ESCGP_IMAGE_HEADER_LENGTH;
    header->ulContentType = 4;
    header->ulMediaType = 1;
    BITMAPINFOHEADER2& h = header->bmiHeader;
    h = BITMAPINFOHEADER2{};
    h.cbFix = 64;
    h.cx = width;
    h.cy = height;
    h.cPlanes = 1;
    h.cBitCount = bitCount;
    // The data size is computed from the header, so width, height and depth have to be stored
    // before this call. The spare bytes are included in the 32-bit test and taken off again below:
    // a cbImage that passes can have them added without leaving 32 bits.
    const auto size = FitU32(EscGpImageDataSize(header) + ESCGP_IMAGE_SPARE_BYTES);
    if (!size) return false;
    h.cbImage = *size - ESCGP_IMAGE_SPARE_BYTES;
    return true;
}

// Gives each of the 256 entries its own index as blue, green and red, so an 8-bit grey sample can
// serve unchanged as a palette index: entry 128 is 128, 128, 128.
void SetGreyRamp(MMIMAGEHEADER* header) {
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        header->bmiColors[i] = RGB2{v, v, v, 0};
    }
}

}  // namespace escgp::mmio

using escgp::mmio::SetLastError;

// One open file, for either writing or reading; the writing flag decides which group of fields is
// in use. Members are destroyed in reverse order of declaration, and the code relies on it: output
// stands before writer and file before reader, because a writer may keep a reference to the output
// and a reader a view of the file's bytes.
struct EscGpMmio {
    const escgp::mmio::IoProcedure* procedure = nullptr;
    bool writing = false;

    // Writing.
    escgp::AtomicFile output;
    std::unique_ptr<escgp::mmio::ImageWriter> writer;
    // Set once the writer has taken the header. Data is refused before that, and a second header
    // after it.
    bool headerAccepted = false;
    // Never cleared once set: further headers and data are refused, and closing discards the
    // output instead of committing it.
    bool failed = false;

    // Reading: the whole file, its parsed header, and the decoded pixel data once asked for.
    escgp::OwnedBuffer file;
    uint32_t fileSize = 0;
    std::unique_ptr<escgp::mmio::ImageReader> reader;
    // Width times height allowed for the picture, 0 for no limit.
    uint64_t maxPixels = 0;
    uint64_t memoryBudget = 0;  // bytes; 0 for none
    uint32_t reduceTo = 0;      // the longer side wanted at least; 0 for the full size
    std::string failure;  // why the header or the pixel step failed, as the reader said it
    // This says that the header step was tried and headerGood says how it ended; header holds a
    // picture's values only when both are true. pixelsDecoded and pixelsGood form the same kind of
    // pair for the pixel step.
    bool headerRead = false;
    bool headerGood = false;
    MMIMAGEHEADER header{};
    escgp::OwnedBuffer pixels;  // zero-filled by the system, so untouched pages cost nothing
    // Size of the decoded picture in bytes. It is also set when the picture went into the caller's
    // buffer and pixels is null, so it does not show that the handle owns data.
    uint64_t pixelsSize = 0;
    bool pixelsDecoded = false;
    bool pixelsGood = false;
    bool delivered = false;  // decoded straight into the caller's buffer by the first read
    bool refuseIncomplete = false;
    // Offset of the next byte EscGpMmioRead hands out; it stays at or below pixelsSize.
    uint64_t readPosition = 0;
};

namespace {

// Turns a code into four characters for a message, lowest byte first: 0x2058564B gives "KVX ".
// Bytes outside printable ASCII become question marks, so a caller's arbitrary number cannot put
// control characters or an early terminator into the text.
std::string CodeText(FOURCC code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// The system's words for the file's first failure ("No space left on device"), or fallback
// when the failure was not the system's.
std::string SystemReason(const escgp::AtomicFile& file, const char* fallback) {
    return file.error() != 0 ? std::strerror(file.error()) : fallback;
}

// Records a failed open in both places a caller can look, the info structure and the thread's
// message. info may be null, since the open call reports a missing info through here too.
uint32_t FailOpen(MMIOINFO* info, uint32_t reason, std::string text) {
    if (info) info->ulErrorRet = reason;
    SetLastError(std::move(text));
    return reason;
}

// Parses the header once; later calls give the same answer.
bool EnsureHeader(EscGpMmio* h) {
    if (h->headerRead) return h->headerGood;
    // Set before the work starts, so a step that fails or throws counts as the one attempt and
    // headerGood stays false for later calls.
    h->headerRead = true;
    MMIMAGEHEADER parsed{};
    SetLastError({});
    if (!h->reader->ReadHeader(&parsed)) {
        const std::string generic = "not a readable " + std::string{h->procedure->formatName} + " picture";
        // The reader's own words are saved for the report before the next line replaces them with
        // the general sentence. A reader that said nothing leaves the general sentence in both
        // places.
        h->failure = escgp::mmio::tLastError.empty() ? generic : escgp::mmio::tLastError;
        SetLastError(generic);
        return false;
    }
    // The product is taken in 64 bits, since 65536 x 65536 would already wrap to 0 in 32 bits and
    // pass the limit.
    const uint64_t pixelCount = uint64_t{parsed.bmiHeader.cx} * parsed.bmiHeader.cy;
    if (h->maxPixels != 0 && pixelCount > h->maxPixels) {
        SetLastError("picture of " + std::to_string(parsed.bmiHeader.cx) + " x " +
                     std::to_string(parsed.bmiHeader.cy) + " pixels is larger than allowed");
        h->failure = escgp::mmio::tLastError;
        return false;
    }
    // Comes after the pixel limit, which therefore judges the size found in the file, and before
    // the memory estimate and the stored header, which use whatever the reader has left in parsed.
    if (h->reduceTo != 0) h->reader->Reduce(h->reduceTo, &parsed);
    if (h->memoryBudget != 0) {
        // The file, the caller's copy of the pixel data and what the decoder takes beside it.
        const uint64_t need = uint64_t{h->fileSize} + ESCGP_LOAD_ZERO_TAIL + EscGpImageDataSize(&parsed) +
                              h->reader->WorkingMemory();
        if (need > h->memoryBudget) {
            // The need is rounded up and the budget down to whole MiB: a need of one byte over 10
            // MiB is shown as 11, so the message does not claim a need equal to the budget it
            // exceeds.
            SetLastError("picture of " + std::to_string(parsed.bmiHeader.cx) + " x " +
                         std::to_string(parsed.bmiHeader.cy) + " pixels needs about " +
                         std::to_string((need + (1 << 20) - 1) >> 20) + " MiB to read, more than the memory budget of " +
                         std::to_string(h->memoryBudget >> 20) + " MiB");
            h->failure = escgp::mmio::tLastError;
            return false;
        }
        // The reader may use what remains after the file, its tail and the picture. With a budget
        // of 100 MiB, 10 for the file, 40 for the picture and 20 of working memory, need is 70 and
        // the limit passed on is 100 - (70 - 20) = 50 MiB. The subtraction cannot go below zero
        // because need was found to fit the budget.
        h->reader->LimitWorkingMemory(h->memoryBudget - (need - h->reader->WorkingMemory()));
    }
    h->header = parsed;
    h->headerGood = true;
    return true;
}

// Decodes the pixel data, into the caller's buffer when it asks for all of it in its
// first read (no second copy of the picture), otherwise into the handle's own.
// Why the pixel step failed: the refusal of an incomplete picture, or the reader's words
// kept for the report while the layer's line stays generic.
void NotePixelFailure(EscGpMmio* h) {
    // Taken as a copy because the branches below overwrite the thread's message before they use
    // it.
    const std::string said = escgp::mmio::tLastError;
    if (h->refuseIncomplete && h->reader->findings().incomplete) {
        SetLastError("incomplete " + std::string{h->procedure->formatName} + " picture: " +
                     h->reader->findings().reason);
        h->failure = escgp::mmio::tLastError;
    } else if (said.find("memory budget") != std::string::npos) {
        // A budget message is recognised by the words "memory budget" alone, so a reader that
        // reports one has to keep that phrase or its text is replaced by the general line. Here
        // the thread's message is left as the reader set it.
        h->failure = said;  // the budget's own words, for the caller to show
    } else {
        SetLastError("broken " + std::string{h->procedure->formatName} + " pixel data");
        h->failure = said.empty() ? escgp::mmio::tLastError : said;
    }
}

// Runs the pixel step once and keeps the answer. If whole can take the complete picture, the
// reader decodes straight into it and delivered is set; otherwise the picture goes into h->pixels
// and is handed out from there. The first call settles which of the two it is, because later calls
// return before they look at whole.
bool EnsurePixels(EscGpMmio* h, uint8_t* whole = nullptr, uint64_t wholeSize = 0) {
    if (h->pixelsDecoded) return h->pixelsGood;
    h->pixelsDecoded = true;
    if (!EnsureHeader(h)) return false;
    // A reader that knew from the headers that the data ends early: no memory for it.
    if (h->refuseIncomplete && h->reader->findings().incomplete) {
        SetLastError("incomplete " + std::string{h->procedure->formatName} + " picture: " +
                     h->reader->findings().reason);
        h->failure = escgp::mmio::tLastError;
        return false;
    }
    const uint64_t size = EscGpImageDataSize(&h->header);
    if (whole && wholeSize >= size && size <= SIZE_MAX) {
        // Only the picture's own bytes are cleared; a larger buffer keeps its contents beyond
        // them.
        std::memset(whole, 0, static_cast<size_t>(size));  // readers expect zero-filled rows
        SetLastError({});
        h->pixelsGood = h->reader->ReadPixels({whole, static_cast<size_t>(size)});
        if (!h->pixelsGood) {
            // A failed decode may have filled some rows already. They are cleared so that the
            // caller does not find part of a picture in a buffer for which the read reports 0
            // bytes.
            std::memset(whole, 0, static_cast<size_t>(size));
            NotePixelFailure(h);
        }
        h->pixelsSize = size;
        h->delivered = true;
        return h->pixelsGood;
    }
    // The header step counted one copy of the picture, but here the handle's copy exists beside
    // the caller's. With 10 MiB of file, 40 of picture and 5 of working memory, a budget of 60 MiB
    // allows a read in one piece (55) and refuses one in several (95).
    if (h->memoryBudget != 0 && h->fileSize + size * 2 + h->reader->WorkingMemory() > h->memoryBudget) {
        SetLastError("reading the picture in pieces needs a second copy of it, more than the memory budget allows");
        return false;
    }
    // The extra byte keeps the request above zero for a picture without data, so a null result
    // means a failed allocation. The comparison with SIZE_MAX - 1 keeps the addition and the cast
    // in range where size_t has 32 bits.
    h->pixels = escgp::AdoptBuffer(
        size <= SIZE_MAX - 1 ? escgp::AllocateZeroed(static_cast<size_t>(size + 1)) : nullptr);
    if (!h->pixels) {
        SetLastError("not enough memory for the picture");
        h->failure = escgp::mmio::tLastError;
        return false;
    }
    h->pixelsSize = size;
    // The allocation succeeded, so its size fits size_t.
    SetLastError({});
    h->pixelsGood = h->reader->ReadPixels({h->pixels.get(), static_cast<size_t>(size)});
    if (!h->pixelsGood) {
        NotePixelFailure(h);
        h->pixels.reset();
        h->pixelsSize = 0;
    }
    return h->pixelsGood;
}

}  // namespace

// Opens a file for the procedure named in info->fccIOProc and returns null with ulErrorRet set
// when that fails. Opening for reading loads the bytes but does not parse them, so a damaged
// header shows only at the first header, read or report call. Until release() the unique_ptr owns
// the handle, and every early return frees what was opened so far.
extern "C" HMMIO EscGpMmioOpen(const char* path, MMIOINFO* info, uint32_t openFlags) {
    return escgp::Guard<HMMIO>(nullptr, [&]() -> HMMIO {
        SetLastError({});
        if (!path || !info) {
            FailOpen(info, ESCGP_MMIO_ERR_CANNOT_OPEN, "no path given");
            return nullptr;
        }
        info->ulErrorRet = ESCGP_MMIO_ERR_NONE;
        const escgp::mmio::IoProcedure* procedure = escgp::mmio::FindProcedure(info->fccIOProc);
        if (!procedure) {
            FailOpen(info, ESCGP_MMIO_ERR_NO_PROCEDURE,
                     "no IO procedure \"" + CodeText(info->fccIOProc) + "\" is installed");
            return nullptr;
        }
        auto handle = std::make_unique<EscGpMmio>();
        handle->procedure = procedure;
        handle->writing = (openFlags & ESCGP_MMIO_WRITE_ACCESS) != 0;

        if (handle->writing) {
            if (!procedure->openWriter) {
                FailOpen(info, ESCGP_MMIO_ERR_UNSUPPORTED,
                         std::string{procedure->formatName} + " files cannot be written");
                return nullptr;
            }
            if (!handle->output.Open(path)) {
                FailOpen(info, ESCGP_MMIO_ERR_CANNOT_OPEN, SystemReason(handle->output, "cannot create the file"));
                return nullptr;
            }
            escgp::mmio::WriteOptions options;
            options.destination = path;
            std::copy(std::begin(info->aulInfo), std::end(info->aulInfo), options.info);
            // The writer is given a reference to the output inside the handle. The handle is on
            // the heap and release() does not move it, so the reference stays good until the
            // close.
            handle->writer = procedure->openWriter(handle->output, options);
            if (!handle->writer) {
                FailOpen(info, ESCGP_MMIO_ERR_UNSUPPORTED,
                         "cannot start a " + std::string{procedure->formatName} + " file");
                return nullptr;  // the temporary file goes with the handle
            }
            return handle.release();
        }

        if (!procedure->openReader) {
            FailOpen(info, ESCGP_MMIO_ERR_UNSUPPORTED,
                     std::string{procedure->formatName} + " files cannot be read");
            return nullptr;
        }
        uint32_t size = 0;
        handle->file = escgp::AdoptBuffer(LoadSourceFile(path, &size));
        if (!handle->file) {
            FailOpen(info, ESCGP_MMIO_ERR_CANNOT_OPEN, "cannot read " + std::string{path});
            return nullptr;
        }
        handle->fileSize = size;
        handle->maxPixels = info->aulInfo[1];
        // Given in MiB and widened before the shift: 4096 would become 0 in 32 bits, which means
        // no budget.
        handle->memoryBudget = uint64_t{info->aulInfo[2]} << 20;
        handle->reduceTo = info->aulInfo[3];
        // The view covers the file's own bytes. The loader's zero tail lies behind it in the same
        // buffer, and a reader that needs it adds ESCGP_LOAD_ZERO_TAIL itself, as the KVX reader
        // does.
        handle->reader = procedure->openReader({handle->file.get(), size});
        if (!handle->reader) {
            FailOpen(info, ESCGP_MMIO_ERR_UNSUPPORTED,
                     "cannot read " + std::string{path} + " as " + procedure->formatName);
            return nullptr;
        }
        handle->refuseIncomplete = (info->aulInfo[0] & ESCGP_MMIO_READ_REFUSE_INCOMPLETE) != 0;
        // The reader is told before its first step, so it can stop early on data that ends too
        // soon; the handle keeps its own copy for the checks around ReadPixels.
        handle->reader->RefuseIncomplete(handle->refuseIncomplete);
        return handle.release();
    });
}

extern "C" int32_t EscGpMmioSendMessage(HMMIO handle, uint16_t message, intptr_t param1,
                                        intptr_t /*param2*/) {
    // The only message that carries a reply address stores a zero reply in it.
    if (handle && message == 0x0E28 && param1 != 0) *reinterpret_cast<uint32_t*>(param1) = 0;
    return 0;
}

// Must succeed once before data is written. Null arguments or a handle opened for reading return 1
// and change nothing, while a wrong length or a header the writer refuses ends the file: failed is
// set and a second try with another header is turned away.
extern "C" uint32_t EscGpMmioSetHeader(HMMIO handle, const MMIMAGEHEADER* header, int32_t length,
                                       int32_t* bytesWritten, uint32_t /*reserved*/,
                                       uint32_t /*flags*/) {
    return escgp::Guard<uint32_t>(1, [&]() -> uint32_t {
        if (bytesWritten) *bytesWritten = 0;
        if (!handle || !handle->writing || !header) return 1;
        if (handle->headerAccepted || handle->failed) return 1;  // one picture per file
        if (length != static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH)) {
            handle->failed = true;
            SetLastError("the image header must be 1116 bytes");
            return 1;
        }
        if (!handle->writer->SetHeader(*header)) {
            handle->failed = true;
            if (std::strlen(EscGpMmioLastError()) == 0)
                SetLastError(std::string{handle->procedure->formatName} + " cannot hold a picture of " +
                             std::to_string(header->bmiHeader.cBitCount) + " bits per pixel and " +
                             std::to_string(header->bmiHeader.cx) + " x " +
                             std::to_string(header->bmiHeader.cy) + " pixels");
            return 1;
        }
        handle->headerAccepted = true;
        if (bytesWritten) *bytesWritten = length;
        return 0;
    });
}

// Returns count or -1, with no partial success. A refused call marks the handle failed even when
// the fault was the caller's, such as a negative count or data sent before the header, so the file
// cannot be completed afterwards.
extern "C" int64_t EscGpMmioWrite(HMMIO handle, const void* data, int64_t count) {
    const int64_t written = escgp::Guard<int64_t>(-1, [&]() -> int64_t {
        if (!handle || !handle->writing || !handle->headerAccepted || handle->failed || count < 0 ||
            (count > 0 && !data))
            return -1;
        // A 32-bit address space cannot hold more in one piece.
        if (static_cast<uint64_t>(count) > SIZE_MAX) {
            SetLastError("too many bytes for one write");
            return -1;
        }
        if (!handle->writer->Write({static_cast<const uint8_t*>(data), static_cast<size_t>(count)})) {
            // An error number from the output file replaces the writer's words, since it names the
            // actual cause, such as a full disk.
            if (handle->output.error() != 0 || std::strlen(EscGpMmioLastError()) == 0)
                SetLastError(SystemReason(handle->output, "cannot write the file"));
            return -1;
        }
        return count;
    });
    // Bytes that were not taken leave a file that must not be published.
    if (written < 0 && handle) handle->failed = true;
    return written;
}

// To be asked after the header was accepted; before that the answer is 0. Asking does no harm to
// the handle, unlike an attempt to write rows that the writer does not take in this order.
extern "C" uint32_t EscGpMmioCanWriteTopDown(HMMIO handle) {
    return escgp::Guard<uint32_t>(0, [&]() -> uint32_t {
        if (!handle || !handle->writing || !handle->headerAccepted || handle->failed) return 0;
        return handle->writer->TakesRowsTopDown() ? 1 : 0;
    });
}

// Counts rows, not bytes, in both the argument and the result; 64 bits let the result hold any
// 32-bit row count as well as -1. A writer that takes rows bottom up refuses the call and the
// handle is then failed, so EscGpMmioCanWriteTopDown has to be asked first.
extern "C" int64_t EscGpMmioWriteTopDown(HMMIO handle, const void* rows, uint32_t count) {
    const int64_t written = escgp::Guard<int64_t>(-1, [&]() -> int64_t {
        if (!handle || !handle->writing || !handle->headerAccepted || handle->failed ||
            (count > 0 && !rows))
            return -1;
        if (!handle->writer->TakesRowsTopDown()) {
            SetLastError(std::string{handle->procedure->formatName} + " files take the rows bottom row first only");
            return -1;
        }
        if (!handle->writer->WriteTopDown(static_cast<const uint8_t*>(rows), count)) {
            if (handle->output.error() != 0 || std::strlen(EscGpMmioLastError()) == 0)
                SetLastError(SystemReason(handle->output, "cannot write the file"));
            return -1;
        }
        return count;
    });
    // Rows that were not taken leave a file that must not be published.
    if (written < 0 && handle) handle->failed = true;
    return written;
}

// An unknown format is not an error: the result is 0 with the plain file code and the name "file".
// -1 is kept for missing arguments and files that cannot be read.
extern "C" int32_t EscGpMmioIdentifyFile(const char* path, MMIOINFO* /*mmioinfo*/,
                                         MMFORMATINFO* info, FOURCC* storageSystem,
                                         uint32_t /*reserved*/, uint32_t /*flags*/) {
    return escgp::Guard<int32_t>(-1, [&]() -> int32_t {
        SetLastError({});
        if (!path || !info) return -1;
        uint32_t size = 0;
        const escgp::OwnedBuffer file = escgp::AdoptBuffer(LoadSourceFile(path, &size));
        if (!file) {
            SetLastError("cannot read " + std::string{path});
            return -1;
        }
        std::memset(info, 0, sizeof *info);
        info->ulStructLen = sizeof *info;
        if (storageSystem) *storageSystem = ESCGP_FOURCC_DOS;
        // Procedures judge by the first 4096 bytes at most, though the whole file was loaded; a
        // signature further in is not seen.
        const auto* procedure = escgp::mmio::IdentifyProcedure({file.get(), std::min<uint32_t>(size, 4096)});
        if (!procedure) {
            info->fccIOProc = ESCGP_FOURCC_DOS;
            std::snprintf(info->szFormatName, sizeof info->szFormatName, "%s", "file");
            return 0;
        }
        info->fccIOProc = procedure->code;
        info->ulIOProcType = 1;
        info->ulMediaType = procedure->mediaType;
        info->ulFlags = procedure->flags;
        std::snprintf(info->szDefaultFormatExt, sizeof info->szDefaultFormatExt, "%s",
                      procedure->defaultExtension);
        std::snprintf(info->szFormatName, sizeof info->szFormatName, "%s", procedure->formatName);
        return 0;
    });
}

// The length is the same for every format. The header is parsed all the same, so success also
// tells the caller that EscGpMmioGetHeader will work.
extern "C" uint32_t EscGpMmioQueryHeaderLength(HMMIO handle, int32_t* length, uint32_t /*reserved*/,
                                               uint32_t /*flags*/) {
    return escgp::Guard<uint32_t>(1, [&]() -> uint32_t {
        if (length) *length = 0;
        if (!handle || handle->writing || !length) return 1;
        if (!EnsureHeader(handle)) return 1;
        *length = static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH);
        return 0;
    });
}

extern "C" uint32_t EscGpMmioGetHeader(HMMIO handle, MMIMAGEHEADER* header, int32_t length,
                                       int32_t* bytesRead, uint32_t /*reserved*/,
                                       uint32_t /*flags*/) {
    return escgp::Guard<uint32_t>(1, [&]() -> uint32_t {
        if (bytesRead) *bytesRead = 0;
        if (!handle || handle->writing || !header || length < 0) return 1;
        if (!EnsureHeader(handle)) return 1;
        // A shorter length gets the first part of the header and a longer one the whole; bytesRead
        // tells which. Negative lengths were refused above, as the cast would turn them into huge
        // ones.
        const size_t n = std::min<size_t>(static_cast<size_t>(length), sizeof handle->header);
        std::memcpy(header, &handle->header, n);
        if (bytesRead) *bytesRead = static_cast<int32_t>(n);
        return 0;
    });
}

// Hands out the pixel data in order. For a picture of 1000 bytes, a first read of 1000 or more
// decodes into the caller's buffer and returns 1000, and the next returns 0. A first read of 600
// decodes into the handle and returns 600, then 400, then 0. Even a first read of 0 bytes takes
// the second way if the picture has data. Wrong arguments give -1, undecodable data 0.
extern "C" int64_t EscGpMmioRead(HMMIO handle, void* data, int64_t count) {
    return escgp::Guard<int64_t>(0, [&]() -> int64_t {
        if (!handle || handle->writing || count < 0 || (count > 0 && !data)) return -1;
        // Pixel data that cannot be decoded delivers nothing, like a file at its end.
        if (!handle->pixelsDecoded && handle->readPosition == 0) {
            if (!EnsurePixels(handle, static_cast<uint8_t*>(data), static_cast<uint64_t>(count))) return 0;
            if (handle->delivered) {
                handle->readPosition = handle->pixelsSize;
                return static_cast<int64_t>(handle->pixelsSize);
            }
        }
        // After a direct delivery the handle has no buffer to copy from, so this has to return
        // before the copy below.
        if (!EnsurePixels(handle) || handle->delivered) return 0;
        const uint64_t left = handle->pixelsSize - handle->readPosition;
        const uint64_t n = std::min<uint64_t>(left, static_cast<uint64_t>(count));
        if (n > 0) std::memcpy(data, handle->pixels.get() + handle->readPosition, static_cast<size_t>(n));
        handle->readPosition += n;
        return static_cast<int64_t>(n);
    });
}

// The report is handed to callers of any language byte for byte.
static_assert(sizeof(EscGpReadNote) == 164);
static_assert(offsetof(EscGpReadNote, szText) == 4);
// The pieces add up: 44 bytes of numbers, 160 of reason, and 1516 - 204 = 1312 for eight notes of
// 164 bytes. A change to the text size or the number of notes stops the build here.
static_assert(sizeof(EscGpReadReport) == 1516);
static_assert(offsetof(EscGpReadReport, cbStruct) == 0);
static_assert(offsetof(EscGpReadReport, ulLevel) == 4);
static_assert(offsetof(EscGpReadReport, fccIOProc) == 8);
static_assert(offsetof(EscGpReadReport, fPixelsRead) == 12);
static_assert(offsetof(EscGpReadReport, cx) == 16);
static_assert(offsetof(EscGpReadReport, cy) == 20);
static_assert(offsetof(EscGpReadReport, cRowsComplete) == 24);
static_assert(offsetof(EscGpReadReport, cFrames) == 28);
static_assert(offsetof(EscGpReadReport, fAlpha) == 32);
static_assert(offsetof(EscGpReadReport, cNotes) == 36);
static_assert(offsetof(EscGpReadReport, cNotesMet) == 40);
static_assert(offsetof(EscGpReadReport, szReason) == 44);
static_assert(offsetof(EscGpReadReport, aNotes) == 204);

namespace {

// Text longer than the field is cut and still terminated, so 160 bytes hold at most 159
// characters. Passing it through "%s" keeps percent signs in a reader's message from being taken
// as formatting.
void CopyText(char (&to)[ESCGP_READ_TEXT_SIZE], const std::string& text) {
    std::snprintf(to, sizeof to, "%s", text.c_str());
}

}  // namespace

// Can be called at any time on a reading handle. It parses the header if needed but does not start
// the pixel step; fPixelsRead tells whether that was tried. A broken picture still returns 0, with
// the verdict in ulLevel.
extern "C" uint32_t EscGpMmioQueryReadReport(HMMIO handle, EscGpReadReport* report) {
    return escgp::Guard<uint32_t>(1, [&]() -> uint32_t {
        if (!handle || handle->writing || !report) return 1;
        EscGpReadReport r{};
        r.cbStruct = sizeof r;
        r.fccIOProc = handle->procedure->code;
        if (!EnsureHeader(handle)) {
            r.ulLevel = ESCGP_READ_BROKEN;
            CopyText(r.szReason, handle->failure);
            *report = r;
            return 0;
        }
        const escgp::mmio::ReadFindings& found = handle->reader->findings();
        r.cx = handle->header.bmiHeader.cx;
        r.cy = handle->header.bmiHeader.cy;
        r.cRowsComplete = r.cy;
        r.cFrames = found.frames;
        r.fAlpha = found.alpha ? 1 : 0;
        r.fPixelsRead = handle->pixelsDecoded ? 1 : 0;
        // cNotesMet tells how many notes the reader made and cNotes how many fit into the report:
        // 11 notes give 11 and 8.
        r.cNotesMet = static_cast<uint32_t>(std::min<size_t>(found.notes.size(), UINT32_MAX));
        r.cNotes = std::min<uint32_t>(r.cNotesMet, ESCGP_READ_MAX_NOTES);
        for (uint32_t i = 0; i < r.cNotes; ++i) {
            r.aNotes[i].ulKind = found.notes[i].kind;
            CopyText(r.aNotes[i].szText, found.notes[i].text);
        }
        // Tested before the broken case on purpose: a refused incomplete picture also has
        // pixelsGood false, and it should be reported as incomplete with its usable rows rather
        // than as broken with none.
        if (found.incomplete) {
            r.ulLevel = ESCGP_READ_INCOMPLETE;
            r.cRowsComplete = std::min(found.rowsComplete, r.cy);
            CopyText(r.szReason, found.reason);
        } else if (handle->pixelsDecoded && !handle->pixelsGood) {
            r.ulLevel = ESCGP_READ_BROKEN;
            r.cRowsComplete = 0;
            CopyText(r.szReason, handle->failure);
        } else {
            r.ulLevel = found.notes.empty() ? ESCGP_READ_COMPLETE : ESCGP_READ_COMPLETE_WITH_NOTES;
        }
        *report = r;
        return 0;
    });
}

// Frees the handle on every path, so it must not be used again whatever the result. Closing a
// written file is what publishes it: 0 means that the output was committed, 1 that it was
// discarded.
extern "C" uint16_t EscGpMmioClose(HMMIO handle, uint16_t /*flags*/) {
    return escgp::Guard<uint16_t>(1, [&]() -> uint16_t {
        if (!handle) return 1;
        const std::unique_ptr<EscGpMmio> owned{handle};
        if (!owned->writing) return 0;
        // Finish runs only for a file with an accepted header and no earlier failure. A handle
        // closed without a header therefore ends in the discard below.
        bool ok = owned->headerAccepted && !owned->failed && owned->writer->Finish();
        // The writer may still refer to the output, so it goes before the output is committed or
        // discarded.
        owned->writer.reset();
        if (ok) ok = owned->output.Commit();
        if (!ok) {
            // The system's reason says more than the procedure's own "cannot write".
            if (owned->output.error() != 0 || std::strlen(EscGpMmioLastError()) == 0)
                SetLastError(SystemReason(owned->output, "cannot complete the file"));
            owned->output.Discard();
            return 1;
        }
        return 0;
    });
}

// Estimates the bytes that writing a picture takes, without opening anything. Unless the procedure
// has its own estimate it is three bytes per pixel: 1000 x 1000 gives 3000000. A result of 0
// stands for an unknown code, a format that cannot be written or a missing header, and also for an
// empty picture under the general rule.
extern "C" uint64_t EscGpMmioWriteMemory(FOURCC code, const MMIMAGEHEADER* header, const uint32_t* options) {
    return escgp::Guard<uint64_t>(0, [&]() -> uint64_t {
        const escgp::mmio::IoProcedure* procedure = escgp::mmio::FindProcedure(code);
        if (!procedure || !procedure->openWriter || !header) return 0;
        escgp::mmio::WriteOptions write;
        // options may be null; otherwise it must point to four values, with the same meaning as
        // aulInfo when a file is opened for writing.
        if (options) std::copy(options, options + 4, write.info);
        if (procedure->writeMemory) return procedure->writeMemory(*header, write);
        return uint64_t{header->bmiHeader.cx} * header->bmiHeader.cy * 3;
    });
}

// The pointer is never null, and it stays usable until the next change of this thread's message; a
// caller that needs the text longer copies it.
extern "C" const char* EscGpMmioLastError(void) { return escgp::mmio::tLastError.c_str(); }

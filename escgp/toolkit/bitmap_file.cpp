// Bitmap files written straight to disk, without the multimedia layer: the version-2 layout
// (14-byte file header, 64-byte information header, palette, rows as the buffer holds them)
// and plain memory blocks. Both appear complete or not at all.
#include <cstring>
#include <span>

#include "escgp/toolkit.h"
#include "internal/atomic_file.h"
#include "internal/byte_view.h"
#include "internal/checked.h"
#include "toolkit/image_form.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 64;

// Palette bytes in the file: 4 x 2^cBitCount for palettised depths, none above 8 bits.
uint32_t PaletteSize(uint16_t bitCount) {
    return bitCount <= 8 ? 4u << bitCount : 0u;
}

std::span<const uint8_t> Bytes(const void* p, uint64_t n) {
    return {static_cast<const uint8_t*>(p), static_cast<size_t>(n)};
}

// The 64-byte information header as the file stores it, little-endian field by field.
void SerializeInfoHeader(const BITMAPINFOHEADER2& h, uint8_t* p) {
    escgp::PutLe32(p + 0, h.cbFix);
    escgp::PutLe32(p + 4, h.cx);
    escgp::PutLe32(p + 8, h.cy);
    escgp::PutLe16(p + 12, h.cPlanes);
    escgp::PutLe16(p + 14, h.cBitCount);
    escgp::PutLe32(p + 16, h.ulCompression);
    escgp::PutLe32(p + 20, h.cbImage);
    escgp::PutLe32(p + 24, h.cxResolution);
    escgp::PutLe32(p + 28, h.cyResolution);
    escgp::PutLe32(p + 32, h.cclrUsed);
    escgp::PutLe32(p + 36, h.cclrImportant);
    escgp::PutLe16(p + 40, h.usUnits);
    escgp::PutLe16(p + 42, h.usReserved);
    escgp::PutLe16(p + 44, h.usRecording);
    escgp::PutLe16(p + 46, h.usRendering);
    escgp::PutLe32(p + 48, h.cSize1);
    escgp::PutLe32(p + 52, h.cSize2);
    escgp::PutLe32(p + 56, h.ulColorEncoding);
    escgp::PutLe32(p + 60, h.ulIdentifier);
}

}  // namespace

extern "C" uint32_t EscGpSaveBitmapFile(const char* fileName, const void* pixels,
                                        const MMIMAGEHEADER* header) {
    if (!fileName || !pixels || !header) return 1;
    // Only a header of the image form describes a buffer the library made.
    if (!escgp::toolkit::InImageForm(*header)) return 1;

    // The changes go into a private copy; the caller's header is only read.
    MMIMAGEHEADER copy;
    std::memcpy(&copy, header, sizeof copy);
    BITMAPINFOHEADER2& info = copy.bmiHeader;

    const uint32_t paletteSize = PaletteSize(info.cBitCount);
    const uint32_t headersSize = kInfoHeaderSize + paletteSize;
    // 64-bit, so no header can make it wrap; a file whose length does not fit the 32-bit
    // size field cannot be described.
    const uint64_t dataSize = EscGpImageDataSize(header);
    const auto fileSize = escgp::FitU32(uint64_t{kFileHeaderSize} + headersSize + dataSize);
    if (!fileSize) return 1;

    info.cbFix = kInfoHeaderSize;
    info.ulCompression = 0;
    info.cbImage = static_cast<uint32_t>(dataSize);
    info.cxResolution = 0;
    info.cyResolution = 0;
    info.cclrUsed = 0;
    info.cclrImportant = 0;
    info.usUnits = 0;
    info.usReserved = 0;

    uint8_t fileHeader[kFileHeaderSize] = {'B', 'M'};
    escgp::PutLe32(fileHeader + 2, *fileSize);               // cbSize
    escgp::PutLe16(fileHeader + 6, 0);                       // xHotspot
    escgp::PutLe16(fileHeader + 8, 0);                       // yHotspot
    escgp::PutLe32(fileHeader + 10, kFileHeaderSize + headersSize);  // offBits

    uint8_t infoHeader[kInfoHeaderSize];
    SerializeInfoHeader(info, infoHeader);

    escgp::AtomicFile file;
    if (!file.Open(fileName)) return 1;
    static_assert(sizeof copy.bmiColors == 4 * 256);  // RGB2 entries are 4 single bytes
    const bool written = file.Write(fileHeader) && file.Write(infoHeader) &&
                         file.Write(Bytes(copy.bmiColors, paletteSize)) &&
                         file.Write(Bytes(pixels, dataSize));
    return written && file.Commit() ? 0 : 1;
}

extern "C" uint32_t EscGpSaveBuffer(const char* fileName, const void* data, uint32_t length) {
    if (!fileName || (!data && length != 0)) return 1;
    escgp::AtomicFile file;
    if (!file.Open(fileName)) return 1;
    if (length != 0 && !file.Write(Bytes(data, length))) return 1;
    return file.Commit() ? 0 : 1;
}

// Hands a picture to an IO procedure: open, the two set-up messages, header, data, close.
#include <cstring>

#include "escgp/mmio.h"
#include "escgp/output.h"

namespace {

constexpr uint16_t kMessageQueryReply = 0x0E28;
constexpr uint16_t kMessageSetMode = 0x0E29;

}  // namespace

extern "C" uint32_t EscGpWriteImageMmioOptions(const void* pixels, const MMIMAGEHEADER* header,
                                               const char* path, FOURCC ioProc,
                                               const uint32_t options[4]) {
    if (!header || !path) return 1;
    MMIOINFO info;
    std::memset(&info, 0, sizeof info);
    info.fccIOProc = ioProc;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    if (options) std::memcpy(info.aulInfo, options, sizeof info.aulInfo);

    HMMIO handle = EscGpMmioOpen(path, &info, ESCGP_MMIO_OPEN_WRITE);
    if (!handle) return 1;

    uint32_t reply = 0;
    EscGpMmioSendMessage(handle, kMessageQueryReply, reinterpret_cast<intptr_t>(&reply), 0);
    EscGpMmioSendMessage(handle, kMessageSetMode, 1, 0);

    int32_t headerBytes = 0;
    if (EscGpMmioSetHeader(handle, header, static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH),
                           &headerBytes, 0, 0) != 0) {
        EscGpMmioClose(handle, 0);
        return 1;
    }

    // Every row with its padding, exactly the cbImage that allocation stored.
    const uint64_t count = EscGpImageDataSize(header);
    bool written = count <= static_cast<uint64_t>(INT64_MAX) && (pixels || count == 0);
    if (written)
        written = EscGpMmioWrite(handle, pixels, static_cast<int64_t>(count)) ==
                  static_cast<int64_t>(count);
    else
        EscGpMmioWrite(handle, nullptr, -1);  // marks the handle failed
    // A failed write marks the handle, and the close then discards the file.
    const uint16_t closed = EscGpMmioClose(handle, 0);
    return (written && closed == 0) ? 0 : 1;
}

extern "C" uint32_t EscGpWriteImageMmio(const void* pixels, const MMIMAGEHEADER* header,
                                        const char* path, FOURCC ioProc) {
    return EscGpWriteImageMmioOptions(pixels, header, path, ioProc, nullptr);
}

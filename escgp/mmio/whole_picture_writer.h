// The Write/Finish half of a writer whose format encodes the whole picture at once (the
// rows leave top row first, or the encoder looks at every pixel before the first byte).
// A format derives from it, checks the header in SetHeader, states the pixel data size
// there with Expect, and does its work in Encode.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mmio/io_procedure.h"

namespace escgp::mmio {

class WholePictureWriter : public ImageWriter {
public:
    // The whole picture in one piece (as EscGpWriteImageMmio hands it over) is encoded
    // where it lies, without a copy; pieces are gathered, once, until the last is there.
    bool Write(std::span<const uint8_t> bytes) final;
    // False when fewer bytes came than the header's pixel data size, or Encode failed.
    bool Finish() final;

protected:
    // The pixel data size of the accepted header: EscGpImageDataSize.
    void Expect(uint64_t size) { expected_ = size; }
    // SetHeader of a format that is written from 8-bit palettised and 24-bit pictures of 1 to
    // 65535 pixels a side (PNM, TIFF): false, with the reason naming the format, for any
    // other picture; else the header is kept (accepted()) and its pixel data expected.
    bool AcceptPaletteOrTrueColour(const MMIMAGEHEADER& header, std::string_view format);
    const MMIMAGEHEADER& accepted() const { return accepted_; }
    // pixels: exactly the expected bytes, bottom row first, each row EscGpRowStride bytes
    // with its padding. Called at most once; false (with SetLastError) on failure. A
    // std::bad_alloc thrown here fails the picture with "not enough memory".
    virtual bool Encode(std::span<const uint8_t> pixels) = 0;

private:
    bool EncodeOnce(std::span<const uint8_t> pixels);

    MMIMAGEHEADER accepted_{};
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
    bool encoded_ = false;
    bool result_ = false;
    std::vector<uint8_t> gathered_;  // the pixel data when it arrives in pieces
};

}  // namespace escgp::mmio

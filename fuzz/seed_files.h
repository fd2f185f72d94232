// What the seed generators share: the picture builders of tests/fixtures (reading and saving
// a seed file, fields in either byte order), and writing a picture through the layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "escgp/image.h"
#include "escgp/output.h"
#include "fixtures/bytes.h"
#include "internal/owned.h"

namespace escgp::fuzz {

using fixtures::AppendBe32;
using fixtures::AppendLe16;
using fixtures::AppendLe32;
using fixtures::Bytes;
using fixtures::LoadFile;
using fixtures::SaveFile;

// A width x height picture of bits per pixel, its palette and pixel data filled by fill
// (the header as EscGpAllocateImage left it, the zero-filled pixel data), written through
// the layer with the procedure's options (null: the defaults). False when it could not be.
inline bool WritePicture(const std::string& path, uint16_t width, uint16_t height, uint16_t bits,
                         FOURCC procedure,
                         const std::function<void(MMIMAGEHEADER& header, uint8_t* pixels)>& fill,
                         const uint32_t* options = nullptr) {
    MMIMAGEHEADER header{};
    const OwnedBuffer pixels = AdoptBuffer(EscGpAllocateImage(&header, width, height, bits));
    if (!pixels) return false;
    fill(header, pixels.get());
    const uint32_t result =
        options ? EscGpWriteImageMmioOptions(pixels.get(), &header, path.c_str(), procedure, options)
                : EscGpWriteImageMmio(pixels.get(), &header, path.c_str(), procedure);
    return result == 0;
}

}  // namespace escgp::fuzz

// What the seed generators share: reading and saving a seed file, appending little- and big-endian
// fields to bytes being put together, and writing a picture through the layer.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "escgp/image.h"
#include "escgp/output.h"
#include "internal/owned.h"

namespace escgp::fuzz {

using Bytes = std::vector<uint8_t>;

// The whole file; empty when it cannot be read.
inline Bytes ReadFile(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Writes the whole file; false when it could not be written.
inline bool SaveFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline void AppendLe16(Bytes& b, uint32_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void AppendLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void AppendBe32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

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

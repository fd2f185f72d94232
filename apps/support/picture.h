// The picture the programs and the Python module hold, in the library's own form, with the
// checks every one of them makes before reading a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "escgp/escgp.hpp"
#include "escgp/image.h"

namespace app_support {

// 16384 x 16384: the largest picture kvxtool and the Python module take unless told otherwise,
// so that the same hostile file is refused by both.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{16384} * 16384;

// A picture in the library's form: the header and the buffer it describes (bottom-up rows,
// padded as EscGpAllocateImage lays them out).
struct Picture {
    MMIMAGEHEADER header{};
    escgp::OwnedBuffer pixels;

    uint32_t width() const { return header.bmiHeader.cx; }
    uint32_t height() const { return header.bmiHeader.cy; }
    uint16_t bits() const { return header.bmiHeader.cBitCount; }
    uint64_t stride() const { return EscGpRowStride(&header); }
    // Buffer row y (row 0 is the picture's bottom row).
    uint8_t* row(uint32_t y) const { return pixels.get() + stride() * y; }
};

// Why a step failed: one line for the user, and whether memory was short (the Python module
// raises MemoryError for that).
struct Error {
    std::string text;
    bool memory = false;
};

// A fresh zero-filled picture of at most 65535 x 65535 pixels, palette zero; nothing, with
// the error, when the size is larger or the memory cannot be had.
std::optional<Picture> NewPicture(uint32_t width, uint32_t height, uint16_t bits, Error* error);

// Why path cannot be read as a file: "no such file", "is a folder, not a file", "is not a
// regular file" or "cannot be read: <the system's reason>"; empty when it can. *error (when
// given) gets the errno value: ENOENT, EISDIR, EINVAL for a file that is not a regular one,
// or what stat or access said.
std::string FileProblem(const std::string& path, int* error = nullptr);

}  // namespace app_support

// What the parts of the extension module share: the picture it hands to Python, loading with
// a pixel limit and a reason for every failure, raising the package's exceptions, and the
// colour work that writing palettised formats needs.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "escgp/escgp.hpp"
#include "escgp/image.h"

namespace escgp_python {

namespace py = pybind11;

// 16384 x 16384: the largest picture opened unless max_pixels says otherwise (kvxtool's
// default, so that the same hostile file is refused by both).
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{16384} * 16384;

// A picture in the library's form: the header and the buffer it describes (bottom-up rows,
// padded as EscGpAllocateImage lays them out). 8-bit palettised or 24-bit (blue, green, red).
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

// Why something failed, sorted by the exception Python gets.
struct Failure {
    enum class Kind {
        kNone,
        kMissing,     // FileNotFoundError
        kFolder,      // IsADirectoryError
        kUnreadable,  // PermissionError (or another OSError)
        kFormat,      // escgp.FormatError: not a picture, or a broken one
        kTooLarge,    // escgp.TooLargeError
        kWrite,       // escgp.WriteError
        kMemory,      // MemoryError
        kValue,       // ValueError: the call itself is wrong
    };
    Kind kind = Kind::kNone;
    std::string reason;
    int error = 0;  // errno for the OSError kinds

    explicit operator bool() const { return kind != Kind::kNone; }
};

// Raises the Python exception for failure about file (a path, or "<bytes>"). GIL held.
[[noreturn]] void Raise(const Failure& failure, const std::string& file);

// Why path cannot be read as a file (missing, a folder, no permission); kNone when it can.
Failure FileProblem(const std::string& path);

// Reads the picture in path with whichever IO procedure recognises it, refusing one of more
// than maxPixels pixels (0: no limit) before any pixel memory is taken. Runs without the
// GIL. Nothing, with failure set, when it cannot be read.
std::optional<Picture> LoadPicture(const std::string& path, uint64_t maxPixels, Failure* failure);

// A fresh zero-filled picture, or nothing (failure set) when it cannot be had. Palette zero.
std::optional<Picture> NewPicture(uint32_t width, uint32_t height, uint16_t bits, Failure* failure);

// Installs the quiet notification hook: the library's messages about a file are kept for the
// calling thread's next failure instead of being printed to standard error.
void InstallQuietNotifyHook();

// Distinct palette indices (8-bit) or distinct colours (24-bit) among the picture's pixels;
// padding bytes do not count. Nothing for other depths.
std::optional<uint32_t> CountColours(const Picture& picture);

// An 8-bit copy of a 24-bit picture whose colours sit on the palette indices in slots (every
// index 0 to 255 when slots is empty), at most one colour per slot: every pixel keeps its
// colour when there are no more colours than slots (in order of first appearance, bottom row
// first); with more, libimagequant chooses as many as there are slots, dithered unless dither
// is false. kvxtool palettises by the same rules, so both write the same files. Nothing, with
// failure set, when memory is short or quantising fails.
std::optional<Picture> Palettise(const Picture& picture, bool dither, Failure* failure,
                                 std::span<const uint8_t> slots = {});

// The palette indices that a KVX pixel stream stores in one byte (a literal code): the slots
// a true-colour picture is palettised on for KVX, so that its stream always fits.
std::span<const uint8_t> KvxLiteralIndices();

// Binds the Picture class and the calls on it.
void BindPicture(py::module_& m);

// Binds inspect(): the description `kvxtool info --json` gives of one file.
void BindInspect(py::module_& m);

}  // namespace escgp_python

// What the parts of the extension module share: the picture it hands to Python, loading with
// a pixel limit and a reason for every failure, and raising the package's exceptions. What
// it shares with kvxtool (palettising, describing files) is in apps/support/.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "apps/support/picture.h"
#include "escgp/escgp.hpp"
#include "escgp/image.h"

namespace escgp_python {

namespace py = pybind11;

// The largest picture opened unless max_pixels says otherwise.
using app_support::kDefaultMaxPixels;

// A picture in the library's form (apps/support/picture.h): 8-bit palettised or 24-bit
// (blue, green, red), bottom-up rows.
using Picture = app_support::Picture;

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

// Binds the Picture class and the calls on it.
void BindPicture(py::module_& m);

// Binds inspect(): the description `kvxtool info --json` gives of one file.
void BindInspect(py::module_& m);

}  // namespace escgp_python

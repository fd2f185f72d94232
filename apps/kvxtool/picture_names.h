// Picture names as the command line gives them: a path, "-" for standard input or output,
// and an optional "FORMAT:" prefix ("png:-", "kvx:out.bin") that names the format apart
// from the extension. Pictures read from a pipe and written to standard output pass
// through a temporary file, since the library reads and writes files by path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "escgp/image.h"

namespace kvxtool {

struct PictureName {
    std::string path;     // without the prefix; "-" for standard input or output
    FOURCC format = 0;    // the prefix's format; 0 without a prefix
    std::string prefix;   // the prefix as given, lower case ("png"); empty without one
    bool standard() const { return path == "-"; }
};

// Splits text into prefix and path. A prefix is two or more letters and digits before the
// first ':' that name an extension of a format the library has for uses
// (ESCGP_EXTENSION_READ or _WRITE); anything else is part of the path.
PictureName ParsePictureName(const std::string& text, uint32_t uses);

// A file holding everything read from standard input or from a pipe, FIFO or device
// (/dev/stdin), removed when the object goes away. path() is empty until Fill succeeds.
class SpooledInput {
public:
    SpooledInput() = default;
    ~SpooledInput();
    SpooledInput(const SpooledInput&) = delete;
    SpooledInput& operator=(const SpooledInput&) = delete;

    // Copies source ("-" for standard input) into a temporary file, at most maxBytes bytes.
    // False, with a one-line reason, when it cannot be read or holds more.
    bool Fill(const std::string& source, uint64_t maxBytes, std::string* reason);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// True when path names something that must be spooled before the library can read it:
// "-", or an existing file that is not a regular one (a pipe, a FIFO, a character device).
bool NeedsSpooling(const std::string& path);

// A picture name given for reading, resolved to a file the library can read by path: "-"
// and pipes, FIFOs and devices are spooled (at most the 4 GiB the library reads), and a
// "FORMAT:" prefix must name the format the bytes have. Every command that reads pictures
// opens them so.
class InputFile {
public:
    // False, with a one-line reason, when the input cannot be read, holds more than a
    // picture file may, or is not in the format its prefix names.
    bool Open(const std::string& text, std::string* reason);
    // The file to read: the name's path, or the spooled copy (removed with the object).
    const std::string& path() const { return path_; }

private:
    SpooledInput spooled_;
    std::string path_;
};

// A temporary folder for one picture bound for standard output: the picture is written to
// file() (with the extension given, which the format's writer may look at), then Send copies
// it to standard output. The folder goes away with the object.
class StandardOutputFile {
public:
    explicit StandardOutputFile(const std::string& extension);
    ~StandardOutputFile();
    StandardOutputFile(const StandardOutputFile&) = delete;
    StandardOutputFile& operator=(const StandardOutputFile&) = delete;

    // Empty when the folder could not be made.
    const std::string& file() const { return file_; }
    // Copies the written file to standard output; false, with the reason, when it fails.
    bool Send(std::string* reason) const;

private:
    std::string folder_;
    std::string file_;
};

}  // namespace kvxtool

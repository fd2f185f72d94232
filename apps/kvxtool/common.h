// What every kvxtool command shares: pictures loaded with a size limit and written by the
// destination's extension, one-line error reports, and the small parsers for the command
// line's numbers, sizes, points and colours.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/support/colours.h"
#include "apps/support/picture.h"
#include "escgp/escgp.hpp"
#include "escgp/image.h"
#include "escgp/mmio.h"
#include "escgp/read_report.h"

namespace kvxtool {

// The largest picture any command takes unless --max-pixels says otherwise.
using app_support::kDefaultMaxPixels;

// 1 GiB: the most memory a command holds for one picture unless --max-memory says
// otherwise; thumbnail, which file managers run on every file a user downloads, 256 MiB.
inline constexpr uint64_t kDefaultMaxMemory = uint64_t{1} << 30;
inline constexpr uint64_t kDefaultThumbnailMemory = uint64_t{256} << 20;

// Options every command understands.
struct GlobalOptions {
    uint64_t maxPixels = kDefaultMaxPixels;
    uint64_t maxMemory = 0;  // bytes, from --max-memory; 0 for the command's default
};

// The memory budget LoadImage holds pictures to (bytes, a whole number of MiB; 0 for none).
// main sets it from --max-memory or the command's default.
void SetMemoryBudget(uint64_t bytes);
uint64_t MemoryBudget();

// A picture in the library's form (apps/support/picture.h).
using Image = app_support::Picture;

// A fresh zero-filled picture, or nothing (with the reason) when it cannot be had or is
// larger than maxPixels. The palette is left zero.
std::optional<Image> NewImage(uint32_t width, uint32_t height, uint16_t bits,
                              uint64_t maxPixels, std::string* reason);

// Why path cannot be read as a file (missing, a folder, no permission), or empty.
using app_support::FileProblem;

// Reads the picture in path (any format an IO procedure reads), refusing one of more than
// maxPixels pixels before any pixel memory is taken. Nothing, with a one-line reason, when
// it cannot be read. path may be "-" (standard input), a pipe or device, and may carry a
// "FORMAT:" prefix naming the format the picture must have (picture_names.h).
std::optional<Image> LoadImage(const std::string& path, uint64_t maxPixels, std::string* reason);

// What a command asks of a load beyond the pixel limit.
struct LoadPlan {
    uint64_t maxPixels = kDefaultMaxPixels;
    // The longer side the command needs at least; a format that decodes at a fraction of
    // the size (JPEG) delivers the smallest picture that still has it. 0: the full size.
    uint32_t reduceTo = 0;
    // The memory the command takes beside the decoded picture (copies, scaling buffers,
    // the writer's), given the header the load will deliver; counted with the file and
    // the picture against MemoryBudget() before any pixel memory is taken.
    uint64_t (*after)(const MMIMAGEHEADER& header, const void* context) = nullptr;
    const void* context = nullptr;
    // Called once the file is read and its header accepted, before any pixel is decoded:
    // the place to open the output and confine the decoding. False (with the reason) ends
    // the load.
    std::function<bool(std::string* reason)> beforeDecode;
    // A picture whose data ends early or is damaged fails the load (with what the reader
    // met as the reason) instead of arriving with its missing part filled in.
    bool refuseIncomplete = false;
    // Filled with the reader's report once the file is open (left as it is before that).
    EscGpReadReport* report = nullptr;
};
std::optional<Image> LoadImage(const std::string& path, const LoadPlan& plan, std::string* reason);

// Parses --max-memory: a number of MiB, or a number with K, M or G (KiB, MiB, GiB; "MB"
// and "MiB" are read the same). Nothing for anything else or for less than 1 MiB.
std::optional<uint64_t> ParseMemorySize(const std::string& text);

// The IO procedure code for path's "FORMAT:" prefix, or else its extension: every extension
// the library's procedures write, the converter's and those it does not offer (.PNG); 0
// when there is none ("-" alone names no format).
FOURCC OutputFormatFor(const std::string& path);
// The extensions OutputFormatFor knows, lower case, for messages: ".bmp .jpg ...".
std::string KnownOutputExtensions();
// True for extensions of pictures the library reads (batch takes these from folders).
bool IsPictureExtension(const std::string& path);

// Procedure options of a write.
struct WriteSettings {
    uint32_t jpegQuality = 0;  // 1 to 100; 0 for the writer's default (90)
    bool kvxOptimal = false;   // the KVX writer's optimal parse
    uint32_t tiffCompression = 0;  // ESCGP_MMIO_TIFF_...; 0 for the writer's default (Deflate)
};

// Writes the picture to path with the procedure code (complete or not at all); path may
// carry a "FORMAT:" prefix, and "-" is standard output. False, with the layer's reason,
// when it could not be written.
bool WriteImage(const Image& image, const std::string& path, FOURCC code,
                const WriteSettings& settings, std::string* reason);

// An output file opened for writing before its picture exists, so that decoding can run
// confined (sandbox.h) with the output already open. Nothing appears at the path unless
// WriteOpened succeeds.
struct OpenedOutput {
    struct Closer {
        void operator()(EscGpMmio* handle) const noexcept;
    };
    std::unique_ptr<EscGpMmio, Closer> handle;
    std::string path;
};
// Opens path for writing with the procedure code. Nothing, with the reason, when it cannot.
std::optional<OpenedOutput> OpenOutput(const std::string& path, FOURCC code, const WriteSettings& settings,
                                       std::string* reason);
// Writes the picture into the opened output and publishes the file (complete or not at all).
bool WriteOpened(const Image& image, OpenedOutput& output, std::string* reason);

// Formats whose files hold at most 256 colours and only palettised pictures.
using app_support::IsPaletteOnly;

// Prints "kvxtool: <subject>: <reason>" as one line on standard error (thread-safe).
void ReportError(const std::string& subject, const std::string& reason);
void ReportError(const std::string& reason);

// How much the commands say besides their results and errors: -q keeps standard output to
// the results asked for and drops warnings; -v adds a line on standard error for every file
// read and written. Set once, before any command runs.
void SetTalk(bool quiet, bool verbose);
bool Quiet();
// "kvxtool: warning: <text>" on standard error, unless quiet.
void Warn(const std::string& text);
// "kvxtool: <text>" on standard error, when verbose.
void Note(const std::string& text);

// Installs the quiet notification hook: the library's messages about a file are kept for
// the calling thread's next error line instead of being printed.
void InstallQuietNotifyHook();
// The message the library sent on this thread since the last call (empty when none).
std::string TakeNotice();

// Parsers for command-line values; nothing on bad input.
std::optional<uint64_t> ParsePixelCount(const std::string& text);  // "1000000" or "4096x4096"
struct Size {
    uint32_t width = 0, height = 0;
};
std::optional<Size> ParseSize(const std::string& text);             // "640x480"
struct Point {
    int32_t x = 0, y = 0;
};
std::optional<Point> ParsePoint(const std::string& text);           // "10,20"
std::optional<uint32_t> ParseColor(const std::string& text);        // "ff8000" or "#ff8000"
std::optional<std::vector<double>> ParseNumbers(const std::string& text, size_t count);  // "a,b"

}  // namespace kvxtool

// Loading and writing pictures for the commands, error lines, and value parsers.
#include "apps/kvxtool/common.h"
#include "apps/kvxtool/picture_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "escgp/formats.h"
#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "escgp/output.h"

namespace kvxtool {
namespace {

constexpr const char* kKnownOutput =
    ".bmp .dib .jpg .jpeg .jpe .gif .png .tif .tiff .pnm .ppm .pgm .pbm .rgb .rgba .sgi .bw .cgd "
    ".cgx .blk .kvx .kvz";

// The library reads files of at most 4 GiB (with its zero tail): so much, and no more, is
// taken from a pipe.
constexpr uint64_t kMaxSpooledBytes = (uint64_t{1} << 32) - 1 - ESCGP_LOAD_ZERO_TAIL;

// From the last dot after the last '/', dot included; empty when there is none.
std::string Extension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot);
}

std::mutex gErrorMutex;

thread_local std::string tNotice;

void QuietNotify(const EscGpNotice* notice, void*) {
    // Beeps report a failed close of a file that was read completely; nothing to tell.
    if (notice->ulKind == ESCGP_NOTICE_MESSAGE && notice->pszText) tNotice = notice->pszText;
}

}  // namespace

std::string FileProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "no such file" : std::string{"cannot be read: "} + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (::access(path.c_str(), R_OK) != 0)
        return std::string{"cannot be read: "} + std::strerror(errno);
    return {};
}

std::optional<Image> NewImage(uint32_t width, uint32_t height, uint16_t bits, uint64_t maxPixels,
                              std::string* reason) {
    if (width > 65535 || height > 65535) {
        *reason = "pictures are at most 65535 x 65535 pixels";
        return std::nullopt;
    }
    if (maxPixels != 0 && uint64_t{width} * height > maxPixels) {
        *reason = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is larger than --max-pixels allows (" + std::to_string(maxPixels) + ")";
        return std::nullopt;
    }
    Image image;
    image.pixels = escgp::AdoptBuffer(EscGpAllocateImage(&image.header, static_cast<uint16_t>(width),
                                                         static_cast<uint16_t>(height), bits));
    if (!image.pixels) {
        *reason = "not enough memory for a picture of " + std::to_string(width) + " x " +
                  std::to_string(height) + " pixels";
        return std::nullopt;
    }
    return image;
}

namespace {

std::optional<Image> LoadFile(const std::string& path, uint64_t maxPixels, std::string* reason);

std::string FormatNameOf(FOURCC code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(code >> (8 * i) & 0xFF);
        if (c != ' ') text += c;
    }
    return text;
}

}  // namespace

std::optional<Image> LoadImage(const std::string& text, uint64_t maxPixels, std::string* reason) {
    const PictureName name = ParsePictureName(text, ESCGP_EXTENSION_READ);
    SpooledInput spooled;
    std::string path = name.path;
    if (NeedsSpooling(path)) {
        if (!spooled.Fill(path, kMaxSpooledBytes, reason)) return std::nullopt;
        path = spooled.path();
    }
    if (name.format != 0) {
        // The prefix names the format the picture must have; the bytes say which it has.
        MMFORMATINFO info{};
        if (EscGpMmioIdentifyFile(path.c_str(), nullptr, &info, nullptr, 0, 0) == 0 &&
            info.fccIOProc != ESCGP_FOURCC_DOS && info.fccIOProc != name.format) {
            *reason = "is a " + std::string{info.szFormatName} + " picture, not " +
                      FormatNameOf(name.format) + " as \"" + name.prefix + ":\" says";
            return std::nullopt;
        }
    }
    return LoadFile(path, maxPixels, reason);
}

namespace {

std::optional<Image> LoadFile(const std::string& path, uint64_t maxPixels, std::string* reason) {
    if (std::string problem = FileProblem(path); !problem.empty()) {
        *reason = problem;
        return std::nullopt;
    }
    tNotice.clear();
    Image image;
    image.pixels = escgp::AdoptBuffer(EscGpLoadImageFileLimited(path.c_str(), &image.header, maxPixels));
    if (!image.pixels) {
        const std::string layer = EscGpMmioLastError();
        if (!tNotice.empty())
            *reason = "not a picture in any format kvxtool reads";
        else if (layer.find("larger than allowed") != std::string::npos)
            *reason = layer + " (--max-pixels " + std::to_string(maxPixels) + ")";
        else if (!layer.empty())
            *reason = layer;
        else
            *reason = "cannot be decoded";
        tNotice.clear();
        return std::nullopt;
    }
    return image;
}

}  // namespace

FOURCC OutputFormatFor(const std::string& path) {
    const PictureName name = ParsePictureName(path, ESCGP_EXTENSION_WRITE);
    if (name.format != 0) return name.format;
    return EscGpFormatForExtension(Extension(path).c_str(), ESCGP_EXTENSION_WRITE);
}

std::string KnownOutputExtensions() { return kKnownOutput; }

bool IsPictureExtension(const std::string& path) {
    return EscGpFormatForExtension(Extension(path).c_str(), ESCGP_EXTENSION_READ) != 0;
}

bool IsPaletteOnly(FOURCC code) { return code == ESCGP_FORMAT_GIF || code == ESCGP_FORMAT_KVX; }

namespace {

bool WriteFile(const Image& image, const std::string& path, FOURCC code, const WriteSettings& settings,
               std::string* reason);

}  // namespace

bool WriteImage(const Image& image, const std::string& text, FOURCC code, const WriteSettings& settings,
                std::string* reason) {
    const PictureName name = ParsePictureName(text, ESCGP_EXTENSION_WRITE);
    if (!name.standard()) return WriteFile(image, name.path, code, settings, reason);
    // Written whole to a file first, so that standard output receives a complete picture
    // or nothing. The prefix is the file's extension, for writers that look at it (.pgm).
    const StandardOutputFile out{name.prefix.empty() ? "out" : name.prefix};
    if (out.file().empty()) {
        *reason = std::string{"cannot make a temporary folder: "} + std::strerror(errno);
        return false;
    }
    return WriteFile(image, out.file(), code, settings, reason) && out.Send(reason);
}

namespace {

bool WriteFile(const Image& image, const std::string& path, FOURCC code, const WriteSettings& settings,
               std::string* reason) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = "the folder " + folder + " does not exist";
        return false;
    }
    uint32_t options[4] = {};
    if (code == ESCGP_FORMAT_JPEG) options[0] = settings.jpegQuality;
    if (code == ESCGP_FORMAT_KVX && settings.kvxOptimal) options[0] |= ESCGP_MMIO_KVX_OPTIMAL;
    if (code == ESCGP_FORMAT_TIFF) options[0] = settings.tiffCompression;
    if (EscGpWriteImageMmioOptions(image.pixels.get(), &image.header, path.c_str(), code, options) != 0) {
        std::string layer = EscGpMmioLastError();
        // The line already names the file.
        for (size_t at; !path.empty() && (at = layer.find(path)) != std::string::npos;)
            layer.replace(at, path.size(), "the file");
        *reason = layer.empty() ? "cannot be written" : layer;
        return false;
    }
    return true;
}

}  // namespace

void ReportError(const std::string& subject, const std::string& reason) {
    ReportError(subject + ": " + reason);
}

void ReportError(const std::string& reason) {
    const std::string line = "kvxtool: " + reason + "\n";
    std::lock_guard lock{gErrorMutex};
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void InstallQuietNotifyHook() { EscGpSetNotifyHook(QuietNotify, nullptr); }

std::string TakeNotice() { return std::exchange(tNotice, {}); }

namespace {

std::optional<uint64_t> ParseU64(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<int64_t> ParseI64(std::string_view text) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<uint64_t> ParsePixelCount(const std::string& text) {
    if (const auto size = ParseSize(text)) return uint64_t{size->width} * size->height;
    const auto n = ParseU64(text);
    if (!n || *n == 0) return std::nullopt;
    return n;
}

std::optional<Size> ParseSize(const std::string& text) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return std::nullopt;
    const auto w = ParseU64(std::string_view{text}.substr(0, x));
    const auto h = ParseU64(std::string_view{text}.substr(x + 1));
    if (!w || !h || *w == 0 || *h == 0 || *w > 65535 || *h > 65535) return std::nullopt;
    return Size{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

std::optional<Point> ParsePoint(const std::string& text) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    const auto x = ParseI64(std::string_view{text}.substr(0, comma));
    const auto y = ParseI64(std::string_view{text}.substr(comma + 1));
    constexpr int64_t kLimit = 1 << 20;  // far outside any picture, far inside int32
    if (!x || !y || *x < -kLimit || *x > kLimit || *y < -kLimit || *y > kLimit) return std::nullopt;
    return Point{static_cast<int32_t>(*x), static_cast<int32_t>(*y)};
}

std::optional<uint32_t> ParseColor(const std::string& text) {
    std::string_view hex{text};
    if (hex.starts_with('#')) hex.remove_prefix(1);
    else if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
    if (hex.size() != 6) return std::nullopt;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (ec != std::errc{} || end != hex.data() + hex.size()) return std::nullopt;
    return value;  // red in bits 16-23, green 8-15, blue 0-7: the library's colour numbers
}

std::optional<std::vector<double>> ParseNumbers(const std::string& text, size_t count) {
    std::vector<double> values;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, comma - start);
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(part.c_str(), &end);
        if (part.empty() || end != part.c_str() + part.size() || errno != 0 || !std::isfinite(v))
            return std::nullopt;
        values.push_back(v);
        start = comma + 1;
    }
    if (values.size() != count) return std::nullopt;
    return values;
}

}  // namespace kvxtool

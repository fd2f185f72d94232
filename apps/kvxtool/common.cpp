// Loading and writing pictures for the commands, error lines, and value parsers.
#include "apps/kvxtool/common.h"

#include "apps/kvxtool/read_check.h"
#include "apps/kvxtool/picture_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "escgp/formats.h"
#include "escgp/image_input.h"
#include "escgp/kvx_describe.h"
#include "escgp/mmio.h"
#include "escgp/output.h"

namespace kvxtool {
namespace {

// Reads pictures under pixel and memory limits, writes them to files or standard output, prints
// the program's message lines and parses option values. A load goes from the name to a path, then
// through identification, header, budget check and decoding, and each failure ends in one reason
// string for the caller. Writing works in one call, or in two steps that open the output first and
// fill it later. The talk flags and the memory budget are shared by all threads and unguarded, so
// they must be set before workers start; the library's last notice is kept per thread.
constexpr const char* kKnownOutput =
    ".bmp .dib .jpg .jpeg .jpe .gif .png .tif .tiff .pnm .ppm .pgm .pbm .rgb .rgba .sgi .bw .cgd "
    ".cgx .blk .kvx .kvz";

// From the last dot after the last '/', dot included; empty when there is none.
std::string Extension(const std::string& path) {
    // The slash test keeps a dot in a folder name from counting: "a.b/c" has no extension,
    // "a.b/c.kvx" gives ".kvx".
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot);
}

// Held by ReportError while it prints, so that lines from several threads do not mix.
std::mutex gErrorMutex;
bool gQuiet = false;
bool gVerbose = false;

// The last message the library sent on this thread. Being thread-local, it lets loads running side
// by side each judge their own failure.
thread_local std::string tNotice;

// Keeps message text instead of showing it. A later message replaces an earlier one, and
// LoadFailure reads what is left.
void QuietNotify(const EscGpNotice* notice, void*) {
    // Beeps report a failed close of a file that was read completely; nothing to tell.
    if (notice->ulKind == ESCGP_NOTICE_MESSAGE && notice->pszText) tNotice = notice->pszText;
}

// The first problem the description of a KVX or KVZ file names (what info reports for it),
// or empty for other files and sound ones.
std::string KvxProblem(const std::string& path) {
    // Reads the whole file again, apart from the load that failed, and takes the first finding
    // marked as a problem that has any text. A file that cannot be loaded or described gives an
    // empty string, which callers take as nothing to add.
    uint32_t size = 0;
    const escgp::OwnedBuffer file = escgp::AdoptBuffer(LoadSourceFile(path.c_str(), &size));
    EscGpKvxDescription* description = nullptr;
    if (!file || EscGpDescribeKvx(file.get(), size, &description) != ESCGP_KVX_DESCRIBED) return {};
    std::string problem;
    for (uint32_t i = 0; i < description->findingCount && problem.empty(); ++i)
        if (description->findings[i].severity == ESCGP_KVX_PROBLEM) problem = description->findings[i].text;
    EscGpReleaseKvxDescription(description);
    return problem;
}

}  // namespace

std::optional<Image> NewImage(uint32_t width, uint32_t height, uint16_t bits, uint64_t maxPixels,
                              std::string* reason) {
    // A maxPixels of 0 means no limit. Sides above 65535 skip this test and go on to NewPicture,
    // whose error text then becomes the reason.
    if (width <= 65535 && height <= 65535 && maxPixels != 0 && uint64_t{width} * height > maxPixels) {
        *reason = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is larger than --max-pixels allows (" + std::to_string(maxPixels) + ")";
        return std::nullopt;
    }
    app_support::Error error;
    auto image = app_support::NewPicture(width, height, bits, &error);
    if (!image) *reason = error.text;
    return image;
}

std::optional<Image> LoadImage(const std::string& path, uint64_t maxPixels, std::string* reason) {
    LoadPlan plan;
    plan.maxPixels = maxPixels;
    return LoadImage(path, plan, reason);
}

namespace {

// In bytes, with 0 for no budget. It applies to each load on its own: two threads loading at once
// each compare their own need with the full amount.
uint64_t gMemoryBudget = kDefaultMaxMemory;

// Rounds up, so 1048577 bytes read as 2 MiB and a small need is never shown as 0.
std::string MiB(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

struct MmioCloser {
    void operator()(EscGpMmio* handle) const noexcept { EscGpMmioClose(handle, 0); }
};

// Why a load failed, from the layer's line and the library's notices.
std::string LoadFailure(const std::string& path, uint64_t maxPixels) {
    // The order matters: the two limits come first because they are settled by an option, which
    // the added text names. LoadFile looks for "--max-" in the result to know that such a reason
    // must not be replaced. A notice alone only shows that something was reported, so it yields
    // the general line.
    const std::string layer = EscGpMmioLastError();
    if (layer.find("larger than allowed") != std::string::npos)
        return layer + " (--max-pixels " + std::to_string(maxPixels) + ")";
    if (layer.find("memory budget") != std::string::npos) return layer + " (--max-memory)";
    if (std::string problem = KvxProblem(path); !problem.empty()) return problem;  // the words info uses
    if (!tNotice.empty()) return "not a picture in any format kvxtool reads";
    if (!layer.empty()) return layer;
    return "cannot be decoded";
}

std::optional<Image> LoadFile(const std::string& path, const LoadPlan& plan, std::string* reason);

}  // namespace

void SetMemoryBudget(uint64_t bytes) { gMemoryBudget = bytes; }
uint64_t MemoryBudget() { return gMemoryBudget; }

// The input object stays in scope until LoadFile returns, because the path handed over belongs to
// it.
std::optional<Image> LoadImage(const std::string& text, const LoadPlan& plan, std::string* reason) {
    InputFile input;
    if (!input.Open(text, reason)) return std::nullopt;
    return LoadFile(input.path(), plan, reason);
}

namespace {

// Runs from cheap checks to costly ones: file problems, file size, format, header, budget, the
// caller's hook, and only then the pixel buffer and decoding. An early refusal therefore costs no
// picture memory.
std::optional<Image> LoadFile(const std::string& path, const LoadPlan& plan, std::string* reason) {
    if (std::string problem = FileProblem(path); !problem.empty()) {
        *reason = problem;
        return std::nullopt;
    }
    // A notice left by an earlier load on this thread would otherwise be taken for the cause of a
    // failure here.
    tNotice.clear();
    EscGpMmio* opened = nullptr;  // once the layer has a handle, its reader's report
    // Picks the most telling reason: a limit or a KVX problem stands, otherwise the reader's
    // report replaces the general line if it has text. The report needs an open handle, which
    // holds because the return value is built before the handle's destructor runs.
    const auto fail = [&]() -> std::optional<Image> {
        *reason = LoadFailure(path, plan.maxPixels);
        EscGpReadReport met{};
        // The reader's own words say more than the layer's line ("not a readable ... picture").
        if (opened && reason->find("--max-") == std::string::npos && KvxProblem(path).empty() &&
            EscGpMmioQueryReadReport(opened, &met) == 0 && met.szReason[0] != '\0')
            *reason = met.szReason;
        tNotice.clear();
        return std::nullopt;
    };
    struct stat st {};
    // One copy serves the whole load. With a budget of 0 the stat call is skipped, and st is not
    // used later either.
    const uint64_t budget = gMemoryBudget;
    if (budget != 0 && ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > budget) {
        *reason = "the file alone is larger than the memory budget of " + MiB(budget) + " (--max-memory)";
        return std::nullopt;
    }
    // The layer's steps one by one, so that the budget is checked between the header and
    // the pixels, and the pixels are decoded straight into the picture's own buffer.
    MMFORMATINFO format{};
    FOURCC storage = 0;
    if (EscGpMmioIdentifyFile(path.c_str(), nullptr, &format, &storage, 0, 0) != 0) return fail();
    // A file can be identified and still be no picture, or one that cannot be delivered in
    // translated form; both are refused before opening.
    if (format.fccIOProc == ESCGP_FOURCC_DOS || format.ulMediaType != ESCGP_MMIO_MEDIATYPE_IMAGE ||
        (format.ulFlags & ESCGP_MMIO_CANREADTRANSLATED) == 0) {
        *reason = "not a picture in any format kvxtool reads";
        return std::nullopt;
    }
    MMIOINFO info{};
    info.fccIOProc = format.fccIOProc;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    // The field has 32 bits. A limit above them is passed as 0 instead of being cut: 5000000000
    // would otherwise turn into 705032704.
    info.aulInfo[1] = plan.maxPixels > UINT32_MAX ? 0 : static_cast<uint32_t>(plan.maxPixels);
    // Passed in whole MiB, rounded down. ParseMemorySize accepts nothing below 1 MiB, so a budget
    // parsed there does not become 0 by the shift.
    info.aulInfo[2] = static_cast<uint32_t>(std::min<uint64_t>(budget >> 20, UINT32_MAX));
    info.aulInfo[3] = plan.reduceTo;
    if (plan.refuseIncomplete) info.aulInfo[0] = ESCGP_MMIO_READ_REFUSE_INCOMPLETE;
    const std::unique_ptr<EscGpMmio, MmioCloser> handle{EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_READ)};
    if (!handle) return fail();
    opened = handle.get();
    // The reader's report as it stands when the load ends, whichever way it ends.
    struct ReportOnExit {
        // Borrowed, not owned. reportOnExit is declared after the owning handle and so is
        // destroyed before it, which means the query still finds the handle open.
        EscGpMmio* handle;
        EscGpReadReport* report;
        ~ReportOnExit() {
            if (report) EscGpMmioQueryReadReport(handle, report);
        }
    } reportOnExit{handle.get(), plan.report};
    Image image;
    int32_t got = 0;
    // A header of any other length counts as a failure, since everything below relies on its
    // fields.
    if (EscGpMmioGetHeader(handle.get(), &image.header, static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH), &got, 0, 0) != 0 ||
        got != static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH))
        return fail();
    const BITMAPINFOHEADER2& h = image.header.bmiHeader;
    if (budget != 0) {
        // Adds up the file, its zero tail, the pixel data, the spare bytes and whatever plan.after
        // says the caller will need once the picture is loaded. A need equal to the budget still
        // passes.
        const uint64_t need = static_cast<uint64_t>(st.st_size) + ESCGP_LOAD_ZERO_TAIL + EscGpImageDataSize(&image.header) +
                              ESCGP_IMAGE_SPARE_BYTES + (plan.after ? plan.after(image.header, plan.context) : 0);
        if (need > budget) {
            *reason = "a picture of " + std::to_string(h.cx) + " x " + std::to_string(h.cy) + " pixels needs about " +
                      MiB(need) + " here, more than the memory budget of " + MiB(budget) + " (--max-memory)";
            return std::nullopt;
        }
    }
    // The last point at which the caller can stop the load before pixel memory is taken. The hook
    // gets the reason pointer and has to fill it when it returns false.
    if (plan.beforeDecode && !plan.beforeDecode(reason)) return std::nullopt;
    // The allocator takes a pointer it may write through, so it gets a copy and image.header stays
    // as the reader gave it.
    MMIMAGEHEADER described = image.header;
    image.pixels = escgp::AdoptBuffer(EscGpAllocateImage(&described, static_cast<uint16_t>(h.cx),
                                                         static_cast<uint16_t>(h.cy), h.cBitCount));
    if (!image.pixels) {
        *reason = "not enough memory for a picture of " + std::to_string(h.cx) + " x " + std::to_string(h.cy) + " pixels";
        return std::nullopt;
    }
    const uint64_t size = EscGpImageDataSize(&image.header);
    if (size > 0 && EscGpMmioRead(handle.get(), image.pixels.get(), static_cast<int64_t>(size)) != static_cast<int64_t>(size)) {
        // A short read has several causes. Only when the report says the data is incomplete does
        // the message point to --allow-incomplete; the rest go through fail().
        if (plan.refuseIncomplete) {
            EscGpReadReport met{};
            if (EscGpMmioQueryReadReport(handle.get(), &met) == 0 && met.ulLevel == ESCGP_READ_INCOMPLETE) {
                *reason = ProblemText(met) + " (--allow-incomplete takes it as it is)";
                tNotice.clear();
                return std::nullopt;
            }
        }
        return fail();
    }
    Note("read " + path + ": " + std::to_string(image.width()) + " x " + std::to_string(image.height()) + ", " +
         std::to_string(image.bits()) + " bits per pixel");
    return image;
}

}  // namespace

// A format given by the parsed name itself wins over the one the extension suggests; 0 means
// neither names one.
FOURCC OutputFormatFor(const std::string& path) {
    const PictureName name = ParsePictureName(path, ESCGP_EXTENSION_WRITE);
    if (name.format != 0) return name.format;
    return EscGpFormatForExtension(Extension(path).c_str(), ESCGP_EXTENSION_WRITE);
}

std::string KnownOutputExtensions() { return kKnownOutput; }

bool IsPictureExtension(const std::string& path) {
    return EscGpFormatForExtension(Extension(path).c_str(), ESCGP_EXTENSION_READ) != 0;
}

namespace {

// The slash is kept in the folder, so "/a.png" checks "/" and "out/a.png" checks "out/", while a
// bare name checks the current folder. Testing this first gives a clearer reason than a failed
// open would.
bool FolderExists(const std::string& path, std::string* reason) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = "the folder " + folder + " does not exist";
        return false;
    }
    return true;
}

// Formats without a setting leave the array untouched, so callers pass it zeroed.
void WriteOptionsFor(FOURCC code, const WriteSettings& settings, uint32_t options[4]) {
    if (code == ESCGP_FORMAT_JPEG) options[0] = settings.jpegQuality;
    if (code == ESCGP_FORMAT_KVX && settings.kvxOptimal) options[0] |= ESCGP_MMIO_KVX_OPTIMAL;
    if (code == ESCGP_FORMAT_TIFF) options[0] = settings.tiffCompression;
}

// The layer's reason for a failed write, with the path (which the error line names already)
// put as "the file".
std::string WriteFailure(const std::string& path) {
    std::string layer = EscGpMmioLastError();
    for (size_t at; !path.empty() && (at = layer.find(path)) != std::string::npos;)
        layer.replace(at, path.size(), "the file");
    return layer.empty() ? "cannot be written" : layer;
}

bool WriteFile(const Image& image, const std::string& path, FOURCC code, const WriteSettings& settings,
               std::string* reason) {
    if (!FolderExists(path, reason)) return false;
    uint32_t options[4] = {};
    WriteOptionsFor(code, settings, options);
    if (EscGpWriteImageMmioOptions(image.pixels.get(), &image.header, path.c_str(), code, options) != 0) {
        *reason = WriteFailure(path);
        return false;
    }
    Note("wrote " + path + ": " + std::to_string(image.width()) + " x " + std::to_string(image.height()) + ", " +
         std::to_string(image.bits()) + " bits per pixel");
    return true;
}

}  // namespace

// The format comes from code alone; the text is parsed here for its path, and to see whether it
// stands for standard output.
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
    // Send runs only after a successful write, so a failed one puts nothing on standard output.
    return WriteFile(image, out.file(), code, settings, reason) && out.Send(reason);
}

// The result of closing is dropped here. WriteOpened releases the handle and closes it itself,
// because there the result decides success.
void OpenedOutput::Closer::operator()(EscGpMmio* handle) const noexcept { EscGpMmioClose(handle, 0); }

// First half of a two-step write: it takes the output before the picture is ready, and WriteOpened
// then fills and closes it. The settings must be given here, as they go in with the open call.
std::optional<OpenedOutput> OpenOutput(const std::string& path, FOURCC code, const WriteSettings& settings,
                                       std::string* reason) {
    if (!FolderExists(path, reason)) return std::nullopt;
    MMIOINFO info{};
    info.fccIOProc = code;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    WriteOptionsFor(code, settings, info.aulInfo);
    OpenedOutput output;
    output.handle.reset(EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_WRITE));
    output.path = path;
    if (!output.handle) {
        *reason = WriteFailure(path);
        return std::nullopt;
    }
    return output;
}

// Works once per output. The handle is given up whether writing succeeds or not, so a second call
// finds it empty and fails.
bool WriteOpened(const Image& image, OpenedOutput& output, std::string* reason) {
    if (!output.handle) {
        *reason = "cannot be written";
        return false;
    }
    int32_t taken = 0;
    const int64_t size = static_cast<int64_t>(EscGpImageDataSize(&image.header));
    // The header has to go in before the pixels, and a failure skips what follows. The close below
    // stands to the left of its && so that it runs after a failure too.
    bool ok = EscGpMmioSetHeader(output.handle.get(), &image.header, static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH),
                                 &taken, 0, 0) == 0 &&
              EscGpMmioWrite(output.handle.get(), image.pixels.get(), size) == size;
    // Closing publishes the file only when everything before succeeded.
    ok = EscGpMmioClose(output.handle.release(), 0) == 0 && ok;
    if (!ok) {
        *reason = WriteFailure(output.path);
        return false;
    }
    Note("wrote " + output.path + ": " + std::to_string(image.width()) + " x " + std::to_string(image.height()) +
         ", " + std::to_string(image.bits()) + " bits per pixel");
    return true;
}

void ReportError(const std::string& subject, const std::string& reason) {
    ReportError(subject + ": " + reason);
}

void ReportError(const std::string& reason) {
    // Built in full before the lock is taken and written by one call, which keeps the locked part
    // short.
    const std::string line = "kvxtool: " + reason + "\n";
    std::lock_guard lock{gErrorMutex};
    // Standard output is buffered, so without this flush an error could appear ahead of lines
    // printed before it when both go to one terminal.
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void SetTalk(bool quiet, bool verbose) {
    gQuiet = quiet;
    // Quiet wins when both are asked for.
    gVerbose = verbose && !quiet;
}

bool Quiet() { return gQuiet; }

void Warn(const std::string& text) {
    if (!gQuiet) ReportError("warning: " + text);
}

void Note(const std::string& text) {
    // Goes through ReportError to standard error, so verbose lines never mix with a picture or
    // listing on standard output.
    if (gVerbose) ReportError(text);
}

// Without this hook tNotice stays empty, and LoadFailure cannot give its "not a picture" answer
// from a notice.
void InstallQuietNotifyHook() { EscGpSetNotifyHook(QuietNotify, nullptr); }

// Empties the calling thread's notice as it returns it, so the same text is not reported twice.
std::string TakeNotice() { return std::exchange(tNotice, {}); }

namespace {

// The whole text must be digits: from_chars takes no blanks or plus sign, the end check refuses
// "12a", and a value beyond 64 bits comes back as an error.
std::optional<uint64_t> ParseU64(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// As ParseU64, but a leading minus is accepted.
std::optional<int64_t> ParseI64(std::string_view text) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

// Takes a size or a plain count: "640x480" gives 307200. Zero is refused because NewImage reads 0
// as no limit.
std::optional<uint64_t> ParsePixelCount(const std::string& text) {
    if (const auto size = ParseSize(text)) return uint64_t{size->width} * size->height;
    const auto n = ParseU64(text);
    if (!n || *n == 0) return std::nullopt;
    return n;
}

// A number without a unit counts in MiB, so "512" is 512 MiB and "2G" is 2147483648 bytes.
std::optional<uint64_t> ParseMemorySize(const std::string& text) {
    std::string_view digits{text};
    uint64_t unit = uint64_t{1} << 20;
    // The suffix must be shorter than the text, so a lone "K" is left as it is and then fails as a
    // number.
    const auto strip = [&](std::string_view suffix, uint64_t value) {
        if (digits.size() > suffix.size() && digits.ends_with(suffix)) {
            digits.remove_suffix(suffix.size());
            unit = value;
            return true;
        }
        return false;
    };
    // At most one suffix is removed: "64MiB" and "64M" both leave "64". A bare "B" is no unit, so
    // "64B" fails in ParseU64.
    for (const char* tail : {"iB", "B", ""}) {
        const std::string t{tail};
        if (strip("K" + t, uint64_t{1} << 10) || strip("k" + t, uint64_t{1} << 10) || strip("M" + t, uint64_t{1} << 20) ||
            strip("m" + t, uint64_t{1} << 20) || strip("G" + t, uint64_t{1} << 30) || strip("g" + t, uint64_t{1} << 30))
            break;
    }
    const auto n = ParseU64(digits);
    // At most 1 PiB, far beyond any picture and far inside 64 bits once multiplied.
    if (!n || *n == 0 || *n > (uint64_t{1} << 50) / unit) return std::nullopt;
    const uint64_t bytes = *n * unit;
    // Judged after multiplying: "512K" is refused, "1024K" is exactly the smallest amount taken.
    if (bytes < (uint64_t{1} << 20)) return std::nullopt;
    return bytes;
}

// Splits at the first x, so "640x" fails on an empty half and "1x2x3" on "2x3". The upper bound
// keeps both sides within the 16 bits that picture dimensions are cast to elsewhere.
std::optional<Size> ParseSize(const std::string& text) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return std::nullopt;
    const auto w = ParseU64(std::string_view{text}.substr(0, x));
    const auto h = ParseU64(std::string_view{text}.substr(x + 1));
    if (!w || !h || *w == 0 || *h == 0 || *w > 65535 || *h > 65535) return std::nullopt;
    return Size{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

// Negative coordinates are allowed, as in "-5,10"; a blank after the comma is not.
std::optional<Point> ParsePoint(const std::string& text) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    const auto x = ParseI64(std::string_view{text}.substr(0, comma));
    const auto y = ParseI64(std::string_view{text}.substr(comma + 1));
    constexpr int64_t kLimit = 1 << 20;  // far outside any picture, far inside int32
    if (!x || !y || *x < -kLimit || *x > kLimit || *y < -kLimit || *y > kLimit) return std::nullopt;
    return Point{static_cast<int32_t>(*x), static_cast<int32_t>(*y)};
}

// from_chars does not accept a 0x prefix in base 16, hence the stripping. Exactly six digits must
// remain: "#ff8000" gives 16744448, and the short form "#f80" is refused.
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
    // The test includes text.size() so that a trailing comma is seen: "1,2," reaches an empty last
    // part and fails, as does an empty text.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, comma - start);
        char* end = nullptr;
        // strtod sets errno on a range error but never clears it, so an old value would reject a
        // good number. It also accepts "inf" and "nan" without an error, which is why isfinite is
        // checked.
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

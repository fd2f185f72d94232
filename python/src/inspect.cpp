// inspect(): what a picture file holds and how sound it is, as the dictionary `kvxtool info
// --json` prints for the file (every key, None where it does not apply; the same values and
// texts), so that a script gets the same answer from either. The picture is read as kvxtool's
// convert reads it, with the reader's report. tests/python/test_inspect.py compares the two.
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "escgp/image_input.h"
#include "escgp/kvx_describe.h"
#include "escgp/mmio.h"
#include "escgp/read_report.h"
#include "python/src/module.h"

namespace escgp_python {
namespace {

struct DescriptionReleaser {
    void operator()(EscGpKvxDescription* d) const noexcept { EscGpReleaseKvxDescription(d); }
};
using Description = std::unique_ptr<EscGpKvxDescription, DescriptionReleaser>;

std::vector<std::string> Findings(const EscGpKvxDescription& k, uint32_t severity) {
    std::vector<std::string> texts;
    for (uint32_t n = 0; n < k.findingCount; ++n)
        if (k.findings[n].severity == severity) texts.emplace_back(k.findings[n].text);
    return texts;
}

struct FileInfo {
    std::string error;  // set when the file is not a picture that can be looked into
    std::string format;
    uint64_t fileSize = 0;
    bool haveSize = false;
    bool haveHeader = false;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0;
    std::optional<uint32_t> colours;
    Description kvx;                    // set for KVX and KVZ containers
    EscGpReadReport report{};           // what the reader met
    std::vector<std::string> notes;     // every note, the description's for KVX
    std::vector<std::string> problems;  // the description's problems (KVX and KVZ)
    std::string reason;                 // broken: why

    bool valid() const { return error.empty() && report.ulLevel <= ESCGP_READ_COMPLETE_WITH_NOTES; }
};

const char* StatusName(const FileInfo& info) {
    if (!info.error.empty()) return "broken";
    switch (info.report.ulLevel) {
        case ESCGP_READ_COMPLETE: return "complete";
        case ESCGP_READ_COMPLETE_WITH_NOTES: return "complete with notes";
        case ESCGP_READ_INCOMPLETE: return "incomplete";
        default: return "broken";
    }
}

bool TooLarge(const FileInfo& info, uint64_t maxPixels) {
    return maxPixels != 0 && uint64_t{info.width} * info.height > maxPixels;
}

// kvxtool's words, so that both descriptions are the same.
std::string TooLargeText(const FileInfo& info, uint64_t maxPixels) {
    return "a picture of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
           " pixels is larger than --max-pixels allows (" + std::to_string(maxPixels) + ")";
}

bool ProbeHeader(const std::string& path, FOURCC code, FileInfo& info) {
    MMIOINFO mmio{};
    mmio.fccIOProc = code;
    mmio.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    const escgp::OwnedMmio handle{EscGpMmioOpen(path.c_str(), &mmio, ESCGP_MMIO_OPEN_READ)};
    if (!handle) return false;
    auto header = std::make_unique<MMIMAGEHEADER>();
    int32_t got = 0;
    if (EscGpMmioGetHeader(handle.get(), header.get(), ESCGP_IMAGE_HEADER_LENGTH, &got, 0, 0) != 0) return false;
    info.haveHeader = true;
    info.width = header->bmiHeader.cx;
    info.height = header->bmiHeader.cy;
    info.bits = header->bmiHeader.cBitCount;
    return true;
}

// Reads the picture as kvxtool's convert does (an incomplete one is refused, the report says
// how much of it is there), taking the colours, the notes and the reason from it.
void ReadWithReport(const std::string& path, uint64_t maxPixels, FileInfo& info) {
    info.report = EscGpReadReport{};
    Picture picture;
    picture.pixels = escgp::AdoptBuffer(
        EscGpLoadImageFileReport(path.c_str(), &picture.header, maxPixels, ESCGP_LOAD_REFUSE_INCOMPLETE, &info.report));
    if (picture.pixels) {
        info.colours = CountColours(picture);
        info.haveHeader = true;
        info.width = picture.width();
        info.height = picture.height();
        info.bits = picture.bits();
    }
    if (!info.kvx) {
        for (uint32_t n = 0; n < info.report.cNotes && n < ESCGP_READ_MAX_NOTES; ++n)
            info.notes.emplace_back(info.report.aNotes[n].szText);
        if (info.report.cNotesMet > info.report.cNotes)
            info.notes.push_back(std::to_string(info.report.cNotesMet - info.report.cNotes) + " further notes");
    }
    if (info.report.ulLevel != ESCGP_READ_BROKEN) return;
    // kvxtool's words for the two reasons that name the program or its option.
    const std::string said{info.report.szReason};
    if (info.report.fccIOProc == 0 && said.rfind("not a picture", 0) == 0) {
        info.reason = "not a picture in any format kvxtool reads";
    } else {
        info.reason = said.empty() ? "cannot be decoded" : said;
        if (info.reason.find("larger than allowed") != std::string::npos)
            info.reason += " (--max-pixels " + std::to_string(maxPixels) + ")";
    }
}

void InspectKvx(const std::string& path, uint64_t maxPixels, FileInfo& info) {
    const EscGpKvxDescription& k = *info.kvx;
    info.format = std::string{k.form, 3};
    info.problems = Findings(k, ESCGP_KVX_PROBLEM);
    info.notes = Findings(k, ESCGP_KVX_NOTE);
    if (k.hasBitmap) {
        info.haveHeader = true;
        info.width = k.width;
        info.height = k.height;
        info.bits = 8;
        if (TooLarge(info, maxPixels)) {
            info.error = TooLargeText(info, maxPixels);
            return;
        }
        if (k.width == 0 || k.height == 0)
            info.notes.push_back("kvxconv decodes it and writes it as KVX or KVZ only; other formats refuse a "
                                 "picture without pixels, so it ends with exit code 6");
    }
    ReadWithReport(path, maxPixels, info);
}

FileInfo Inspect(const std::string& path, uint64_t maxPixels) {
    FileInfo info;
    info.report.ulLevel = ESCGP_READ_BROKEN;
    if (const Failure problem = FileProblem(path)) {
        info.error = problem.reason;
        return info;
    }
    uint32_t size = 0;
    const escgp::OwnedBuffer file = escgp::AdoptBuffer(LoadSourceFile(path.c_str(), &size));
    if (!file) {
        info.error = "cannot be read (files of 4 GiB and more are not pictures here)";
        return info;
    }
    info.fileSize = size;
    info.haveSize = true;
    EscGpKvxDescription* description = nullptr;
    switch (EscGpDescribeKvx(file.get(), size, &description)) {
        case ESCGP_KVX_DESCRIBED:
            info.kvx.reset(description);
            InspectKvx(path, maxPixels, info);
            return info;
        case ESCGP_KVX_NOT_KVX:
            break;
        default:
            info.error = "not enough memory to describe the file";
            return info;
    }
    MMFORMATINFO format{};
    if (EscGpMmioIdentifyFile(path.c_str(), nullptr, &format, nullptr, 0, 0) != 0) {
        info.error = EscGpMmioLastError();
        return info;
    }
    if (format.fccIOProc == ESCGP_FOURCC_DOS) {
        info.error = "not a picture in any format kvxtool reads";
        return info;
    }
    info.format = format.szFormatName;
    if (ProbeHeader(path, format.fccIOProc, info) && TooLarge(info, maxPixels)) {
        info.error = TooLargeText(info, maxPixels);
        return info;
    }
    ReadWithReport(path, maxPixels, info);
    return info;
}

// The ratio as kvxtool gives it: rounded to two decimals.
double Ratio(const EscGpKvxDescription& k) {
    if (k.streamLength == 0) return 0;
    const double ratio = static_cast<double>(uint64_t{k.width} * k.height) / static_cast<double>(k.streamLength);
    return std::round(ratio * 100) / 100;
}

// True when bytes are valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool IsUtf8(const std::string& bytes) {
    size_t n = 0;
    while (n < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[n]);
        size_t more = 0;
        uint32_t low = 0;
        uint32_t code = 0;
        if (c < 0x80) { ++n; continue; }
        if (c >= 0xc2 && c <= 0xdf) { more = 1; low = 0x80; code = c & 0x1f; }
        else if (c >= 0xe0 && c <= 0xef) { more = 2; low = 0x800; code = c & 0x0f; }
        else if (c >= 0xf0 && c <= 0xf4) { more = 3; low = 0x10000; code = c & 0x07; }
        else return false;
        if (bytes.size() - n <= more) return false;
        for (size_t i = 1; i <= more; ++i) {
            const auto d = static_cast<unsigned char>(bytes[n + i]);
            if ((d & 0xc0) != 0x80) return false;
            code = (code << 6) | (d & 0x3f);
        }
        if (code < low || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        n += more + 1;
    }
    return true;
}

std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

template <typename T>
py::object OrNone(bool have, const T& value) {
    return have ? py::cast(value) : py::none();
}

// Every key, None where it does not apply, as kvxtool's entry for the file.
py::dict ToDict(const std::string& path, const FileInfo& i) {
    py::dict d;
    // Bytes that are not UTF-8 come out as U+FFFD; fileHex keeps them.
    d["file"] = py::bytes(path).attr("decode")("utf-8", "replace");
    d["fileHex"] = IsUtf8(path) ? py::none() : py::cast(Hex(path));
    d["format"] = OrNone(!i.format.empty(), i.format);
    d["fileSize"] = OrNone(i.haveSize, i.fileSize);
    d["width"] = OrNone(i.haveHeader, i.width);
    d["height"] = OrNone(i.haveHeader, i.height);
    d["bitsPerPixel"] = OrNone(i.haveHeader, i.bits);
    d["coloursUsed"] = OrNone(i.colours.has_value(), i.colours.value_or(0));
    d["frames"] = OrNone(i.report.cFrames > 0, i.report.cFrames);
    d["alpha"] = OrNone(i.report.cFrames > 0, i.report.fAlpha != 0);
    d["valid"] = i.valid();
    d["status"] = StatusName(i);
    const bool incomplete = i.error.empty() && i.report.ulLevel == ESCGP_READ_INCOMPLETE;
    d["rowsComplete"] = OrNone(incomplete, i.report.cRowsComplete);
    const std::string reason = !i.error.empty() ? i.error
                               : incomplete     ? std::string{i.report.szReason}
                                                : i.reason;
    d["reason"] = OrNone(!reason.empty(), reason);
    d["notes"] = i.notes;
    // The description's problems for KVX files; for the others, the reason they are broken.
    d["problems"] = i.problems.empty() && !reason.empty() ? std::vector<std::string>{reason} : i.problems;
    if (!i.kvx) {
        d["kvx"] = py::none();
        return d;
    }
    const EscGpKvxDescription& k = *i.kvx;
    const bool bitmap = k.hasBitmap != 0;
    py::dict kvx;
    kvx["form"] = std::string{k.form};
    kvx["riffSize"] = k.riffSize;
    py::list chunks;
    for (uint32_t n = 0; n < k.chunkCount; ++n) {
        py::dict c;
        c["tag"] = std::string{k.chunks[n].tagText};
        c["offset"] = k.chunks[n].offset;
        c["length"] = k.chunks[n].length;
        chunks.append(c);
    }
    kvx["chunks"] = chunks;
    kvx["streamOffset"] = OrNone(bitmap, k.streamOffset);
    kvx["streamLength"] = OrNone(bitmap, k.streamLength);
    kvx["streamEnded"] = OrNone(bitmap, k.streamEnded != 0);
    kvx["compressionRatio"] = OrNone(bitmap, Ratio(k));
    d["kvx"] = kvx;
    return d;
}

}  // namespace

void BindInspect(py::module_& m) {
    m.def(
        "inspect",
        // The path's bytes, as the file system has them (bytes from Python; str is taken as UTF-8).
        [](const std::string& path, uint64_t maxPixels) {
            FileInfo info;
            {
                py::gil_scoped_release release;
                info = Inspect(path, maxPixels);
            }
            return ToDict(path, info);
        },
        py::arg("path"), py::arg("max_pixels"));
}

}  // namespace escgp_python

// `kvxtool info`: what a picture file holds and how sound it is, as the reader that convert
// uses reports it: valid (complete, or complete with notes of what the format's rules fill
// in or the picture leaves out) or broken (incomplete: its data ends early or is damaged;
// or unreadable). For KVX and KVZ files also the container's layout and every finding.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/read_check.h"
#include "escgp/kvx_describe.h"
#include "escgp/mmio.h"

namespace kvxtool {
namespace {

using Json = nlohmann::ordered_json;

struct DescriptionReleaser {
    void operator()(EscGpKvxDescription* d) const noexcept { EscGpReleaseKvxDescription(d); }
};
using Description = std::unique_ptr<EscGpKvxDescription, DescriptionReleaser>;

// The texts of the findings of one severity, in the order met.
std::vector<std::string> Findings(const EscGpKvxDescription& k, uint32_t severity) {
    std::vector<std::string> texts;
    for (uint32_t n = 0; n < k.findingCount; ++n)
        if (k.findings[n].severity == severity) texts.emplace_back(k.findings[n].text);
    return texts;
}

struct FileInfo {
    std::string path;
    std::string error;  // set when the file is not a picture kvxtool can look into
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
    std::vector<std::string> problems;  // what makes the file broken
    std::string reason;                 // broken or incomplete: the line that says why

    bool valid() const { return error.empty() && report.ulLevel <= ESCGP_READ_COMPLETE_WITH_NOTES; }
    const char* status() const { return error.empty() ? StatusName(report) : "broken"; }
};

double Ratio(const EscGpKvxDescription& k) {
    if (k.streamLength == 0) return 0;
    const double ratio = static_cast<double>(uint64_t{k.width} * k.height) / static_cast<double>(k.streamLength);
    return std::round(ratio * 100) / 100;
}

// The picture's width, height and depth as its IO procedure reads them; no pixel is decoded.
bool ProbeHeader(const std::string& path, FOURCC code, FileInfo& info) {
    MMIOINFO mmio;
    std::memset(&mmio, 0, sizeof mmio);
    mmio.fccIOProc = code;
    mmio.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    HMMIO handle = EscGpMmioOpen(path.c_str(), &mmio, ESCGP_MMIO_OPEN_READ);
    if (!handle) return false;
    auto header = std::make_unique<MMIMAGEHEADER>();
    int32_t got = 0;
    const bool ok = EscGpMmioGetHeader(handle, header.get(), ESCGP_IMAGE_HEADER_LENGTH, &got, 0, 0) == 0;
    EscGpMmioClose(handle, 0);
    if (!ok) return false;
    info.haveHeader = true;
    info.width = header->bmiHeader.cx;
    info.height = header->bmiHeader.cy;
    info.bits = header->bmiHeader.cBitCount;
    return true;
}

bool TooLarge(const FileInfo& info, uint64_t maxPixels) {
    return maxPixels != 0 && uint64_t{info.width} * info.height > maxPixels;
}

std::string TooLargeText(const FileInfo& info, uint64_t maxPixels) {
    return "a picture of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
           " pixels is larger than --max-pixels allows (" + std::to_string(maxPixels) + ")";
}

// Reads the picture as convert would, refusing it where convert refuses it, and takes the
// reader's report, the notes and the reason from it.
void ReadWithReport(const std::string& path, const GlobalOptions& global, FileInfo& info) {
    std::string reason;
    const auto image = LoadReported(path, global.maxPixels, false, &info.report, &reason);
    if (image) {
        info.colours = CountColours(*image);
        info.haveHeader = true;
        info.width = image->width();
        info.height = image->height();
        info.bits = image->bits();
    }
    if (!info.kvx) {
        for (uint32_t n = 0; n < info.report.cNotes; ++n) info.notes.emplace_back(info.report.aNotes[n].szText);
        if (info.report.cNotesMet > info.report.cNotes)
            info.notes.push_back(std::to_string(info.report.cNotesMet - info.report.cNotes) + " further notes");
    }
    if (info.report.ulLevel >= ESCGP_READ_INCOMPLETE) {
        info.reason = ProblemText(info.report);
        if (info.report.ulLevel == ESCGP_READ_BROKEN) info.reason = reason;
    }
}

void InspectKvxFile(const GlobalOptions& global, FileInfo& info) {
    const EscGpKvxDescription& k = *info.kvx;
    info.format = std::string{k.form, 3};
    info.problems = Findings(k, ESCGP_KVX_PROBLEM);
    info.notes = Findings(k, ESCGP_KVX_NOTE);
    if (k.hasBitmap) {
        info.haveHeader = true;
        info.width = k.width;
        info.height = k.height;
        info.bits = 8;
        if (TooLarge(info, global.maxPixels)) {
            info.error = TooLargeText(info, global.maxPixels);
            return;
        }
        if (k.width == 0 || k.height == 0)
            info.notes.push_back("kvxconv decodes it and writes it as KVX or KVZ only; other formats refuse a "
                                 "picture without pixels, so it ends with exit code 6");
    }
    ReadWithReport(info.path, global, info);
}

FileInfo Inspect(const std::string& path, const GlobalOptions& global) {
    FileInfo info;
    info.path = path;
    info.report.ulLevel = ESCGP_READ_BROKEN;
    if (std::string problem = FileProblem(path); !problem.empty()) {
        info.error = problem;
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
            InspectKvxFile(global, info);
            return info;
        case ESCGP_KVX_NOT_KVX:
            break;
        default:
            info.error = "not enough memory to describe the file";
            return info;
    }

    MMFORMATINFO format;
    if (EscGpMmioIdentifyFile(path.c_str(), nullptr, &format, nullptr, 0, 0) != 0) {
        info.error = EscGpMmioLastError();
        return info;
    }
    if (format.fccIOProc == ESCGP_FOURCC_DOS) {
        info.error = "not a picture in any format kvxtool reads";
        return info;
    }
    info.format = format.szFormatName;
    if (ProbeHeader(path, format.fccIOProc, info) && TooLarge(info, global.maxPixels)) {
        info.error = TooLargeText(info, global.maxPixels);
        return info;
    }
    ReadWithReport(path, global, info);
    return info;
}

void PrintText(const FileInfo& i) {
    std::printf("%s\n", i.path.c_str());
    std::printf("  format       %s\n", i.format.c_str());
    if (i.haveHeader) {
        std::printf("  size         %u x %u\n", i.width, i.height);
        std::printf("  depth        %u bits per pixel\n", i.bits);
    }
    if (i.colours) std::printf("  colours      %u used\n", *i.colours);
    if (i.report.cFrames > 0) {
        std::printf("  frames       %u%s\n", i.report.cFrames, i.report.cFrames > 1 ? " (the first is read)" : "");
        std::printf("  alpha        %s\n", i.report.fAlpha ? "yes, left out (pictures here have none)" : "no");
    }
    std::printf("  file size    %" PRIu64 " bytes\n", i.fileSize);
    if (i.kvx) {
        const EscGpKvxDescription& k = *i.kvx;
        std::printf("  form         \"%s\"\n", k.form);
        std::printf("  RIFF size    %u\n", k.riffSize);
        std::printf("  chunks       tag     offset      length\n");
        for (uint32_t n = 0; n < k.chunkCount; ++n) {
            const EscGpKvxChunk& c = k.chunks[n];
            std::printf("               \"%s\"  %-10" PRIu64 "  %" PRIu64 "\n", c.tagText, c.offset, c.length);
        }
        if (k.hasBitmap) {
            std::printf("  stream       %" PRIu64 " bytes at offset %" PRIu64 "%s\n", k.streamLength,
                        k.streamOffset, k.streamEnded ? ", closed by the end code" : "");
            std::printf("  compression  %.2f : 1 (%" PRIu64 " pixels in %" PRIu64 " bytes)\n", Ratio(k),
                        uint64_t{k.width} * k.height, k.streamLength);
        }
    }
    for (const std::string& note : i.notes) std::printf("  note         %s\n", note.c_str());
    for (const std::string& problem : i.problems) std::printf("  problem      %s\n", problem.c_str());
    if (i.valid())
        std::printf("  status       valid: %s\n", i.report.ulLevel == ESCGP_READ_COMPLETE ? "complete" : "complete, with notes");
    else
        std::printf("  status       broken: %s\n", i.reason.c_str());
}

// True when text is valid UTF-8 (the JSON library's own check).
bool IsUtf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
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

// One entry of info --json; every entry has every field, null where it does not apply.
Json ToJson(const FileInfo& i) {
    const auto orNull = [](bool have, auto value) { return have ? Json(value) : Json(nullptr); };
    Json j;
    j["file"] = i.path;  // bytes that are not UTF-8 come out as U+FFFD; fileHex keeps them
    j["fileHex"] = IsUtf8(i.path) ? Json(nullptr) : Json(Hex(i.path));
    j["format"] = orNull(!i.format.empty(), i.format);
    j["fileSize"] = orNull(i.haveSize, i.fileSize);
    j["width"] = orNull(i.haveHeader, i.width);
    j["height"] = orNull(i.haveHeader, i.height);
    j["bitsPerPixel"] = orNull(i.haveHeader, i.bits);
    j["coloursUsed"] = orNull(i.colours.has_value(), i.colours.value_or(0));
    j["frames"] = orNull(i.report.cFrames > 0, i.report.cFrames);
    j["alpha"] = orNull(i.report.cFrames > 0, i.report.fAlpha != 0);
    j["valid"] = i.valid();
    j["status"] = i.status();
    const bool rows = i.error.empty() && i.report.ulLevel == ESCGP_READ_INCOMPLETE;
    j["rowsComplete"] = orNull(rows, i.report.cRowsComplete);
    // The reader's own words; rowsComplete and status carry the rest of info's line.
    const std::string reason = !i.error.empty()                               ? i.error
                               : i.report.ulLevel == ESCGP_READ_INCOMPLETE ? std::string{i.report.szReason}
                                                                           : i.reason;
    j["reason"] = orNull(!reason.empty(), reason);
    j["notes"] = i.notes;
    // The description's problems for KVX files; for the others, the reason they are broken.
    j["problems"] = i.problems.empty() && !reason.empty() ? std::vector<std::string>{reason} : i.problems;
    if (!i.kvx) {
        j["kvx"] = nullptr;
        return j;
    }
    const EscGpKvxDescription& k = *i.kvx;
    Json kvx;
    kvx["form"] = k.form;
    kvx["riffSize"] = k.riffSize;
    Json chunks = Json::array();
    for (uint32_t n = 0; n < k.chunkCount; ++n) {
        const EscGpKvxChunk& c = k.chunks[n];
        chunks.push_back(Json{{"tag", c.tagText}, {"offset", c.offset}, {"length", c.length}});
    }
    kvx["chunks"] = std::move(chunks);
    kvx["streamOffset"] = orNull(k.hasBitmap != 0, k.streamOffset);
    kvx["streamLength"] = orNull(k.hasBitmap != 0, k.streamLength);
    kvx["streamEnded"] = orNull(k.hasBitmap != 0, k.streamEnded != 0);
    kvx["compressionRatio"] = orNull(k.hasBitmap != 0, Ratio(k));
    j["kvx"] = std::move(kvx);
    return j;
}

struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
};

int RunInfo(const InfoOptions& options, const GlobalOptions& global) {
    int exitCode = 0;
    Json all = Json::array();
    for (size_t n = 0; n < options.files.size(); ++n) {
        const FileInfo info = Inspect(options.files[n], global);
        if (!info.error.empty()) {
            ReportError(info.path, info.error);
            exitCode = 1;
        } else if (!info.valid()) {
            ReportError(info.path, info.reason);
            exitCode = 1;
        }
        if (options.json) {
            all.push_back(ToJson(info));
        } else if (info.error.empty()) {
            if (n) std::printf("\n");
            PrintText(info);
        }
    }
    if (options.json)
        std::printf("%s\n", all.dump(1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return exitCode;
}

}  // namespace

void AddInfoCommand(CLI::App& app, Commands& commands, const GlobalOptions& global) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* sub = app.add_subcommand(
        "info", "Show what picture files hold and whether they are valid");
    sub->add_option("FILE", options->files, "Picture files")->required();
    sub->add_flag("--json", options->json, "Print a JSON array, one object per file");
    sub->footer(
        "\nFormat, width, height, depth, colours used, frames and alpha; for KVX and KVZ files\n"
        "also the form, the RIFF size, every chunk (tag, offset, length), the stream's length\n"
        "and the compression ratio. Each file is valid (complete, or complete with notes: what\n"
        "the format's rules fill in, alpha or frames left out) or broken (incomplete: its data\n"
        "ends early or is damaged; or unreadable), with the notes and problems listed. The exit\n"
        "code is 0 when every file is valid.\n" +
        Examples({"kvxtool info photo.kvx", "kvxtool info --json *.kvx *.kvz > report.json"}));
    commands.push_back({sub, [options, &global] { return RunInfo(*options, global); }});
}

}  // namespace kvxtool

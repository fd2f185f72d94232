// `kvxtool info`: what a picture file holds, and for KVX and KVZ files the container's
// layout and whether the picture decodes cleanly.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/commands.h"
#include "escgp/decode.h"
#include "escgp/kvx_describe.h"
#include "escgp/mmio.h"

namespace kvxtool {
namespace {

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
    std::string error;  // set when the file could not be inspected
    std::string format;
    uint64_t fileSize = 0;
    bool haveHeader = false;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0;
    std::optional<uint32_t> colours;
    Description kvx;                     // set for KVX and KVZ containers
    std::vector<std::string> problems;   // the description's findings, by severity
    std::vector<std::string> notes;
    bool decodes = false;
    std::string decodeProblem;  // why the picture does not decode, when it does not
};

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string Ratio(const EscGpKvxDescription& k) {
    if (k.streamLength == 0) return "0";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f",
                  static_cast<double>(uint64_t{k.width} * k.height) / static_cast<double>(k.streamLength));
    return buf;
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

void InspectKvxFile(const uint8_t* file, uint32_t size, const GlobalOptions& global, FileInfo& info) {
    const EscGpKvxDescription& k = *info.kvx;
    info.format = std::string{k.form, 3};
    info.problems = Findings(k, ESCGP_KVX_PROBLEM);
    info.notes = Findings(k, ESCGP_KVX_NOTE);
    if (!k.hasBitmap) {
        info.decodeProblem = info.problems.empty() ? "no picture" : info.problems.front();
        return;
    }
    info.haveHeader = true;
    info.width = k.width;
    info.height = k.height;
    info.bits = 8;
    if (TooLarge(info, global.maxPixels)) {
        info.error = TooLargeText(info, global.maxPixels);
        return;
    }
    Image image;
    image.pixels = escgp::AdoptBuffer(EscGpDecodeKvxImage(file, size, &image.header));
    if (!image.pixels) {
        info.decodeProblem = "the decoder refuses the file";
        if (!info.problems.empty()) info.decodeProblem += ": " + info.problems.front();
        return;
    }
    info.colours = CountColours(image);
    info.decodes = info.problems.empty();
    if (!info.decodes) info.decodeProblem = info.problems.front();
}

FileInfo Inspect(const std::string& path, const GlobalOptions& global) {
    FileInfo info;
    info.path = path;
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
    EscGpKvxDescription* description = nullptr;
    switch (EscGpDescribeKvx(file.get(), size, &description)) {
        case ESCGP_KVX_DESCRIBED:
            info.kvx.reset(description);
            InspectKvxFile(file.get(), size, global, info);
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
    if (!ProbeHeader(path, format.fccIOProc, info)) {
        info.decodeProblem = EscGpMmioLastError();
        return info;
    }
    if (TooLarge(info, global.maxPixels)) {
        info.error = TooLargeText(info, global.maxPixels);
        return info;
    }
    std::string reason;
    const auto image = LoadImage(path, global.maxPixels, &reason);
    if (!image) {
        info.decodeProblem = reason;
        return info;
    }
    info.colours = CountColours(*image);
    info.decodes = true;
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
            std::printf("  compression  %s : 1 (%" PRIu64 " pixels in %" PRIu64 " bytes)\n", Ratio(k).c_str(),
                        uint64_t{k.width} * k.height, k.streamLength);
        }
        for (const std::string& note : i.notes) std::printf("  note         %s\n", note.c_str());
    }
    if (i.decodes)
        std::printf("  decodes      cleanly\n");
    else
        std::printf("  decodes      no: %s\n", i.decodeProblem.c_str());
}

std::string Json(const FileInfo& i) {
    std::string j = "{\"file\": " + JsonString(i.path);
    if (!i.error.empty()) return j + ", \"error\": " + JsonString(i.error) + "}";
    j += ", \"format\": " + JsonString(i.format);
    j += ", \"fileSize\": " + std::to_string(i.fileSize);
    if (i.haveHeader) {
        j += ", \"width\": " + std::to_string(i.width) + ", \"height\": " + std::to_string(i.height);
        j += ", \"bitsPerPixel\": " + std::to_string(i.bits);
    }
    if (i.colours) j += ", \"coloursUsed\": " + std::to_string(*i.colours);
    if (i.kvx) {
        const EscGpKvxDescription& k = *i.kvx;
        j += ", \"kvx\": {\"form\": " + JsonString(k.form) + ", \"riffSize\": " + std::to_string(k.riffSize);
        j += ", \"chunks\": [";
        for (uint32_t n = 0; n < k.chunkCount; ++n) {
            const EscGpKvxChunk& c = k.chunks[n];
            j += (n ? ", " : "") + std::string{"{\"tag\": "} + JsonString(c.tagText) +
                 ", \"offset\": " + std::to_string(c.offset) + ", \"length\": " + std::to_string(c.length) + "}";
        }
        j += "]";
        if (k.hasBitmap) {
            j += ", \"streamOffset\": " + std::to_string(k.streamOffset);
            j += ", \"streamLength\": " + std::to_string(k.streamLength);
            j += ", \"streamEnded\": " + std::string{k.streamEnded ? "true" : "false"};
            j += ", \"compressionRatio\": " + Ratio(k);
        }
        j += ", \"problems\": [";
        for (size_t n = 0; n < i.problems.size(); ++n) j += (n ? ", " : "") + JsonString(i.problems[n]);
        j += "], \"notes\": [";
        for (size_t n = 0; n < i.notes.size(); ++n) j += (n ? ", " : "") + JsonString(i.notes[n]);
        j += "]}";
    }
    j += ", \"decodes\": " + std::string{i.decodes ? "true" : "false"};
    if (!i.decodes) j += ", \"decodeProblem\": " + JsonString(i.decodeProblem);
    return j + "}";
}

struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
};

int RunInfo(const InfoOptions& options, const GlobalOptions& global) {
    int exitCode = 0;
    std::string json = "[";
    for (size_t n = 0; n < options.files.size(); ++n) {
        const FileInfo info = Inspect(options.files[n], global);
        if (!info.error.empty()) {
            ReportError(info.path, info.error);
            exitCode = 1;
        } else if (!info.decodes) {
            ReportError(info.path, "does not decode cleanly: " + info.decodeProblem);
            exitCode = 1;
        }
        if (options.json) {
            json += (n ? ",\n " : "") + Json(info);
        } else if (info.error.empty()) {
            if (n) std::printf("\n");
            PrintText(info);
        }
    }
    if (options.json) std::printf("%s]\n", json.c_str());
    std::fflush(stdout);
    return exitCode;
}

}  // namespace

void AddInfoCommand(CLI::App& app, Commands& commands, const GlobalOptions& global) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* sub = app.add_subcommand(
        "info", "Show what picture files hold and whether they decode cleanly");
    sub->add_option("FILE", options->files, "Picture files")->required();
    sub->add_flag("--json", options->json, "Print a JSON array, one object per file");
    sub->footer(
        "\nFormat, width, height, depth and the number of colours used; for KVX and KVZ files\n"
        "also the form, the RIFF size, every chunk (tag, offset, length), the stream's length\n"
        "and the compression ratio. The exit code is 0 when every file decodes cleanly.\n" +
        Examples({"kvxtool info photo.kvx", "kvxtool info --json *.kvx *.kvz > report.json"}));
    commands.push_back({sub, [options, &global] { return RunInfo(*options, global); }});
}

}  // namespace kvxtool

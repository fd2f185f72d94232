// inspect(): what a picture file holds and whether it decodes cleanly, as the dictionary
// `kvxtool info --json` prints for the file (the same keys, values and texts), so that a
// script gets the same answer from either. tests/python/test_inspect.py compares the two.
#include <pybind11/stl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "escgp/decode.h"
#include "escgp/kvx_describe.h"
#include "escgp/mmio.h"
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
    std::string error;  // set when the file could not be inspected
    std::string format;
    uint64_t fileSize = 0;
    bool haveHeader = false;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0;
    std::optional<uint32_t> colours;
    Description kvx;
    std::vector<std::string> problems, notes;
    bool decodes = false;
    std::string decodeProblem;
};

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

void InspectKvx(const uint8_t* file, uint32_t size, uint64_t maxPixels, FileInfo& info) {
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
    if (TooLarge(info, maxPixels)) {
        info.error = TooLargeText(info, maxPixels);
        return;
    }
    Picture picture;
    picture.pixels = escgp::AdoptBuffer(EscGpDecodeKvxImage(file, size, &picture.header));
    if (!picture.pixels) {
        info.decodeProblem = "the decoder refuses the file";
        if (!info.problems.empty()) info.decodeProblem += ": " + info.problems.front();
        return;
    }
    info.colours = CountColours(picture);
    info.decodes = info.problems.empty();
    if (!info.decodes) info.decodeProblem = info.problems.front();
}

FileInfo Inspect(const std::string& path, uint64_t maxPixels) {
    FileInfo info;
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
    EscGpKvxDescription* description = nullptr;
    switch (EscGpDescribeKvx(file.get(), size, &description)) {
        case ESCGP_KVX_DESCRIBED:
            info.kvx.reset(description);
            InspectKvx(file.get(), size, maxPixels, info);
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
    if (!ProbeHeader(path, format.fccIOProc, info)) {
        info.decodeProblem = EscGpMmioLastError();
        return info;
    }
    if (TooLarge(info, maxPixels)) {
        info.error = TooLargeText(info, maxPixels);
        return info;
    }
    Failure failure;
    const auto picture = LoadPicture(path, maxPixels, &failure);
    if (!picture) {
        // kvxtool's words for the two reasons that name the program or its option.
        if (failure.kind == Failure::Kind::kFormat && failure.reason == "not a picture in any format escgp reads")
            failure.reason = "not a picture in any format kvxtool reads";
        if (failure.kind == Failure::Kind::kTooLarge) {
            const size_t at = failure.reason.rfind(" (max_pixels ");
            failure.reason = failure.reason.substr(0, at) + " (--max-pixels " + std::to_string(maxPixels) + ")";
        }
        info.decodeProblem = failure.reason;
        return info;
    }
    info.colours = CountColours(*picture);
    info.decodes = true;
    return info;
}

// The ratio as kvxtool prints it: two decimals.
py::object Ratio(const EscGpKvxDescription& k) {
    if (k.streamLength == 0) return py::int_(0);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f",
                  static_cast<double>(uint64_t{k.width} * k.height) / static_cast<double>(k.streamLength));
    return py::float_(std::strtod(buf, nullptr));
}

py::dict ToDict(const std::string& path, const FileInfo& i) {
    py::dict d;
    d["file"] = path;
    if (!i.error.empty()) {
        d["error"] = i.error;
        return d;
    }
    d["format"] = i.format;
    d["fileSize"] = i.fileSize;
    if (i.haveHeader) {
        d["width"] = i.width;
        d["height"] = i.height;
        d["bitsPerPixel"] = i.bits;
    }
    if (i.colours) d["coloursUsed"] = *i.colours;
    if (i.kvx) {
        const EscGpKvxDescription& k = *i.kvx;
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
        if (k.hasBitmap) {
            kvx["streamOffset"] = k.streamOffset;
            kvx["streamLength"] = k.streamLength;
            kvx["streamEnded"] = k.streamEnded != 0;
            kvx["compressionRatio"] = Ratio(k);
        }
        kvx["problems"] = i.problems;
        kvx["notes"] = i.notes;
        d["kvx"] = kvx;
    }
    d["decodes"] = i.decodes;
    if (!i.decodes) d["decodeProblem"] = i.decodeProblem;
    return d;
}

}  // namespace

void BindInspect(py::module_& m) {
    m.def(
        "inspect",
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

// Describing picture files for kvxtool's info and the Python module's inspect().
#include "apps/support/description.h"

#include <cmath>
#include <memory>

#include "apps/support/colours.h"
#include "apps/support/reading.h"
#include "escgp/image.h"
#include "escgp/mmio.h"

namespace app_support {
namespace {

using Json = nlohmann::ordered_json;

// The texts of the findings of one severity, in the order met.
std::vector<std::string> Findings(const EscGpKvxDescription& k, uint32_t severity) {
    std::vector<std::string> texts;
    for (uint32_t n = 0; n < k.findingCount; ++n)
        if (k.findings[n].severity == severity) texts.emplace_back(k.findings[n].text);
    return texts;
}

// The picture's width, height and depth as its IO procedure reads them; no pixel is decoded.
bool ProbeHeader(const std::string& path, FOURCC code, FileDescription& d) {
    // Everything but the procedure code and the translate flags stays zero. Each failure below
    // returns before d is touched, so haveHeader keeps the value it had.
    MMIOINFO mmio{};
    mmio.fccIOProc = code;
    mmio.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    const escgp::OwnedMmio handle{EscGpMmioOpen(path.c_str(), &mmio, ESCGP_MMIO_OPEN_READ)};
    if (!handle) return false;
    // The header carries the palette table as well as the sizes, so it is put on the heap instead
    // of enlarging this stack frame.
    auto header = std::make_unique<MMIMAGEHEADER>();
    int32_t got = 0;
    if (EscGpMmioGetHeader(handle.get(), header.get(), ESCGP_IMAGE_HEADER_LENGTH, &got, 0, 0) != 0) return false;
    d.haveHeader = true;
    d.width = header->bmiHeader.cx;
    d.height = header->bmiHeader.cy;
    d.bits = header->bmiHeader.cBitCount;
    return true;
}

bool TooLarge(const FileDescription& d, uint64_t maxPixels) {
    // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass any
    // limit. A picture of exactly maxPixels pixels is still taken, and a limit of 0 switches the
    // check off.
    return maxPixels != 0 && uint64_t{d.width} * d.height > maxPixels;
}

std::string TooLargeText(const FileDescription& d, uint64_t maxPixels) {
    return "a picture of " + std::to_string(d.width) + " x " + std::to_string(d.height) +
           " pixels is larger than --max-pixels allows (" + std::to_string(maxPixels) + ")";
}

// Reads the picture as kvxtool's convert does (an incomplete one is refused; the report
// says how much of it is there), taking the colours, the notes and the reason from it.
void ReadWithReport(const std::string& path, uint64_t maxPixels, FileDescription& d) {
    std::string reason;
    // With false for allowIncomplete an incomplete file yields no picture, so colours stays empty
    // and the width, height and depth remain those the caller found beforehand, if any.
    const auto picture = LoadWithReport(path, maxPixels, false, &d.report, &reason);
    if (picture) {
        d.colours = CountColours(*picture);
        d.haveHeader = true;
        d.width = picture->width();
        d.height = picture->height();
        d.bits = picture->bits();
    }
    // For KVX and KVZ, DescribeKvx has already filled notes from the container's findings, so the
    // report's notes are left out. This relies on d.kvx being set before the call.
    if (!d.kvx) {
        for (uint32_t n = 0; n < d.report.cNotes && n < ESCGP_READ_MAX_NOTES; ++n)
            d.notes.emplace_back(d.report.aNotes[n].szText);
        // The report can count more notes than it stores: with 12 met and 8 stored, the list ends
        // with "4 further notes".
        if (d.report.cNotesMet > d.report.cNotes)
            d.notes.push_back(std::to_string(d.report.cNotesMet - d.report.cNotes) + " further notes");
    }
    // The text is built afresh from the report because the loader's own reason adds the
    // --allow-incomplete hint, which belongs to a conversion and not to a description.
    if (d.report.ulLevel == ESCGP_READ_INCOMPLETE) d.reason = ProblemText(d.report);
    if (d.report.ulLevel == ESCGP_READ_BROKEN) d.reason = reason;
}

// Needs d.kvx set. The sizes come from the container's description, so the limit is checked before
// the file is decoded.
void DescribeKvx(const std::string& path, uint64_t maxPixels, FileDescription& d) {
    const EscGpKvxDescription& k = *d.kvx;
    d.format = std::string{k.form, 3};
    d.problems = Findings(k, ESCGP_KVX_PROBLEM);
    d.notes = Findings(k, ESCGP_KVX_NOTE);
    if (k.hasBitmap) {
        d.haveHeader = true;
        d.width = k.width;
        d.height = k.height;
        d.bits = 8;
        // Returning here leaves the report at the broken level that Describe gave it, and the
        // findings collected above stay in the description.
        if (TooLarge(d, maxPixels)) {
            d.error = TooLargeText(d, maxPixels);
            return;
        }
        // A picture without pixels is only noted, not refused: the read below still runs and
        // decides the status.
        if (k.width == 0 || k.height == 0)
            d.notes.push_back("kvxconv decodes it and writes it as KVX or KVZ only; other formats refuse a "
                              "picture without pixels, so it ends with exit code 6");
    }
    ReadWithReport(path, maxPixels, d);
}

// True when text is valid UTF-8 (the JSON library's own check).
bool IsUtf8(const std::string& text) {
    // dump() in its default strict mode throws type_error on a string with invalid UTF-8, so the
    // serialised text itself is not needed.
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
        // A plain char may be signed: byte 0xE9 would be -23 and index before the table. As
        // unsigned it is 233, which gives 14 and 9, hence "e9".
        const auto c = static_cast<unsigned char>(ch);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace

// An error outranks the report, whose level says nothing useful when the reader was never reached.
const char* FileDescription::status() const { return error.empty() ? StatusName(report) : "broken"; }

FileDescription Describe(const std::string& path, uint64_t maxPixels) {
    FileDescription d;
    d.file = path;
    // The early returns below happen before any reader fills the report, so it starts as broken;
    // LoadWithReport resets it when the read does take place.
    d.report.ulLevel = ESCGP_READ_BROKEN;
    if (std::string problem = FileProblem(path); !problem.empty()) {
        d.error = problem;
        return d;
    }
    uint32_t size = 0;
    // These bytes serve only the KVX description and the file size. The later steps open path
    // again themselves.
    const escgp::OwnedBuffer file = escgp::AdoptBuffer(LoadSourceFile(path.c_str(), &size));
    if (!file) {
        d.error = "cannot be read (files of 4 GiB and more are not pictures here)";
        return d;
    }
    d.fileSize = size;
    d.haveSize = true;
    EscGpKvxDescription* description = nullptr;
    switch (EscGpDescribeKvx(file.get(), size, &description)) {
        case ESCGP_KVX_DESCRIBED:
            // d.kvx takes ownership first, because DescribeKvx reads the description through it.
            d.kvx.reset(description);
            DescribeKvx(path, maxPixels, d);
            return d;
        case ESCGP_KVX_NOT_KVX:
            break;
        default:
            d.error = "not enough memory to describe the file";
            return d;
    }
    MMFORMATINFO format{};
    if (EscGpMmioIdentifyFile(path.c_str(), nullptr, &format, nullptr, 0, 0) != 0) {
        d.error = EscGpMmioLastError();
        return d;
    }
    // The plain file procedure is what identification gives for a file that no picture format
    // claims, so it counts as no picture.
    if (format.fccIOProc == ESCGP_FOURCC_DOS) {
        d.error = "not a picture in any format kvxtool reads";
        return d;
    }
    d.format = format.szFormatName;
    // A failed probe is not an error here: the read below gets the same limit and reports what is
    // wrong with the file.
    if (ProbeHeader(path, format.fccIOProc, d) && TooLarge(d, maxPixels)) {
        d.error = TooLargeText(d, maxPixels);
        return d;
    }
    ReadWithReport(path, maxPixels, d);
    return d;
}

double CompressionRatio(const EscGpKvxDescription& k) {
    // An empty stream gives 0 instead of a division by zero.
    if (k.streamLength == 0) return 0;
    const double ratio = static_cast<double>(uint64_t{k.width} * k.height) / static_cast<double>(k.streamLength);
    // For example, 1000 pixels in 300 bytes give 3.333..., scaled to 333.3..., rounded to 333 and
    // returned as 3.33.
    return std::round(ratio * 100) / 100;
}

Json ToJson(const FileDescription& d) {
    // Both arguments are evaluated even when have is false, so a value passed in must be readable
    // without its condition; that is why colours goes through value_or.
    const auto orNull = [](bool have, auto value) { return have ? Json(value) : Json(nullptr); };
    // The ordered JSON type keeps insertion order, so the order of these assignments is the order
    // of the keys in the output.
    Json j;
    j["file"] = d.file;
    j["fileHex"] = IsUtf8(d.file) ? Json(nullptr) : Json(Hex(d.file));
    j["format"] = orNull(!d.format.empty(), d.format);
    j["fileSize"] = orNull(d.haveSize, d.fileSize);
    j["width"] = orNull(d.haveHeader, d.width);
    j["height"] = orNull(d.haveHeader, d.height);
    j["bitsPerPixel"] = orNull(d.haveHeader, d.bits);
    j["coloursUsed"] = orNull(d.colours.has_value(), d.colours.value_or(0));
    j["frames"] = orNull(d.report.cFrames > 0, d.report.cFrames);
    j["alpha"] = orNull(d.report.cFrames > 0, d.report.fAlpha != 0);
    j["valid"] = d.valid();
    j["status"] = d.status();
    // An error set before reading rules the row count out, even if the report held one.
    const bool rows = d.error.empty() && d.report.ulLevel == ESCGP_READ_INCOMPLETE;
    j["rowsComplete"] = orNull(rows, d.report.cRowsComplete);
    // The reader's own words; rowsComplete and status carry the rest of info's line.
    const std::string reason = !d.error.empty() ? d.error
                               : rows           ? std::string{d.report.szReason}
                                                : d.reason;
    j["reason"] = orNull(!reason.empty(), reason);
    j["notes"] = d.notes;
    // The description's problems for KVX files; for the others, the reason they are broken.
    j["problems"] = d.problems.empty() && !reason.empty() ? std::vector<std::string>{reason} : d.problems;
    if (!d.kvx) {
        j["kvx"] = nullptr;
        return j;
    }
    const EscGpKvxDescription& k = *d.kvx;
    Json kvx;
    kvx["form"] = k.form;
    kvx["riffSize"] = k.riffSize;
    // Made an array explicitly, so that a container without chunks gives [] and not null.
    Json chunks = Json::array();
    for (uint32_t n = 0; n < k.chunkCount; ++n) {
        const EscGpKvxChunk& c = k.chunks[n];
        chunks.push_back(Json{{"tag", c.tagText}, {"offset", c.offset}, {"length", c.length}});
    }
    kvx["chunks"] = std::move(chunks);
    kvx["streamOffset"] = orNull(k.hasBitmap != 0, k.streamOffset);
    kvx["streamLength"] = orNull(k.hasBitmap != 0, k.streamLength);
    kvx["streamEnded"] = orNull(k.hasBitmap != 0, k.streamEnded != 0);
    // Null means there is no bitmap; 0 means there is one whose stream is empty.
    kvx["compressionRatio"] = orNull(k.hasBitmap != 0, CompressionRatio(k));
    j["kvx"] = std::move(kvx);
    return j;
}

}  // namespace app_support

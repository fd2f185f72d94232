// `kvxtool convert`, and the conversion of one file that `batch` repeats.
#include "apps/kvxtool/convert.h"

#include <memory>
#include <optional>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/sandbox.h"
#include "escgp/formats.h"
#include "escgp/mmio.h"
#include "apps/kvxtool/read_check.h"

namespace kvxtool {

namespace {

// A 24-bit picture palettised for a format that holds only palettised ones; any other
// picture as it is. KVX gets only as many colours as have one-byte literal codes, on those
// indices, so that its stream never outgrows the width x height bytes readers take.
bool PalettiseFor(FOURCC code, Image& image, const ConvertSettings& settings, std::string* reason) {
    if (!IsPaletteOnly(code) || image.bits() != 24) return true;
    app_support::Error error;
    auto palettised = app_support::Palettise(image, settings.dither, &error, app_support::PaletteSlotsFor(code));
    if (!palettised) {
        *reason = error.text;
        return false;
    }
    image = std::move(*palettised);
    return true;
}

}  // namespace

bool WriteConverted(Image image, const std::string& out, FOURCC code, const ConvertSettings& settings,
                    std::string* reason) {
    // A palettised picture goes out as it is, palette and indices unchanged.
    if (!PalettiseFor(code, image, settings, reason)) return false;
    if (WriteImage(image, out, code, settings.write, reason)) return true;
    // A palettised picture of more colours than have one-byte codes may not fit in KVX;
    // with no more than that it always does.
    const auto limit = static_cast<uint32_t>(KvxLiteralIndices().size());
    const auto colours = CountColours(image);
    if (code != ESCGP_FORMAT_KVX || image.bits() != 8 || !colours || *colours <= limit ||
        reason->find("cannot be stored as KVX") == std::string::npos)
        return false;
    if (!settings.reduceColours) {
        *reason = "its " + std::to_string(*colours) +
                  " colours do not fit a KVX stream of width x height bytes; --reduce-colours "
                  "merges the least used into the nearest others (at most " +
                  std::to_string(limit) + " stay)";
        return false;
    }
    const uint32_t merged = MergeLeastUsedColours(image, limit);
    ReportError(out, "merged the " + std::to_string(merged) + " least used of " +
                         std::to_string(*colours) + " colours into their nearest kept colours");
    return WriteImage(image, out, code, settings.write, reason);
}

void WarnUnusedOptions(FOURCC code, const ConvertSettings& settings) {
    if (settings.write.jpegQuality != 0 && code != ESCGP_FORMAT_JPEG)
        Warn("--quality applies to JPEG only; it is ignored here");
    if (settings.write.kvxOptimal && code != ESCGP_FORMAT_KVX)
        Warn("--optimal applies to KVX and KVZ only; it is ignored here");
    if (!settings.dither && !IsPaletteOnly(code))
        Warn("--no-dither applies to GIF, KVX and KVZ only; it is ignored here");
}

ConvertSettings MakeConvertSettings(uint32_t quality, bool optimal, bool noDither, uint64_t maxPixels) {
    ConvertSettings settings;
    settings.write.jpegQuality = quality;
    settings.write.kvxOptimal = optimal;
    settings.dither = !noDither;
    settings.maxPixels = maxPixels;
    return settings;
}

namespace {

struct Conversion {
    FOURCC code;
    const ConvertSettings* settings;
};

// What converting takes beside the decoded picture: for a format that holds palettised
// pictures only, a 24-bit picture's RGBA copy for the quantiser, its indices and the
// palettised copy (six bytes a pixel) plus the quantiser's histogram; then the writer's own.
uint64_t ConversionMemory(const MMIMAGEHEADER& header, const void* context) {
    const auto& c = *static_cast<const Conversion*>(context);
    const uint64_t pixels = uint64_t{header.bmiHeader.cx} * header.bmiHeader.cy;
    MMIMAGEHEADER written = header;
    uint64_t bytes = 0;
    if (IsPaletteOnly(c.code) && header.bmiHeader.cBitCount == 24) {
        bytes += pixels * 6 + (uint64_t{16} << 20);
        written.bmiHeader.cBitCount = 8;
    }
    uint32_t options[4] = {};
    if (c.code == ESCGP_FORMAT_KVX && c.settings->write.kvxOptimal) options[0] |= ESCGP_MMIO_KVX_OPTIMAL;
    return bytes + EscGpMmioWriteMemory(c.code, &written, options);
}

}  // namespace

bool ConvertFile(const std::string& in, const std::string& out, FOURCC code,
                 const ConvertSettings& settings, std::string* failedFile, std::string* reason) {
    std::vector<std::string> warnings;
    const bool ok = ConvertFile(in, out, code, settings, failedFile, reason, &warnings);
    for (const std::string& warning : warnings) ReportError(in, "warning: " + warning);
    return ok;
}

bool ConvertFile(const std::string& in, const std::string& out, FOURCC code,
                 const ConvertSettings& settings, std::string* failedFile, std::string* reason,
                 std::vector<std::string>* warnings) {
    *failedFile = in;
    const Conversion conversion{code, &settings};
    LoadPlan plan;
    plan.maxPixels = settings.maxPixels;
    plan.after = ConversionMemory;
    plan.context = &conversion;
    std::optional<OpenedOutput> opened;
    if (settings.sandbox) {
        // The output opened first, then everything from decoding to the finished file
        // confined.
        plan.beforeDecode = [&](std::string* why) {
            opened = OpenOutput(out, code, settings.write, why);
            if (!opened) {
                *failedFile = out;
                return false;
            }
            return EnterSandbox(why);
        };
    }
    EscGpReadReport report{};
    plan.refuseIncomplete = !settings.allowIncomplete;
    plan.report = &report;
    auto image = LoadImage(in, plan, reason);
    if (!image) return false;
    *warnings = LeftOut(report);
    if (report.ulLevel == ESCGP_READ_INCOMPLETE)
        warnings->push_back(ProblemText(report) + "; written as read (--allow-incomplete)");
    // Quantising problems concern the picture read.
    if (!PalettiseFor(code, *image, settings, reason)) return false;
    *failedFile = out;
    if (opened) return WriteOpened(*image, *opened, reason);
    return WriteConverted(std::move(*image), out, code, settings, reason);
}

namespace {

struct ConvertOptions {
    std::string in, out;
    uint32_t quality = 0;
    bool optimal = false;
    bool noDither = false;
    bool reduceColours = false;
    std::string compression;
    bool allowIncomplete = false;
};

int RunConvert(const ConvertOptions& options, const GlobalOptions& global) {
    const FOURCC code = OutputFormatFor(options.out);
    if (code == 0) {
        ReportError(options.out, options.out == "-"
                                     ? "standard output needs a format: FORMAT:- (png:-, kvx:-, ...)"
                                     : "the extension names no format kvxtool writes (" +
                                           KnownOutputExtensions() + "); FORMAT:OUT names one apart from it");
        return 1;
    }
    ConvertSettings settings =
        MakeConvertSettings(options.quality, options.optimal, options.noDither, global.maxPixels);
    settings.reduceColours = options.reduceColours;
    settings.write.tiffCompression = options.compression == "none"  ? ESCGP_MMIO_TIFF_NONE
                                     : options.compression == "lzw" ? ESCGP_MMIO_TIFF_LZW
                                                                     : ESCGP_MMIO_TIFF_DEFLATE;
    WarnUnusedOptions(code, settings);
    settings.allowIncomplete = options.allowIncomplete;
    std::string file, reason;
    if (!ConvertFile(options.in, options.out, code, settings, &file, &reason)) {
        ReportError(file, reason);
        return 1;
    }
    return 0;
}

}  // namespace

void AddConvertCommand(CLI::App& app, Commands& commands, const GlobalOptions& global) {
    auto options = std::make_shared<ConvertOptions>();
    CLI::App* sub = app.add_subcommand(
        "convert", "Convert one picture to the format OUT's extension names");
    sub->add_option("IN", options->in, "The picture to read; - for standard input")->required();
    sub->add_option("OUT", options->out,
                    "The file to write (replaced when it exists); FORMAT:- for standard output")
        ->required();
    sub->add_option("--quality", options->quality, "JPEG quality, 1 to 100 (default 90)")
        ->check(CLI::Range(1, 100));
    sub->add_flag("--optimal", options->optimal,
                  "KVX/KVZ: the smallest stream (optimal parse) instead of the fast encoder");
    sub->add_flag("--no-dither", options->noDither,
                  "GIF/KVX: map colours to the nearest palette entry without dithering");
    sub->add_flag("--reduce-colours", options->reduceColours,
                  "KVX/KVZ: a palettised picture that does not fit merges its least used colours");
    sub->add_option("--compression", options->compression, "TIFF: deflate (default), lzw or none")
        ->check(CLI::IsMember({"deflate", "lzw", "none"}));
    sub->add_flag("--allow-incomplete", options->allowIncomplete,
                  "Write a picture whose data ends early or is damaged, its missing part filled "
                  "in as the reader leaves it (refused by default)");
    sub->footer(
        "\nOUT's extension chooses the format: .bmp .jpg .gif .png .tif .pnm .ppm .pgm .pbm\n"
        ".rgb .sgi .bw .kvx .kvz (and every other extension the library reads); a prefix such as\n"
        "png: or kvx: names it apart from the extension, and - is standard input or output.\n"
        "GIF and KVX hold palettised pictures only: a picture of more than 256 colours is\n"
        "quantised (libimagequant, dithered unless --no-dither; for KVX to the 225 colours that\n"
        "have one-byte codes, so that it always fits); one of fewer keeps its exact colours, and\n"
        "a palettised picture its palette and indices. A picture whose data ends early or is\n"
        "damaged (info calls it incomplete) is refused unless --allow-incomplete is given; alpha\n"
        "and further GIF frames, which the output cannot take, are named in a warning on\n"
        "standard error.\n" +
        Examples({"kvxtool convert photo.kvx photo.png",
                          "kvxtool convert scan.jpg scan.kvz --optimal",
                          "kvxtool convert photo.kvx photo.jpg --quality 95",
                          "kvxtool convert - kvx:picture.bin < photo.png",
                          "kvxtool convert photo.kvx ppm:- | pamscale 0.5 > half.ppm",
                          "kvxtool convert --allow-incomplete cut-off.jpg rescued.png"}));
    commands.push_back({sub, [options, &global] { return RunConvert(*options, global); }});
}

}  // namespace kvxtool

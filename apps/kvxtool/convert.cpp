// `kvxtool convert`, and the conversion of one file that `batch` repeats.
#include "apps/kvxtool/convert.h"

#include <memory>
#include <optional>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/sandbox.h"
#include "escgp/formats.h"
#include "escgp/mmio.h"

namespace kvxtool {

bool WriteConverted(Image image, const std::string& out, FOURCC code, const ConvertSettings& settings,
                    std::string* reason) {
    // A palettised picture goes out as it is, palette and indices unchanged.
    if (IsPaletteOnly(code) && image.bits() == 24) {
        auto palettised = ToPalettised(image, settings.dither, reason);
        if (!palettised) return false;
        image = std::move(*palettised);
    }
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
    auto image = LoadImage(in, plan, reason);
    if (!image) return false;
    if (IsPaletteOnly(code) && image->bits() == 24) {
        // Quantising problems concern the picture read.
        auto palettised = ToPalettised(*image, settings.dither, reason);
        if (!palettised) return false;
        image = std::move(palettised);
    }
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
};

int RunConvert(const ConvertOptions& options, const GlobalOptions& global) {
    const FOURCC code = OutputFormatFor(options.out);
    if (code == 0) {
        ReportError(options.out, "the extension names no format kvxtool writes (" +
                                     KnownOutputExtensions() + ")");
        return 1;
    }
    const ConvertSettings settings =
        MakeConvertSettings(options.quality, options.optimal, options.noDither, global.maxPixels);
    WarnUnusedOptions(code, settings);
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
    sub->add_option("IN", options->in, "The picture to read")->required();
    sub->add_option("OUT", options->out, "The file to write (replaced when it exists)")->required();
    sub->add_option("--quality", options->quality, "JPEG quality, 1 to 100 (default 90)")
        ->check(CLI::Range(1, 100));
    sub->add_flag("--optimal", options->optimal,
                  "KVX/KVZ: the smallest stream (optimal parse) instead of the fast encoder");
    sub->add_flag("--no-dither", options->noDither,
                  "GIF/KVX: map colours to the nearest palette entry without dithering");
    sub->footer(
        "\nOUT's extension chooses the format: .bmp .jpg .jpeg .gif .png .rgb .cgd .cgx .blk\n"
        ".kvx .kvz. GIF and KVX hold palettised pictures only: a picture of more than 256\n"
        "colours is quantised (libimagequant, dithered unless --no-dither); one of at most 256\n"
        "keeps its exact colours, and a palettised picture its palette and indices.\n" +
        Examples({"kvxtool convert photo.kvx photo.png",
                          "kvxtool convert scan.jpg scan.kvz --optimal",
                          "kvxtool convert photo.kvx photo.jpg --quality 95"}));
    commands.push_back({sub, [options, &global] { return RunConvert(*options, global); }});
}

}  // namespace kvxtool

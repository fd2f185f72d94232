// `kvxtool convert`, and the conversion of one file that `batch` repeats.
#include "apps/kvxtool/convert.h"

#include <memory>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/read_check.h"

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

ConvertSettings MakeConvertSettings(uint32_t quality, bool optimal, bool noDither, uint64_t maxPixels) {
    ConvertSettings settings;
    settings.write.jpegQuality = quality;
    settings.write.kvxOptimal = optimal;
    settings.dither = !noDither;
    settings.maxPixels = maxPixels;
    return settings;
}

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
    EscGpReadReport report{};
    auto image = LoadReported(in, settings.maxPixels, settings.allowIncomplete, &report, reason);
    if (!image) return false;
    *warnings = LeftOut(report);
    if (report.ulLevel == ESCGP_READ_INCOMPLETE)
        warnings->push_back(ProblemText(report) + "; written as read (--allow-incomplete)");
    if (IsPaletteOnly(code) && image->bits() == 24) {
        // Quantising problems concern the picture read.
        auto palettised = ToPalettised(*image, settings.dither, reason);
        if (!palettised) return false;
        image = std::move(palettised);
    }
    *failedFile = out;
    return WriteConverted(std::move(*image), out, code, settings, reason);
}

namespace {

struct ConvertOptions {
    std::string in, out;
    uint32_t quality = 0;
    bool optimal = false;
    bool noDither = false;
    bool allowIncomplete = false;
};

int RunConvert(const ConvertOptions& options, const GlobalOptions& global) {
    const FOURCC code = OutputFormatFor(options.out);
    if (code == 0) {
        ReportError(options.out, "the extension names no format kvxtool writes (" +
                                     KnownOutputExtensions() + ")");
        return 1;
    }
    ConvertSettings settings =
        MakeConvertSettings(options.quality, options.optimal, options.noDither, global.maxPixels);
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
    sub->add_option("IN", options->in, "The picture to read")->required();
    sub->add_option("OUT", options->out, "The file to write (replaced when it exists)")->required();
    sub->add_option("--quality", options->quality, "JPEG quality, 1 to 100 (default 90)")
        ->check(CLI::Range(1, 100));
    sub->add_flag("--optimal", options->optimal,
                  "KVX/KVZ: the smallest stream (optimal parse) instead of the fast encoder");
    sub->add_flag("--no-dither", options->noDither,
                  "GIF/KVX: map colours to the nearest palette entry without dithering");
    sub->add_flag("--allow-incomplete", options->allowIncomplete,
                  "Write a picture whose data ends early or is damaged, its missing part filled "
                  "in as the reader leaves it (refused by default)");
    sub->footer(
        "\nOUT's extension chooses the format: .bmp .jpg .jpeg .gif .png .rgb .cgd .cgx .blk\n"
        ".kvx .kvz. GIF and KVX hold palettised pictures only: a picture of more than 256\n"
        "colours is quantised (libimagequant, dithered unless --no-dither); one of at most 256\n"
        "keeps its exact colours, and a palettised picture its palette and indices. A picture\n"
        "whose data ends early or is damaged (info calls it incomplete) is refused unless\n"
        "--allow-incomplete is given; alpha and further GIF frames, which the output cannot\n"
        "take, are named in a warning on standard error.\n" +
        Examples({"kvxtool convert photo.kvx photo.png",
                          "kvxtool convert scan.jpg scan.kvz --optimal",
                          "kvxtool convert photo.kvx photo.jpg --quality 95",
                          "kvxtool convert --allow-incomplete cut-off.jpg rescued.png"}));
    commands.push_back({sub, [options, &global] { return RunConvert(*options, global); }});
}

}  // namespace kvxtool

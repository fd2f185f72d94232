// `kvxtool thumbnail`: a small preview, as file managers ask thumbnailers for one.
#include <memory>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/convert.h"
#include "apps/kvxtool/scale.h"
#include "escgp/formats.h"

namespace kvxtool {
namespace {

struct ThumbnailOptions {
    std::string in, out;
    uint32_t size = 256;
};

int RunThumbnail(const ThumbnailOptions& options, const GlobalOptions& global) {
    std::string reason;
    auto image = LoadImage(options.in, global.maxPixels, &reason);
    if (image) image = To24Bit(*image, &reason);
    if (!image) {
        ReportError(options.in, reason);
        return 1;
    }
    const Size fit = FitWithin(image->width(), image->height(), options.size);
    if (fit.width != image->width() || fit.height != image->height()) {
        image = ShrinkArea(*image, fit.width, fit.height, &reason);
        if (!image) {
            ReportError(options.in, reason);
            return 1;
        }
    }
    // The name's extension chooses the format; a name without one a format knows (thumbnail
    // caches name their files themselves) gets PNG.
    const FOURCC known = OutputFormatFor(options.out);
    const FOURCC code = known ? known : ESCGP_FORMAT_PNG;
    ConvertSettings settings;
    settings.maxPixels = global.maxPixels;
    if (!WriteConverted(std::move(*image), options.out, code, settings, &reason)) {
        ReportError(options.out, reason);
        return 1;
    }
    return 0;
}

}  // namespace

void AddThumbnailCommand(CLI::App& app, Commands& commands, const GlobalOptions& global) {
    auto options = std::make_shared<ThumbnailOptions>();
    CLI::App* sub = app.add_subcommand(
        "thumbnail", "Write a small preview, as file managers ask for");
    sub->add_option("IN", options->in, "The picture")->required();
    sub->add_option("OUT", options->out, "The file to write; its extension chooses the format (PNG otherwise)")
        ->required();
    sub->add_option("-s,--size", options->size, "Longest side in pixels (default 256)")
        ->check(CLI::Range(1u, 4096u));
    sub->footer(
        "\nThe preview fits within SIZE x SIZE pixels, reduced by area averaging; a picture\n"
        "already that small keeps its size. OUT's extension chooses the format, as for convert;\n"
        "a name without a known extension is written as PNG.\n" +
        Examples({"kvxtool thumbnail photo.kvx photo-preview.png --size 128",
                  "kvxtool thumbnail photo.kvx photo-preview.jpg"}));
    commands.push_back({sub, [options, &global] { return RunThumbnail(*options, global); }});
}

}  // namespace kvxtool

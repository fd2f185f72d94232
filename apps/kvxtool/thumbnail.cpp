// `kvxtool thumbnail`: a small PNG preview, as file managers ask thumbnailers for one.
#include <memory>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/commands.h"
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
    // Always PNG, whatever the name: thumbnail caches name their files themselves.
    if (!WriteImage(*image, options.out, ESCGP_FORMAT_PNG, {}, &reason)) {
        ReportError(options.out, reason);
        return 1;
    }
    return 0;
}

}  // namespace

void AddThumbnailCommand(CLI::App& app, Commands& commands, const GlobalOptions& global) {
    auto options = std::make_shared<ThumbnailOptions>();
    CLI::App* sub = app.add_subcommand(
        "thumbnail", "Write a small PNG preview, as file managers ask for");
    sub->add_option("IN", options->in, "The picture")->required();
    sub->add_option("OUT", options->out, "The PNG file to write")->required();
    sub->add_option("-s,--size", options->size, "Longest side in pixels (default 256)")
        ->check(CLI::Range(1u, 4096u));
    sub->footer(
        "\nThe preview fits within SIZE x SIZE pixels, reduced by area averaging; a picture\n"
        "already that small keeps its size. OUT is written as PNG whatever its name.\n" +
        Examples({"kvxtool thumbnail photo.kvx photo-preview.png --size 128"}));
    commands.push_back({sub, [options, &global] { return RunThumbnail(*options, global); }});
}

}  // namespace kvxtool

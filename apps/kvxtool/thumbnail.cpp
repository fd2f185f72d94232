// `kvxtool thumbnail`: a small preview, as file managers ask thumbnailers for one.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/convert.h"
#include "apps/kvxtool/sandbox.h"
#include "apps/kvxtool/scale.h"
#include "escgp/formats.h"
#include "escgp/mmio.h"

namespace kvxtool {
namespace {

struct ThumbnailOptions {
    std::string in, out;
    uint32_t size = 256;
    bool noSandbox = false;
};

// What thumbnailing takes beside the decoded picture: the scaler's sums and the preview
// itself (ShrinkAreaMemory), and the PNG writer's buffers.
uint64_t ThumbnailMemory(const MMIMAGEHEADER& header, const void* context) {
    const uint32_t box = *static_cast<const uint32_t*>(context);
    const Size fit = FitWithin(header.bmiHeader.cx, header.bmiHeader.cy, box);
    MMIMAGEHEADER preview{};
    preview.bmiHeader.cx = fit.width;
    preview.bmiHeader.cy = fit.height;
    preview.bmiHeader.cBitCount = 24;
    return ShrinkAreaMemory(header.bmiHeader.cx, header.bmiHeader.cy, fit.width, fit.height) +
           EscGpMmioWriteMemory(ESCGP_FORMAT_PNG, &preview, nullptr);
}

int Thumbnail(const ThumbnailOptions& options, const GlobalOptions& global) {
    std::string reason;
    // The name's extension chooses the format; a name without one a format knows (thumbnail
    // caches name their files themselves) gets PNG.
    const FOURCC known = OutputFormatFor(options.out);
    const FOURCC code = known ? known : ESCGP_FORMAT_PNG;
    // GIF and KVX take palettised pictures: the preview is quantised, and the quantiser
    // starts threads, which the filter refuses; such previews are made unconfined.
    const bool confine = !options.noSandbox && !IsPaletteOnly(code);
    // The output is opened before any pixel is decoded, and the decoding confined from
    // then on: a hostile file can then neither open another file nor reach the network.
    std::optional<OpenedOutput> out;
    bool outputFailed = false;
    LoadPlan plan;
    plan.maxPixels = global.maxPixels;
    plan.reduceTo = options.size;  // JPEG decodes at 1/2, 1/4 or 1/8 of the size when that suffices
    plan.after = ThumbnailMemory;
    plan.context = &options.size;
    plan.beforeDecode = [&](std::string* why) {
        out = OpenOutput(options.out, code, {}, why);
        if (!out) {
            outputFailed = true;
            return false;
        }
        if (!confine) return true;
        EscGpMmioSetCoderThreads(1);  // a preview is small; and threads are not on the sandbox's list
        return EnterSandbox(why);
    };
    // Palettised pictures are scaled from their indices, without a 24-bit copy.
    auto image = LoadImage(options.in, plan, &reason);
    if (!image) {
        ReportError(outputFailed ? options.out : options.in, reason);
        return 1;
    }
    const Size fit = FitWithin(image->width(), image->height(), options.size);
    if (fit.width != image->width() || fit.height != image->height()) {
        image = ShrinkArea(*image, fit.width, fit.height, &reason);
    } else if (image->bits() != 24) {
        image = To24Bit(*image, &reason);  // already small: the copy costs little
    }
    if (image && IsPaletteOnly(code) && image->bits() == 24) {
        app_support::Error error;
        image = app_support::Palettise(*image, true, &error, app_support::PaletteSlotsFor(code));
        reason = error.text;
    }
    if (!image) {
        ReportError(options.in, reason);
        return 1;
    }
    if (!WriteOpened(*image, *out, &reason)) {
        ReportError(options.out, reason);
        return 1;
    }
    return 0;
}

int RunThumbnail(const ThumbnailOptions& options, const GlobalOptions& global) {
    const int code = Thumbnail(options, global);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker's run at exit needs threads and /proc, which the sandbox forbids;
    // everything the command took it has given back by now.
    if (!options.noSandbox && !IsPaletteOnly(OutputFormatFor(options.out))) {
        std::fflush(nullptr);
        ::_exit(code);
    }
#endif
    return code;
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
    sub->add_flag("--no-sandbox", options->noSandbox,
                  "Decode without the seccomp filter (for systems whose kernel has none)");
    sub->footer(
        "\nThe preview fits within SIZE x SIZE pixels, reduced by area averaging; a picture\n"
        "already that small keeps its size. OUT's extension chooses the format, as for convert;\n"
        "a name without a known extension is written as PNG.\n"
        "Once IN is read and OUT open, decoding runs under a seccomp filter: opening files,\n"
        "sockets and programs are refused (GIF and KVX previews, which are quantised, are made\n"
        "without it). At most --max-memory (default 256M) is used;\n"
        "JPEG decodes at 1/2, 1/4 or 1/8 of its size when that still fills the preview.\n" +
        Examples({"kvxtool thumbnail photo.kvx photo-preview.png --size 128",
                  "kvxtool thumbnail photo.kvx photo-preview.jpg"}));
    commands.push_back({sub, [options, &global] { return RunThumbnail(*options, global); }});
}

}  // namespace kvxtool

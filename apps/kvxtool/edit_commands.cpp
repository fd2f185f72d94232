// The toolkit's editing commands: crop, to24, recolor, composite.
#include <cmath>
#include <memory>

#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/toolkit_support.h"
#include "escgp/toolkit.h"

namespace kvxtool {
namespace {

// These commands cut a rectangle out of a picture, expand it to 24 bits, recolour a palette entry
// or lay one picture over another. Each Run function checks its arguments, then the output name,
// and only then loads pictures, calls the library and passes the result to SaveResult. Load and
// Expanded report their own failures, so callers just return 1; malformed arguments return 2.
// Images are moved from step to step, so one owner holds the pixels at a time. Coordinates arrive
// counted from the top left, while buffer rows run from the bottom up, so crop and composite
// convert them.
struct InOut {
    std::string in, out;
};

// Binds references to the caller's fields, which must stay alive until parsing is done. Positional
// arguments fill in the order they are added, so whatever a command adds afterwards comes after
// OUT.
void AddInOut(CLI::App* sub, InOut& files) {
    sub->add_option("IN", files.in, "The picture to read")->required();
    sub->add_option("OUT", files.out, "The file to write; its extension chooses the format")->required();
}

// An empty result means the error has already been reported.
std::optional<Image> Load(const std::string& path, const GlobalOptions& global) {
    std::string reason;
    auto image = LoadImage(path, global.maxPixels, &reason);
    if (!image) ReportError(path, reason);
    return image;
}

// The library's expansion to 24 bits; a 24-bit picture is taken as it is.
std::optional<Image> Expanded(Image image, const std::string& path) {
    // The picture was taken by value, so this hands the same buffer back without copying pixels.
    if (image.bits() == 24) return image;
    Image out;
    // The converter allocates a new buffer and fills in out.header; the source is freed with the
    // parameter when this function returns.
    out.pixels = escgp::AdoptBuffer(EscGpConvertTo24Bit(image.pixels.get(), &image.header, &out.header));
    if (!out.pixels) {
        ReportError(path, "cannot be expanded to 24 bits (" + std::to_string(image.bits()) + " bits per pixel)");
        return std::nullopt;
    }
    return out;
}

// ---- crop --------------------------------------------------------------------------------

struct CropOptions {
    InOut files;
    std::string rect;
};

int RunCrop(const CropOptions& o, const GlobalOptions& global) {
    const auto r = ParseNumbers(o.rect, 4);
    // Rejects fractions, and NaN too, as it is unequal to itself. The shift binds tighter than the
    // comparison, so the limit is 1048576 either way; it also stops infinity and keeps x + w well
    // inside 32 bits.
    const auto whole = [](double v) { return std::floor(v) == v && std::fabs(v) <= 1 << 20; };
    // X and Y may be negative, since a rectangle may hang over the edge, but the width and height
    // may not be zero or less. r is tested first because the other terms read through it.
    if (!r || !whole((*r)[0]) || !whole((*r)[1]) || !whole((*r)[2]) || !whole((*r)[3]) || (*r)[2] <= 0 || (*r)[3] <= 0) {
        ReportError("--rect " + o.rect, "give X,Y,WIDTH,HEIGHT in whole pixels, with a positive width and height");
        return 2;
    }
    if (!CheckOutputName(o.files.out)) return 1;
    auto image = Load(o.files.in, global);
    if (!image) return 1;
    const auto x = static_cast<int32_t>((*r)[0]), y = static_cast<int32_t>((*r)[1]);
    const auto w = static_cast<int32_t>((*r)[2]), h = static_cast<int32_t>((*r)[3]);
    // Picture rows y to y + h - 1 are buffer rows height - y - h to height - y - 1.
    RECTL region{};
    // The right and bottom edges are exclusive. In a picture 100 rows high, 10,20,30,40 gives
    // columns 10 to 39 and buffer rows 40 to 79, so xRight is 40, yTop is 40 and yBottom is 80.
    region.xLeft = x;
    region.xRight = x + w;
    region.yTop = static_cast<int32_t>(int64_t{image->height()} - y - h);
    region.yBottom = static_cast<int32_t>(int64_t{image->height()} - y);
    // Standard output stays free for the picture's own data: the crop's two lines are dropped.
    EscGpSetCropReportHook([](const char*, void*) {}, nullptr);
    Image cropped;
    cropped.pixels = escgp::AdoptBuffer(EscGpCropImage(image->pixels.get(), &image->header, region, &cropped.header));
    // A null buffer and an empty result are different failures: the first is reported as lack of
    // memory, the second, below, as a rectangle that misses the picture. A partial overlap passes
    // both tests and is saved at its reduced size.
    if (!cropped.pixels) {
        ReportError(o.files.in, "not enough memory to crop");
        return 1;
    }
    if (cropped.width() == 0 || cropped.height() == 0) {
        ReportError(o.files.in, "the rectangle " + o.rect + " lies outside the picture (" +
                                    std::to_string(image->width()) + " x " + std::to_string(image->height()) + ")");
        return 1;
    }
    return SaveResult(std::move(cropped), o.files.out, global);
}

// ---- to24 --------------------------------------------------------------------------------

int RunTo24(const InOut& o, const GlobalOptions& global) {
    if (!CheckOutputName(o.out)) return 1;
    auto image = Load(o.in, global);
    if (!image) return 1;
    // The image is moved in and must not be used afterwards. A picture that already has 24 bits
    // comes back unchanged, so the command then simply writes it to the new file.
    auto expanded = Expanded(std::move(*image), o.in);
    if (!expanded) return 1;
    return SaveResult(std::move(*expanded), o.out, global);
}

// ---- recolor -----------------------------------------------------------------------------

struct RecolorOptions {
    InOut files;
    // The parser limits this to 0 to 255.
    uint32_t index = 0;
    std::string colour;
};

int RunRecolor(const RecolorOptions& o, const GlobalOptions& global) {
    const auto colour = ParseColor(o.colour);
    if (!colour) {
        ReportError("COLOUR " + o.colour, "give a colour as RRGGBB in hexadecimal");
        return 2;
    }
    if (!CheckOutputName(o.files.out)) return 1;
    auto image = Load(o.files.in, global);
    if (!image) return 1;
    // Works in place on the loaded picture. A result other than 0 is reported as a depth that
    // cannot be recoloured, and nothing is saved.
    if (EscGpReplaceColor(image->pixels.get(), &image->header, o.index, *colour) != 0) {
        ReportError(o.files.in, "cannot recolour a picture of " + std::to_string(image->bits()) + " bits per pixel");
        return 1;
    }
    return SaveResult(std::move(*image), o.files.out, global);
}

// ---- composite ---------------------------------------------------------------------------

struct CompositeOptions {
    std::string base, over, out;
    std::string at = "0,0";
    std::string key;
    uint32_t tolerance = 0;
    bool blend = false;
};

int RunComposite(const CompositeOptions& o, const GlobalOptions& global) {
    const auto at = ParsePoint(o.at);
    if (!at) {
        ReportError("--at " + o.at, "give the position as X,Y");
        return 2;
    }
    // Optional rather than a plain number, because 0 is a valid key: black, given as 000000, must
    // differ from no key at all.
    std::optional<uint32_t> key;
    if (!o.key.empty() && !(key = ParseColor(o.key))) {
        ReportError("--key " + o.key, "give a colour as RRGGBB in hexadecimal");
        return 2;
    }
    if (!CheckOutputName(o.out)) return 1;
    auto base = Load(o.base, global);
    if (!base) return 1;
    // Moves the picture out and assigns the result back to the same variable, which is empty if
    // the expansion failed.
    base = Expanded(std::move(*base), o.base);
    if (!base) return 1;
    auto over = Load(o.over, global);
    if (!over) return 1;
    over = Expanded(std::move(*over), o.over);
    if (!over) return 1;
    // Flags, key and tolerance share this one word. Blending and the key can be combined; without
    // a key the tolerance is left out.
    uint32_t control = o.blend ? ESCGP_COPY_BLEND : 0;
    // The mask confines the key to the low 24 bits so it cannot disturb the flags or the tolerance
    // above it. The parser has already limited the tolerance to 63.
    if (key) control |= ESCGP_COPY_KEY | (*key & 0xFFFFFFu) | (o.tolerance << ESCGP_COPY_TOLERANCE_SHIFT);
    // The overlay's top row lands on picture row at.y of the base.
    const int64_t y = int64_t{base->height()} - at->y - over->height();
    // With a base 100 rows high and an overlay of 20 at Y 10, y is 70: the overlay fills buffer
    // rows 70 to 89, and row 89 is picture row 10. y turns negative when the overlay hangs below
    // the base.
    EscGpKeyedCopy(base->pixels.get(), &base->header, over->pixels.get(), &over->header, at->x,
                   static_cast<int32_t>(y), control);
    return SaveResult(std::move(*base), o.out, global);
}

}  // namespace

// Each options struct is owned jointly by its closure, since the parser writes into the fields
// after this function has returned. global is held by reference and has to outlive the commands.
void AddEditCommands(CLI::App& app, Commands& commands, const GlobalOptions& global) {
    {
        auto o = std::make_shared<CropOptions>();
        CLI::App* sub = app.add_subcommand("crop", "Cut a rectangle out of a picture");
        AddInOut(sub, o->files);
        sub->add_option("--rect", o->rect, "X,Y,WIDTH,HEIGHT from the picture's top left corner")->required();
        sub->footer("\nThe part of the rectangle outside the picture is dropped.\n" +
                    Examples({"kvxtool crop photo.kvx face.png --rect 120,40,64,80"}));
        commands.push_back({sub, [o, &global] { return RunCrop(*o, global); }});
    }
    {
        // This command has no options beyond the two names, so the shared pair serves as its whole
        // options struct.
        auto o = std::make_shared<InOut>();
        CLI::App* sub = app.add_subcommand("to24", "Expand a palettised picture to 24 bits per pixel");
        AddInOut(sub, *o);
        sub->footer(Examples({"kvxtool to24 photo.kvx photo.bmp"}));
        commands.push_back({sub, [o, &global] { return RunTo24(*o, global); }});
    }
    {
        auto o = std::make_shared<RecolorOptions>();
        CLI::App* sub = app.add_subcommand("recolor", "Give a palette entry (or a grey level) a new colour");
        AddInOut(sub, o->files);
        // In a 24-bit picture INDEX 17 stands for the colour 111111, because 17 is hexadecimal 11
        // in all three channels.
        sub->add_option("INDEX", o->index, "Palette entry; in 24-bit pictures the grey level to repaint")
            ->required()
            ->check(CLI::Range(0u, 255u));
        sub->add_option("COLOUR", o->colour, "The new colour, RRGGBB in hexadecimal")->required();
        sub->footer("\nIn a palettised picture the entry changes and every pixel keeps its index; in a\n"
                    "24-bit picture every pixel whose red, green and blue all equal INDEX is repainted.\n" +
                    Examples({"kvxtool recolor photo.kvx red.kvx 17 ff0000"}));
        commands.push_back({sub, [o, &global] { return RunRecolor(*o, global); }});
    }
    {
        auto o = std::make_shared<CompositeOptions>();
        CLI::App* sub = app.add_subcommand("composite", "Copy one picture onto another, with a colour key or blended");
        sub->add_option("BASE", o->base, "The picture below")->required();
        sub->add_option("OVER", o->over, "The picture copied onto it")->required();
        sub->add_option("OUT", o->out, "The file to write")->required();
        sub->add_option("--at", o->at, "X,Y of OVER's top left corner on BASE (default 0,0)");
        sub->add_option("--key", o->key, "Leave out OVER's pixels of this colour (RRGGBB)");
        sub->add_option("--tolerance", o->tolerance, "How far (0 to 63 per channel) a pixel may be from the key")
            ->check(CLI::Range(0u, 63u));
        sub->add_flag("--blend", o->blend, "Mix the two pictures half and half");
        sub->footer("\nBoth pictures are taken at 24 bits per pixel; the part of OVER outside BASE is cut off.\n" +
                    Examples({"kvxtool composite photo.kvx logo.bmp out.png --at 10,10 --key 00ff00 --tolerance 8"}));
        commands.push_back({sub, [o, &global] { return RunComposite(*o, global); }});
    }
}

}  // namespace kvxtool

// The toolkit's drawing commands: fractal, text, fontgen.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/toolkit_support.h"
#include "escgp/toolkit.h"

namespace kvxtool {
namespace {


// Three subcommands are built here: one paints a fractal, one stamps a line of text, one prints
// font tables. AddDrawCommands binds the command line to an options struct and queues a closure,
// which later calls the matching Run function. That function parses its string options first and
// returns 2 if one is malformed; failures after that return 1. The two commands that paint wrap
// the loaded or new image in a pixel context, draw into it in place, release the context and hand
// the image over to SaveResult.
std::optional<Image> Load24(const std::string& path, const GlobalOptions& global) {
    std::string reason;
    auto image = LoadImage(path, global.maxPixels, &reason);
    // A 24-bit picture passes through with its own buffer. Other depths are converted into a new
    // Image whose header the converter fills in, and the source is dropped when that result is
    // moved over it.
    if (image && image->bits() != 24) {
        Image out;
        out.pixels = escgp::AdoptBuffer(EscGpConvertTo24Bit(image->pixels.get(), &image->header, &out.header));
        if (out.pixels)
            image = std::move(out);
        else
            image.reset(), reason = "cannot be expanded to 24 bits";
    }
    // Reached with either LoadImage's reason or the conversion's, so one report serves both
    // failures and the caller need only return.
    if (!image) ReportError(path, reason);
    return image;
}

// ---- fractal -----------------------------------------------------------------------------

struct FractalOptions {
    std::string out;
    bool mandelbrot = false;
    std::string size = "640x480";
    std::string window;
    std::string constant;
    // Held in 32 bits but limited to 1 to 65535 by the parser, so RunFractal's cast to 16 bits
    // loses nothing.
    uint32_t iterations = 60;
    std::string over;
    // 0 stands for the option left out; the parser itself accepts 1 to 1024.
    unsigned jobs = 0;
};

// Paints the context's fractal on `jobs` threads (0: one per core), in bands of rows that
// each thread takes in turn with a context of its own; the picture is the same bytes as
// one EscGpDrawFractal. On a terminal, a render that takes longer than a moment shows how
// far it is on standard error.
void RenderFractal(const PixelContext& settings, unsigned jobs, bool showProgress) {
    const uint32_t height = settings.pHeader->bmiHeader.cy;
    // hardware_concurrency may return 0 when the count is unknown; the max turns that into one
    // thread.
    const unsigned threads = std::max(1u, jobs ? jobs : std::thread::hardware_concurrency());
    // One thread without progress needs no pool. With progress even a single painter runs apart,
    // because this thread has to be free to report.
    if (threads == 1 && !showProgress) {
        // The settings are const and drawing changes the context, so a copy is drawn with.
        PixelContext alone = settings;
        EscGpDrawFractal(&alone);
        return;
    }
    // Bands of a few rows keep the threads evenly loaded where the set is dense.
    constexpr uint32_t kBandRows = 8;
    // next is the first row not yet handed out; done counts the rows painted. They are separate
    // because a band is taken well before it is finished.
    std::atomic<uint32_t> next{0}, done{0};
    const auto work = [&] {
        PixelContext own = settings;  // the current colour is each render's own
        // fetch_add returns the old value, so no two threads get the same band. With 20 rows the
        // bands start at 0, 8 and 16, and a thread that draws 24 stops. done then grows by 8, 8
        // and 4 to exactly 20, the height the progress loop waits for.
        for (uint32_t first; (first = next.fetch_add(kBandRows)) < height;) {
            EscGpDrawFractalRows(&own, first, kBandRows);
            done.fetch_add(std::min(kBandRows, height - first));
        }
    };
    std::vector<std::thread> pool;
    // Counts from 1 because one more painter follows: this thread itself, or the extra thread when
    // this one reports. Either way the number of painters equals threads.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    if (!showProgress) {
        work();
    } else {
        // This thread reports; the others paint.
        std::thread last{work};
        const auto start = std::chrono::steady_clock::now();
        bool shown = false;
        // Polls ten times a second until all rows are counted. Nothing is printed during the first
        // half second, so quick renders leave the terminal untouched.
        while (done.load() < height) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) continue;
            // The product is taken in 64 bits so that a tall picture cannot overflow it: 120 of
            // 480 rows gives 25. The carriage return makes each report overwrite the one before.
            std::fprintf(stderr, "\rfractal: %3u%%", static_cast<unsigned>(uint64_t{done.load()} * 100 / height));
            std::fflush(stderr);
            shown = true;
        }
        last.join();
        // Returns to the start of the line and erases it, which is needed only if a percentage was
        // printed.
        if (shown) std::fputs("\r\033[K", stderr);
    }
    // The threads use next and done by reference, so they must end before this frame does;
    // destroying a thread that is still joinable would also terminate the program.
    for (std::thread& t : pool) t.join();
}

int RunFractal(const FractalOptions& o, const GlobalOptions& global) {
    const auto size = ParseSize(o.size);
    if (!size) {
        ReportError("--size " + o.size, "give WIDTHxHEIGHT, each 1 to 65535");
        return 2;
    }
    // An empty optional after the parsing below means the option was not given, since a malformed
    // value has already returned.
    std::optional<std::vector<double>> window, constant;
    if (!o.window.empty() && !(window = ParseNumbers(o.window, 4))) {
        ReportError("--window " + o.window, "give XMIN,XMAX,YMIN,YMAX");
        return 2;
    }
    if (!o.constant.empty() && !(constant = ParseNumbers(o.constant, 2))) {
        ReportError("--c " + o.constant, "give the constant as RE,IM");
        return 2;
    }
    // Tested before anything is loaded or painted, so an unusable name does not cost a whole
    // render.
    if (!CheckOutputName(o.out)) return 1;
    std::optional<Image> image;
    // With --over the picture's own dimensions count and --size is merely checked for form. Load24
    // reports its own failure; NewImage's is reported here, under the output name because there is
    // no input.
    if (!o.over.empty()) {
        image = Load24(o.over, global);
    } else {
        std::string reason;
        image = NewImage(size->width, size->height, 24, global.maxPixels, &reason);
        if (!image) ReportError(o.out, reason);
    }
    if (!image) return 1;
    escgp::OwnedPixelContext context{EscGpCreatePixelContext(image->pixels.get(), &image->header)};
    if (!context) {
        ReportError(o.out, "not enough memory");
        return 1;
    }
    // The mode is 2 for the Mandelbrot set and 1 for a Julia set.
    context->usMode = o.mandelbrot ? 2 : 1;
    context->usMaxIter = static_cast<uint16_t>(o.iterations);
    // A given window wins for both sets. Without one the Mandelbrot set gets the view below, while
    // a Julia set keeps the bounds the context was created with.
    if (window) {
        context->dXMin = (*window)[0];
        context->dXMax = (*window)[1];
        context->dYMin = (*window)[2];
        context->dYMax = (*window)[3];
    } else if (o.mandelbrot) {
        context->dXMin = -2.2;  // the whole set, with a margin
        context->dXMax = 1.0;
        context->dYMin = -1.2;
        context->dYMax = 1.2;
    }
    if (constant) {
        context->dCRe = (*constant)[0];
        context->dCIm = (*constant)[1];
    }
    RenderFractal(*context, o.jobs, isatty(STDERR_FILENO) == 1 && !Quiet());
    // The context was made from this image's pixels and header, so it is released before the image
    // is moved away.
    context.reset();
    return SaveResult(std::move(*image), o.out, global);
}

// ---- text --------------------------------------------------------------------------------

struct TextOptions {
    std::string in, out, text;
    std::string at = "0,0";
    std::string colour = "ffffff";
};

// The palette entry nearest to the colour (exact when present), for palettised pictures.
uint8_t NearestEntry(const MMIMAGEHEADER& header, uint32_t colour) {
    const int r = static_cast<int>(colour >> 16 & 0xFF), g = static_cast<int>(colour >> 8 & 0xFF),
              b = static_cast<int>(colour & 0xFF);
    int best = 0;
    // Negative means nothing compared yet, so entry 0 is taken first whatever its distance.
    long bestDistance = -1;
    for (int i = 0; i < 256; ++i) {
        const RGB2& e = header.bmiColors[i];
        // Squared distance over the three channels, at most 3 * 255 * 255 = 195075. For 808080,
        // black is at 49152 and white at 48387, so white wins.
        const long d = long{(e.bRed - r) * (e.bRed - r)} + (e.bGreen - g) * (e.bGreen - g) + (e.bBlue - b) * (e.bBlue - b);
        // The strict comparison keeps the lowest index when several entries are equally near.
        if (bestDistance < 0 || d < bestDistance) best = i, bestDistance = d;
    }
    return static_cast<uint8_t>(best);
}

int RunText(const TextOptions& o, const GlobalOptions& global) {
    const auto at = ParsePoint(o.at);
    if (!at) {
        ReportError("--at " + o.at, "give the position as X,Y");
        return 2;
    }
    const auto colour = ParseColor(o.colour);
    if (!colour) {
        ReportError("--color " + o.colour, "give a colour as RRGGBB in hexadecimal");
        return 2;
    }
    if (!CheckOutputName(o.out)) return 1;
    std::string reason;
    auto image = LoadImage(o.in, global.maxPixels, &reason);
    if (!image) {
        ReportError(o.in, reason);
        return 1;
    }
    escgp::OwnedPixelContext context{EscGpCreatePixelContext(image->pixels.get(), &image->header)};
    if (!context) {
        ReportError(o.in, "not enough memory");
        return 1;
    }
    // A pixel context's value for a 24-bit pixel holds the bytes in memory order, blue first
    // in bits 16-23; the command line's RRGGBB is turned around to match.
    const uint32_t rgb = *colour;
    // An 8-bit picture takes a palette index instead of a colour. Otherwise red and blue change
    // places: ff8000 becomes 0080ff.
    const uint32_t value = image->bits() == 8 ? NearestEntry(image->header, rgb)
                                              : (rgb & 0xFFu) << 16 | (rgb & 0xFF00u) | (rgb >> 16 & 0xFFu);
    EscGpSetColor(context.get(), value);
    // The cells' top row is picture row at.y; their lowest line, where drawing starts, is 13
    // rows further down.
    const int64_t cellHeight = szAlphaList[1];
    // For --at 8,8 and 14-row cells the starting line is picture row 8 + 14 - 1 = 21, which
    // BufferRow turns into a row of the buffer. The sum is done in 64 bits.
    const POINTL start{at->x, static_cast<int32_t>(BufferRow(at->y + cellHeight - 1, image->height()))};
    EscGpSetPosition(context.get(), start);
    EscGpDrawString(context.get(), o.text.c_str());
    context.reset();
    return SaveResult(std::move(*image), o.out, global);
}

// ---- fontgen -----------------------------------------------------------------------------

struct FontgenOptions {
    std::string in;
    std::string cell = "8x14";
};

int RunFontgen(const FontgenOptions& o, const GlobalOptions& global) {
    const auto cell = ParseSize(o.cell);
    if (!cell) {
        ReportError("--cell " + o.cell, "give WIDTHxHEIGHT");
        return 2;
    }
    // Read once here for the size limit and a clear reason; the generator reads it again.
    std::string reason;
    // The picture is discarded at once; only whether it loads matters here.
    if (!LoadImage(o.in, global.maxPixels, &reason)) {
        ReportError(o.in, reason);
        return 1;
    }
    // Pushes out anything already buffered before the generator writes its tables to standard
    // output.
    std::fflush(stdout);
    if (EscGpCreateAlphaCodeFromBitmap(o.in.c_str(), static_cast<uint16_t>(cell->width),
                                       static_cast<uint16_t>(cell->height)) != 0) {
        // Flushed ahead of the report, so that output written before the failure comes out before
        // the message.
        std::fflush(stdout);
        ReportError(o.in, "cannot be read as a font picture");
        return 1;
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

// The parser keeps references to the option fields and fills them in later. Each closure therefore
// shares ownership of its struct, which keeps the fields alive after this function returns. global
// is captured by reference and must outlive the commands.
void AddDrawCommands(CLI::App& app, Commands& commands, const GlobalOptions& global) {
    {
        auto o = std::make_shared<FractalOptions>();
        CLI::App* sub = app.add_subcommand("fractal", "Paint a Julia or Mandelbrot set");
        sub->add_option("OUT", o->out, "The file to write")->required();
        sub->add_flag("--mandelbrot", o->mandelbrot, "The Mandelbrot set instead of a Julia set");
        sub->add_option("--size", o->size, "WIDTHxHEIGHT of a new picture (default 640x480)");
        sub->add_option("--window", o->window,
                        "XMIN,XMAX,YMIN,YMAX of the plane shown (Julia default -0.3,0.3,-0.3,0.3)");
        sub->add_option("--c", o->constant, "The Julia constant RE,IM (default -0.64,-0.405)");
        sub->add_option("--iterations", o->iterations, "Iteration limit, 1 to 65535 (default 60)")
            ->check(CLI::Range(1u, 65535u));
        sub->add_option("--over", o->over, "Paint over this picture instead of a black one");
        sub->add_option("-j,--jobs", o->jobs, "Threads (default: all cores; the picture is the same)")
            ->check(CLI::Range(1u, 1024u));
        sub->footer("\nPoints that escape are mixed toward white, the sooner the whiter. The picture is\n"
                    "painted on every core; on a terminal a long render shows its progress.\n" +
                    Examples({"kvxtool fractal julia.png --size 800x600 --window -1.5,1.5,-1.1,1.1 --c -0.8,0.156",
                              "kvxtool fractal m.png --mandelbrot --iterations 200 --over photo.kvx"}));
        commands.push_back({sub, [o, &global] { return RunFractal(*o, global); }});
    }
    {
        auto o = std::make_shared<TextOptions>();
        CLI::App* sub = app.add_subcommand("text", "Stamp a line of text in the built-in 8 x 14 font");
        sub->add_option("IN", o->in, "The picture to read")->required();
        sub->add_option("OUT", o->out, "The file to write")->required();
        sub->add_option("TEXT", o->text, "The text (one line)")->required();
        sub->add_option("--at", o->at, "X,Y of the first character's top left corner (default 0,0)");
        sub->add_option("--color", o->colour, "RRGGBB (default ffffff); palettised pictures use the nearest entry");
        sub->footer(Examples({"kvxtool text photo.kvx signed.kvx \"(c) 2026\" --at 8,8 --color ffff00"}));
        commands.push_back({sub, [o, &global] { return RunText(*o, global); }});
    }
    {
        auto o = std::make_shared<FontgenOptions>();
        CLI::App* sub = app.add_subcommand("fontgen", "Print font tables made from a picture of character cells");
        sub->add_option("FONT", o->in, "The font picture: cells side by side, in the font's character order")
            ->required();
        sub->add_option("--cell", o->cell, "WIDTHxHEIGHT of a cell (default 8x14)");
        sub->footer("\nThe source text of the tables szCodeCrop and szAlphaList goes to standard output.\n" +
                    Examples({"kvxtool fontgen font.bmp > font_tables.c"}));
        commands.push_back({sub, [o, &global] { return RunFontgen(*o, global); }});
    }
}

}  // namespace kvxtool

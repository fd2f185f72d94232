// kvxtool as users run it: each command's main paths and errors, batch runs with failures,
// --force, -r and --out, and pictures claiming hostile sizes. Results are read back with an
// independent reader (Pillow) or with the library itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "escgp/image_input.h"
#include "escgp/output.h"
#include "internal/owned.h"
#include "support/image_dump.h"
#include "fixtures/kvx_builder.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using escgp::fixtures::Bytes;
using escgp::test::DumpedImage;
using escgp::test::DumpWithPillow;
using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;
using escgp::test::DescribeRun;
using escgp::test::ProcessResult;
using escgp::test::ReadFile;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;

// Runs the program under test and returns its exit code and both output streams. Tests that put
// prlimit in front of the program call RunProcess themselves.
ProcessResult Tool(const std::vector<std::string>& args, const std::string& dir = {}) {
    return escgp::test::RunProgram(KVXTOOL_PATH, args, dir);
}

// Counts line ends, so a last line without one is not counted: expecting exactly 1 also demands
// that the message ends its line.
size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Error output is one line, "kvxtool: ...", naming what it is about.
void ExpectErrorLine(const ProcessResult& r, const std::string& about, const std::string& reason) {
    // Only asks for a failure, not for a certain code; tests that care whether it is 1 (the work
    // failed) or 2 (a wrong command line) compare the code themselves.
    EXPECT_NE(r.exitCode, 0) << DescribeRun(r);
    EXPECT_EQ(LineCount(r.errors), 1u) << "have\n" << r.errors << "want one line";
    // rfind with position 0 can match at the very start only, so this tests the prefix without
    // searching the rest of the text.
    EXPECT_EQ(r.errors.rfind("kvxtool: ", 0), 0u) << r.errors;
    EXPECT_NE(r.errors.find(about), std::string::npos) << "have " << r.errors << "want it to name " << about;
    EXPECT_NE(r.errors.find(reason), std::string::npos) << "have " << r.errors << "want the reason " << reason;
}

// Entry i of the sample palette: red i, green 255 - i, blue 7i.
std::vector<std::array<uint8_t, 3>> SamplePalette() {
    // Blue wraps at 256: entry 36 has 252, entry 37 has 259 - 256 = 3. Red equals the index, so no
    // two entries are alike and a wrong index always shows as a wrong colour.
    std::vector<std::array<uint8_t, 3>> colours;
    for (int i = 0; i < 256; ++i)
        colours.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    return colours;
}

// Indices 16 to 239 only, so that every pixel is a one-byte literal and the stream fits.
Bytes SamplePixels(uint32_t w, uint32_t h, uint32_t seed) {
    // Rows run from the top, as in Pillow's dump, so the result can be compared with it directly.
    // The seed shifts the pattern to tell files apart: pixel (2, 1) with seed 2 is 16 + 6 + 5 + 2
    // = 29.
    Bytes p;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) p.push_back(static_cast<uint8_t>(16 + (x * 3 + y * 5 + seed) % 224));
    return p;
}

// The form is eight characters because the tag of the first chunk follows the RIFF form type
// directly; the tests pass "KVZ fmt " for the other variant. Width and height are narrowed to 16
// bits, so neither may exceed 65535.
Bytes SampleKvx(uint32_t w, uint32_t h, uint32_t seed = 0, const char* form = "KVX fmt ") {
    return KvxBuilder{}
        .Form(form)
        .PaletteEntries(SamplePalette())
        .Bitmap(static_cast<uint16_t>(w), static_cast<uint16_t>(h), LiteralStream(SamplePixels(w, h, seed)))
        .Build();
}

// A 24-bit picture written with the library's BMP writer; colour(x, y) with y = 0 the top row.
void Write24(const std::string& path, uint16_t w, uint16_t h, const std::function<uint32_t(uint32_t, uint32_t)>& colour) {
    // ASSERT_EQ at the end needs a void function and leaves only this helper, so the calling test
    // goes on after a failed write and then fails on the missing file.
    TestImage image(w, h, 24);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // With h = 3, buffer row 0 asks for y = 2, the bottom line, and buffer row 2 for y =
            // 0.
            const uint32_t c = colour(x, h - 1 - y);  // buffer rows run bottom-up
            uint8_t* p = image.row(y) + x * 3;
            // The buffer holds blue, green, red, so the low byte of 0xRRGGBB goes first.
            p[0] = static_cast<uint8_t>(c);
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = static_cast<uint8_t>(c >> 16);
        }
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), ESCGP_FOURCC('O', 'S', '1', '3')), 0u);
}

// Compares a written file with SamplePixels and SamplePalette through Pillow. The size and the
// seed must be those the source was made with. A failed ASSERT ends this helper, not the test that
// called it.
void ExpectSamplePicture(const std::string& path, uint32_t w, uint32_t h, uint32_t seed = 0) {
    std::string errors;
    const DumpedImage d = DumpWithPillow(path, &errors);
    // The mode comes first: in "P" each byte of pixels is a palette index, while in "RGB" three
    // bytes make a pixel and the comparisons below would mean nothing.
    ASSERT_EQ(d.mode, "P") << path << ": " << errors;
    ASSERT_EQ(d.width, w);
    ASSERT_EQ(d.height, h);
    EXPECT_EQ(d.pixels, SamplePixels(w, h, seed)) << path << ": indices differ";
    // Every entry the pixels use (writers may leave out unused entries at the end).
    const auto palette = SamplePalette();
    // The dumped palette has three bytes per entry in the order red, green, blue, so entry 26
    // starts at byte 78.
    for (const uint8_t i : d.pixels)
        for (size_t c = 0; c < 3; ++c)
            ASSERT_EQ(d.palette[i * 3u + c], palette[i][c]) << path << ": palette entry " << int{i};
}

// ---- help and usage ------------------------------------------------------------------------

TEST(KvxtoolHelp, EveryCommandShowsItsUsageWithAnExample) {
    std::vector<std::string> commands{"info", "convert", "batch", "thumbnail"};
    for (const char* c : {"crop", "to24", "recolor", "composite", "fractal", "text", "fontgen"}) commands.push_back(c);
    for (const std::string& c : commands) {
        const ProcessResult r = Tool({c, "--help"});
        EXPECT_EQ(r.exitCode, 0) << c;
        EXPECT_NE(r.output.find("Usage: kvxtool " + c), std::string::npos) << r.output;
        // The line end and the two blanks in front tell an indented example from the "Usage:"
        // line, which names the command as well.
        EXPECT_NE(r.output.find("\n  kvxtool " + c + " "), std::string::npos) << c << " has no example:\n" << r.output;
    }
    const ProcessResult top = Tool({"--help"});
    EXPECT_EQ(top.exitCode, 0);
    // The blanks on both sides keep a short name such as "text" from being found inside another
    // word.
    for (const std::string& c : commands) EXPECT_NE(top.output.find("  " + c + " "), std::string::npos) << c;
}

TEST(KvxtoolHelp, WrongCommandLinesEndWithOneLineAndExit2) {
    // None of the files named here exist. A program that looked for them before checking the whole
    // command line would end with 1 instead of 2, so the quality of 101, for one, has to be
    // refused before "a" is opened.
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"}, {"convert", "only-one"}, {"info", "--bogus", "x"},
        {"--max-pixels", "lots", "info", "x"}, {"convert", "a", "b.jpg", "--quality", "101"}};
    for (const auto& args : cases) {
        const ProcessResult r = Tool(args);
        EXPECT_EQ(r.exitCode, 2) << DescribeRun(r);
        EXPECT_EQ(LineCount(r.errors), 1u) << r.errors;
        EXPECT_EQ(r.errors.rfind("kvxtool: ", 0), 0u) << r.errors;
    }
}

// ---- info ----------------------------------------------------------------------------------

TEST(KvxtoolInfo, ShowsTheContainerAndDecodesCleanly) {
    TempDir dir;
    WriteFile(dir / "a.kvz", SampleKvx(5, 3, 0, "KVZ fmt "));
    const ProcessResult r = Tool({"info", dir / "a.kvz"});
    ASSERT_EQ(r.exitCode, 0) << DescribeRun(r);
    // The numbers follow from the sample: 5 x 3 pixels hold 15 different indices, each stored as a
    // literal of one byte, so the stream has 15 bytes and the ratio is 1.00. A change to
    // SamplePixels or to the builder's layout changes them.
    for (const char* want : {"format       KVZ", "size         5 x 3", "depth        8 bits per pixel",
                             "colours      15 used", "form         \"KVZ fmt \"", "\"fmt \"  12 ",
                             "\"pal \"  20 ", "\"bmp \"  832 ", "stream       15 bytes at offset 864",
                             "compression  1.00 : 1", "frames       1", "alpha        no",
                             "status       valid: complete"})
        EXPECT_NE(r.output.find(want), std::string::npos) << "missing \"" << want << "\" in\n" << r.output;
    EXPECT_EQ(r.errors, "");
}

TEST(KvxtoolInfo, JsonForScripts) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(6, 4));
    Bytes broken = SampleKvx(6, 4);
    // Takes 10 of the 24 stream bytes away: the headers stay whole, so the file is still described
    // but no longer valid.
    broken.resize(broken.size() - 10);
    WriteFile(dir / "b.kvx", broken);
    // One good, one damaged and one missing file in a single call: the report must still hold an
    // entry for each, in the order given, while the two bad ones each add a line to standard error
    // and turn the exit code to 1.
    const ProcessResult r = Tool({"info", "--json", dir / "a.kvx", dir / "b.kvx", dir / "missing.kvx"});
    EXPECT_EQ(r.exitCode, 1) << DescribeRun(r);
    EXPECT_EQ(LineCount(r.errors), 2u) << r.errors;
    WriteFile(dir / "report.json", Bytes(r.output.begin(), r.output.end()));
    // Read back with an independent JSON parser.
    const ProcessResult check = RunProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys; d=json.load(open(sys.argv[1])); a,b,c=d;"
         "k=a['kvx']; print(a['width'],a['height'],a['bitsPerPixel'],a['coloursUsed'],a['valid'],"
         "[x['tag'] for x in k['chunks']],[x['offset'] for x in k['chunks']],k['streamLength'],"
         "k['riffSize'],b['valid'],len(b['problems'])>0,c['format'] is None and c['reason'] is not None)",
         dir / "report.json"});
    ASSERT_EQ(check.exitCode, 0) << check.errors << r.output;
    Bytes used = SamplePixels(6, 4, 0);
    // std::unique only drops equal neighbours, so the indices are sorted first. Of the 24 pixels,
    // (5, 0) and (0, 3) share index 31, which leaves 23 colours.
    std::sort(used.begin(), used.end());
    const auto distinct = std::unique(used.begin(), used.end()) - used.begin();
    // The RIFF size leaves out the tag and the size field themselves, so it is 8 less than the
    // length of the file.
    EXPECT_EQ(check.output,
              "6 4 8 " + std::to_string(distinct) + " True ['fmt ', 'pal ', 'bmp '] [12, 20, 832] 24 " +
                  std::to_string(SampleKvx(6, 4).size() - 8) + " False True True\n");
}

TEST(KvxtoolInfo, BrokenAndForeignFilesAreNamedWithTheirReason) {
    TempDir dir;
    Bytes cut = SampleKvx(16, 16);
    // The stream has 256 bytes, so the cut falls inside it and leaves the headers intact; the
    // reason must speak of the missing data, not of an unknown format.
    cut.resize(cut.size() - 100);
    WriteFile(dir / "cut.kvx", cut);
    WriteFile(dir / "zero.kvx", KvxBuilder{}.RiffSize(0).Bitmap(1, 1, {32}).Build());
    WriteFile(dir / "notes.txt", Bytes{'h', 'i', '\n'});
    ExpectErrorLine(Tool({"info", dir / "cut.kvx"}), "cut.kvx", "runs past the end of the file");
    ExpectErrorLine(Tool({"info", dir / "zero.kvx"}), "zero.kvx", "RIFF size is 0");
    // A file that is there but holds no picture gets a different reason from one that is missing,
    // and a folder gets a third; info takes single files, while batch takes folders.
    ExpectErrorLine(Tool({"info", dir / "notes.txt"}), "notes.txt", "not a picture");
    ExpectErrorLine(Tool({"info", dir / "none.kvx"}), "none.kvx", "no such file");
    ExpectErrorLine(Tool({"info", dir.path().string()}), dir.path().string(), "folder");
}

TEST(KvxtoolInfo, ReadsOtherFormatsThroughTheLibrary) {
    TempDir dir;
    // y changes the blue byte alone and stays below 3, so it never carries into green: 7 columns
    // times 3 rows give the 21 colours expected below.
    Write24(dir / "rgb.bmp", 7, 3, [](uint32_t x, uint32_t y) { return x * 0x101010u + y; });
    const ProcessResult r = Tool({"info", dir / "rgb.bmp"});
    ASSERT_EQ(r.exitCode, 0) << DescribeRun(r);
    EXPECT_NE(r.output.find("format       BMP"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("size         7 x 3"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("depth        24 bits per pixel"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("colours      21 used"), std::string::npos) << r.output;
}

// ---- hostile sizes -------------------------------------------------------------------------

// A file of a few dozen bytes that claims 65535 x 65535 pixels.
Bytes HostileKvx() { return KvxBuilder{}.Bitmap(65535, 65535, {0, 0, 7, 15}).Build(); }

// Outside the sanitizer build the program runs with 1 GiB of address space, so that a
// refusal after allocating would show as a crash instead of a pass.
std::vector<std::string> Limited(std::vector<std::string> args) {
#if ESCGP_SANITIZED_BUILD
    // The program's path is not put in front here, unlike in the other branch, so the caller has
    // to add it.
    return args;
#else
    // prlimit sets the limit on itself and then runs what follows, so the limit comes first, then
    // the program, then its arguments. 1073741824 bytes are 1 GiB.
    args.insert(args.begin(), {"prlimit", "--as=1073741824", KVXTOOL_PATH});
    return args;
#endif
}

TEST(KvxtoolLimits, HostileSizesAreRefusedBeforeAllocating) {
    TempDir dir;
    WriteFile(dir / "huge.kvx", HostileKvx());
    const std::string huge = dir / "huge.kvx";
    // At one byte per pixel 65535 x 65535 needs almost 4 GiB, four times the address space
    // allowed. Each command that decodes is tried, so none can skip the check of the size.
    const std::vector<std::vector<std::string>> commands = {
        {"info", huge}, {"convert", huge, dir / "out.bmp"}, {"thumbnail", huge, dir / "t.png"},
        {"batch", "--out", dir / "out", huge}};
    for (const auto& args : commands) {
        std::vector<std::string> argv = Limited(args);
#if ESCGP_SANITIZED_BUILD
        // Completes the command line for the build in which Limited returns the arguments alone.
        argv.insert(argv.begin(), KVXTOOL_PATH);
#endif
        const ProcessResult r = RunProcess(argv);
        EXPECT_EQ(r.exitCode, 1) << args[0] << ": " << DescribeRun(r);
        EXPECT_NE(r.errors.find("huge.kvx"), std::string::npos) << r.errors;
        EXPECT_NE(r.errors.find("larger than"), std::string::npos) << args[0] << ": " << r.errors;
    }
    // The refusal has to leave nothing behind, not even an empty file.
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
    EXPECT_FALSE(fs::exists(dir / "t.png"));
}

TEST(KvxtoolLimits, MaxPixelsTakesACountOrASize) {
    TempDir dir;
    // 15 pixels: 14 is one too few, 3x4 allows 12, and 5x3 is met exactly and must pass, so the
    // limit itself is still allowed.
    WriteFile(dir / "a.kvx", SampleKvx(5, 3));
    ExpectErrorLine(Tool({"--max-pixels", "14", "convert", dir / "a.kvx", dir / "a.bmp"}), "a.kvx", "larger than");
    // The option is taken on either side of the command's name: before it in the line above, after
    // it here.
    ExpectErrorLine(Tool({"convert", "--max-pixels", "3x4", dir / "a.kvx", dir / "a.bmp"}), "a.kvx", "larger than");
    const ProcessResult ok = Tool({"convert", "--max-pixels", "5x3", dir / "a.kvx", dir / "a.bmp"});
    EXPECT_EQ(ok.exitCode, 0) << DescribeRun(ok);
}

// ---- convert -------------------------------------------------------------------------------

TEST(KvxtoolConvert, PalettisedPicturesKeepPaletteAndIndices) {
    TempDir dir;
    // A width of 13 is no multiple of 4, so BMP rows carry three bytes of padding, which a writer
    // or reader that ignores them would take for pixels.
    WriteFile(dir / "a.kvx", SampleKvx(13, 7, 3));
    // The capitals in "a.PNG" check that the case of the extension does not matter to the choice
    // of format.
    for (const char* name : {"a.bmp", "a.PNG", "a.gif"}) {
        const ProcessResult r = Tool({"convert", dir / "a.kvx", dir / name});
        ASSERT_EQ(r.exitCode, 0) << name << ": " << DescribeRun(r);
        EXPECT_EQ(r.errors, "");
        ExpectSamplePicture(dir / name, 13, 7, 3);
    }
}

TEST(KvxtoolConvert, KvxAndKvzRoundTripInBothEncoderModes) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(9, 5, 1));
    // The second pass writes over the files of the first and still expects success: unlike batch,
    // convert replaces an existing destination without being asked to.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--optimal"}}) {
        std::vector<std::string> args{"convert", dir / "a.kvx", dir / "b.kvz"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = Tool(args);
        ASSERT_EQ(r.exitCode, 0) << DescribeRun(r);
        const Bytes kvz = ReadFile(dir / "b.kvz");
        ASSERT_GE(kvz.size(), 16u);
        // Bytes 0 to 3 are the RIFF tag and 4 to 7 the size; the form starts at 8. The .kvz
        // extension alone has to choose it, as the source was a KVX file.
        EXPECT_EQ(std::string(kvz.begin() + 8, kvz.begin() + 16), "KVZ fmt ");
        ASSERT_EQ(Tool({"convert", dir / "b.kvz", dir / "b.bmp"}).exitCode, 0);
        // The file goes through BMP so that Pillow can compare it with the sample; a loss in
        // either direction would show in the indices or the palette.
        ExpectSamplePicture(dir / "b.bmp", 9, 5, 1);
        EXPECT_EQ(Tool({"info", dir / "b.kvz"}).exitCode, 0) << "the written file does not decode cleanly";
    }
}

TEST(KvxtoolConvert, FewColoursGoToGifExactly) {
    TempDir dir;
    // Only five different sums modulo 5, so the 24-bit picture fits a palette without any colour
    // being changed, and the comparison below can be exact.
    Write24(dir / "few.bmp", 20, 10, [](uint32_t x, uint32_t y) { return ((x + y) % 5) * 0x203040u; });
    ASSERT_EQ(Tool({"convert", dir / "few.bmp", dir / "few.gif"}).exitCode, 0);
    ASSERT_EQ(Tool({"convert", dir / "few.gif", dir / "back.png"}).exitCode, 0);
    const DumpedImage a = DumpWithPillow(dir / "few.gif");
    ASSERT_EQ(a.mode, "P");
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 20; ++x) {
            const uint32_t want = ((x + y) % 5) * 0x203040u;
            // An index leads to three palette bytes in the order red, green, blue, which are put
            // together again as 0xRRGGBB for the comparison.
            const uint8_t* e = &a.palette[a.pixels[y * 20 + x] * 3u];
            ASSERT_EQ(uint32_t{e[0]} << 16 | uint32_t{e[1]} << 8 | e[2], want) << x << "," << y;
        }
}

// Measures in decibels how close a palettised picture is to the function that painted its source;
// higher is closer. The dump must be of mode "P", since each pixel is looked up in the palette.
double Psnr(const DumpedImage& quantised, const std::function<uint32_t(uint32_t, uint32_t)>& colour) {
    double squared = 0;
    for (uint32_t y = 0; y < quantised.height; ++y)
        for (uint32_t x = 0; x < quantised.width; ++x) {
            const uint8_t* e = &quantised.palette[quantised.pixels[y * quantised.width + x] * 3u];
            const uint32_t c = colour(x, y);
            for (int k = 0; k < 3; ++k) {
                // k = 0, 1, 2 shifts by 16, 8 and 0 bits, which picks red, green and blue in the
                // order of the palette bytes.
                const double d = double(e[k]) - double((c >> (16 - 8 * k)) & 0xFF);
                squared += d * d;
            }
        }
    const double mse = squared / (quantised.width * quantised.height * 3.0);
    // An exact copy has an error of 0, which would divide by zero; the floor of 1e-9 gives a large
    // finite value instead.
    return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
}

TEST(KvxtoolConvert, ManyColoursAreQuantisedForGifAndKvxNeverRefused) {
    TempDir dir;
    // Column and row alone make 64 * 64 = 4096 different colours. All three channels end at 252,
    // so none spills into the next.
    const auto colour = [](uint32_t x, uint32_t y) { return (x * 4) << 16 | (y * 4) << 8 | ((x + y) * 2); };
    Write24(dir / "many.bmp", 64, 64, colour);
    ASSERT_EQ(Tool({"convert", dir / "many.bmp", dir / "d.gif"}).exitCode, 0);
    ASSERT_EQ(Tool({"convert", dir / "many.bmp", dir / "n.gif", "--no-dither"}).exitCode, 0);
    ASSERT_EQ(Tool({"convert", dir / "many.bmp", dir / "m.kvx"}).exitCode, 0);
    // The KVX result is measured through PNG, which takes over palette and indices unchanged, so
    // the figure is that of the KVX file.
    ASSERT_EQ(Tool({"convert", dir / "m.kvx", dir / "m.png"}).exitCode, 0);
    const DumpedImage dithered = DumpWithPillow(dir / "d.gif");
    const DumpedImage plain = DumpWithPillow(dir / "n.gif");
    const DumpedImage kvx = DumpWithPillow(dir / "m.png");
    for (const DumpedImage* d : {&dithered, &plain, &kvx}) {
        ASSERT_EQ(d->mode, "P");
        // 30 dB allows a mean squared error of 65025 / 1000 = 65, about 8 levels per channel.
        EXPECT_GT(Psnr(*d, colour), 30.0);
    }
    EXPECT_NE(dithered.pixels, plain.pixels) << "--no-dither changed nothing";
}

TEST(KvxtoolConvert, JpegQualityIsPassedOn) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(64, 64));
    ASSERT_EQ(Tool({"convert", dir / "a.kvx", dir / "low.jpg", "--quality", "10"}).exitCode, 0);
    ASSERT_EQ(Tool({"convert", dir / "a.kvx", dir / "high.jpg", "--quality", "98"}).exitCode, 0);
    // Asking for more than a factor of two makes sure that the quality reaches the encoder; a
    // setting that was dropped would give two files of the same size.
    EXPECT_LT(ReadFile(dir / "low.jpg").size() * 2, ReadFile(dir / "high.jpg").size());
    EXPECT_EQ(DumpWithPillow(dir / "low.jpg").width, 64u);
}

TEST(KvxtoolConvert, ErrorsNameTheFileAndTheReason) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(4, 4));
    WriteFile(dir / "text.kvx", Bytes{'n', 'o', 'p', 'e'});
    // The message has to name the file at fault: the destination for an unknown extension or a
    // missing folder, the source when it cannot be read.
    ExpectErrorLine(Tool({"convert", dir / "a.kvx", dir / "a.xyz"}), "a.xyz", "no format kvxtool writes");
    ExpectErrorLine(Tool({"convert", dir / "gone.kvx", dir / "a.bmp"}), "gone.kvx", "no such file");
    ExpectErrorLine(Tool({"convert", dir / "text.kvx", dir / "a.bmp"}), "text.kvx", "not a picture");
    ExpectErrorLine(Tool({"convert", dir / "a.kvx", dir / "no/such/folder/a.bmp"}), "a.bmp", "folder");
    // A failed conversion leaves an existing destination as it was.
    WriteFile(dir / "keep.bmp", Bytes{1, 2, 3});
    // The destination exists before the run and the source cannot be decoded, so the three bytes
    // survive only if nothing is written before decoding has succeeded.
    EXPECT_NE(Tool({"convert", dir / "text.kvx", dir / "keep.bmp"}).exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "keep.bmp"), (Bytes{1, 2, 3}));
}

// ---- batch ---------------------------------------------------------------------------------

struct Archive {
    // A folder tree for the batch tests: four good pictures on three levels, one damaged file and
    // one that is no picture by name. The member comes first because the constructor fills it, and
    // the tree lives as long as the Archive.
    TempDir dir;
    Archive() {
        fs::create_directories(dir.path() / "in/sub/deep");
        WriteFile(dir / "in/a.kvx", SampleKvx(8, 8, 1));
        WriteFile(dir / "in/b.KVZ", SampleKvx(9, 3, 2, "KVZ fmt "));
        WriteFile(dir / "in/sub/c.kvx", SampleKvx(5, 5, 3));
        WriteFile(dir / "in/sub/deep/d.kvx", SampleKvx(3, 7, 4));
        // The name says picture but the data ends within the RIFF size field, so batch picks the
        // file up and then fails on it.
        WriteFile(dir / "in/broken.kvx", Bytes{'R', 'I', 'F', 'F', 0, 0});
        WriteFile(dir / "in/readme.txt", Bytes{'x'});
    }
    // Lets tests write a / "out" for a path inside the tree; / binds tighter than +, so the texts
    // put together from such paths need no brackets.
    std::string operator/(const std::string& name) const { return dir / name; }
};

TEST(KvxtoolBatch, ConvertsFoldersKeepingTheirStructureAndSummarisesFailures) {
    Archive a;
    const ProcessResult r = Tool({"batch", "--to", "png", "--out", a / "out", "-r", "-j", "2", a / "in"});
    // One failure sets the exit code to 1, yet the other four files must still be converted,
    // whichever thread met the broken one.
    EXPECT_EQ(r.exitCode, 1) << DescribeRun(r);
    ExpectSamplePicture(a / "out/a.png", 8, 8, 1);
    ExpectSamplePicture(a / "out/b.png", 9, 3, 2);
    ExpectSamplePicture(a / "out/sub/c.png", 5, 5, 3);
    ExpectSamplePicture(a / "out/sub/deep/d.png", 3, 7, 4);
    EXPECT_FALSE(fs::exists(a / "out/broken.png"));
    EXPECT_FALSE(fs::exists(a / "out/readme.png")) << "files that are not pictures by name are left out";
    // Plain lines when standard output is not a terminal; the failures on standard error.
    EXPECT_NE(r.output.find(a / "in/sub/c.kvx" + " -> " + a / "out/sub/c.png" + "\n"), std::string::npos) << r.output;
    // Five files were taken up. The text file counts neither as converted nor as failed.
    EXPECT_NE(r.output.find("4 converted, 1 failed"), std::string::npos) << r.output;
    EXPECT_NE(r.errors.find("Failed (1):\n  " + a / "in/broken.kvx" + ": "), std::string::npos) << r.errors;
}

TEST(KvxtoolBatch, WithoutRecursionOnlyTheFolderItself) {
    Archive a;
    // Without the damaged file the run can end with 0, so any other code points to a real failure.
    fs::remove(a / "in/broken.kvx");
    const ProcessResult r = Tool({"batch", "--to", "bmp", "--out", a / "out", a / "in"});
    EXPECT_EQ(r.exitCode, 0) << DescribeRun(r);
    EXPECT_TRUE(fs::exists(a / "out/a.bmp"));
    EXPECT_TRUE(fs::exists(a / "out/b.bmp"));
    // Not even the empty folder may appear when its contents are left out.
    EXPECT_FALSE(fs::exists(a / "out/sub"));
    EXPECT_NE(r.output.find("2 converted, 0 failed"), std::string::npos) << r.output;
}

TEST(KvxtoolBatch, NeverOverwritesWithoutForce) {
    Archive a;
    fs::remove(a / "in/broken.kvx");
    // No --to is given: the results are expected as PNG, the default.
    ASSERT_EQ(Tool({"batch", "-r", "--out", a / "out", a / "in"}).exitCode, 0);
    // Three bytes that no converter would write serve as a mark: they show whether the file was
    // touched. Being no picture does not matter, since a result is skipped because it exists, not
    // for what it holds.
    WriteFile(a / "out/a.png", Bytes{7, 7, 7});
    // Existing results are skipped and counted, not failures: the run can be repeated.
    const ProcessResult again = Tool({"batch", "-r", "--out", a / "out", a / "in"});
    EXPECT_EQ(again.exitCode, 0) << DescribeRun(again);
    EXPECT_EQ(ReadFile(a / "out/a.png"), (Bytes{7, 7, 7}));
    EXPECT_NE(again.output.find("0 converted, 4 skipped"), std::string::npos) << again.output;
    EXPECT_EQ(again.errors, "");
    const ProcessResult forced = Tool({"batch", "-r", "--force", "--out", a / "out", a / "in"});
    EXPECT_EQ(forced.exitCode, 0) << DescribeRun(forced);
    // With --force the mark must be gone and the converted picture in its place.
    ExpectSamplePicture(a / "out/a.png", 8, 8, 1);
}

TEST(KvxtoolBatch, ResultsBesideTheSourcesAndCollisionsReported) {
    TempDir dir;
    WriteFile(dir / "x.kvx", SampleKvx(4, 4, 1));
    WriteFile(dir / "x.kvz", SampleKvx(4, 4, 2, "KVZ fmt "));
    // The dot and the capitals are accepted, and the capitals are kept in the name x.GIF. Without
    // --out the results go beside their sources, so x.kvx and x.kvz both aim at the same file.
    const ProcessResult r = Tool({"batch", "--to", ".GIF", dir / "x.kvx", dir / "x.kvz", dir / "missing.kvx"});
    EXPECT_EQ(r.exitCode, 1) << DescribeRun(r);
    // Seed 1 belongs to x.kvx: the first source keeps the name and the second is reported instead
    // of replacing it.
    ExpectSamplePicture(dir / "x.GIF", 4, 4, 1);
    EXPECT_NE(r.errors.find(dir / "x.kvz" + ": converts to"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(dir / "missing.kvx" + ": no such file or folder"), std::string::npos) << r.errors;
}

TEST(KvxtoolBatch, OneThreadAndTwoGiveTheSameFiles) {
    Archive a;
    // The damaged file is still in the tree, so both runs are expected to end with 1; what matters
    // is that the good files come out byte for byte alike.
    ASSERT_EQ(Tool({"batch", "-r", "-j", "1", "--to", "kvz", "--out", a / "one", a / "in"}).exitCode, 1);
    ASSERT_EQ(Tool({"batch", "-r", "-j", "2", "--to", "kvz", "--out", a / "two", a / "in"}).exitCode, 1);
    for (const char* f : {"a.kvz", "b.kvz", "sub/c.kvz", "sub/deep/d.kvz"})
        EXPECT_EQ(ReadFile(a / (std::string{"one/"} + f)), ReadFile(a / (std::string{"two/"} + f))) << f;
}

TEST(KvxtoolBatch, UnknownTargetFormatIsAUsageError) {
    TempDir dir;
    // The folder exists and is empty, so the code 2 can only come from the target format, checked
    // before there is any work to do.
    const ProcessResult r = Tool({"batch", "--to", "doc", dir.path().string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.errors.find("names no format"), std::string::npos) << r.errors;
}

// ---- thumbnail -----------------------------------------------------------------------------

TEST(KvxtoolThumbnail, AveragesDownToTheSize) {
    TempDir dir;
    // A one-pixel checkerboard of black (index 16) and white (index 17).
    std::vector<std::array<uint8_t, 3>> palette(256, {0, 0, 0});
    // All other entries stay black, so a wrong index can only darken the result.
    palette[17] = {255, 255, 255};
    Bytes pixels;
    for (uint32_t y = 0; y < 100; ++y)
        for (uint32_t x = 0; x < 200; ++x) pixels.push_back(static_cast<uint8_t>(16 + (x + y) % 2));
    WriteFile(dir / "c.kvx", KvxBuilder{}.PaletteEntries(palette).Bitmap(200, 100, LiteralStream(pixels)).Build());
    // The extension .thumb belongs to no format, which convert would refuse; thumbnail writes PNG
    // whatever the name. 200 x 100 in a box of 100 becomes 100 x 50.
    const ProcessResult r = Tool({"thumbnail", dir / "c.kvx", dir / "c.thumb", "--size", "100"});
    ASSERT_EQ(r.exitCode, 0) << DescribeRun(r);
    const Bytes file = ReadFile(dir / "c.thumb");
    ASSERT_GE(file.size(), 8u);
    // A PNG file starts with one byte that is not text, followed by these three letters.
    EXPECT_EQ(Bytes(file.begin() + 1, file.begin() + 4), (Bytes{'P', 'N', 'G'})) << "always PNG";
    const DumpedImage d = DumpWithPillow(dir / "c.thumb");
    ASSERT_EQ(d.mode, "RGB");
    ASSERT_EQ(d.width, 100u);
    ASSERT_EQ(d.height, 50u);
    // Every channel averages (0 + 255 + 255 + 0) / 4 = 127.5, rounded to 128. Picking single
    // pixels instead of averaging would give 0 or 255.
    EXPECT_TRUE(std::all_of(d.pixels.begin(), d.pixels.end(), [](uint8_t v) { return v == 128; }))
        << "each 2 x 2 block is half black, half white";
}

TEST(KvxtoolThumbnail, SmallPicturesKeepTheirSize) {
    TempDir dir;
    WriteFile(dir / "s.kvx", SampleKvx(30, 20));
    // The box is larger than the picture, which is left at its size instead of being enlarged.
    ASSERT_EQ(Tool({"thumbnail", dir / "s.kvx", dir / "s.png", "--size", "256"}).exitCode, 0);
    const DumpedImage d = DumpWithPillow(dir / "s.png");
    EXPECT_EQ(d.width, 30u);
    EXPECT_EQ(d.height, 20u);
    ExpectErrorLine(Tool({"thumbnail", dir / "none.kvx", dir / "n.png"}), "none.kvx", "no such file");
}

// ---- the toolkit's commands ----------------------------------------------------------------

uint32_t RgbAt(const DumpedImage& d, uint32_t x, uint32_t y) {
    // Reads three bytes per pixel, so it fits dumps of mode "RGB" only; a palettised dump has one
    // byte per pixel and would be read at the wrong place and past its end.
    const uint8_t* p = &d.pixels[(y * d.width + x) * 3u];
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

TEST(KvxtoolToolkit, CropTakesARectangleFromTheTopLeft) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(10, 8, 2));
    // The rectangle is given as left, top, width, height: columns 2 to 5 of rows 1 to 3.
    const ProcessResult r = Tool({"crop", dir / "a.kvx", dir / "c.bmp", "--rect", "2,1,4,3"});
    ASSERT_EQ(r.exitCode, 0) << DescribeRun(r);
    EXPECT_EQ(r.output, "") << "the library's crop lines are not kvxtool's output";
    const DumpedImage d = DumpWithPillow(dir / "c.bmp");
    ASSERT_EQ(d.mode, "P");
    ASSERT_EQ(d.width, 4u);
    ASSERT_EQ(d.height, 3u);
    // The source rows are 10 wide, so pixel (0, 0) of the result is element 1 * 10 + 2 = 12 of
    // this array.
    const Bytes all = SamplePixels(10, 8, 2);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(d.pixels[y * 4 + x], all[(y + 1) * 10 + x + 2]) << x << "," << y;
    // Clipped to the picture; wholly outside is an error.
    ASSERT_EQ(Tool({"crop", dir / "a.kvx", dir / "edge.bmp", "--rect", "8,6,5,5"}).exitCode, 0);
    // From column 8 only 10 - 8 = 2 of the 5 columns asked for exist.
    EXPECT_EQ(DumpWithPillow(dir / "edge.bmp").width, 2u);
    ExpectErrorLine(Tool({"crop", dir / "a.kvx", dir / "x.bmp", "--rect", "20,20,2,2"}), "a.kvx", "outside the picture");
    // A width of 0 is wrong whatever the picture, hence a usage error, while a rectangle outside
    // it can only be found out once the size is known.
    EXPECT_EQ(Tool({"crop", dir / "a.kvx", dir / "x.bmp", "--rect", "1,1,0,2"}).exitCode, 2);
}

TEST(KvxtoolToolkit, To24ExpandsThroughThePalette) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(6, 5, 1));
    ASSERT_EQ(Tool({"to24", dir / "a.kvx", dir / "t.bmp"}).exitCode, 0);
    const DumpedImage d = DumpWithPillow(dir / "t.bmp");
    ASSERT_EQ(d.mode, "RGB");
    const Bytes indices = SamplePixels(6, 5, 1);
    const auto palette = SamplePalette();
    // 30 is 6 x 5; remainder and quotient by 6 turn the running number into column and row.
    for (uint32_t i = 0; i < 30; ++i) {
        const auto& e = palette[indices[i]];
        EXPECT_EQ(RgbAt(d, i % 6, i / 6), uint32_t{e[0]} << 16 | uint32_t{e[1]} << 8 | e[2]) << i;
    }
}

TEST(KvxtoolToolkit, RecolorChangesAnEntryOrAGreyLevel) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(6, 5, 1));
    // Taking the index of the first pixel, 16 + 1 = 17, makes sure that the entry changed is one
    // the picture uses.
    const uint8_t index = SamplePixels(6, 5, 1)[0];
    ASSERT_EQ(Tool({"recolor", dir / "a.kvx", dir / "r.bmp", std::to_string(index), "ff8000"}).exitCode, 0);
    const DumpedImage d = DumpWithPillow(dir / "r.bmp");
    ASSERT_EQ(d.mode, "P");
    // Recolouring a palettised picture changes the palette entry alone, so each pixel that uses it
    // follows without being rewritten.
    EXPECT_EQ(d.pixels, SamplePixels(6, 5, 1)) << "indices stay";
    EXPECT_EQ((Bytes{d.palette[index * 3u], d.palette[index * 3u + 1], d.palette[index * 3u + 2]}), (Bytes{255, 128, 0}));

    // Odd columns are grey level 50 (0x32 in all three channels). Even ones are one higher in
    // blue, so they are not that grey and must be left alone.
    Write24(dir / "grey.bmp", 4, 1, [](uint32_t x, uint32_t) { return x % 2 ? 0x323232u : 0x323233u; });
    ASSERT_EQ(Tool({"recolor", dir / "grey.bmp", dir / "g.png", "50", "ff8010"}).exitCode, 0);
    const DumpedImage g = DumpWithPillow(dir / "g.png");
    ASSERT_EQ(g.mode, "RGB");
    EXPECT_EQ(RgbAt(g, 0, 0), 0x323233u);
    EXPECT_EQ(RgbAt(g, 1, 0), 0xFF8010u);
    // Levels and entries run from 0 to 255, so 256 is refused as a usage error.
    EXPECT_EQ(Tool({"recolor", dir / "grey.bmp", dir / "g.png", "256", "00ff00"}).exitCode, 2);
}

TEST(KvxtoolToolkit, CompositeWithKeyAndBlend) {
    TempDir dir;
    Write24(dir / "base.bmp", 12, 8, [](uint32_t, uint32_t) { return 0x0000C8u; });
    // A green frame (the key, give or take 2 in each channel) around a red centre.
    Write24(dir / "over.bmp", 4, 4, [](uint32_t x, uint32_t y) {
        // The border 0x12F005 is 2 away from the key 10f003 in red and blue and equal in green, so
        // it is left out only if the tolerance of 4 is applied; an exact comparison would copy it.
        return (x == 0 || y == 0 || x == 3 || y == 3) ? 0x12F005u : 0xC80000u;
    });
    ASSERT_EQ(Tool({"composite", dir / "base.bmp", dir / "over.bmp", dir / "k.png", "--at", "3,2", "--key", "10f003",
                    "--tolerance", "4"})
                  .exitCode,
              0);
    const DumpedImage k = DumpWithPillow(dir / "k.png");
    // With its corner at (3, 2) the overlay covers columns 3 to 6 and rows 2 to 5. Its red centre
    // lies at columns 4 to 5 and rows 3 to 4, and the border around it must show the base.
    EXPECT_EQ(RgbAt(k, 3, 2), 0x0000C8u) << "key colour left out";
    EXPECT_EQ(RgbAt(k, 4, 3), 0xC80000u) << "centre copied, top left corner at 3,2";
    EXPECT_EQ(RgbAt(k, 5, 4), 0xC80000u);
    EXPECT_EQ(RgbAt(k, 6, 5), 0x0000C8u);
    ASSERT_EQ(Tool({"composite", dir / "base.bmp", dir / "over.bmp", dir / "b.png", "--at", "0,0", "--blend"}).exitCode, 0);
    // Pixel (1, 1) is the centre's red over blue: 200 / 2 = 100 = 0x64 in both channels, and green
    // stays 0.
    EXPECT_EQ(RgbAt(DumpWithPillow(dir / "b.png"), 1, 1), 0x640064u) << "half and half";
    ExpectErrorLine(Tool({"composite", dir / "base.bmp", dir / "nope.bmp", dir / "x.png"}), "nope.bmp", "no such file");
}

TEST(KvxtoolToolkit, FractalPaintsANewPictureOrAnExistingOne) {
    TempDir dir;
    // The first call runs on defaults, the second asks for the Mandelbrot set; the two pictures
    // have to differ.
    ASSERT_EQ(Tool({"fractal", dir / "j.png", "--size", "64x48"}).exitCode, 0);
    ASSERT_EQ(Tool({"fractal", dir / "m.png", "--size", "64x48", "--mandelbrot", "--iterations", "30"}).exitCode, 0);
    const DumpedImage j = DumpWithPillow(dir / "j.png");
    const DumpedImage m = DumpWithPillow(dir / "m.png");
    ASSERT_EQ(j.width, 64u);
    ASSERT_EQ(j.height, 48u);
    EXPECT_NE(j.pixels, m.pixels);
    // Both checks together rule out a picture that was never painted and one painted over
    // entirely.
    EXPECT_TRUE(std::any_of(m.pixels.begin(), m.pixels.end(), [](uint8_t v) { return v != 0; }));
    EXPECT_TRUE(std::any_of(m.pixels.begin(), m.pixels.end(), [](uint8_t v) { return v == 0; }))
        << "points of the set stay black";
    WriteFile(dir / "a.kvx", SampleKvx(20, 10));
    // No --size is given: with --over the size comes from the existing picture, 20 wide.
    ASSERT_EQ(Tool({"fractal", dir / "o.bmp", "--over", dir / "a.kvx", "--window", "-2,1,-1,1", "--c", "0.3,0.5"}).exitCode, 0);
    EXPECT_EQ(DumpWithPillow(dir / "o.bmp").width, 20u);
    // 100 x 100 is 10000 pixels against a limit of 1000. There is no source to blame, so the
    // message names the output.
    ExpectErrorLine(Tool({"--max-pixels", "1000", "fractal", dir / "big.png", "--size", "100x100"}), "big.png", "larger than");
    // The window needs four numbers, as in the call above; two are a usage error.
    EXPECT_EQ(Tool({"fractal", dir / "x.png", "--window", "1,2"}).exitCode, 2);
}

TEST(KvxtoolToolkit, TextStampsTheBuiltInFont) {
    TempDir dir;
    Write24(dir / "black.bmp", 20, 16, [](uint32_t, uint32_t) { return 0u; });
    ASSERT_EQ(Tool({"text", dir / "black.bmp", dir / "t.png", "A", "--at", "1,1", "--color", "ffff00"}).exitCode, 0);
    const DumpedImage t = DumpWithPillow(dir / "t.png");
    // Capital A: its top row (glyph row 13) is bit 4 alone, its lowest line (row 0) empty.
    for (uint32_t x = 0; x < 20; ++x) EXPECT_EQ(RgbAt(t, x, 1), x == 5 ? 0xFFFF00u : 0u) << "top row, column " << x;
    for (uint32_t x = 0; x < 20; ++x) EXPECT_EQ(RgbAt(t, x, 14), 0u) << "lowest line, column " << x;
    EXPECT_EQ(RgbAt(t, 2, 13), 0xFFFF00u) << "row 1 of A is 130: bits 1 and 7";
    EXPECT_EQ(RgbAt(t, 8, 13), 0xFFFF00u);
    // Palettised pictures take the nearest palette entry and stay palettised.
    WriteFile(dir / "a.kvx", SampleKvx(16, 16));
    // The colour asked for is (26, 249, 182), which no entry holds exactly; entry 26 differs from
    // it by 20 in green alone.
    ASSERT_EQ(Tool({"text", dir / "a.kvx", dir / "p.bmp", "I", "--color", "1af9b6"}).exitCode, 0);
    const DumpedImage p = DumpWithPillow(dir / "p.bmp");
    ASSERT_EQ(p.mode, "P");
    EXPECT_TRUE(std::count(p.pixels.begin(), p.pixels.end(), 26) > 0) << "entry 26 is (26, 229, 182)";
}

TEST(KvxtoolToolkit, FontgenReadsBackTheBuiltInFont) {
    TempDir dir;
    // The order in which fontgen expects the characters: it labels each cell by its place, so a
    // character moved here would come out under another one's name.
    const std::string order =
        ",./ ;:]@[1234567890-^\\!\"#$%&'()=~|`{+*}<>?_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // 95 characters of 8 pixels each make 760, and one line of text is 14 high, so the picture
    // holds exactly one strip of glyphs.
    Write24(dir / "blank.bmp", 760, 14, [](uint32_t, uint32_t) { return 0u; });
    ASSERT_EQ(Tool({"text", dir / "blank.bmp", dir / "font.bmp", order}).exitCode, 0);
    const ProcessResult r = Tool({"fontgen", dir / "font.bmp"});
    ASSERT_EQ(r.exitCode, 0) << DescribeRun(r);
    EXPECT_EQ(r.output.rfind("CHAR szCodeCrop[257]={\n", 0), 0u) << r.output.substr(0, 200);
    EXPECT_NE(r.output.find("/* Inline alpha font (X,Y) */ 8,14,\n"), std::string::npos);
    // The comma is the first cell of the strip. Its rows are listed from the bottom up, so the
    // tail comes first and the empty upper part last.
    EXPECT_NE(r.output.find("/* , */ 0x08,0x10,0x18,0x18,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,\n"),
              std::string::npos);
    // The same glyph as in the text test: row 0 is empty, row 1 is 0x82 = 130 and row 13 is 0x10,
    // bit 4 alone. Finding it far along the strip shows that the cells do not drift.
    EXPECT_NE(r.output.find("/* A */ 0x00,0x82,0x82,0x82,0x7C,0x44,0x44,0x44,0x28,0x28,0x28,0x28,0x10,0x10,\n"),
              std::string::npos);
    ExpectErrorLine(Tool({"fontgen", dir / "none.bmp"}), "none.bmp", "no such file");
}


}  // namespace

// kvxtool's picture names and formats as users give them: "-" for standard input and
// output, "FORMAT:" prefixes, pipes and /dev/stdin, every extension the library reads
// accepted as an output too, and KVX output that never refuses an ordinary picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "escgp/formats.h"
#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "fixtures/kvx_builder.h"
#include "internal/owned.h"
#include "support/image_dump.h"
#include "support/test_files.h"

namespace {

using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;
using escgp::test::DumpedImage;
using escgp::test::DumpWithPillow;
using escgp::test::ProcessResult;
using escgp::test::ReadFile;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;
using Bytes = std::vector<uint8_t>;

ProcessResult Tool(const std::vector<std::string>& args) { return escgp::test::RunProgram(KVXTOOL_PATH, args); }

// Runs a shell line in dir with $KVXTOOL set to the program.
ProcessResult Shell(const std::string& line, const std::string& dir) {
    return RunProcess({"/bin/sh", "-c", "KVXTOOL='" KVXTOOL_PATH "'; " + line}, dir);
}

std::string Describe(const ProcessResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstderr: " + r.errors;
}

uint32_t Noise(uint32_t i) {
    uint32_t v = i * 2654435761u;
    v ^= v >> 15;
    return v * 2246822519u;
}

// Writes a picture with the library's BMP writer: 24-bit noise, or 8-bit with a 256-colour
// palette and every index used (random noise over the indices).
void WriteNoise(const std::string& path, uint16_t width, uint16_t height, uint16_t bits) {
    TestImage image(width, height, bits);
    for (uint32_t i = 0; i < 256; ++i)
        image.header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 5), static_cast<uint8_t>(i * 11), 0};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width * bits / 8u; ++x) image.row(y)[x] = static_cast<uint8_t>(Noise(y * 4099 + x) >> 24);
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), ESCGP_FORMAT_BMP), 0u);
}

// The picture in path as RGB triples, top row first, read by the library.
Bytes Rgb(const std::string& path) {
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpLoadImageFileLimited(path.c_str(), &header, 0));
    if (!pixels) return {};
    Bytes rgb;
    const uint64_t stride = EscGpRowStride(&header);
    for (uint32_t y = header.bmiHeader.cy; y-- > 0;)
        for (uint32_t x = 0; x < header.bmiHeader.cx; ++x) {
            const uint8_t* p = pixels.get() + stride * y;
            if (header.bmiHeader.cBitCount == 24) {
                rgb.insert(rgb.end(), {p[3 * x + 2], p[3 * x + 1], p[3 * x]});
            } else {
                const RGB2& c = header.bmiColors[p[x]];
                rgb.insert(rgb.end(), {c.bRed, c.bGreen, c.bBlue});
            }
        }
    return rgb;
}

// ---- KVX output ------------------------------------------------------------------------

// Random noise has almost as many colours as pixels; quantised for KVX it must still fit.
TEST(KvxtoolKvxColours, TrueColourNoiseConvertsInBothEncoderModes) {
    const TempDir dir;
    WriteNoise(dir / "noise.bmp", 96, 64, 24);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--optimal"}, {"--no-dither"}}) {
        std::vector<std::string> args{"convert", dir / "noise.bmp", dir / "noise.kvx"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = Tool(args);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
        ASSERT_EQ(Tool({"convert", dir / "noise.kvx", dir / "back.png"}).exitCode, 0);
        const DumpedImage d = DumpWithPillow(dir / "back.png");
        ASSERT_EQ(d.mode, "P");
        const std::set<uint8_t> used(d.pixels.begin(), d.pixels.end());
        EXPECT_LE(used.size(), 225u);
    }
}

// A palettised picture of 256 colours in noise does not fit; the error names the option,
// and the option merges the 31 least used colours, leaving the others exact.
TEST(KvxtoolKvxColours, PalettisedNoiseNeedsReduceColours) {
    const TempDir dir;
    WriteNoise(dir / "pal.bmp", 80, 60, 8);
    const ProcessResult refused = Tool({"convert", dir / "pal.bmp", dir / "pal.kvx"});
    EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
    EXPECT_NE(refused.errors.find("--reduce-colours"), std::string::npos) << refused.errors;
    EXPECT_FALSE(std::filesystem::exists(dir / "pal.kvx"));

    const ProcessResult reduced = Tool({"convert", dir / "pal.bmp", dir / "pal.kvx", "--reduce-colours"});
    ASSERT_EQ(reduced.exitCode, 0) << Describe(reduced);
    EXPECT_NE(reduced.errors.find("merged the 31 least used of 256 colours"), std::string::npos) << reduced.errors;
    const Bytes before = Rgb(dir / "pal.bmp"), after = Rgb(dir / "pal.kvx");
    ASSERT_EQ(before.size(), after.size());
    std::set<uint32_t> changed;
    for (size_t i = 0; i < before.size(); i += 3)
        if (!std::equal(before.begin() + i, before.begin() + i + 3, after.begin() + i))
            changed.insert(uint32_t{before[i]} << 16 | uint32_t{before[i + 1]} << 8 | before[i + 2]);
    EXPECT_LE(changed.size(), 31u) << "more colours changed than were merged";
    EXPECT_GT(changed.size(), 0u);
}

// ---- standard input and output, prefixes, pipes ------------------------------------------

struct PipeCase {
    const char* what;
    const char* line;    // run in the folder holding in.bmp (24-bit)
    const char* result;  // the file that must hold the picture afterwards
    FOURCC format;       // its format
};
const PipeCase kPipeCases[] = {
    {"standard input", "$KVXTOOL convert - out.png < in.bmp", "out.png", ESCGP_FORMAT_PNG},
    {"standard input with a prefix", "$KVXTOOL convert bmp:- out.png < in.bmp", "out.png", ESCGP_FORMAT_PNG},
    {"standard output", "$KVXTOOL convert in.bmp png:- > out.data", "out.data", ESCGP_FORMAT_PNG},
    {"a prefix names the format", "$KVXTOOL convert in.bmp kvx:out.bin", "out.bin", ESCGP_FORMAT_KVX},
    {"a pipe both ways", "cat in.bmp | $KVXTOOL convert - ppm:- | cat > out.ppm", "out.ppm", ESCGP_FORMAT_PNM},
    {"/dev/stdin", "cat in.bmp | $KVXTOOL convert /dev/stdin tiff:out.x", "out.x", ESCGP_FORMAT_TIFF},
    {"a toolkit command", "$KVXTOOL to24 - bmp:- < in.bmp > out.b", "out.b", ESCGP_FORMAT_BMP},
};

class KvxtoolPipes : public ::testing::TestWithParam<PipeCase> {};

TEST_P(KvxtoolPipes, CarryThePicture) {
    const PipeCase& c = GetParam();
    const TempDir dir;
    WriteNoise(dir / "in.bmp", 13, 7, 24);
    const ProcessResult r = Shell(c.line, dir.path().string());
    ASSERT_EQ(r.exitCode, 0) << c.what << ": " << Describe(r);
    MMFORMATINFO info{};
    ASSERT_EQ(EscGpMmioIdentifyFile((dir / c.result).c_str(), nullptr, &info, nullptr, 0, 0), 0);
    EXPECT_EQ(info.fccIOProc, c.format) << c.what;
    if (c.format != ESCGP_FORMAT_KVX) EXPECT_EQ(Rgb(dir / c.result), Rgb(dir / "in.bmp")) << c.what;
    else EXPECT_EQ(Rgb(dir / c.result).size(), 13u * 7 * 3) << c.what;
    // Nothing but the picture went to standard output, and no temporary file stayed.
    const ProcessResult left = Shell("ls", dir.path().string());
    EXPECT_EQ(left.output.find("kvxtool"), std::string::npos) << left.output;
}
INSTANTIATE_TEST_SUITE_P(Names, KvxtoolPipes, ::testing::ValuesIn(kPipeCases));

struct RefusedCase {
    const char* what;
    const char* line;
    const char* reason;
};
const RefusedCase kRefusedCases[] = {
    {"standard output without a format", "$KVXTOOL convert in.bmp - > out", "FORMAT:-"},
    {"a prefix the bytes contradict", "$KVXTOOL convert png:in.bmp out.png", "is a BMP picture, not PNG"},
    {"empty standard input", "$KVXTOOL convert - out.png < /dev/null", "kvxtool: -: "},
    {"info of empty standard input", "$KVXTOOL info - < /dev/null", "kvxtool: -: "},
    {"info of a prefix the bytes contradict", "$KVXTOOL info png:- < in.bmp", "is a BMP picture, not PNG"},
};

class KvxtoolPipesRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(KvxtoolPipesRefused, SayWhy) {
    const RefusedCase& c = GetParam();
    const TempDir dir;
    WriteNoise(dir / "in.bmp", 4, 4, 24);
    const ProcessResult r = Shell(c.line, dir.path().string());
    EXPECT_EQ(r.exitCode, 1) << c.what << ": " << Describe(r);
    EXPECT_NE(r.errors.find(c.reason), std::string::npos) << c.what << ": " << r.errors;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png")) << c.what;
}
INSTANTIATE_TEST_SUITE_P(Names, KvxtoolPipesRefused, ::testing::ValuesIn(kRefusedCases));

// ---- info reads standard input as every command does --------------------------------------

// `info` of a picture given as standard input, a pipe, /dev/stdin or with a prefix says
// exactly what `info` of the file says (standard output, standard error and exit code), but
// for the name it shows; and the copy it read from leaves nothing behind.
struct InfoInputCase {
    const char* what;
    const char* line;      // run in the folder holding in.kvx, in.bmp and cut.kvx
    const char* shown;     // the name the report gives the picture
    const char* file;      // the file the line reads
    const char* options;   // info's options in both runs
};
const InfoInputCase kInfoInputCases[] = {
    {"standard input", "$KVXTOOL info - < in.kvx", "-", "in.kvx", ""},
    {"standard input, JSON", "$KVXTOOL info --json - < in.kvx", "-", "in.kvx", "--json"},
    {"a pipe", "cat in.bmp | $KVXTOOL info -", "-", "in.bmp", ""},
    {"a pipe, JSON", "cat in.bmp | $KVXTOOL info --json -", "-", "in.bmp", "--json"},
    {"/dev/stdin", "cat in.kvx | $KVXTOOL info /dev/stdin", "/dev/stdin", "in.kvx", ""},
    {"a prefix", "$KVXTOOL info --json kvx:- < in.kvx", "kvx:-", "in.kvx", "--json"},
    {"an incomplete picture", "$KVXTOOL info - < cut.kvx", "-", "cut.kvx", ""},
    {"an incomplete picture, JSON", "$KVXTOOL info --json - < cut.kvx", "-", "cut.kvx", "--json"},
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

class KvxtoolInfoInput : public ::testing::TestWithParam<InfoInputCase> {};

TEST_P(KvxtoolInfoInput, SaysWhatInfoOfTheFileSays) {
    const InfoInputCase& c = GetParam();
    const TempDir dir;
    std::vector<std::array<uint8_t, 3>> colours;
    for (int i = 0; i < 256; ++i)
        colours.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    Bytes pixels;
    for (uint32_t i = 0; i < 40 * 30; ++i) pixels.push_back(static_cast<uint8_t>(16 + i % 200));
    const Bytes kvx = KvxBuilder{}.PaletteEntries(colours).Bitmap(40, 30, LiteralStream(pixels)).Build();
    WriteFile(dir / "in.kvx", kvx);
    WriteFile(dir / "cut.kvx", Bytes(kvx.begin(), kvx.begin() + static_cast<std::ptrdiff_t>(kvx.size() / 2)));
    WriteNoise(dir / "in.bmp", 13, 7, 24);

    const std::string options = *c.options ? std::string{c.options} + " " : "";
    const ProcessResult want = Shell("$KVXTOOL info " + options + c.file, dir.path().string());
    const ProcessResult have = Shell("TMPDIR=. " + std::string{c.line}, dir.path().string());
    EXPECT_EQ(have.exitCode, want.exitCode) << c.what << ": " << Describe(have);
    EXPECT_EQ(have.output, Replaced(want.output, c.file, c.shown)) << c.what;
    EXPECT_EQ(have.errors, Replaced(want.errors, c.file, c.shown)) << c.what;
    EXPECT_NE(have.output.find(c.shown), std::string::npos) << c.what << ": " << have.output;
    const ProcessResult left = Shell("ls", dir.path().string());
    EXPECT_EQ(left.output.find("kvxtool"), std::string::npos) << c.what << ": " << left.output;
}
INSTANTIATE_TEST_SUITE_P(Names, KvxtoolInfoInput, ::testing::ValuesIn(kInfoInputCases));

// ---- every extension the library reads is an output -----------------------------------------

struct ExtensionCase {
    const char* name;
    FOURCC format;
};
constexpr ExtensionCase kExtensionCases[] = {
    {"a.sgi", ESCGP_FORMAT_SGI},  {"a.bw", ESCGP_FORMAT_SGI},   {"a.rgba", ESCGP_FORMAT_SGI},
    {"a.dib", ESCGP_FORMAT_BMP},  {"a.tif", ESCGP_FORMAT_TIFF}, {"a.TIFF", ESCGP_FORMAT_TIFF},
    {"a.pnm", ESCGP_FORMAT_PNM},  {"a.ppm", ESCGP_FORMAT_PNM},  {"a.png", ESCGP_FORMAT_PNG},
};

class KvxtoolOutputExtensions : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(KvxtoolOutputExtensions, ConvertWritesThem) {
    const ExtensionCase& c = GetParam();
    const TempDir dir;
    WriteNoise(dir / "in.bmp", 9, 5, 24);
    const ProcessResult r = Tool({"convert", dir / "in.bmp", dir / c.name});
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << Describe(r);
    MMFORMATINFO info{};
    ASSERT_EQ(EscGpMmioIdentifyFile((dir / c.name).c_str(), nullptr, &info, nullptr, 0, 0), 0);
    EXPECT_EQ(info.fccIOProc, c.format) << c.name;
    EXPECT_EQ(Rgb(dir / c.name), Rgb(dir / "in.bmp")) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Names, KvxtoolOutputExtensions, ::testing::ValuesIn(kExtensionCases));

// Every extension batch takes from folders is one convert writes.
TEST(KvxtoolOutputExtensions, BatchReadsNothingConvertCannotWrite) {
    for (const char* extension : {"bmp", "dib", "jpg", "jpeg", "jpe", "gif", "png", "tif", "tiff", "pnm", "ppm",
                                  "pgm", "pbm", "rgb", "rgba", "sgi", "bw", "cgd", "cgx", "blk", "kvx", "kvz"}) {
        EXPECT_NE(EscGpFormatForExtension(extension, ESCGP_EXTENSION_READ), 0u) << extension;
        EXPECT_EQ(EscGpFormatForExtension(extension, ESCGP_EXTENSION_READ),
                  EscGpFormatForExtension(extension, ESCGP_EXTENSION_WRITE))
            << extension;
    }
}

TEST(KvxtoolTiff, CompressionOptionReachesTheFile) {
    const TempDir dir;
    WriteNoise(dir / "in.bmp", 64, 64, 8);
    for (const char* mode : {"none", "lzw", "deflate"})
        ASSERT_EQ(Tool({"convert", dir / "in.bmp", dir / (std::string{mode} + ".tif"), "--compression", mode}).exitCode, 0);
    // Noise over a palette: uncompressed is the largest; all three hold the same picture.
    EXPECT_GT(ReadFile(dir / "none.tif").size(), 64u * 64);
    for (const char* mode : {"none", "lzw", "deflate"})
        EXPECT_EQ(Rgb(dir / (std::string{mode} + ".tif")), Rgb(dir / "in.bmp")) << mode;
    EXPECT_EQ(Tool({"convert", dir / "in.bmp", dir / "x.tif", "--compression", "zip"}).exitCode, 2);
}

}  // namespace

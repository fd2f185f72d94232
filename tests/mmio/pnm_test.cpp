// The "PNM " procedure: every one of the six PBM, PGM and PPM forms, plain and raw, with
// largest values from 1 to 65535, reads to the colours netpbm gives; the files we write are
// the ones netpbm users expect (P6 for colour, P5 for grey, P4 and P5 when the name asks)
// and read back the same in netpbm and ImageMagick; hostile files fail cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escgp/formats.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "fixtures/pnm_builder.h"
#include "mmio/procedures.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

using fixtures::PnmBuilder;

// RGB triples, top row first, of a built file as netpbm reads it (pamtopnm, then to an
// 8-bit PPM), for comparison with ours.
Bytes NetpbmRgb(const std::string& file) {
    const ProcessResult run = RunProcess({"/bin/sh", "-c", "pnmdepth 255 '" + file + "' | ppmtoppm"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    const Pnm pnm = ParsePnm(run.output);
    EXPECT_EQ(pnm.channels, 3) << "no 8-bit PPM from netpbm";
    return pnm.samples;
}

// A deterministic sample in [0, maxval].
uint32_t Sample(uint32_t i, uint32_t maxval) { return (i * 2654435761u >> 7) % (maxval + 1); }

struct ReadCase {
    int kind;  // 1 bitmap, 2 greymap, 3 pixmap
    bool plain;
    uint32_t width, height, maxval;
    const char* comment;
};
constexpr ReadCase kReadCases[] = {
    {1, true, 7, 3, 1, ""},        {1, false, 13, 4, 1, "a comment"},  // rows padded to whole bytes
    {2, true, 5, 4, 15, "x"},      {2, false, 6, 3, 255, ""},          {2, false, 5, 2, 1000, ""},
    {2, false, 3, 3, 65535, ""},   {3, true, 4, 3, 255, "made by hand"}, {3, false, 7, 5, 255, ""},
    {3, false, 4, 2, 65535, ""},   {3, true, 3, 2, 7, ""},               {3, false, 2, 2, 1, ""},
};

class PnmRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PnmRead, GivesTheColoursNetpbmGives) {
    const ReadCase& c = GetParam();
    PnmBuilder b;
    b.kind = c.kind;
    b.plain = c.plain;
    b.width = c.width;
    b.height = c.height;
    b.maxval = c.kind == 1 ? 1 : c.maxval;
    b.comment = c.comment;
    const uint32_t channels = c.kind == 3 ? 3 : 1;
    for (uint32_t i = 0; i < c.width * c.height * channels; ++i) b.samples.push_back(Sample(i, b.maxval));
    const TempDir dir;
    const std::string path = dir / "picture.pnm";
    WriteFile(path, b.Build());

    const LayerRead ours = ReadThroughLayer(path);
    ASSERT_TRUE(ours.ok) << ours.error;
    EXPECT_EQ(ours.code, ESCGP_FORMAT_PNM);
    EXPECT_EQ(ours.header.bmiHeader.cBitCount, c.kind == 3 ? 24 : 8);
    EXPECT_TRUE(PaddingIsZero(ours.header, ours.data));
    EXPECT_EQ(TopDownRgb(ours.header, ours.data), NetpbmRgb(path));
}
INSTANTIATE_TEST_SUITE_P(Forms, PnmRead, ::testing::ValuesIn(kReadCases));

// Samples scale to 0..255 rounded: v * 255 / maxval to the nearest.
TEST(PnmRead, ScalesSamplesToEightBitsWithRounding) {
    PnmBuilder b;
    b.kind = 2;
    b.width = 4;
    b.height = 1;
    b.maxval = 1000;
    b.samples = {0, 2, 500, 1000};
    const ProcedureRead r = ReadWithProcedure(mmio::kPnmProcedure, b.Build());
    ASSERT_TRUE(r.pixels);
    // 2 * 255 / 1000 = 0.51 rounds to 1; 500 to 127.5, which rounds up.
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 4), (Bytes{0, 1, 128, 255}));
}

// ---------------------------------------------------------------------------------------
// Writing

// A 5 x 3 picture: 24-bit, palettised in colour, or palettised in greys only.
enum class Content { kColour24, kColourPalette, kGreyPalette };

struct WriteCase {
    Content content;
    const char* name;
    char magic;  // the form written
};
constexpr WriteCase kWriteCases[] = {
    {Content::kColour24, "a.pnm", '6'},      {Content::kColourPalette, "a.pnm", '6'},
    {Content::kGreyPalette, "a.pnm", '5'},   {Content::kGreyPalette, "a.ppm", '6'},
    {Content::kColour24, "a.pgm", '5'},      {Content::kColourPalette, "a.PBM", '4'},
    {Content::kColour24, "a.ppm", '6'},
};

class PnmWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PnmWrite, WritesTheFormTheNameAsksForAndReadsBackEverywhere) {
    const WriteCase& c = GetParam();
    const uint16_t bits = c.content == Content::kColour24 ? 24 : 8;
    TestImage image(13, 3, bits);
    for (uint32_t i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        image.header.bmiColors[i] = c.content == Content::kGreyPalette
                                        ? RGB2{v, v, v, 0}
                                        : RGB2{static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i), v, 0};
    }
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 13 * bits / 8u; ++x) image.row(y)[x] = static_cast<uint8_t>(Sample(x + 31 * y, 255));
    const TempDir dir;
    const std::string path = dir / c.name;
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), ESCGP_FORMAT_PNM), 0u)
        << EscGpMmioLastError();
    const Bytes file = ReadFile(path);
    ASSERT_GE(file.size(), 3u);
    EXPECT_EQ(file[0], 'P');
    EXPECT_EQ(file[1], c.magic) << "have P" << file[1] << ", want P" << c.magic;

    const Bytes original = TopDownRgb(image.header, {image.pixels, image.header.bmiHeader.cbImage});
    const LayerRead back = ReadThroughLayer(path);
    ASSERT_TRUE(back.ok) << back.error;
    const Bytes ours = TopDownRgb(back.header, back.data);
    EXPECT_EQ(ours, NetpbmRgb(path));
    EXPECT_EQ(ours, MagickRgb(path));
    if (c.magic == '6' || c.content == Content::kGreyPalette) {
        EXPECT_EQ(ours, original) << "colours changed";
    } else {
        // Greymaps keep the luminance, bitmaps whether it is below middle grey.
        for (size_t i = 0; i < original.size(); i += 3) {
            const uint32_t luma = (299u * original[i] + 587u * original[i + 1] + 114u * original[i + 2] + 500) / 1000;
            const uint8_t want = c.magic == '5' ? static_cast<uint8_t>(luma) : luma < 128 ? 0 : 255;
            ASSERT_EQ(ours[i], want) << "pixel " << i / 3;
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Forms, PnmWrite, ::testing::ValuesIn(kWriteCases));

// ---------------------------------------------------------------------------------------
// Hostile files

struct BadCase {
    const char* bytes;
    const char* why;
};
const BadCase kBadCases[] = {
    {"P6\n0 5\n255\n", "no width"},         {"P6\n5 0\n255\n", "no height"},
    {"P5\n2 2\n0\n\0\0\0\0", "maxval 0"},   {"P5\n2 2\n65536\n", "maxval too large"},
    {"P6\n65536 1\n255\n", "too wide"},     {"P6\n99999999999999999999 1\n255\n", "a number that wraps"},
    {"P6\n2 2\n255", "no byte after the header"}, {"P2\n2 1\n9\n3 10\n", "a plain sample above maxval"},
    {"P2\n2 1\n9\n3", "plain samples missing"}, {"P1\n2 1\n0 2\n", "a plain bit that is not 0 or 1"},
    {"P6 #\n", "the file ends in the header"},  {"P7\n2 2\n255\n", "not one of the six"},
};

TEST(PnmReadHostile, FailsCleanly) {
    for (const BadCase& c : kBadCases) {
        const std::string text{c.bytes};
        const ProcedureRead r = ReadWithProcedure(mmio::kPnmProcedure, Bytes(text.begin(), text.end()));
        EXPECT_FALSE(r.header && r.pixels) << c.why;
    }
}

// A raw file cut short reads with the missing samples 0, as netpbm's readers leave them.
TEST(PnmReadHostile, RawFileCutShortLeavesTheRestZero) {
    PnmBuilder b;
    b.kind = 2;
    b.width = 4;
    b.height = 2;
    b.samples = {9, 9, 9, 9, 9, 9, 9, 9};
    Bytes file = b.Build();
    file.resize(file.size() - 3);
    const ProcedureRead r = ReadWithProcedure(mmio::kPnmProcedure, file);
    ASSERT_TRUE(r.pixels);
    // Buffer rows run bottom-up: the bottom row (the file's second) lost its last 3.
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 8), (Bytes{9, 0, 0, 0, 9, 9, 9, 9}));
}

// Every cut and every single-byte change of small files of each form goes through the
// reader: each either fails or gives a whole picture.
TEST(PnmReadHostile, SurvivesEveryTruncationAndByteChange) {
    for (const int kind : {1, 2, 3}) {
        for (const bool plain : {true, false}) {
            PnmBuilder b;
            b.kind = kind;
            b.plain = plain;
            b.width = 5;
            b.height = 2;
            b.maxval = kind == 1 ? 1 : kind == 2 ? 300 : 255;
            for (uint32_t i = 0; i < 10u * (kind == 3 ? 3 : 1); ++i) b.samples.push_back(Sample(i, b.maxval));
            const Bytes file = b.Build();
            for (size_t n = 0; n < file.size(); ++n)
                ReadWithProcedure(mmio::kPnmProcedure, Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(n)));
            for (size_t at = 0; at < file.size(); ++at) {
                for (const uint8_t value : {uint8_t{'0'}, uint8_t{'9'}, uint8_t{' '}, uint8_t{0xFF}}) {
                    Bytes changed = file;
                    changed[at] = value;
                    ReadWithProcedure(mmio::kPnmProcedure, changed);
                }
            }
        }
    }
}

}  // namespace
}  // namespace escgp::test

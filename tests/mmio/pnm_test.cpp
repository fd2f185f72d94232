// The "PNM " procedure: every one of the six PBM, PGM and PPM forms, plain and raw, with
// largest values from 1 to 65535, reads to the colours netpbm gives; the files we write are
// the ones netpbm users expect (P6 for colour, P5 for grey, P4 and P5 when the name asks)
// and read back the same in netpbm and ImageMagick; hostile files fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "escgp/formats.h"
#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "fixtures/pnm_builder.h"
#include "mmio/procedures.h"
#include "support/picture_read.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

using fixtures::AppendText;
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
// What the reader reports: a file cut with head -c used to read as complete, its missing
// rows 0. Now it is incomplete with the rows that came whole from the file.

// What the layer reports for a file, and whether a picture came.
using Reported = escgp::test::LoadReport;
Reported ReportOf(const Bytes& file) {
    const TempDir dir;
    const std::string path = dir / "picture.pnm";
    WriteFile(path, file);
    return escgp::test::LoadBothWays(path);
}

std::string Said(const EscGpReadReport& r) {
    std::string all = "level " + std::to_string(r.ulLevel) + ", " + std::to_string(r.cRowsComplete) + " of " +
                      std::to_string(r.cy) + " rows, reason \"" + r.szReason + "\"";
    for (uint32_t i = 0; i < r.cNotes; ++i) all += std::string{", note \""} + r.aNotes[i].szText + "\"";
    return all;
}

// Where a 13 x 4 file is cut.
enum class Cut {
    kHeaderOnly,      // right after the header: no sample
    kInsideRow1,      // in the middle of the second row (for plain files: inside a number)
    kAfterRow2,       // right after the third row's last sample and the whitespace after it
    kLastByteGone,    // raw: the last sample's byte; plain: the newline after the last sample
    kWhole,
};
struct CutCase {
    int kind;  // 1 bitmap, 2 greymap, 3 pixmap
    bool plain;
    uint32_t maxval;
    Cut cut;
    uint32_t level;
    uint32_t rows;
    const char* says;  // a part of the reason or a note
};
constexpr uint32_t kComplete = ESCGP_READ_COMPLETE, kNotes = ESCGP_READ_COMPLETE_WITH_NOTES,
                   kIncomplete = ESCGP_READ_INCOMPLETE;
const CutCase kCutCases[] = {
    {1, false, 1, Cut::kHeaderOnly, kIncomplete, 0, "the file ends in row 1 of 4"},
    {1, false, 1, Cut::kInsideRow1, kIncomplete, 1, "the file ends in row 2 of 4"},
    {1, false, 1, Cut::kAfterRow2, kIncomplete, 3, "the file ends in row 4 of 4"},
    {1, false, 1, Cut::kLastByteGone, kIncomplete, 3, "the file ends in row 4 of 4"},
    {1, false, 1, Cut::kWhole, kComplete, 4, ""},
    {2, false, 255, Cut::kHeaderOnly, kIncomplete, 0, "the file ends in row 1 of 4"},
    {2, false, 255, Cut::kInsideRow1, kIncomplete, 1, "the file ends in row 2 of 4"},
    {2, false, 1000, Cut::kAfterRow2, kIncomplete, 3, "the file ends in row 4 of 4"},
    {2, false, 1000, Cut::kLastByteGone, kIncomplete, 3, "the file ends in row 4 of 4"},
    {2, false, 255, Cut::kWhole, kComplete, 4, ""},
    {3, false, 255, Cut::kHeaderOnly, kIncomplete, 0, "the file ends in row 1 of 4"},
    {3, false, 65535, Cut::kInsideRow1, kIncomplete, 1, "the file ends in row 2 of 4"},
    {3, false, 255, Cut::kAfterRow2, kIncomplete, 3, "the file ends in row 4 of 4"},
    {3, false, 255, Cut::kLastByteGone, kIncomplete, 3, "the file ends in row 4 of 4"},
    {3, false, 65535, Cut::kWhole, kComplete, 4, ""},
    {1, true, 1, Cut::kHeaderOnly, kIncomplete, 0, "the file ends in row 1 of 4"},
    {1, true, 1, Cut::kInsideRow1, kIncomplete, 1, "the file ends in row 2 of 4"},
    {1, true, 1, Cut::kAfterRow2, kIncomplete, 3, "the file ends in row 4 of 4"},
    // A bit is one digit: nothing can be missing from the last one.
    {1, true, 1, Cut::kLastByteGone, kComplete, 4, ""},
    {1, true, 1, Cut::kWhole, kComplete, 4, ""},
    {2, true, 255, Cut::kHeaderOnly, kIncomplete, 0, "the file ends in row 1 of 4"},
    // The cut number reads as a smaller one: its row is not whole.
    {2, true, 255, Cut::kInsideRow1, kIncomplete, 1, "the file ends in row 2 of 4"},
    {2, true, 65535, Cut::kAfterRow2, kIncomplete, 3, "the file ends in row 4 of 4"},
    {2, true, 255, Cut::kLastByteGone, kNotes, 4, "may have lost digits"},
    {2, true, 255, Cut::kWhole, kComplete, 4, ""},
    {3, true, 255, Cut::kHeaderOnly, kIncomplete, 0, "the file ends in row 1 of 4"},
    {3, true, 255, Cut::kInsideRow1, kIncomplete, 1, "the file ends in row 2 of 4"},
    {3, true, 7, Cut::kAfterRow2, kIncomplete, 3, "the file ends in row 4 of 4"},
    {3, true, 255, Cut::kLastByteGone, kNotes, 4, "may have lost digits"},
    {3, true, 255, Cut::kWhole, kComplete, 4, ""},
};

class PnmCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(PnmCut, ReportsTheRowsThatCameWhole) {
    const CutCase& c = GetParam();
    constexpr uint32_t kWidth = 13, kHeight = 4;
    PnmBuilder b;
    b.kind = c.kind;
    b.plain = c.plain;
    b.width = kWidth;
    b.height = kHeight;
    b.maxval = c.maxval;
    const uint32_t channels = c.kind == 3 ? 3 : 1;
    // Samples of several digits (the largest value's own among them) where the form has them.
    for (uint32_t i = 0; i < kWidth * kHeight * channels; ++i)
        b.samples.push_back(i % 5 == 4 ? c.maxval : std::max<uint32_t>(Sample(i, c.maxval), c.maxval / 2));
    const Bytes whole = b.Build();
    PnmBuilder headerOnly = b;
    headerOnly.samples.clear();
    headerOnly.height = 0;  // a header of the same length: the height has one digit either way
    const size_t header = headerOnly.Build().size();
    const size_t perRow = kWidth * channels;
    // Where row r's data ends: raw rows have a fixed size; plain samples are each followed
    // by one whitespace byte.
    const auto rowEnd = [&](uint32_t r) -> size_t {
        if (!c.plain) {
            const size_t rowBytes = c.kind == 1 ? (kWidth + 7) / 8 : perRow * (c.maxval > 255 ? 2 : 1);
            return header + rowBytes * r;
        }
        size_t at = header;
        for (size_t i = 0; i < perRow * r; ++i) at += (c.kind == 1 ? 1 : std::to_string(b.samples[i]).size()) + 1;
        return at;
    };
    size_t size = whole.size();
    switch (c.cut) {
        case Cut::kHeaderOnly: size = header; break;
        // Raw: a byte into the row. Plain: inside the row's fourth number (or after its
        // fourth digit), which is not its last.
        case Cut::kInsideRow1: size = c.plain ? rowEnd(1) + (c.kind == 1 ? 8 : 9) : rowEnd(1) + 1; break;
        case Cut::kAfterRow2: size = rowEnd(3); break;
        case Cut::kLastByteGone: size = whole.size() - 1; break;
        case Cut::kWhole: break;
    }
    ASSERT_EQ(rowEnd(kHeight), whole.size());
    const Reported r = ReportOf(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size)));
    const std::string said = Said(r.report);
    EXPECT_EQ(r.report.ulLevel, c.level) << said;
    EXPECT_EQ(r.report.cRowsComplete, c.rows) << said;
    EXPECT_EQ(r.report.cy, kHeight) << said;
    EXPECT_TRUE(r.picture) << said;
    EXPECT_EQ(r.refused, c.level == kIncomplete) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << "have " << said << "; want \"" << c.says << "\"";
    if (c.level == kComplete) {
        EXPECT_EQ(r.report.cNotesMet, 0u) << said;
    }

    // The rows reported whole are the file's own; the rest is 0, as before.
    const TempDir dir;
    WriteFile(dir / "whole.pnm", whole);
    WriteFile(dir / "cut.pnm", Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size)));
    const LayerRead have = ReadThroughLayer(dir / "cut.pnm"), want = ReadThroughLayer(dir / "whole.pnm");
    ASSERT_TRUE(have.ok && want.ok) << have.error << want.error;
    const Bytes haveRgb = TopDownRgb(have.header, have.data), wantRgb = TopDownRgb(want.header, want.data);
    const size_t rowRgb = size_t{kWidth} * 3;
    EXPECT_TRUE(std::equal(haveRgb.begin(), haveRgb.begin() + static_cast<ptrdiff_t>(rowRgb * c.rows), wantRgb.begin()));
}
INSTANTIATE_TEST_SUITE_P(Cuts, PnmCut, ::testing::ValuesIn(kCutCases));

// What the reader notes besides: further pictures in the file, bytes after the picture, and
// raw samples above the largest value (damage: read as full scale).
TEST(PnmReport, NotesFurtherPicturesAndTrailingBytesAndFlagsSamplesAboveTheLargest) {
    PnmBuilder grey;
    grey.kind = 2;
    grey.width = 3;
    grey.height = 2;
    grey.samples = {1, 2, 3, 4, 5, 6};
    PnmBuilder plainPixmap = grey;
    plainPixmap.kind = 3;
    plainPixmap.plain = true;
    plainPixmap.samples.assign(18, 9);
    Bytes three = grey.Build();
    for (const Bytes& more : {plainPixmap.Build(), grey.Build()}) three.insert(three.end(), more.begin(), more.end());
    {
        const Reported r = ReportOf(three);
        EXPECT_EQ(r.report.ulLevel, kNotes) << Said(r.report);
        EXPECT_EQ(r.report.cFrames, 3u) << Said(r.report);
        EXPECT_NE(Said(r.report).find("2 further pictures are left out"), std::string::npos) << Said(r.report);
    }
    {
        Bytes trailing = grey.Build();
        AppendText(trailing, "\nmade by hand\n");
        const Reported r = ReportOf(trailing);
        EXPECT_EQ(r.report.ulLevel, kNotes) << Said(r.report);
        EXPECT_EQ(r.report.cFrames, 1u);
        EXPECT_NE(Said(r.report).find("14 bytes after the picture are not read"), std::string::npos) << Said(r.report);
    }
    {
        Bytes whitespace = grey.Build();
        AppendText(whitespace, "\n\n");
        EXPECT_EQ(ReportOf(whitespace).report.ulLevel, kComplete) << Said(ReportOf(whitespace).report);
    }
    {
        PnmBuilder above = grey;
        above.maxval = 4;
        const Reported r = ReportOf(above.Build());  // 5 and 6 in the second row
        EXPECT_EQ(r.report.ulLevel, kIncomplete) << Said(r.report);
        EXPECT_EQ(r.report.cRowsComplete, 1u) << Said(r.report);
        EXPECT_NE(Said(r.report).find("above the largest value 4 in row 2"), std::string::npos) << Said(r.report);
    }
}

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
    {"P1\n2 1\n0 2\n", "a plain bit that is not 0 or 1"},
    {"P6 #\n", "the file ends in the header"},  {"P7\n2 2\n255\n", "not one of the six"},
};

// (A plain file whose samples run out is cut short, not broken: PnmCut above.)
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

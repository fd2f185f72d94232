/*
 * Checks the pixel context, which ties a drawing state to a picture's header and buffer, and the
 * cropping of a picture into a new buffer. A context keeps pointers to the header and pixels it
 * was made from, so the TestImage is declared first and outlives it. The colour is set on the
 * context and used by later pixel writes, while reads and writes take their point as an argument.
 * Cropping needs no context; it reports two lines of text, which the tests capture from standard
 * output or collect through a hook.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "escgp/toolkit.h"
#include "internal/owned.h"
#include "support/test_files.h"
#include "toolkit/toolkit_test_util.h"

namespace {

using escgp::AdoptBuffer;
using escgp::test::CapturedOutput;
using escgp::test::Snapshot;
using escgp::test::SpareUntouched;
using escgp::test::TestImage;

using escgp::test::Bind;
using escgp::test::Context;

TEST(PixelContext, StartsWithItsDefaults) {
    // Width 10 at 8 bits needs 2 padding bytes to reach a multiple of 4, hence bPad 2 and cbLine
    // 12 below.
    TestImage image{10, 3, 8};
    const Context c = Bind(image);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cb, 80u);
    EXPECT_EQ(c->pHeader, &image.header);
    EXPECT_EQ(c->pbData, image.pixels);
    EXPECT_EQ(c->ptlCurrent.x, 0);
    EXPECT_EQ(c->ptlCurrent.y, 0);
    EXPECT_EQ(c->abColor[0] | c->abColor[1] | c->abColor[2], 0);
    EXPECT_EQ(c->bPad, 2);
    EXPECT_EQ(c->cbLine, 12);
    EXPECT_EQ(c->usMaxIter, 60);
    EXPECT_EQ(c->usMode, 1);
    EXPECT_EQ(c->dXMin, -0.3);
    EXPECT_EQ(c->dXMax, 0.3);
    EXPECT_EQ(c->dYMin, -0.3);
    EXPECT_EQ(c->dYMax, 0.3);
    EXPECT_EQ(c->dCRe, -0.64);
    EXPECT_EQ(c->dCIm, -0.405);
}

// Calls that return a status give 1 for a null context, and creation gives null. EscGpGetPixel has
// no status to return, so its 0 cannot be told from a pixel of value 0.
TEST(PixelContext, NullArgumentsAreRefused) {
    TestImage image{2, 2, 8};
    EXPECT_EQ(EscGpCreatePixelContext(nullptr, &image.header), nullptr);
    EXPECT_EQ(EscGpCreatePixelContext(image.pixels, nullptr), nullptr);
    EXPECT_EQ(EscGpReleasePixelContext(nullptr), 1u);
    EXPECT_EQ(EscGpSetColor(nullptr, 1), 1u);
    EXPECT_EQ(EscGpSetPosition(nullptr, POINTL{1, 1}), 1u);
    EXPECT_EQ(EscGpSetPixel(nullptr, POINTL{0, 0}), 1u);
    EXPECT_EQ(EscGpGetPixel(nullptr, POINTL{0, 0}), 0u);
    // The context is made and released in one expression and not put into a Context, so it is
    // released just once.
    EXPECT_EQ(EscGpReleasePixelContext(EscGpCreatePixelContext(image.pixels, &image.header)), 0u);
}

struct StrideCase {
    uint16_t bitCount;
    int32_t cbLine;
};
// For width 10, pixel bytes plus padding: 10 + 2, 30 + 2, 20 + 0, 5 + 2, 40 + 0 and 1 + 2. The
// 1-bit row drops its two odd pixels, as 10 / 8 is 1.
constexpr StrideCase kStrides[] = {{8, 12}, {24, 32}, {16, 20}, {4, 7}, {32, 40}, {1, 3}};

class PixelContextStride : public ::testing::TestWithParam<StrideCase> {};

// Below 8 bits the padding counts one byte per pixel: a 4-bit row of width 10 is 5 bytes
// of pixels and 2 of padding.
TEST_P(PixelContextStride, RowStrideOfWidthTen) {
    TestImage image{10, 2, GetParam().bitCount};
    const Context c = Bind(image);
    EXPECT_EQ(c->cbLine, GetParam().cbLine);
    EXPECT_EQ(static_cast<uint64_t>(c->cbLine), image.stride());
}

void PrintTo(const StrideCase& c, std::ostream* os) { *os << c.bitCount << " bits"; }

INSTANTIATE_TEST_SUITE_P(Depths, PixelContextStride, ::testing::ValuesIn(kStrides));

struct PixelCase {
    uint16_t bitCount;
    uint32_t color;                // set as the current colour
    POINTL point;
    std::vector<uint8_t> bytes;    // what the pixel's bytes become
    uint32_t readBack;             // what EscGpGetPixel then returns
};
// As many low bytes of the colour as the pixel has are stored, highest first. At 32 bits the first
// byte becomes 0 whatever the colour's top byte was, so 0xAB123456 reads back as 0x00123456.
const PixelCase kPixels[] = {
    {24, 0x00123456, {0, 0}, {0x12, 0x34, 0x56}, 0x123456},
    {24, 0xFF123456, {2, 1}, {0x12, 0x34, 0x56}, 0x123456},
    {32, 0xAB123456, {0, 0}, {0x00, 0x12, 0x34, 0x56}, 0x00123456},
    {16, 0x00AB1234, {1, 1}, {0x12, 0x34}, 0x1234},
    {8, 0x00ABCD7F, {2, 1}, {0x7F}, 0x7F},
};

class PixelAccess : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PixelAccess, WritesTheColourFirstByteMostSignificant) {
    const PixelCase& c = GetParam();
    TestImage image{3, 2, c.bitCount};
    const Context ctx = Bind(image);
    ASSERT_EQ(EscGpSetColor(ctx.get(), c.color), 0u);
    ASSERT_EQ(EscGpSetPixel(ctx.get(), c.point), 0u);
    // Point (2, 1) at 24 bits lies 2 * 24 / 8 = 6 bytes into row 1.
    const uint8_t* p = image.row(static_cast<uint32_t>(c.point.y)) + c.point.x * c.bitCount / 8;
    EXPECT_EQ(std::vector<uint8_t>(p, p + c.bytes.size()), c.bytes);
    EXPECT_EQ(EscGpGetPixel(ctx.get(), c.point), c.readBack);
    // The value read, set as the colour and written again, reproduces the same bytes.
    EscGpSetColor(ctx.get(), EscGpGetPixel(ctx.get(), c.point));
    // Written at (0, 0), so for the cases with another point the comparison sees freshly written
    // bytes and not those of the first write.
    EscGpSetPixel(ctx.get(), POINTL{0, 0});
    EXPECT_EQ(std::vector<uint8_t>(image.pixels, image.pixels + c.bytes.size()), c.bytes);
}

void PrintTo(const PixelCase& c, std::ostream* os) {
    *os << c.bitCount << " bits, colour " << std::hex << c.color << std::dec;
}

INSTANTIATE_TEST_SUITE_P(Depths, PixelAccess, ::testing::ValuesIn(kPixels));

TEST(PixelAccess, FourBitPixelsShareTheirByteHighNibbleFirst) {
    TestImage image{3, 2, 4};
    const Context c = Bind(image);
    // Only the low four bits count: 0x1F is stored as 0xF, and the neighbouring nibble must stay
    // zero.
    EscGpSetColor(c.get(), 0x1F);
    ASSERT_EQ(EscGpSetPixel(c.get(), POINTL{0, 0}), 0u);
    EXPECT_EQ(image.pixels[0], 0xF0);
    ASSERT_EQ(EscGpSetPixel(c.get(), POINTL{1, 0}), 0u);
    EXPECT_EQ(image.pixels[0], 0xFF);
    EXPECT_EQ(EscGpGetPixel(c.get(), POINTL{0, 0}), 15u);
    EXPECT_EQ(EscGpGetPixel(c.get(), POINTL{1, 0}), 15u);
    // Width 3: the last pixel of a row is the high nibble of its first padding byte.
    EscGpSetColor(c.get(), 0x5);
    ASSERT_EQ(EscGpSetPixel(c.get(), POINTL{2, 1}), 0u);
    EXPECT_EQ(image.row(1)[1], 0x50);
    EXPECT_EQ(EscGpGetPixel(c.get(), POINTL{2, 1}), 5u);
}

TEST(PixelAccess, DepthsWithoutPixelAccessReadZeroAndRefuseWrites) {
    for (const uint16_t bits : std::initializer_list<uint16_t>{1, 2, 0, 12}) {
        TestImage image{8, 2, bits};
        // Filled with ones while the colour is 0, so a read that got through would not be zero and
        // a write that got through would change the snapshot.
        std::memset(image.pixels, 0xFF, image.header.bmiHeader.cbImage);
        const auto before = Snapshot(image);
        const Context c = Bind(image);
        EscGpSetColor(c.get(), 0);
        EXPECT_EQ(EscGpGetPixel(c.get(), POINTL{0, 0}), 0u) << bits << " bits";
        EXPECT_EQ(EscGpSetPixel(c.get(), POINTL{0, 0}), 1u) << bits << " bits";
        EXPECT_EQ(Snapshot(image), before) << bits << " bits";
    }
}

class PixelOutside : public ::testing::TestWithParam<uint16_t> {};

TEST_P(PixelOutside, PointsOutsideThePictureReadZeroAndWriteNothing) {
    TestImage image{5, 3, GetParam()};
    std::memset(image.pixels, 0xAB, image.header.bmiHeader.cbImage);
    const auto before = Snapshot(image);
    const Context c = Bind(image);
    EscGpSetColor(c.get(), 0x123456);
    // Column 5 is the first one outside. Its byte offset would still fall within the buffer, in
    // the padding or the next row, so a check against the buffer size alone would miss it.
    const POINTL outside[] = {{-1, 0}, {0, -1}, {5, 0}, {0, 3}, {5, 3}, {6, 2},
                              {INT32_MAX, 0}, {0, INT32_MAX}, {INT32_MIN, INT32_MIN}};
    for (const POINTL& p : outside) {
        EXPECT_EQ(EscGpGetPixel(c.get(), p), 0u) << p.x << ", " << p.y;
        EXPECT_EQ(EscGpSetPixel(c.get(), p), 1u) << p.x << ", " << p.y;
    }
    EXPECT_EQ(Snapshot(image), before);
    // A row length changed by hand cannot lead outside the buffer either.
    c->cbLine = 1 << 20;
    // The point is inside the picture; only the row length makes the offset wrong. Row 2 is used
    // because row 0 would hide it: 2 * 2^20 lies far past the end, and 2 * -100 lies 200 bytes
    // before the start.
    EXPECT_EQ(EscGpSetPixel(c.get(), POINTL{0, 2}), 1u);
    c->cbLine = -100;
    EXPECT_EQ(EscGpSetPixel(c.get(), POINTL{0, 2}), 1u);
    EXPECT_EQ(Snapshot(image), before);
}

INSTANTIATE_TEST_SUITE_P(Depths, PixelOutside, ::testing::Values(4, 8, 16, 24, 32));

// Pixel (x, y) of the crop sources holds x + 16 y (one byte per pixel).
void IndexPattern(TestImage& image) {
    // In the 8 x 7 sources the largest value is 7 + 16 * 6 = 103, so nothing wraps and each value
    // names one pixel.
    for (uint32_t y = 0; y < image.header.bmiHeader.cy; ++y)
        for (uint32_t x = 0; x < image.header.bmiHeader.cx; ++x)
            image.row(y)[x] = static_cast<uint8_t>(x + 16 * y);
}

TEST(CropImage, CopiesTheRegionAndThePaletteAndPrintsItsRows) {
    TestImage src{8, 7, 8};
    IndexPattern(src);
    for (int i = 0; i < 256; ++i)
        src.header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i + 1),
                                       static_cast<uint8_t>(i + 2), 0x44};
    MMIMAGEHEADER dst{};
    for (RGB2& e : dst.bmiColors) e.fcOptions = 0x99;
    void* out = nullptr;
    const std::string printed = CapturedOutput([&] {
        // RECTL lists xLeft, yBottom, xRight, yTop. yTop is the first row copied and yBottom the
        // row after the last, likewise for the columns: columns 2-5 and rows 1-4, a 4 x 4 picture
        // whose first pixel is 2 + 16 * 1 = 18.
        out = EscGpCropImage(src.pixels, &src.header, RECTL{2, 5, 6, 1}, &dst);
    });
    const auto pixels = AdoptBuffer(out);
    EXPECT_EQ(printed, "Top 1\nBtm 5\n");
    ASSERT_NE(pixels, nullptr);
    ASSERT_EQ(dst.bmiHeader.cx, 4u);
    ASSERT_EQ(dst.bmiHeader.cy, 4u);
    EXPECT_EQ(dst.bmiHeader.cBitCount, 8u);
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(pixels.get()[4 * j + i], (i + 2) + 16 * (j + 1)) << i << ", " << j;
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(dst.bmiColors[i].bBlue, i);
        EXPECT_EQ(dst.bmiColors[i].bRed, static_cast<uint8_t>(i + 2));
        EXPECT_EQ(dst.bmiColors[i].fcOptions, 0x99) << "the options byte stays";
    }
}

// A hook takes the two lines instead of standard output; null brings the printing back.
TEST(CropImage, TheReportLinesGoThroughTheHook) {
    TestImage src{8, 7, 8};
    std::vector<std::string> lines;
    // Without captures the lambda converts to a plain function pointer; the vector reaches it
    // through the user pointer and so has to live as long as the hook is set.
    const EscGpCropReportHook collect = [](const char* line, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(line);
    };
    // The setter takes no picture or context, so the hook applies to whatever is cropped next. It
    // returns the hook it replaces.
    const EscGpCropReportHook before = EscGpSetCropReportHook(collect, &lines);
    MMIMAGEHEADER dst{};
    const std::string printed = CapturedOutput([&] {
        const auto pixels = AdoptBuffer(EscGpCropImage(src.pixels, &src.header, RECTL{0, 6, 3, 2}, &dst));
        EXPECT_NE(pixels, nullptr);
    });
    EXPECT_EQ(printed, "");
    // The hook gets its lines without the newline that the printed form has.
    EXPECT_EQ(lines, (std::vector<std::string>{"Top 2", "Btm 6"}));
    EXPECT_EQ(EscGpSetCropReportHook(nullptr, nullptr), collect);
    const std::string restored = CapturedOutput([&] {
        const auto pixels = AdoptBuffer(EscGpCropImage(src.pixels, &src.header, RECTL{0, 6, 3, 2}, &dst));
    });
    EXPECT_EQ(restored, "Top 2\nBtm 6\n");
    // Still the two lines of the first crop: the removed hook was not called for the second.
    EXPECT_EQ(lines.size(), 2u);
    EscGpSetCropReportHook(before, nullptr);
}

TEST(CropImage, TwentyFourBitPicturesCopyNoPalette) {
    TestImage src{4, 4, 24};
    escgp::test::FillPattern(src);
    src.header.bmiColors[0] = RGB2{9, 9, 9, 9};
    MMIMAGEHEADER dst{};
    const std::string printed = CapturedOutput([&] {
        const auto pixels = AdoptBuffer(EscGpCropImage(src.pixels, &src.header, RECTL{1, 3, 3, 2}, &dst));
        ASSERT_NE(pixels, nullptr);
        // Columns 1 and 2 of row 2 are 6 bytes, starting 3 bytes into the source row.
        EXPECT_EQ(std::memcmp(pixels.get(), src.row(2) + 3, 6), 0);
    });
    EXPECT_EQ(printed, "Top 2\nBtm 3\n");
    EXPECT_EQ(dst.bmiColors[0].bBlue, 0);
}

TEST(CropImage, FourBitPicturesOfOddWidthKeepTheirNibbles) {
    TestImage src{5, 3, 4};
    const Context from = Bind(src);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x) {
            // The largest value is 4 + 5 * 2 = 14, which fits a nibble, so the 15 pixels are all
            // different.
            EscGpSetColor(from.get(), static_cast<uint32_t>(x + 5 * y));
            EscGpSetPixel(from.get(), POINTL{x, y});
        }
    MMIMAGEHEADER dst{};
    CapturedOutput([&] {
        const auto pixels = AdoptBuffer(EscGpCropImage(src.pixels, &src.header, RECTL{0, 3, 5, 0}, &dst));
        ASSERT_NE(pixels, nullptr);
        // Compares whole rows of 5 bytes. A copy of only 5 / 2 = 2 bytes per row would lose pixel
        // 4, which sits in the first padding byte.
        EXPECT_EQ(std::memcmp(pixels.get(), src.pixels, src.header.bmiHeader.cbImage), 0);
    });
}

struct RegionCase {
    RECTL region;
    uint32_t width, height;
    int32_t x0, y0;  // first source pixel copied
};
// Regions are cut to the source: columns -3 to 1 leave 0 and 1, rows -1 to 1 leave 0 and 1. In the
// fourth case xRight - xLeft does not fit 32 bits, so the size has to come from the clipped edges.
// A region empty in one direction gives width and height 0 alike.
const RegionCase kRegions[] = {
    {{-3, 2, 2, -1}, 2, 2, 0, 0},          // reaches left and below row 0
    {{6, 100, 100, 5}, 2, 2, 6, 5},        // reaches right and past the last row
    {{-50, 50, 50, -50}, 8, 7, 0, 0},      // the whole source and more
    {{INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN}, 8, 7, 0, 0},
    {{4, 2, 2, 1}, 0, 0, 0, 0},            // xRight below xLeft
    {{1, 1, 4, 3}, 0, 0, 0, 0},            // yBottom below yTop
    {{3, 4, 3, 1}, 0, 0, 0, 0},            // no columns
    {{9, 3, 12, 1}, 0, 0, 0, 0},           // wholly right of the source
    {{1, 30, 4, 20}, 0, 0, 0, 0},          // wholly past the last row
};

class CropRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(CropRegion, IsClippedToTheSource) {
    const RegionCase& c = GetParam();
    TestImage src{8, 7, 8};
    IndexPattern(src);
    MMIMAGEHEADER dst{};
    const std::string printed = CapturedOutput([&] {
        const auto pixels = AdoptBuffer(EscGpCropImage(src.pixels, &src.header, c.region, &dst));
        // An empty region still yields a buffer; null is kept for refusals. A failed ASSERT inside
        // the lambda leaves only the lambda, so the check of the printed lines still runs.
        ASSERT_NE(pixels, nullptr);
        ASSERT_EQ(dst.bmiHeader.cx, c.width);
        ASSERT_EQ(dst.bmiHeader.cy, c.height);
        // Taken from the new header because a clipped width of 2 has padding: its rows are 4 bytes
        // apart.
        const uint64_t stride = EscGpRowStride(&dst);
        for (uint32_t j = 0; j < c.height; ++j)
            for (uint32_t i = 0; i < c.width; ++i)
                ASSERT_EQ(pixels.get()[j * stride + i], (c.x0 + i) + 16 * (c.y0 + j)) << i << ", " << j;
    });
    // The lines give the rows as asked for, before clipping, such as "Top -1" for the first case.
    EXPECT_EQ(printed, "Top " + std::to_string(c.region.yTop) + "\nBtm " +
                           std::to_string(c.region.yBottom) + "\n");
}

void PrintTo(const RegionCase& c, std::ostream* os) {
    *os << "region " << c.region.xLeft << "," << c.region.yBottom << "," << c.region.xRight << ","
        << c.region.yTop;
}

INSTANTIATE_TEST_SUITE_P(Regions, CropRegion, ::testing::ValuesIn(kRegions));

// The lines come before the arguments are checked, so each of the three refused calls still prints
// its pair.
TEST(CropImage, NullArgumentsGiveNoPictureAfterTheLines) {
    TestImage src{4, 4, 8};
    MMIMAGEHEADER dst;
    std::memset(&dst, 0x5C, sizeof dst);
    const MMIMAGEHEADER before = dst;
    const std::string printed = CapturedOutput([&] {
        EXPECT_EQ(EscGpCropImage(nullptr, &src.header, RECTL{0, 2, 2, 0}, &dst), nullptr);
        EXPECT_EQ(EscGpCropImage(src.pixels, nullptr, RECTL{0, 2, 2, 0}, &dst), nullptr);
        EXPECT_EQ(EscGpCropImage(src.pixels, &src.header, RECTL{0, 2, 2, 0}, nullptr), nullptr);
    });
    EXPECT_EQ(printed, "Top 0\nBtm 2\nTop 0\nBtm 2\nTop 0\nBtm 2\n");
    EXPECT_EQ(std::memcmp(&dst, &before, sizeof dst), 0);
}

TEST(CropImage, OneHeaderForSourceAndDestinationStillReadsTheSourceAsItWas) {
    TestImage src{4, 3, 4};
    escgp::test::FillPattern(src);
    // Copied beforehand, since the call rewrites src.header, which describes the source rows.
    const std::vector<uint8_t> row1(src.row(1), src.row(1) + 2);
    CapturedOutput([&] {
        // The same header is read and written. The source's size and row length must be taken from
        // it before the crop's are stored, or the copy would work with the wrong layout.
        const auto pixels = AdoptBuffer(EscGpCropImage(src.pixels, &src.header, RECTL{0, 2, 4, 1}, &src.header));
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(pixels.get(), pixels.get() + 2), row1);
    });
    EXPECT_EQ(src.header.bmiHeader.cy, 1u) << "the header now describes the crop";
}

}  // namespace

/*
 * Checks three toolkit calls on small pictures built in memory: expansion to 24 bits through the
 * palette, replacement of one colour, and the spreading of packed rows to padded ones. The tests
 * fill a TestImage, make the call and compare the resulting bytes and header with values worked
 * out separately. The refusal tests also compare against a copy taken beforehand, so that a call
 * which reports failure but has already written something is caught. Buffers returned by the
 * conversion go through AdoptBuffer, which holds them for the rest of the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <initializer_list>
#include <vector>

#include "escgp/toolkit.h"
#include "internal/owned.h"
#include "support/test_files.h"
#include "toolkit/toolkit_test_util.h"

namespace {

using escgp::AdoptBuffer;
using escgp::test::Snapshot;
using escgp::test::SpareUntouched;
using escgp::test::TestImage;

// Entry i of the palette is (blue 10 i, green 10 i + 1, red 10 i + 2, fcOptions 99).
void StepPalette(MMIMAGEHEADER& header) {
    // The casts wrap from entry 26 on (10 * 26 = 260 becomes 4). The 4-bit tests use entries 0 to
    // 15 only, where the largest value is 10 * 15 + 2 = 152, so there the expected colours need no
    // wrapping.
    for (int i = 0; i < 256; ++i)
        header.bmiColors[i] = RGB2{static_cast<uint8_t>(10 * i), static_cast<uint8_t>(10 * i + 1),
                                   static_cast<uint8_t>(10 * i + 2), 99};
}

TEST(ConvertTo24Bit, ExpandsEightBitRowsThroughThePalette) {
    TestImage src{3, 2, 8};  // source stride 4
    src.header.bmiColors[5] = RGB2{10, 20, 30, 99};
    for (uint32_t y = 0; y < 2; ++y) std::memset(src.row(y), 5, 3);
    src.row(0)[3] = 7;  // padding: never read
    MMIMAGEHEADER dst{};
    dst.bmiColors[9] = RGB2{1, 2, 3, 4};
    const auto out = AdoptBuffer(EscGpConvertTo24Bit(src.pixels, &src.header, &dst));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dst.bmiHeader.cBitCount, 24u);
    EXPECT_EQ(dst.bmiHeader.cx, 3u);
    EXPECT_EQ(dst.bmiHeader.cy, 2u);
    ASSERT_EQ(dst.bmiHeader.cbImage, 24u);  // stride 12
    // Index 5 becomes blue, green, red of entry 5. Its fcOptions byte 99 does not appear, and the
    // 3 bytes that fill 9 up to 12 must be zero, not a translation of the source padding.
    const std::vector<uint8_t> row{10, 20, 30, 10, 20, 30, 10, 20, 30, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 12), row);
    EXPECT_EQ(std::vector<uint8_t>(out.get() + 12, out.get() + 24), row);
    EXPECT_EQ(dst.bmiColors[9].fcOptions, 4) << "the destination keeps its own palette";
}

struct NibbleCase {
    uint16_t width, height;
};
// The widths cover all four remainders modulo 4, so 0, 1, 2 and 3 padding bytes occur, with odd
// and even widths among them.
constexpr NibbleCase kNibbleCases[] = {{3, 2}, {4, 3}, {5, 200}, {1, 9}, {6, 4}, {7, 1}};

class ConvertNibbles : public ::testing::TestWithParam<NibbleCase> {};

// Pixel x of a 4-bit row is the high nibble of byte x / 2 for even x, the low one for odd
// x; for odd widths the last pixel lies in the row's first padding byte.
TEST_P(ConvertNibbles, ExpandsEveryPixelHighNibbleFirst) {
    const NibbleCase& c = GetParam();
    TestImage src{c.width, c.height, 4};
    StepPalette(src.header);
    const uint64_t stride = src.stride();
    // Width 5 gives 5 / 2 + 3 = 5 bytes: pixels 0 to 3 in bytes 0 and 1, pixel 4 in byte 2.
    ASSERT_EQ(stride, c.width / 2u + (4 - c.width % 4) % 4);
    // Neighbours differ by 5 along a row and by 3 between rows, so swapped nibbles or a wrong row
    // offset give a different colour.
    auto value = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 5 + y * 3) % 16); };
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x) {
            uint8_t& b = src.row(y)[x / 2];
            // Two pixels share the byte, so the nibble of the other one is masked and kept. The
            // shift binds tighter than the |, which places the value in the high half for even x.
            b = static_cast<uint8_t>(x % 2 == 0 ? (b & 0x0F) | value(x, y) << 4 : (b & 0xF0) | value(x, y));
        }
    MMIMAGEHEADER dst{};
    const auto out = AdoptBuffer(EscGpConvertTo24Bit(src.pixels, &src.header, &dst));
    ASSERT_NE(out, nullptr);
    const uint32_t dstStride = (3u * c.width + 3) / 4 * 4;
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x) {
            const uint8_t* p = out.get() + y * dstStride + 3 * x;
            const uint8_t v = value(x, y);
            ASSERT_EQ(p[0], 10 * v) << "pixel " << x << ", row " << y;
            ASSERT_EQ(p[1], 10 * v + 1);
            ASSERT_EQ(p[2], 10 * v + 2);
        }
}

void PrintTo(const NibbleCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

INSTANTIATE_TEST_SUITE_P(Widths, ConvertNibbles, ::testing::ValuesIn(kNibbleCases));

// Null is the result here although the call has done its work: the filled header tells this case
// from a refusal, which leaves the header alone. The 0xC5 filling makes any field that is not
// copied show up in the comparison.
TEST(ConvertTo24Bit, ATwentyFourBitSourceCopiesItsHeaderAndMakesNoBuffer) {
    TestImage src{4, 2, 24};
    std::memset(src.header.abPrefix, 0x33, sizeof src.header.abPrefix);
    src.header.bmiColors[200].fcOptions = 8;
    MMIMAGEHEADER dst;
    std::memset(&dst, 0xC5, sizeof dst);
    EXPECT_EQ(EscGpConvertTo24Bit(src.pixels, &src.header, &dst), nullptr);
    EXPECT_EQ(std::memcmp(&dst, &src.header, sizeof dst), 0);
}

TEST(ConvertTo24Bit, OtherDepthsAndBadArgumentsLeaveTheDestinationUntouched) {
    MMIMAGEHEADER untouched;
    std::memset(&untouched, 0xC5, sizeof untouched);
    for (const uint16_t bits : std::initializer_list<uint16_t>{1, 2, 16, 32, 0}) {
        TestImage src{4, 2, bits};
        MMIMAGEHEADER dst = untouched;
        EXPECT_EQ(EscGpConvertTo24Bit(src.pixels, &src.header, &dst), nullptr) << bits << " bits";
        EXPECT_EQ(std::memcmp(&dst, &untouched, sizeof dst), 0) << bits << " bits";
    }
    TestImage src{4, 2, 8};
    MMIMAGEHEADER dst = untouched;
    EXPECT_EQ(EscGpConvertTo24Bit(nullptr, &src.header, &dst), nullptr);
    EXPECT_EQ(EscGpConvertTo24Bit(src.pixels, nullptr, &dst), nullptr);
    EXPECT_EQ(EscGpConvertTo24Bit(src.pixels, &src.header, nullptr), nullptr);
    MMIMAGEHEADER huge = src.header;
    huge.bmiHeader.cx = 65536;  // describes no buffer of the image form
    EXPECT_EQ(EscGpConvertTo24Bit(src.pixels, &huge, &dst), nullptr);
    EXPECT_EQ(std::memcmp(&dst, &untouched, sizeof dst), 0);
}

// For 4 and 8 bits the third argument is a palette index and the colour reads 0xRRGGBB. The top
// byte is ignored: 0xFF112233 stores blue 0x33, green 0x22, red 0x11 and leaves fcOptions at 0x77.
TEST(ReplaceColor, SetsAPaletteEntryOfPalettisedPictures) {
    for (const uint16_t bits : std::initializer_list<uint16_t>{4, 8}) {
        TestImage image{3, 2, bits};
        escgp::test::FillPattern(image);
        image.header.bmiColors[7] = RGB2{1, 2, 3, 0x77};
        const auto pixels = Snapshot(image);
        EXPECT_EQ(EscGpReplaceColor(image.pixels, &image.header, 7, 0xFF112233), 0u);
        const RGB2& e = image.header.bmiColors[7];
        EXPECT_EQ(e.bBlue, 0x33);
        EXPECT_EQ(e.bGreen, 0x22);
        EXPECT_EQ(e.bRed, 0x11);
        EXPECT_EQ(e.fcOptions, 0x77);
        EXPECT_EQ(Snapshot(image), pixels) << "no pixel changes";
        // Index 255 is accepted for the 4-bit picture too, though its pixels can only name entries
        // 0 to 15: the limit is the size of the palette, not the depth.
        EXPECT_EQ(EscGpReplaceColor(nullptr, &image.header, 255, 0x010203), 0u)
            << "pixels are not needed";
        EXPECT_EQ(image.header.bmiColors[255].bRed, 1);
    }
}

TEST(ReplaceColor, RefusesIndexesBeyondThePaletteAndOtherDepths) {
    TestImage image{3, 2, 8};
    const MMIMAGEHEADER before = image.header;
    EXPECT_EQ(EscGpReplaceColor(image.pixels, &image.header, 256, 0x112233), 1u);
    EXPECT_EQ(EscGpReplaceColor(image.pixels, &image.header, 0xFFFFFFFF, 0x112233), 1u);
    EXPECT_EQ(std::memcmp(&before, &image.header, sizeof before), 0);
    for (const uint16_t bits : std::initializer_list<uint16_t>{1, 16, 32}) {
        TestImage other{3, 2, bits};
        escgp::test::FillPattern(other);
        const auto pixels = Snapshot(other);
        EXPECT_EQ(EscGpReplaceColor(other.pixels, &other.header, 0, 0x112233), 1u) << bits;
        EXPECT_EQ(Snapshot(other), pixels);
    }
    TestImage rgb{3, 2, 24};
    // At 24 bits the pixels themselves are repainted, so a null pixel pointer is refused here,
    // unlike for palettised pictures.
    EXPECT_EQ(EscGpReplaceColor(nullptr, &rgb.header, 0, 0), 1u);
    EXPECT_EQ(EscGpReplaceColor(rgb.pixels, nullptr, 0, 0), 1u);
}

// At 24 bits the third argument is a grey level of which only the low byte counts: 0x180 selects
// 0x80. A pixel matches when all three of its bytes equal that level, so (1, 1) with its red of
// 0x81 stays. The padding holds 0x80 as well and must survive, which shows that matching stops
// after the 9 pixel bytes.
TEST(ReplaceColor, RepaintsOneGreyLevelOfATwentyFourBitPicture) {
    TestImage image{3, 2, 24};  // stride 12: 9 pixel bytes + 3 padding
    std::memset(image.pixels, 0x80, image.header.bmiHeader.cbImage);
    image.row(1)[3 * 1 + 2] = 0x81;  // pixel (1, 1) is (0x80, 0x80, 0x81)
    EXPECT_EQ(EscGpReplaceColor(image.pixels, &image.header, 0x180, 0x112233), 0u);
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 3; ++x) {
            const uint8_t* p = image.row(y) + 3 * x;
            const bool kept = y == 1 && x == 1;
            EXPECT_EQ(p[0], kept ? 0x80 : 0x33) << x << "," << y;
            EXPECT_EQ(p[1], kept ? 0x80 : 0x22) << x << "," << y;
            EXPECT_EQ(p[2], kept ? 0x81 : 0x11) << x << "," << y;
        }
        for (uint32_t i = 9; i < 12; ++i) EXPECT_EQ(image.row(y)[i], 0x80) << "padding";
    }
    EXPECT_TRUE(SpareUntouched(image));
}

struct SpreadCase {
    uint16_t width, height, bitCount;
};
constexpr SpreadCase kSpreadCases[] = {
    {5, 3, 8},     // 5 packed bytes to stride 8
    {3, 4, 24},    // 9 to 12
    {5, 6, 4},     // 2 to 5: an odd 4-bit width
    {1, 40, 8},    // 1 to 4: the rows move furthest
    {10, 3, 1},    // 1 to 3
    {3, 5, 16},    // 6 to 8
};

class SpreadRows : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadRows, TurnsPackedRowsIntoPaddedOnes) {
    const SpreadCase& c = GetParam();
    TestImage image{c.width, c.height, c.bitCount};
    // Rounds down to whole bytes: width 5 at 4 bits gives 20 / 8 = 2, so the fifth pixel has no
    // place in the packed form and its byte is expected to be zero afterwards.
    const uint32_t packed = c.width * c.bitCount / 8u;
    // The longest case has 40 packed bytes, so the values are distinct, never zero and never 0xEE;
    // a misplaced byte cannot pass for padding or for the filler.
    for (uint32_t i = 0; i < packed * c.height; ++i) image.pixels[i] = static_cast<uint8_t>(i + 1);
    // Whatever lies behind the packed rows must not survive as padding.
    for (uint32_t i = packed * c.height; i < image.header.bmiHeader.cbImage; ++i) image.pixels[i] = 0xEE;

    // The rows move within one buffer and overlap. In the 5 x 3 case at 8 bits, row 1 goes from
    // bytes 5-9 to 8-12 while packed row 2 starts at byte 10, so moving row 1 before row 2 would
    // destroy data.
    EXPECT_EQ(EscGpSpreadRows(image.pixels, &image.header), 0u);

    const uint64_t stride = image.stride();
    for (uint32_t y = 0; y < c.height; ++y) {
        for (uint32_t i = 0; i < packed; ++i)
            ASSERT_EQ(image.row(y)[i], static_cast<uint8_t>(y * packed + i + 1)) << "row " << y;
        for (uint64_t i = packed; i < stride; ++i) ASSERT_EQ(image.row(y)[i], 0) << "padding of row " << y;
    }
    EXPECT_TRUE(SpareUntouched(image));
}

void PrintTo(const SpreadCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << "x" << c.bitCount;
}

INSTANTIATE_TEST_SUITE_P(Layouts, SpreadRows, ::testing::ValuesIn(kSpreadCases));

TEST(SpreadRows, PicturesWithoutPaddingOrRowsStayAsTheyAre) {
    // Row lengths of 8, 12 and 12 bytes are already multiples of 4, and the third picture has no
    // rows. Nothing to do counts as success, hence 0.
    for (const SpreadCase c : {SpreadCase{8, 3, 8}, SpreadCase{4, 3, 24}, SpreadCase{5, 0, 8},
                               SpreadCase{3, 2, 32}}) {
        TestImage image{c.width, c.height, c.bitCount};
        escgp::test::FillPattern(image);
        const auto before = Snapshot(image);
        EXPECT_EQ(EscGpSpreadRows(image.pixels, &image.header), 0u);
        EXPECT_EQ(Snapshot(image), before) << c.width << " x " << c.height << " x " << c.bitCount;
    }
    TestImage image{5, 3, 8};
    EXPECT_EQ(EscGpSpreadRows(nullptr, &image.header), 1u);
    EXPECT_EQ(EscGpSpreadRows(image.pixels, nullptr), 1u);
}

}  // namespace

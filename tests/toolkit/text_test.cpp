/*
 * Checks the toolkit's bitmap font and the calls that draw with it. The table tests read the glyph
 * bytes directly, through helpers that turn a character into a glyph number and then into its
 * rows, with row 0 the lowest. The drawing tests bind a pixel context to a small in-memory
 * picture, set colour and position, draw, then compare pixels and the advanced position with those
 * same rows. The expected pictures thus depend on the tables, which the FontTables tests pin down
 * with literal values.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "escgp/toolkit.h"
#include "support/test_files.h"
#include "toolkit/toolkit_test_util.h"

namespace {

using escgp::test::Snapshot;
using escgp::test::SpareUntouched;
using escgp::test::TestImage;

using escgp::test::Bind;
using escgp::test::Context;

constexpr int kGlyphs = 95;
constexpr int kHeight = 14;
// Skips the two leading size bytes; a glyph takes one byte per row, so glyph 1 starts at byte 2 +
// 14 = 16.
const unsigned char* Glyph(int g) { return szAlphaList + 2 + g * kHeight; }
// The cast matters where char is signed: '\xFF' would otherwise index the table at -1 instead of
// 255.
int GlyphOf(char ch) { return szCodeCrop[static_cast<unsigned char>(ch)]; }
// Two pointers cannot convert to int, so the braces select the vector's iterator-range constructor
// and copy the 14 row bytes, rather than making a two-element list.
std::vector<int> Rows(char ch) { return {Glyph(GlyphOf(ch)), Glyph(GlyphOf(ch)) + kHeight}; }

TEST(FontTables, LayoutAndGlyphOrder) {
    EXPECT_EQ(szAlphaList[0], 8);
    EXPECT_EQ(szAlphaList[1], 14);
    // 2 size bytes, 95 glyphs of 14 rows and a closing zero: 1333 bytes.
    EXPECT_EQ(sizeof szAlphaList, 2u + kGlyphs * kHeight + 1);
    EXPECT_EQ(szAlphaList[sizeof szAlphaList - 1], 0);
    EXPECT_EQ(sizeof szCodeCrop, 257u);
    EXPECT_EQ(szCodeCrop[256], 0);
    EXPECT_EQ(std::string(szAlphaOrder),
              ",./ ;:]@[1234567890-^\\!\"#$%&'()=~|`{+*}<>?_"
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

TEST(FontTables, EveryCharacterCodeMapsToItsGlyph) {
    struct Range { int first, last, glyph; };  // codes first..last map to glyph, glyph + 1, ...
    const Range ranges[] = {
        {0, 32, -3}, {33, 41, 22}, {42, 42, 37}, {43, 43, 36}, {44, 44, 0}, {45, 45, 19},
        {46, 46, 1}, {47, 47, 2}, {48, 48, 18}, {49, 57, 9}, {58, 58, 5}, {59, 59, 4},
        {60, 60, 39}, {61, 61, 31}, {62, 62, 40}, {63, 63, 41}, {64, 64, 7}, {65, 90, 43},
        {91, 91, 8}, {92, 92, 21}, {93, 93, 6}, {94, 94, 20}, {95, 95, 42}, {96, 96, 34},
        {97, 122, 69}, {123, 123, 35}, {124, 124, 33}, {125, 125, 38}, {126, 126, 32},
        {127, 255, -3},
    };  // -3: every code of the range maps to 3, the blank glyph
    // Counts the codes visited, so a range dropped from the table shows up as a total below 256.
    int covered = 0;
    for (const Range& r : ranges)
        for (int code = r.first; code <= r.last; ++code, ++covered) {
            // Code 53 ('5') lies in {49, 57, 9}, giving 9 + 53 - 49 = 13, the place of '5' in
            // szAlphaOrder.
            const int want = r.glyph == -3 ? 3 : r.glyph + code - r.first;
            EXPECT_EQ(szCodeCrop[code], want) << "code " << code;
        }
    EXPECT_EQ(covered, 256);
}

TEST(FontTables, TheListedGlyphsAreExact) {
    const std::vector<int> zeros(kHeight, 0);
    EXPECT_EQ(Rows(','), (std::vector<int>{8, 16, 24, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Rows(' '), zeros);
    EXPECT_EQ(Rows('0'), (std::vector<int>{0, 24, 36, 66, 66, 66, 66, 66, 66, 66, 66, 66, 36, 24}));
    EXPECT_EQ(Rows('+'), (std::vector<int>{0, 0, 0, 0, 16, 16, 16, 254, 16, 16, 16, 0, 0, 0}));
    EXPECT_EQ(Rows('A'), (std::vector<int>{0, 130, 130, 130, 124, 68, 68, 68, 40, 40, 40, 40, 16, 16}));
    EXPECT_EQ(Rows('F'), (std::vector<int>{0, 2, 2, 2, 2, 2, 2, 126, 2, 2, 2, 2, 2, 254}));
    EXPECT_EQ(Rows('a'), (std::vector<int>{0, 220, 98, 66, 68, 120, 64, 66, 60, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Rows('p'), (std::vector<int>{2, 2, 58, 70, 130, 130, 130, 70, 58, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Rows('_'), zeros) << "the underscore's glyph is blank";
}

// The lowest and highest rows a glyph uses (-1, -1 when blank).
std::pair<int, int> Extent(char ch) {
    const std::vector<int> rows = Rows(ch);
    int low = -1, high = -1;
    for (int j = 0; j < kHeight; ++j)
        if (rows[j] != 0) {
            // Only the first row with ink sets low, while high follows each later one: 'F' gives
            // (1, 13) and 'p', which descends, gives (0, 8).
            if (low < 0) low = j;
            high = j;
        }
    return {low, high};
}

TEST(FontTables, EveryGlyphKeepsToTheFontsLines) {
    for (char ch = 'A'; ch <= 'Z'; ++ch) EXPECT_EQ(Extent(ch), std::make_pair(1, 13)) << ch;
    for (char ch = '0'; ch <= '9'; ++ch) EXPECT_EQ(Extent(ch), std::make_pair(1, 13)) << ch;
    for (char ch : std::string("acemnorsuvwxz")) EXPECT_EQ(Extent(ch), std::make_pair(1, 8)) << ch;
    for (char ch : std::string("bdfhkl")) EXPECT_EQ(Extent(ch), std::make_pair(1, 13)) << ch;
    EXPECT_EQ(Extent('t'), std::make_pair(1, 12));
    for (char ch : std::string("gjpqy")) EXPECT_EQ(Extent(ch).first, 0) << ch << " descends to row 0";
    for (char ch : std::string("ij")) EXPECT_LE(Extent(ch).second, 11) << ch << "'s dot";
}

TEST(FontTables, GlyphsAreDistinctAndLeaveTheirFirstColumnFree) {
    // Characters are looked up through szCodeCrop again, so two characters sent to the same glyph
    // also fail as duplicates.
    std::set<std::vector<int>> seen;
    for (int g = 0; g < kGlyphs; ++g) {
        const char ch = szAlphaOrder[g];
        const std::vector<int> rows = Rows(ch);
        for (int j = 0; j < kHeight; ++j)
            EXPECT_EQ(rows[j] & 1, 0) << ch << ": column 0 separates neighbouring cells";
        // Both of these are blank, so they would fail the two checks below.
        if (ch == ' ' || ch == '_') continue;
        EXPECT_NE(rows, std::vector<int>(kHeight, 0)) << ch << " is blank";
        EXPECT_TRUE(seen.insert(rows).second) << ch << " looks like an earlier glyph";
    }
}

TEST(DrawChar, PaintsSetBitsAndKeepsTheRest) {
    TestImage image{16, 16, 8};
    // A non-zero background tells a pixel left alone from one overwritten with 0.
    std::memset(image.pixels, 9, image.header.bmiHeader.cbImage);
    const Context c = Bind(image);
    EscGpSetColor(c.get(), 5);
    ASSERT_EQ(EscGpDrawChar(c.get(), 'F'), 0u);
    EXPECT_EQ(c->ptlCurrent.x, 8);
    EXPECT_EQ(c->ptlCurrent.y, 0);
    // Row 13 carries the F's top bar in columns 1-7; column 0 and row 0 keep their 9.
    EXPECT_EQ(std::vector<uint8_t>(image.row(13), image.row(13) + 8),
              (std::vector<uint8_t>{9, 5, 5, 5, 5, 5, 5, 5}));
    EXPECT_EQ(std::vector<uint8_t>(image.row(0), image.row(0) + 16), std::vector<uint8_t>(16, 9));
    const std::vector<int> rows = Rows('F');
    // Bit k of a row byte is column k, counted from the left: 254 has bits 1 to 7 set, so column 0
    // stays 9.
    for (int j = 0; j < kHeight; ++j)
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(image.row(j)[k], (rows[j] >> k & 1) ? 5 : 9) << k << ", " << j;
}

TEST(DrawString, AdvancesOneCellPerByteAndDrawsBlankForOtherCodes) {
    TestImage image{64, 16, 8};
    const Context c = Bind(image);
    EscGpSetColor(c.get(), 1);
    ASSERT_EQ(EscGpDrawString(c.get(), "ABC"), 0u);
    EXPECT_EQ(c->ptlCurrent.x, 24);
    EXPECT_EQ(c->ptlCurrent.y, 0);

    TestImage blank{64, 16, 8};
    const Context b = Bind(blank);
    EscGpSetColor(b.get(), 1);
    // Eight bytes without a zero among them, since c_str() hands over a string that ends at the
    // first zero.
    const std::string others = "\x01\n\t\x1F\x7F\x80\xC3\xFF";
    ASSERT_EQ(EscGpDrawString(b.get(), others.c_str()), 0u);
    EXPECT_EQ(b->ptlCurrent.x, 8 * static_cast<int>(others.size()));
    // One byte per pixel for 64 x 16, plus the 64 spare bytes behind the picture; all stay zero
    // although the position has reached the right edge.
    EXPECT_EQ(Snapshot(blank), std::vector<uint8_t>(64 * 16 + 64, 0));

    EXPECT_EQ(EscGpDrawString(c.get(), nullptr), 1u);
    EXPECT_EQ(EscGpDrawString(nullptr, "A"), 1u);
    EXPECT_EQ(EscGpDrawChar(nullptr, 'A'), 1u);
    // The failed calls above leave the position where "ABC" put it.
    EXPECT_EQ(c->ptlCurrent.x, 24);
}

TEST(QueryStringWidth, IsTheLengthTimesTheCellWidth) {
    EXPECT_EQ(EscGpQueryStringWidth(nullptr, ""), 0u);
    EXPECT_EQ(EscGpQueryStringWidth(nullptr, "ABC"), 24u);
    EXPECT_EQ(EscGpQueryStringWidth(nullptr, "\xFF\x01"), 16u);
    // The failure value 1 cannot be mistaken for a width, because widths are multiples of 8.
    EXPECT_EQ(EscGpQueryStringWidth(nullptr, nullptr), 1u);
}

TEST(DrawChar, PicturesThatCannotBeWrittenStayButThePositionAdvances) {
    TestImage image{32, 16, 1};
    const Context c = Bind(image);
    EscGpSetColor(c.get(), 1);
    EXPECT_EQ(EscGpDrawString(c.get(), "HI"), 0u);
    EXPECT_EQ(c->ptlCurrent.x, 16);
    EXPECT_EQ(Snapshot(image), std::vector<uint8_t>(image.header.bmiHeader.cbImage + 64, 0));
}

// Glyph pixels outside the picture are skipped; those inside are drawn.
TEST(DrawChar, CellsReachingOutsideThePictureAreCut) {
    // The starts cut the cell at the left and bottom, at the right and top, put it wholly outside,
    // or place it at the ends of the 32-bit range. From {-4, 3} the cell covers columns -4 to 3
    // and rows 3 to 16, so four columns and the top row are lost.
    const POINTL starts[] = {{-3, -5}, {5, 10}, {-8, 0}, {10, 16}, {INT32_MAX - 3, INT32_MAX - 3},
                             {INT32_MIN, INT32_MIN}, {-4, 3}};
    for (const POINTL& at : starts) {
        for (const uint16_t bits : std::initializer_list<uint16_t>{4, 8, 24}) {
            TestImage image{10, 16, bits};
            const Context c = Bind(image);
            // The low four bits and each of the three bytes are non-zero, so a drawn pixel can be
            // told from the zero background at every depth tried.
            EscGpSetColor(c.get(), 0x0F0F0F);
            EscGpSetPosition(c.get(), at);
            ASSERT_EQ(EscGpDrawChar(c.get(), 'W'), 0u);
            EXPECT_TRUE(SpareUntouched(image)) << at.x << ", " << at.y;
            const std::vector<int> rows = Rows('W');
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 10; ++x) {
                    // 64-bit arithmetic is needed here: 15 - INT32_MIN is 2147483663, which does
                    // not fit in 32 bits.
                    const int64_t j = int64_t{y} - at.y, k = int64_t{x} - at.x;
                    // The bounds on j and k come first, so rows[j] and the shift are evaluated
                    // only inside the cell.
                    const bool set = j >= 0 && j < kHeight && k >= 0 && k < 8 && (rows[j] >> k & 1);
                    ASSERT_EQ(EscGpGetPixel(c.get(), POINTL{x, y}) != 0, set)
                        << "pixel " << x << ", " << y << " for a cell at " << at.x << ", " << at.y
                        << ", " << bits << " bits";
                }
            // The position is expected to wrap: INT32_MAX - 3 plus 8 becomes -2147483644. Adding
            // as unsigned avoids signed overflow, which is undefined.
            EXPECT_EQ(c->ptlCurrent.x, static_cast<int32_t>(static_cast<uint32_t>(at.x) + 8));
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "escgp/image_input.h"
#include "escgp/toolkit.h"
#include "support/test_files.h"
#include "toolkit/toolkit_test_util.h"

namespace {

using escgp::test::CapturedOutput;
using escgp::test::TempDir;
using escgp::test::TestImage;

using escgp::test::Context;

constexpr int kGlyphs = 95;

// The built-in font as a picture: every glyph in szAlphaOrder's order from column 0, its
// lowest line on buffer row 0, drawn in a colour that is not 0 on a ground of 0.
std::unique_ptr<TestImage> FontPicture(uint16_t bitCount, uint16_t width = 8 * kGlyphs, uint16_t height = 14) {
    auto image = std::make_unique<TestImage>(width, height, bitCount);
    image->header.bmiColors[1] = RGB2{255, 255, 255, 0};
    const Context c{EscGpCreatePixelContext(image->pixels, &image->header)};
    EscGpSetColor(c.get(), bitCount == 24 ? 0xFFFFFF : 1);
    EscGpDrawString(c.get(), szAlphaOrder);
    return image;
}

std::string Generate(const std::string& path, uint16_t x, uint16_t y, uint32_t* result) {
    return CapturedOutput([&] { *result = EscGpCreateAlphaCodeFromBitmap(path.c_str(), x, y); });
}

// The generator's text as the font's source file holds it: everything from the first table.
std::string BuiltInTablesText() {
    std::ifstream in{std::string(ESCGP_SOURCE_DIR) + "/escgp/toolkit/font_tables.cpp", std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    const auto start = source.find("CHAR szCodeCrop[257]={");
    return start == std::string::npos ? std::string{} : source.substr(start);
}

// Every number item of the tables in order ("0x..," and the decimal cell size).
std::vector<int> Items(const std::string& text) {
    static const std::regex item{R"((0x[0-9A-F]{2}|\b\d+),)"};
    std::vector<int> values;
    // Comments hold the glyph characters (digits among them): leave them out.
    const std::string code = std::regex_replace(text, std::regex{R"(/\*.*?\*/)"}, "");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), item); it != std::sregex_iterator(); ++it)
        values.push_back(std::stoi((*it)[1].str(), nullptr, 0));
    return values;
}

class AlphaCodeRoundTrip : public ::testing::TestWithParam<uint16_t> {};

// The built-in font, drawn, written as a bitmap file and read back by the generator, gives
// back the tables it was drawn from, down to the text of the font's source file.
TEST_P(AlphaCodeRoundTrip, ReproducesTheBuiltInTables) {
    const auto picture = FontPicture(GetParam());
    TempDir dir;
    const std::string path = dir / "font.bmp";
    ASSERT_EQ(EscGpSaveBitmapFile(path.c_str(), picture->pixels, &picture->header), 0u);

    uint32_t result = 99;
    const std::string text = Generate(path, 8, 14, &result);
    ASSERT_EQ(result, 0u) << text;
    EXPECT_EQ(text, BuiltInTablesText());

    std::vector<int> want(szCodeCrop, szCodeCrop + 256);
    want.insert(want.end(), szAlphaList, szAlphaList + sizeof szAlphaList - 1);
    EXPECT_EQ(Items(text), want) << "tables byte for byte (without their closing 0x00)";
}

INSTANTIATE_TEST_SUITE_P(Depths, AlphaCodeRoundTrip, ::testing::Values(8, 24));

TEST(AlphaCode, PrintsTheItemsOfBothTablesExactly) {
    const auto picture = FontPicture(8);
    TempDir dir;
    const std::string path = dir / "font.bmp";
    ASSERT_EQ(EscGpSaveBitmapFile(path.c_str(), picture->pixels, &picture->header), 0u);
    uint32_t result = 99;
    const std::string text = Generate(path, 8, 14, &result);
    ASSERT_EQ(result, 0u);

    std::string codes = "CHAR szCodeCrop[257]={\n/* Inline alpha font to code cropper */ \n";
    for (int i = 0; i <= 32; ++i) codes += "0x03,";
    codes += "0x16,";  // the exclamation mark is at position 22
    ASSERT_EQ(text.substr(0, codes.size()), codes);
    const std::string table = text.substr(0, text.find("/* end of af to cc */"));
    const size_t items = table.find("*/ \n") + 4;
    EXPECT_EQ(table.substr(items + 5 * '0', 5), "0x12,") << "digit zero";
    EXPECT_EQ(table.substr(items + 5 * 'A', 5), "0x2B,") << "capital A";
    for (int code = 127; code < 256; ++code) EXPECT_EQ(table.substr(items + 5 * code, 5), "0x03,") << code;
    EXPECT_EQ(table.size(), items + 5 * 256) << "256 items, no separators";

    const std::string list =
        "/* end of af to cc */ 0x00 };\n\n"
        "CHAR szAlphaList[]={\n"
        "/* Inline alpha font (X,Y) */ 8,14,\n"
        "/* , */ 0x08,0x10,0x18,0x18,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,\n"
        "/* . */ ";
    EXPECT_EQ(text.substr(table.size(), list.size()), list);
    const std::string end = "/* end of alpha list */ 0x00 };\n/* Generate complite */\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_NE(text.find("\n/* z */ "), std::string::npos);
}

TEST(AlphaCode, AMissingPicturePrintsOnlyTheErrorText) {
    TempDir dir;
    uint32_t result = 99;
    EXPECT_EQ(Generate(dir / "missing.bmp", 8, 14, &result),
              "Error:EscGpCreateAlphaCodeFromBitmap rc=2\nCannot open source image file.\n");
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(CapturedOutput([&] { result = EscGpCreateAlphaCodeFromBitmap(nullptr, 8, 14); }),
              "Error:EscGpCreateAlphaCodeFromBitmap rc=2\nCannot open source image file.\n");
    EXPECT_EQ(result, 2u);
}

struct CellCase {
    uint16_t width, height;
    int glyphs;  // cells read: those starting left of column 800
};
constexpr CellCase kCells[] = {{8, 14, 95}, {9, 14, 89}, {10, 3, 80}, {16, 20, 50}, {1, 1, 95}, {0, 2, 95}};

class AlphaCodeCells : public ::testing::TestWithParam<CellCase> {};

// Pictures smaller than the cells read as 0 beyond their edges: nothing is read outside.
TEST_P(AlphaCodeCells, ReadsCellsStartingLeftOfColumn800) {
    const CellCase& c = GetParam();
    const auto picture = FontPicture(8, 100, 5);
    TempDir dir;
    const std::string path = dir / "small.bmp";
    ASSERT_EQ(EscGpSaveBitmapFile(path.c_str(), picture->pixels, &picture->header), 0u);
    uint32_t result = 99;
    const std::string text = Generate(path, c.width, c.height, &result);
    ASSERT_EQ(result, 0u);
    EXPECT_NE(text.find("/* Inline alpha font (X,Y) */ " + std::to_string(c.width) + "," +
                        std::to_string(c.height) + ",\n"),
              std::string::npos);
    const std::string list = text.substr(text.find("CHAR szAlphaList"));
    int lines = 0;
    for (size_t at = list.find("\n/* "); at != std::string::npos; at = list.find("\n/* ", at + 1)) ++lines;
    EXPECT_EQ(lines - 3, c.glyphs) << "glyph lines, besides the size, end and closing lines";
    EXPECT_EQ(Items(list).size(), 2u + static_cast<size_t>(c.glyphs) * c.height);
}

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

INSTANTIATE_TEST_SUITE_P(Widths, AlphaCodeCells, ::testing::ValuesIn(kCells));

}  // namespace

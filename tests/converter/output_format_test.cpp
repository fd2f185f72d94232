/*
 * Checks how SelectOutputFormat picks an output code from a file name. A table of names runs as
 * one parameterized test per row, and two single tests cover a null name, the byte order of the
 * code and the caller's buffer.
 */
#include <gtest/gtest.h>

#include "converter/converter.h"

namespace {

struct FormatCase {
    const char* name;
    const char* code;  // empty: no format
};
constexpr FormatCase kFormatCases[] = {
    {"OUT.BMP", "OS13"},  {"out.bmp", "OS13"},   {"Out.Bmp", "OS13"},
    {"OUT.JPG", "JPEG"},  {"OUT.jpeg", "JPEG"},  {"OUT.JPE", ""},
    {"OUT.GIF", "GIFC"},  {"x.rgb", "RGB "},     {"x.CGD", "RGB "},
    {"OUT.CGX", "RGB "},  {"x.blk", "RGB "},     {"x.KVX", "KVX "},
    {"OUT.KVZ", "KVX "},  {"OUT", ""},           {"OUT.", ""},
    {"OUT.BMP.TXT", ""},  {"C:\\DIR.JPG\\PIC", ""}, {"dir.jpg/pic", ""},
    {".GIF", "GIFC"},     {"OUT.TIF", ""},       {"", ""},
    {"OUT.B\xC3\x8DP", ""},  // bytes above 127 are not case-folded
};

class SelectOutputFormatCases : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SelectOutputFormatCases, MapsTheLastExtension) {
    const FormatCase& c = GetParam();
    // An empty code holds nothing but its terminator, so code[0] is tested before the other three
    // characters are read.
    const FOURCC want = c.code[0] ? ESCGP_FOURCC(c.code[0], c.code[1], c.code[2], c.code[3]) : 0;
    EXPECT_EQ(SelectOutputFormat(c.name), want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Names, SelectOutputFormatCases, ::testing::ValuesIn(kFormatCases));

TEST(SelectOutputFormat, NullNameAndLittleEndianCode) {
    EXPECT_EQ(SelectOutputFormat(nullptr), 0u);
    // The first character sits in the lowest byte: O, S, 1, 3 are 0x4F, 0x53, 0x31, 0x33, which
    // gives 0x3331534F.
    EXPECT_EQ(SelectOutputFormat("A.BMP"), 0x3331534Fu);
}

TEST(SelectOutputFormat, LeavesTheCallersStringAlone) {
    char name[] = "pic.jpg";
    SelectOutputFormat(name);
    EXPECT_STREQ(name, "pic.jpg");
}

}  // namespace

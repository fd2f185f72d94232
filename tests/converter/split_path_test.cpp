/*
 * Feeds paths to SplitPath and compares the drive, directory, name and extension it writes into
 * the caller's buffers. A table drives one parameterized test per path, and a single test covers
 * null outputs and an overlong piece.
 */
#include <gtest/gtest.h>

#include <string>

#include "converter/converter.h"

namespace {

struct SplitCase {
    const char* path;
    const char* drive;
    const char* directory;
    const char* name;
    const char* extension;
};
// The last dot after the last separator starts the extension, which keeps its dot: NAME.X.Y gives
// NAME.X and .Y.
constexpr SplitCase kSplitCases[] = {
    {"C:\\A\\B.D\\NAME.X.Y", "C:", "\\A\\B.D\\", "NAME.X", ".Y"},
    {"..\\X", "", "..\\", "X", ""},
    {"FILE.", "", "", "FILE", "."},
    {".PROFILE", "", "", "", ".PROFILE"},
    {"C:", "C:", "", "", ""},
    {"/U/V.W", "", "/U/", "V", ".W"},
    {"1:x.kvx", "1:", "", "x", ".kvx"},      // the drive letter need not be a letter
    {"a/b\\c.d/e", "", "a/b\\c.d/", "e", ""},  // a dot before the last separator is forgotten
    {"", "", "", "", ""},
    {"C", "", "", "C", ""},
};

class SplitPathCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPathCases, GivesFourPieces) {
    const SplitCase& c = GetParam();
    char drive[260], directory[260], name[260], extension[260];
    SplitPath(c.path, drive, directory, name, extension);
    EXPECT_STREQ(drive, c.drive);
    EXPECT_STREQ(directory, c.directory);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(extension, c.extension);
}

INSTANTIATE_TEST_SUITE_P(Paths, SplitPathCases, ::testing::ValuesIn(kSplitCases));

TEST(SplitPath, NullOutputsAreSkippedAndLongPiecesCutAt255) {
    const std::string longName(400, 'n');
    const std::string path = "dir/" + longName + ".ext";
    // The 400 characters are cut to 255, and with the terminator they take 256 of these 260 bytes.
    char name[260];
    SplitPath(path.c_str(), nullptr, nullptr, name, nullptr);
    EXPECT_EQ(std::string{name}, std::string(255, 'n'));
}

}  // namespace

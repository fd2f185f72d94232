// Every format's file extensions, as its IO procedure lists them, and the lookup by them.
#include <gtest/gtest.h>

#include <string>

#include "escgp/formats.h"
#include "mmio/io_procedure.h"

namespace {

// Checks two lookups by file extension against tables: one maps an extension and a set of uses to
// a format code, the other tells whether a path ends in a given extension. Each table row becomes
// its own test case, so a new extension or odd path needs only a new row. Both lookups ignore
// letter case and match whole extensions.
constexpr uint32_t kRead = ESCGP_EXTENSION_READ;
constexpr uint32_t kWrite = ESCGP_EXTENSION_WRITE;
constexpr uint32_t kConverter = ESCGP_EXTENSION_CONVERTER;

struct ExtensionCase {
    const char* extension;
    // Narrows the answer: .png gives PNG for kWrite but 0 for kConverter. With 0 no particular use
    // is asked for, and "png" is still found.
    uint32_t uses;
    // 0 means no format, the answer for an unknown extension as well as for a known one that lacks
    // the use asked for.
    FOURCC want;
};
constexpr ExtensionCase kCases[] = {
    // kvxconv's outputs: exactly these ten.
    {".BMP", kConverter, ESCGP_FORMAT_BMP}, {".jpg", kConverter, ESCGP_FORMAT_JPEG},
    {".Jpeg", kConverter, ESCGP_FORMAT_JPEG}, {".GIF", kConverter, ESCGP_FORMAT_GIF},
    {".rgb", kConverter, ESCGP_FORMAT_SGI}, {".CGD", kConverter, ESCGP_FORMAT_SGI},
    {".CGX", kConverter, ESCGP_FORMAT_SGI}, {".blk", kConverter, ESCGP_FORMAT_SGI},
    {".KVX", kConverter, ESCGP_FORMAT_KVX}, {".kvz", kConverter, ESCGP_FORMAT_KVX},
    {".PNG", kConverter, 0}, {".DIB", kConverter, 0}, {".JPE", kConverter, 0},
    // Written by the library: every extension it reads, the converter's among them.
    {".png", kWrite, ESCGP_FORMAT_PNG}, {".bmp", kWrite, ESCGP_FORMAT_BMP}, {".kvz", kWrite, ESCGP_FORMAT_KVX},
    {".sgi", kWrite, ESCGP_FORMAT_SGI}, {".dib", kWrite, ESCGP_FORMAT_BMP}, {".BW", kWrite, ESCGP_FORMAT_SGI},
    {".jpe", kWrite, ESCGP_FORMAT_JPEG}, {".tif", kWrite, ESCGP_FORMAT_TIFF}, {".ppm", kWrite, ESCGP_FORMAT_PNM},
    {".tiff", kConverter, 0}, {".pnm", kConverter, 0}, {".sgi", kConverter, 0},
    // Pictures the library reads.
    {".DIB", kRead, ESCGP_FORMAT_BMP}, {".jpe", kRead, ESCGP_FORMAT_JPEG}, {".RGBA", kRead, ESCGP_FORMAT_SGI},
    {".sgi", kRead, ESCGP_FORMAT_SGI}, {".BW", kRead, ESCGP_FORMAT_SGI}, {".png", kRead, ESCGP_FORMAT_PNG},
    {".TIFF", kRead, ESCGP_FORMAT_TIFF}, {".pbm", kRead, ESCGP_FORMAT_PNM}, {".PGM", kRead, ESCGP_FORMAT_PNM},
    {".txt", kRead, 0},
    // The dot is optional; the name must be whole.
    {"bmp", kConverter, ESCGP_FORMAT_BMP}, {"png", 0, ESCGP_FORMAT_PNG}, {".", 0, 0}, {"", 0, 0},
    {".BM", 0, 0}, {".BMPX", 0, 0}, {"..BMP", 0, 0}, {". BMP", 0, 0},
};

class FormatForExtension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(FormatForExtension, FindsTheProcedureThatListsIt) {
    const ExtensionCase& c = GetParam();
    EXPECT_EQ(EscGpFormatForExtension(c.extension, c.uses), c.want)
        << "\"" << c.extension << "\" for uses " << c.uses;
}
INSTANTIATE_TEST_SUITE_P(Table, FormatForExtension, ::testing::ValuesIn(kCases));

TEST(FormatForExtensionNull, IsNoFormat) { EXPECT_EQ(EscGpFormatForExtension(nullptr, 0), 0u); }

struct PathCase {
    const char* path;
    const char* extension;
    bool want;
};
// Only the text after the last dot of the file name counts: "out.kvz.bmp" ends in bmp, so KVZ is
// false. A dot in a directory does not count, with either slash as separator, so "a.kvz/out" and
// "a.kvz\out" are both false. A bare "kvz" has no dot and so no extension.
constexpr PathCase kPathCases[] = {
    {"out.KVZ", "KVZ", true}, {"dir/out.kvz", "KVZ", true}, {"C:\\dir\\out.Kvz", "KVZ", true},
    {"out.kvx", "KVZ", false}, {"out.kvz.bmp", "KVZ", false}, {"a.kvz/out", "KVZ", false},
    {"a.kvz\\out", "KVZ", false}, {"kvz", "KVZ", false}, {"out.", "KVZ", false}, {"out.kvzz", "KVZ", false},
};

class PathHasExtension : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathHasExtension, ComparesTheLastExtensionOnly) {
    const PathCase& c = GetParam();
    // The full qualification is required, since plain PathHasExtension here names the fixture
    // class and not the function.
    EXPECT_EQ(escgp::mmio::PathHasExtension(c.path, c.extension), c.want) << c.path;
}
INSTANTIATE_TEST_SUITE_P(Table, PathHasExtension, ::testing::ValuesIn(kPathCases));

}  // namespace

// The pieces of kvxtool that do arithmetic of their own: area-averaging reduction,
// palettising, colour counting and the value parsers. (The KVX layout that `info` shows
// comes from the library's description of a file, tested with the decoder.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/common.h"
#include "apps/kvxtool/scale.h"
#include "escgp/formats.h"

namespace {

using kvxtool::Image;

// Asks colour once per pixel and stores its low byte first, so a value written as 0xRRGGBB lies in
// the row as blue, green, red: 0xFF8000 becomes 00 80 FF. A plain function pointer is taken, so
// the lambdas passed in cannot capture anything.
Image Make24(uint32_t w, uint32_t h, uint32_t (*colour)(uint32_t x, uint32_t y)) {
    std::string reason;
    auto image = kvxtool::NewImage(w, h, 24, 0, &reason);
    EXPECT_TRUE(image) << reason;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t c = colour(x, y);
            uint8_t* p = image->row(y) + uint64_t{x} * 3;
            p[0] = static_cast<uint8_t>(c);
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = static_cast<uint8_t>(c >> 16);
        }
    // *image is an lvalue, so without the move this would ask for a copy of the picture instead of
    // handing over its pixels.
    return std::move(*image);
}

TEST(ShrinkArea, AveragesTheAreaEachPixelCovers) {
    // Columns alternate 0 and 255: halving gives 128 (127.5 rounded) everywhere.
    const Image stripes = Make24(6, 4, [](uint32_t x, uint32_t) { return x % 2 ? 0xFFFFFFu : 0u; });
    std::string reason;
    // Each output pixel covers a 2 x 2 block with two bytes of 0 and two of 255 per channel: 510 /
    // 4 = 127.5, rounded up to 128.
    const auto half = kvxtool::ShrinkArea(stripes, 3, 2, &reason);
    ASSERT_TRUE(half) << reason;
    // Nine bytes are three pixels of three channels; whatever follows them in the row is not
    // compared.
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(half->row(y)[i], 128) << "row " << y << " byte " << i;

    // 3 -> 2 columns of 0, 90, 180: output 0 covers 0 and half of 90 (30), output 1 covers
    // half of 90 and 180 (150).
    const Image ramp = Make24(3, 1, [](uint32_t x, uint32_t) { return 90u * x; });
    // Each output pixel is 1.5 columns wide, so the shared middle column counts half on both
    // sides: (0 + 45) / 1.5 = 30 and (45 + 180) / 1.5 = 150.
    const auto two = kvxtool::ShrinkArea(ramp, 2, 1, &reason);
    ASSERT_TRUE(two) << reason;
    EXPECT_EQ(two->row(0)[0], 30);
    // The ramp fills just the low byte of each colour, so byte 3, the first channel of the second
    // pixel, is the one to check.
    EXPECT_EQ(two->row(0)[3], 150);
}

TEST(ShrinkArea, RefusesToEnlarge) {
    const Image one = Make24(2, 2, [](uint32_t, uint32_t) { return 0u; });
    std::string reason;
    // Only the width would grow here, the height stays 2: one side larger than the source is
    // enough for a refusal.
    EXPECT_FALSE(kvxtool::ShrinkArea(one, 3, 2, &reason));
    EXPECT_FALSE(reason.empty());
}

// One picture size, the side of the square box it has to fit into, and the size expected back.
struct FitCase {
    uint32_t width, height, box, wantWidth, wantHeight;
};
class FitWithin : public ::testing::TestWithParam<FitCase> {};
TEST_P(FitWithin, KeepsTheAspectRatio) {
    const FitCase c = GetParam();
    const kvxtool::Size s = kvxtool::FitWithin(c.width, c.height, c.box);
    EXPECT_EQ(s.width, c.wantWidth);
    EXPECT_EQ(s.height, c.wantHeight);
}
// The cases cover both orientations, a picture smaller than its box (64 x 48 in 128 is not
// enlarged) and extreme strips: 65535 x 1 in 256 scales to a height of about 0.004, which must
// come out as 1, since a side of 0 would leave no picture.
INSTANTIATE_TEST_SUITE_P(Sizes, FitWithin,
                         ::testing::Values(FitCase{300, 150, 100, 100, 50}, FitCase{150, 300, 100, 50, 100},
                                           FitCase{64, 48, 128, 64, 48}, FitCase{65535, 1, 256, 256, 1},
                                           FitCase{1, 65535, 128, 1, 128}, FitCase{256, 256, 256, 256, 256}));

TEST(Palettise, AtMost256ColoursAreKeptExactly) {
    // x * 7 + y takes every value from 0 to 232, so the remainder reaches all 200 values. The
    // largest product, 199 * 0x010307, still fits in 24 bits, so no two of them fall together.
    const Image image = Make24(33, 9, [](uint32_t x, uint32_t y) { return ((x * 7 + y) % 200) * 0x010307u; });
    app_support::Error error;
    const auto p = app_support::Palettise(image, true, &error);
    ASSERT_TRUE(p) << error.text;
    ASSERT_EQ(p->bits(), 8);
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 33; ++x) {
            const RGB2& e = p->header.bmiColors[p->row(y)[x]];
            const uint8_t* q = image.row(y) + x * 3;
            ASSERT_EQ((std::vector<int>{e.bBlue, e.bGreen, e.bRed}), (std::vector<int>{q[0], q[1], q[2]}))
                << "pixel " << x << "," << y;
        }
    // The count is of distinct colours, not of the 256 entries an 8-bit palette has room for.
    EXPECT_EQ(kvxtool::CountColours(*p), 200u);
}

TEST(Palettise, MoreThan256ColoursAreQuantisedCloseToTheOriginal) {
    // Red and green step by 4 over 64 columns and rows, giving 64 * 64 = 4096 different colours,
    // sixteen times what a palette holds. The check below makes sure that the quantiser really has
    // work to do.
    const Image image = Make24(64, 64, [](uint32_t x, uint32_t y) { return (x * 4) << 16 | (y * 4) << 8 | 128u; });
    ASSERT_EQ(kvxtool::CountColours(image), 4096u);
    app_support::Error error;
    for (const bool dither : {true, false}) {
        const auto p = app_support::Palettise(image, dither, &error);
        ASSERT_TRUE(p) << error.text;
        double squared = 0;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                const RGB2& e = p->header.bmiColors[p->row(y)[x]];
                const uint8_t* q = image.row(y) + x * 3;
                // The byte operands are promoted to int before the subtraction, so a negative
                // difference squares correctly.
                squared += (e.bBlue - q[0]) * (e.bBlue - q[0]) + (e.bGreen - q[1]) * (e.bGreen - q[1]) +
                           (e.bRed - q[2]) * (e.bRed - q[2]);
            }
        // The mean runs over every channel of every pixel, hence the 3. Both modes share one
        // bound, although dithering trades some error per pixel for a better average over an area.
        const double rms = std::sqrt(squared / (64 * 64 * 3));
        EXPECT_LT(rms, 6.0) << "dither " << dither;
        EXPECT_LE(kvxtool::CountColours(*p), 256u);
    }
}

TEST(Parsers, ReadTheirFormsAndRefuseTheRest) {
    EXPECT_EQ(kvxtool::ParsePixelCount("16384x16384"), uint64_t{16384} * 16384);
    EXPECT_EQ(kvxtool::ParsePixelCount("1000"), 1000u);
    // 70000x2 is only 140000 pixels, so its refusal comes from the length of a side and not from
    // the product.
    for (const char* bad : {"", "0", "-5", "12x", "x5", "1e6", "70000x2"})
        EXPECT_FALSE(kvxtool::ParsePixelCount(bad)) << bad;
    EXPECT_EQ(kvxtool::ParseColor("#ff8000"), 0xFF8000u);
    EXPECT_EQ(kvxtool::ParseColor("00FF00"), 0x00FF00u);
    for (const char* bad : {"", "fff", "#gg0000", "1234567"}) EXPECT_FALSE(kvxtool::ParseColor(bad)) << bad;
    const auto point = kvxtool::ParsePoint("-3,40");
    ASSERT_TRUE(point);
    EXPECT_EQ(point->x, -3);
    EXPECT_EQ(point->y, 40);
    EXPECT_FALSE(kvxtool::ParsePoint("3"));
    // The first number does not fit in 32 bits; it has to be refused, not wrapped round to some
    // other coordinate.
    EXPECT_FALSE(kvxtool::ParsePoint("99999999999,1"));
    // Both values are exact in binary, so comparing doubles for equality holds here. The second
    // argument is the count of numbers wanted, and the three given below are refused for 2.
    EXPECT_EQ(kvxtool::ParseNumbers("-0.5,1.25", 2), (std::vector<double>{-0.5, 1.25}));
    EXPECT_FALSE(kvxtool::ParseNumbers("1,2,3", 2));
    // The C library's strtod reads "nan" as a number, so the parser has to turn it away itself.
    EXPECT_FALSE(kvxtool::ParseNumbers("1,nan", 2));
}

// Output formats by extension: every format the library writes, PNG included, whatever the
// case; the folder's dots do not count.
struct OutputCase {
    // The path as a user types it, and the format expected from it; 0 stands for no format.
    const char* path;
    FOURCC want;
};
// A format name before a colon decides ahead of the extension ("kvx:a.bin"), but an unknown one
// falls back to it ("nope:a.bmp"), and one behind a folder is part of the file name ("dir/png:a").
// Of several extensions the last counts, so "a.png.txt" has no format.
constexpr OutputCase kOutputCases[] = {
    {"a.bmp", ESCGP_FORMAT_BMP}, {"a.JPG", ESCGP_FORMAT_JPEG}, {"a.jpeg", ESCGP_FORMAT_JPEG},
    {"a.gif", ESCGP_FORMAT_GIF}, {"a.png", ESCGP_FORMAT_PNG},  {"a.Rgb", ESCGP_FORMAT_SGI},
    {"a.cgd", ESCGP_FORMAT_SGI}, {"a.cgx", ESCGP_FORMAT_SGI},  {"a.blk", ESCGP_FORMAT_SGI},
    {"a.kvx", ESCGP_FORMAT_KVX}, {"a.KVZ", ESCGP_FORMAT_KVX},  {"dir.png/a", 0},
    {"a.dib", ESCGP_FORMAT_BMP}, {"a.sgi", ESCGP_FORMAT_SGI},  {"a", 0},
    {"a.bw", ESCGP_FORMAT_SGI},  {"a.Tif", ESCGP_FORMAT_TIFF}, {"a.pgm", ESCGP_FORMAT_PNM},
    {"kvx:a.bin", ESCGP_FORMAT_KVX}, {"PNG:-", ESCGP_FORMAT_PNG}, {"-", 0},
    {"x:a.png", ESCGP_FORMAT_PNG},   {"dir/png:a", 0},           {"nope:a.bmp", ESCGP_FORMAT_BMP},
    {"a.", 0},                   {"a.png.txt", 0},
};

class OutputFormatFor : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputFormatFor, PicksTheFormatTheLibraryWrites) {
    EXPECT_EQ(kvxtool::OutputFormatFor(GetParam().path), GetParam().want) << GetParam().path;
}
INSTANTIATE_TEST_SUITE_P(Table, OutputFormatFor, ::testing::ValuesIn(kOutputCases));

TEST(KnownOutputExtensions, EachNamesAFormatTheLibraryWrites) {
    std::istringstream words{kvxtool::KnownOutputExtensions()};
    int count = 0;
    // The words are split at white space and carry their own dot; "a" followed by a word without
    // one would have no extension and give 0.
    for (std::string extension; words >> extension; ++count)
        EXPECT_NE(kvxtool::OutputFormatFor("a" + extension), 0u) << extension;
    // The exact count also keeps an empty list from passing, as the loop would then check nothing.
    // It has to be changed together with the list of extensions.
    EXPECT_EQ(count, 22);
}

TEST(IsPictureExtension, TakesWhatTheLibraryReads) {
    for (const char* path : {"a.kvx", "a.KVZ", "a.bmp", "a.dib", "a.jpg", "a.jpeg", "a.jpe", "a.gif", "a.png",
                             "a.rgb", "a.rgba", "a.sgi", "a.bw", "a.cgd", "a.cgx", "a.blk", "a.tif", "a.TIFF",
                             "a.pnm", "a.ppm", "a.pgm", "a.pbm"})
        EXPECT_TRUE(kvxtool::IsPictureExtension(path)) << path;
    // "a.kvx/b" has its dot in the folder's name, which does not make the file a picture.
    for (const char* path : {"a.txt", "a", "a.kvx/b", "a.xcf"}) EXPECT_FALSE(kvxtool::IsPictureExtension(path)) << path;
}

}  // namespace

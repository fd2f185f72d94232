// kvxtool's colour choice for KVX: a true-colour picture is quantised onto the palette
// indices that have one-byte literal codes, so that any picture, noise included, fits the
// width x height bytes readers take and decodes to exactly the colours chosen; merging the
// least used colours of a palettised picture keeps the most used ones exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "apps/kvxtool/colours.h"
#include "apps/kvxtool/common.h"
#include "escgp/formats.h"
#include "escgp/kvx_format.h"
#include "support/test_files.h"

namespace {

using escgp::test::TempDir;

// The unsigned products wrap modulo 2^32, so the same i gives the same value in each run and a
// failure can be repeated. Multiplying carries differences towards the high bits, which is why the
// caller keeps only the top byte.
uint32_t Noise(uint32_t i) {
    uint32_t v = i * 2654435761u;
    v ^= v >> 15;
    return v * 2246822519u;
}

// A 24-bit picture of plain random noise: every pixel a colour of its own, almost.
kvxtool::Image NoisePicture(uint32_t width, uint32_t height) {
    std::string reason;
    auto image = kvxtool::NewImage(width, height, 24, 0, &reason);
    EXPECT_TRUE(image) << reason;
    // The argument counts colour bytes without any row padding, so the picture depends on width
    // and height alone and not on the stride.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width * 3; ++x) image->row(y)[x] = static_cast<uint8_t>(Noise(y * width * 3 + x) >> 24);
    return std::move(*image);
}

// The colour of pixel (x, y) as red << 16 | green << 8 | blue.
uint32_t ColourAt(const kvxtool::Image& image, uint32_t x, uint32_t y) {
    // A 24-bit pixel is stored blue, green, red, so red is at offset 2. An 8-bit pixel goes
    // through the palette, which lets pictures of either depth be compared by colour.
    const uint8_t* p = image.row(y);
    if (image.bits() == 24) return uint32_t{p[3 * x + 2]} << 16 | uint32_t{p[3 * x + 1]} << 8 | p[3 * x];
    const RGB2& c = image.header.bmiColors[p[x]];
    return uint32_t{c.bRed} << 16 | uint32_t{c.bGreen} << 8 | c.bBlue;
}

TEST(KvxLiteralIndices, AreTheValuesWithOneByteCodes) {
    const auto indices = kvxtool::KvxLiteralIndices();
    EXPECT_EQ(indices.size(), 225u);
    for (uint32_t v = 0; v < 256; ++v) {
        // Literals from 16 up are coded as value + 16: 32 is 0x30, and 239 takes 255, the last
        // value a byte holds. That gives 224 values, and 14 with its own code makes 225.
        const bool listed = std::find(indices.begin(), indices.end(), v) != indices.end();
        // Codes 0..13 and 16..31 start runs and back-references, 15 ends the stream.
        const bool oneByte = v == ESCGP_KVX_CODE_LITERAL_14 || (v >= 16 && v <= 239);
        EXPECT_EQ(listed, oneByte) << "value " << v;
    }
}

struct NoiseCase {
    uint32_t width, height;
    bool optimal;
};
// Both encoder modes run on the same 96 x 64 picture; the other two sizes cover a row longer than
// 256 pixels and rows of a single pixel.
constexpr NoiseCase kNoiseCases[] = {{96, 64, false}, {96, 64, true}, {257, 3, false}, {1, 300, false}};

class KvxFromTrueColour : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(KvxFromTrueColour, RandomNoiseFitsAndRoundTripsToTheQuantisedColours) {
    const NoiseCase& c = GetParam();
    const kvxtool::Image noise = NoisePicture(c.width, c.height);
    std::string reason;
    const auto indices = kvxtool::KvxLiteralIndices();
    for (const bool dither : {true, false}) {
        app_support::Error error;
        const auto quantised = app_support::Palettise(noise, dither, &error, indices);
        ASSERT_TRUE(quantised) << error.text;
        std::set<uint8_t> used;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) used.insert(quantised->row(y)[x]);
        // One byte per pixel is what keeps noise within width x height, so a stray index is
        // reported here, before the writer runs.
        for (const uint8_t i : used)
            ASSERT_NE(std::find(indices.begin(), indices.end(), i), indices.end()) << "index " << int{i} << " has no one-byte code";

        const TempDir dir;
        const std::string path = dir / "noise.kvx";
        kvxtool::WriteSettings settings;
        settings.kvxOptimal = c.optimal;
        ASSERT_TRUE(kvxtool::WriteImage(*quantised, path, ESCGP_FORMAT_KVX, settings, &reason)) << reason;
        const auto back = kvxtool::LoadImage(path, 0, &reason);
        ASSERT_TRUE(back) << reason;
        ASSERT_EQ(back->bits(), 8);
        // The reference is the quantised picture, not the noise: quantising loses colours, while
        // writing and reading KVX must lose none. Colours are compared rather than indices.
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                ASSERT_EQ(ColourAt(*back, x, y), ColourAt(*quantised, x, y)) << "pixel " << x << ", " << y;
    }
}
// The prefix names this suite Sizes/KvxFromTrueColour, so the plain TEST below can use the bare
// name without the fixture.
INSTANTIATE_TEST_SUITE_P(Sizes, KvxFromTrueColour, ::testing::ValuesIn(kNoiseCases));

// Few colours keep their exact values, on the one-byte indices.
TEST(KvxFromTrueColour, FewColoursStayExactOnOneByteIndices) {
    std::string reason;
    auto image = kvxtool::NewImage(20, 10, 24, 0, &reason);
    ASSERT_TRUE(image);
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 20; ++x) {
            uint8_t* p = image->row(y) + 3 * x;
            // Blue takes 20 values and green 10 while red stays fixed. These 200 colours fit in
            // the 225 slots, so even with dithering on no pixel may change.
            p[0] = static_cast<uint8_t>(x * 10);  // 200 colours
            p[1] = static_cast<uint8_t>(y);
            p[2] = 7;
        }
    app_support::Error error;
    const auto quantised = app_support::Palettise(*image, true, &error, app_support::PaletteSlotsFor(ESCGP_FORMAT_KVX));
    ASSERT_TRUE(quantised) << error.text;
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 20; ++x) {
            ASSERT_EQ(ColourAt(*quantised, x, y), ColourAt(*image, x, y));
            const uint8_t i = quantised->row(y)[x];
            ASSERT_TRUE(i == 14 || (i >= 16 && i <= 239)) << int{i};
        }
}

TEST(MergeLeastUsedColours, KeepsTheMostUsedExactAndMergesTheRest) {
    std::string reason;
    auto image = kvxtool::NewImage(256, 4, 8, 0, &reason);
    ASSERT_TRUE(image);
    for (uint32_t i = 0; i < 256; ++i)
        image->header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
    // Index i is used 4 times when i < 200, once otherwise.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 256; ++x) image->row(y)[x] = static_cast<uint8_t>(x < 200 || y == 0 ? x : x % 200);
    // The merge changes the picture in place, so the old indices must be copied first.
    const kvxtool::Image before = [&] {
        auto copy = kvxtool::NewImage(256, 4, 8, 0, &reason);
        copy->header = image->header;
        std::copy(image->pixels.get(), image->pixels.get() + image->header.bmiHeader.cbImage, copy->pixels.get());
        return std::move(*copy);
    }();
    // Row 0 uses each index once, and rows 1 to 3 fold 200..255 onto 0..55. Indices 0..55 thus
    // occur 7 times, 56..199 4 times and 200..255 once. Keeping 225 of 256 merges 31, and among
    // the 56 tied at one use the lower ones, 200..224, must stay.
    EXPECT_EQ(kvxtool::MergeLeastUsedColours(*image, 225), 31u);
    EXPECT_EQ(*kvxtool::CountColours(*image), 225u);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            // Only row 0 holds indices above 199, so the merged case is met there alone. Each grey
            // level equals its index, which makes 224 the nearest kept grey for 225..255.
            const uint8_t was = before.row(y)[x];
            if (was < 225) EXPECT_EQ(image->row(y)[x], was) << "a kept colour changed";
            else EXPECT_EQ(image->row(y)[x], 224) << "index " << int{was} << " not merged into its nearest kept grey";
        }
    EXPECT_EQ(kvxtool::MergeLeastUsedColours(*image, 225), 0u) << "nothing more to merge";
}

}  // namespace

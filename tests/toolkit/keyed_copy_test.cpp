/*
 * Checks EscGpKeyedCopy, which lays one 24-bit picture over another at an offset and, as its
 * control word asks, leaves out a key colour or blends half and half. The clipping tests give
 * source pixels values that name their column and row and mark the destination's padding, so a
 * misplaced or stray write can be seen. The remaining tests use tiny pictures whose results can be
 * worked out by hand. A refused destination gives 1 and a refused source 2.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>

#include "escgp/toolkit.h"
#include "support/test_files.h"
#include "toolkit/toolkit_test_util.h"

namespace {

using escgp::test::Snapshot;
using escgp::test::SpareUntouched;
using escgp::test::TestImage;
using Pixel = std::array<uint8_t, 3>;  // blue, green, red

Pixel At(const TestImage& image, uint32_t x, uint32_t y) {
    const uint8_t* p = image.row(y) + 3 * x;
    return {p[0], p[1], p[2]};
}
void Put(TestImage& image, uint32_t x, uint32_t y, Pixel v) {
    std::memcpy(image.row(y) + 3 * x, v.data(), 3);
}
// Source pixel (u, v) says where it came from.
Pixel SourceValue(uint32_t u, uint32_t v) { return {static_cast<uint8_t>(u), static_cast<uint8_t>(v), 200}; }
// Red is 3 here and 200 in SourceValue, so a background pixel can never pass for a copied one.
constexpr Pixel kBackground{1, 2, 3};

// Writes pixels only and skips the padding bytes, which lets Background mark the padding
// beforehand.
void Paint(TestImage& image, Pixel (*value)(uint32_t, uint32_t)) {
    for (uint32_t y = 0; y < image.header.bmiHeader.cy; ++y)
        for (uint32_t x = 0; x < image.header.bmiHeader.cx; ++x) Put(image, x, y, value(x, y));
}
// Every byte, padding included, 0xEE; then the pixels the background colour.
void Background(TestImage& image) {
    // Has to come before Paint, as it overwrites the pixel bytes too.
    std::memset(image.pixels, 0xEE, image.header.bmiHeader.cbImage);
    Paint(image, [](uint32_t, uint32_t) { return kBackground; });
}

struct OffsetCase {
    uint16_t dw, dh, sw, sh;
    int32_t x, y;
};
// In the case cut on every side, destination columns 0 to 4 receive source columns 2 to 6, and
// rows 0 to 3 receive source rows 3 to 6. The INT32 extremes are there because an end such as x +
// sw does not fit in 32 bits: INT32_MAX + 4 overflows.
constexpr OffsetCase kOffsets[] = {
    {6, 5, 4, 3, 1, 1},       // wholly inside
    {6, 5, 4, 3, -2, 0},      // destination column 0 receives source column 2
    {6, 5, 4, 4, 0, -3},      // destination row 0 receives source row 3
    {100, 2, 10, 10, 95, 0},  // only source columns 0 to 4 land, on columns 95 to 99
    {5, 4, 8, 8, -2, -3},     // cut on every side
    {6, 5, 4, 3, 6, 0},       // x >= dw: nothing
    {6, 5, 4, 3, -4, 0},      // x + sw <= 0
    {6, 5, 4, 3, 0, 5},       // y >= dh
    {6, 5, 4, 3, 0, -3},      // y + sh <= 0
    {6, 5, 4, 3, INT32_MAX, INT32_MAX},
    {6, 5, 4, 3, INT32_MIN, INT32_MIN},
    {5, 3, 0, 0, 0, 0},       // an empty source
};

class KeyedCopyOffsets : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(KeyedCopyOffsets, CopiesWhatOverlapsAndNothingElse) {
    const OffsetCase& c = GetParam();
    TestImage dst{c.dw, c.dh, 24}, src{c.sw, c.sh, 24};
    Background(dst);
    Paint(src, SourceValue);
    ASSERT_EQ(EscGpKeyedCopy(dst.pixels, &dst.header, src.pixels, &src.header, c.x, c.y, 0), 0u);
    for (int64_t y = 0; y < c.dh; ++y)
        for (int64_t x = 0; x < c.dw; ++x) {
            // Maps each destination pixel back to the source on its own, with no clipped rectangle
            // to get wrong. It needs 64 bits: with c.x = INT32_MIN, 0 - c.x is 2147483648, more
            // than an int32_t holds.
            const int64_t u = x - c.x, v = y - c.y;
            const bool covered = u >= 0 && u < c.sw && v >= 0 && v < c.sh;
            const Pixel want = covered ? SourceValue(static_cast<uint32_t>(u), static_cast<uint32_t>(v)) : kBackground;
            ASSERT_EQ(At(dst, static_cast<uint32_t>(x), static_cast<uint32_t>(y)), want)
                << "destination pixel " << x << ", " << y;
        }
    // Padding bytes are neither read nor written: they keep their 0xEE.
    const uint64_t stride = dst.stride();
    for (uint32_t y = 0; y < c.dh; ++y)
        for (uint64_t i = 3u * c.dw; i < stride; ++i) ASSERT_EQ(dst.row(y)[i], 0xEE);
    EXPECT_TRUE(SpareUntouched(dst));
}

void PrintTo(const OffsetCase& c, std::ostream* os) {
    *os << c.sw << "x" << c.sh << " at " << c.x << "," << c.y << " on " << c.dw << "x" << c.dh;
}

INSTANTIATE_TEST_SUITE_P(Clipping, KeyedCopyOffsets, ::testing::ValuesIn(kOffsets));

TEST(KeyedCopy, RefusesPicturesThatAreNotTwentyFourBit) {
    TestImage dst8{4, 4, 8}, src24{2, 2, 24}, dst24{4, 4, 24}, src8{2, 2, 8};
    escgp::test::FillPattern(src24);
    const auto before8 = Snapshot(dst8), before24 = Snapshot(dst24);
    EXPECT_EQ(EscGpKeyedCopy(dst8.pixels, &dst8.header, src24.pixels, &src24.header, 0, 0, 0), 1u);
    EXPECT_EQ(EscGpKeyedCopy(dst8.pixels, &dst8.header, src8.pixels, &src8.header, 0, 0, 0), 1u)
        << "the destination is tested first";
    EXPECT_EQ(EscGpKeyedCopy(dst24.pixels, &dst24.header, src8.pixels, &src8.header, 0, 0, 0), 2u);
    EXPECT_EQ(Snapshot(dst8), before8);
    EXPECT_EQ(Snapshot(dst24), before24);
    EXPECT_EQ(EscGpKeyedCopy(nullptr, &dst24.header, src24.pixels, &src24.header, 0, 0, 0), 1u);
    EXPECT_EQ(EscGpKeyedCopy(dst24.pixels, &dst24.header, nullptr, &src24.header, 0, 0, 0), 2u);
    MMIMAGEHEADER huge = src24.header;
    huge.bmiHeader.cy = 70000;  // describes no buffer of the image form
    EXPECT_EQ(EscGpKeyedCopy(dst24.pixels, &dst24.header, src24.pixels, &huge, 0, 0, 0), 2u);
    EXPECT_EQ(Snapshot(dst24), before24);
}

// The source is in buffer order, blue first, while the colour in control has blue in its lowest
// byte and red in bits 16 to 23: 0x102030 matches {0x30, 0x20, 0x10}.
struct KeyCase {
    uint32_t control;
    Pixel source;
    bool leftOut;
};
// Key (blue 250, green 5, red 128), tolerance 10: ranges 240-255, 0-15, 118-138.
constexpr uint32_t kKey = ESCGP_COPY_KEY | 10u << ESCGP_COPY_TOLERANCE_SHIFT | 0x8005FA;
// A pixel is left out only if all three channels are in range, so each false case with the key
// flag set puts just one channel outside. Range ends are clipped, not wrapped: for kKey, blue 250
// + 10 stops at 255 and green 5 - 10 at 0.
constexpr KeyCase kKeyCases[] = {
    {kKey, {255, 0, 138}, true},
    {kKey, {240, 15, 118}, true},    // every low or high end included
    {kKey, {239, 0, 128}, false},    // blue just below its range
    {kKey, {250, 16, 128}, false},
    {kKey, {250, 5, 139}, false},
    {0x0A8005FA, {250, 5, 128}, false},   // key flag clear: the key colour is copied too
    {ESCGP_COPY_KEY | 0x102030, {0x30, 0x20, 0x10}, true},  // tolerance 0: only the key
    {ESCGP_COPY_KEY | 0x102030, {0x30, 0x20, 0x11}, false},
    {ESCGP_COPY_KEY | 63u << 24 | 0xFFFFFF, {192, 192, 192}, true},  // ends clipped at 255
    {ESCGP_COPY_KEY | 63u << 24 | 0xFFFFFF, {191, 255, 255}, false},
};

class KeyedCopyKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyedCopyKey, LeavesOutSourcePixelsInsideTheKeyRange) {
    const KeyCase& c = GetParam();
    TestImage dst{2, 1, 24}, src{1, 1, 24};
    Put(dst, 0, 0, kBackground);
    Put(src, 0, 0, c.source);
    ASSERT_EQ(EscGpKeyedCopy(dst.pixels, &dst.header, src.pixels, &src.header, 0, 0, c.control), 0u);
    EXPECT_EQ(At(dst, 0, 0), c.leftOut ? kBackground : c.source);
}

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << "control " << std::hex << c.control << std::dec << ", source " << int{c.source[0]} << ","
        << int{c.source[1]} << "," << int{c.source[2]};
}

INSTANTIATE_TEST_SUITE_P(Ranges, KeyedCopyKey, ::testing::ValuesIn(kKeyCases));

TEST(KeyedCopy, BlendsHalfAndHalf) {
    TestImage dst{1, 1, 24}, src{1, 1, 24};
    Put(dst, 0, 0, {100, 101, 255});
    Put(src, 0, 0, {50, 51, 255});
    ASSERT_EQ(EscGpKeyedCopy(dst.pixels, &dst.header, src.pixels, &src.header, 0, 0, ESCGP_COPY_BLEND), 0u);
    // Each value is halved before the sum, so both remainders are lost: 101 and 51 give 50 + 25 =
    // 75, not 76, and 255 with 255 gives 127 + 127 = 254.
    EXPECT_EQ(At(dst, 0, 0), (Pixel{75, 75, 254}));
}

TEST(KeyedCopy, KeyAndBlendTogetherSkipBlackAndMixTheRest) {
    TestImage dst{3, 1, 24}, src{3, 1, 24};
    for (uint32_t x = 0; x < 3; ++x) Put(dst, x, 0, {200, 100, 50});
    Put(src, 0, 0, {0, 0, 0});
    // One step away from black. The control word below carries colour 0 and tolerance 0, so only
    // exact black is skipped; this pixel is blended, and its red gives 25 + 0 = 25.
    Put(src, 1, 0, {0, 0, 1});
    Put(src, 2, 0, {20, 40, 60});
    ASSERT_EQ(EscGpKeyedCopy(dst.pixels, &dst.header, src.pixels, &src.header, 0, 0,
                             ESCGP_COPY_KEY | ESCGP_COPY_BLEND),
              0u);
    EXPECT_EQ(At(dst, 0, 0), (Pixel{200, 100, 50}));
    EXPECT_EQ(At(dst, 1, 0), (Pixel{100, 50, 25}));
    EXPECT_EQ(At(dst, 2, 0), (Pixel{110, 70, 55}));
}

TEST(KeyedCopy, ADestinationWithPaddedRowsIsAddressedRowByRow) {
    TestImage dst{5, 2, 24}, src{5, 2, 24};  // rows of 15 pixel bytes and 1 padding byte
    Background(dst);
    Paint(src, SourceValue);
    ASSERT_EQ(EscGpKeyedCopy(dst.pixels, &dst.header, src.pixels, &src.header, 0, 0, 0), 0u);
    EXPECT_EQ((Pixel{dst.pixels[16], dst.pixels[17], dst.pixels[18]}), SourceValue(0, 1))
        << "the second row starts at byte 16";
    // Treating the buffer as one unbroken run of pixels would put the second row's first byte
    // here.
    EXPECT_EQ(dst.pixels[15], 0xEE);
    EXPECT_EQ(dst.pixels[31], 0xEE);
}

TEST(KeyedCopy, OneBufferAsSourceAndDestinationReadsPixelsWrittenEarlier) {
    TestImage image{4, 1, 24};
    Paint(image, SourceValue);
    // The expected result fixes the order of work as left to right. Copying from the right, or
    // through a temporary buffer, would shift the row to source columns 0, 0, 1, 2 instead.
    ASSERT_EQ(EscGpKeyedCopy(image.pixels, &image.header, image.pixels, &image.header, 1, 0, 0), 0u);
    // Column 1 gets column 0; column 2 then reads column 1, which already holds column 0's.
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(At(image, x, 0), SourceValue(0, 0)) << x;
}

}  // namespace
